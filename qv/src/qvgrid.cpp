// The grid extensions of the kernel: "qvgrid", the grid kernel root that a program hosting the engine hands
// to the engine's grid layer (extensions by name, journals, pools, NLS objects), and the four extensions it
// hands out: "qvperf" (timers on the monotonic clock), "qvequ" (no operations), "qvmescl" (the grid link)
// and "qvvrnmpiclient" (the grid client, whose handles run the grid of local node processes).
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <string>
#include <vector>

#include "hscetab.h"
#include "hsgridk.h"
#include "hsrle.h"
#include "qvmkint.h"
#include "qvnls.h"

namespace {

constexpr hs_rc_t kFailed = QV_E_FAILED;

std::string narrow(const char16_t *s, int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n && s[i] != 0; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
  return out;
}

// ---- An extension of the grid: the kernel's record, whose interface is the grid layer's face of it.
struct gridext;
struct gridface : mgext_t {
  gridext *owner;
};
struct grid;
struct gridext : qv_ext_t {
  gridface face{};
  std::mutex mu;
  std::vector<grid *> grids;  // the live handles of a grid client
};

// ---- The grid of local node processes. The load of the grid-side program starts it once per node on its
// end of a socket pair (QV_HANDLES "grid=3"); writes collect until a push sends them to every node; reads
// come from the first node, which answers for the grid; the stop closes the sockets and reaps the nodes.
// The node program is the one VORN_GRIDNODE names, told the grid-side extension it runs as (QV_GRIDEXT:
// "qvmesdat" for tables, "qvstrmgrd" for distribution maps), each node's log the file <machine>.log in the directory
// VORN_GRIDLOGS names (none: /dev/null).
struct grid;
std::mutex livemu;
std::vector<grid *> livegrids;  // every handle not yet freed
void unlive(grid *g) {
  std::lock_guard<std::mutex> l(livemu);
  for (auto it = livegrids.begin(); it != livegrids.end(); ++it)
    if (*it == g) {
      livegrids.erase(it);
      break;
    }
}

struct grid : mggrid_t {
  gridext *client = nullptr;
  std::vector<std::string> machines;
  std::vector<int> socks;
  std::vector<pid_t> pids;
  std::vector<unsigned char> pending;
  // Closes the nodes' sockets, which ends their input, and reaps them: a node still running 5 s later is
  // killed.
  void end() {
    for (int fd : socks) close(fd);
    socks.clear();
    for (pid_t p : pids) {
      int st = 0;
      pid_t r = 0;
      for (int i = 0; i < 500 && (r = waitpid(p, &st, WNOHANG)) == 0; ++i) usleep(10000);
      if (r == 0) {
        kill(p, SIGKILL);
        while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
        }
      }
    }
    pids.clear();
    pending.clear();
  }
};

void g_setstdout(mggrid_t *, int32_t, mgjournal_t *) {}
void g_setmachines(mggrid_t *g, char16_t **names, int32_t count) {
  auto *p = static_cast<grid *>(g);
  p->machines.clear();
  for (int32_t i = 0; i < count && names != nullptr; ++i) {
    int64_t n = 0;
    while (names[i] != nullptr && names[i][n] != 0) ++n;
    p->machines.push_back(names[i] != nullptr ? narrow(names[i], n) : std::string());
  }
}
// A machine name becomes a log file name: anything but letters, digits, "." (not first), "-" and "_" is "_".
std::string logname(const std::string &m) {
  std::string s = m.empty() ? "node" : m;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || (c == '.' && i > 0);
    if (!ok) s[i] = '_';
  }
  return s;
}
hs_rc_t g_load(mggrid_t *g, const char16_t *name, int32_t units, int32_t last, int32_t) {
  auto *p = static_cast<grid *>(g);
  const char *program = std::getenv("VORN_GRIDNODE");
  const std::string ext = name != nullptr ? narrow(name, units) : std::string();
  if ((ext != "qvmesdat" && ext != "qvstrmgrd") || program == nullptr || access(program, X_OK) != 0 ||
      last < 0 || last >= static_cast<int32_t>(p->machines.size()) || !p->pids.empty())
    return kFailed;
  const char *logs = std::getenv("VORN_GRIDLOGS");
  const std::string count = std::to_string(last + 1);
  for (int32_t i = 0; i <= last; ++i) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      p->end();
      return kFailed;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    const std::string num = std::to_string(i);
    const std::string logf = logs != nullptr && logs[0] != '\0'
                                 ? std::string(logs) + "/" + logname(p->machines[static_cast<size_t>(i)]) + ".log"
                                 : "/dev/null";
    // The node's number, the node count, its log, then every node's machine name.
    std::vector<char *> argv = {const_cast<char *>(program), const_cast<char *>(num.c_str()),
                                const_cast<char *>(count.c_str()), const_cast<char *>(logf.c_str())};
    for (int32_t m = 0; m <= last; ++m) argv.push_back(const_cast<char *>(p->machines[static_cast<size_t>(m)].c_str()));
    argv.push_back(nullptr);
    char env0[] = "QV_HANDLES=grid=3";
    std::string env1 = "QV_GRIDEXT=" + ext;
    char *envp[] = {env0, env1.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program, &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    close(sv[1]);
    if (rc != 0) {
      close(sv[0]);
      p->end();
      return kFailed;
    }
    p->socks.push_back(sv[0]);
    p->pids.push_back(pid);
  }
  return 0;
}
hs_rc_t g_write(mggrid_t *g, const void *b, int64_t n) {
  auto *p = static_cast<grid *>(g);
  if (n < 0 || (n > 0 && b == nullptr)) return kFailed;
  const auto *c = static_cast<const unsigned char *>(b);
  try {
    p->pending.insert(p->pending.end(), c, c + n);
  } catch (const std::bad_alloc &) {
    return QV_E_NOMEM;
  }
  return 0;
}
hs_rc_t g_push(mggrid_t *g) {
  auto *p = static_cast<grid *>(g);
  if (p->socks.empty()) return kFailed;
  for (int fd : p->socks) {
    size_t done = 0;
    while (done < p->pending.size()) {
      const ssize_t w = send(fd, p->pending.data() + done, p->pending.size() - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return kFailed;
      done += static_cast<size_t>(w);
    }
  }
  p->pending.clear();
  return 0;
}
// Waits up to 30 s for each piece of the answer.
hs_rc_t g_read(mggrid_t *g, void *buf, int64_t n, const void *) {
  auto *p = static_cast<grid *>(g);
  if (p->socks.empty() || n < 0) return kFailed;
  auto *c = static_cast<unsigned char *>(buf);
  int64_t got = 0;
  while (got < n) {
    pollfd pf{p->socks[0], POLLIN, 0};
    const int r0 = poll(&pf, 1, 30000);
    if (r0 < 0 && errno == EINTR) continue;
    if (r0 <= 0) return QV_E_TIMEOUT;
    const ssize_t r = recv(p->socks[0], c + got, static_cast<size_t>(n - got), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return kFailed;
    got += r;
  }
  return 0;
}
hs_rc_t g_writenum(mggrid_t *g, int32_t v, int32_t width) {
  if (width < 0 || width > 4) return kFailed;
  return g_write(g, &v, width);
}
void g_stop(mggrid_t *g) { static_cast<grid *>(g)->end(); }
void g_release(mggrid_t *g) {
  auto *p = static_cast<grid *>(g);
  p->end();
  if (gridext *c = p->client; c != nullptr) {
    std::lock_guard<std::mutex> l(c->mu);
    for (auto it = c->grids.begin(); it != c->grids.end(); ++it)
      if (*it == p) {
        c->grids.erase(it);
        break;
      }
  }
  unlive(p);
  delete p;
}
// The environment: the node count, and the words {node count, the host side's rank (after the nodes), 0}.
hs_rc_t g_env(mggrid_t *g, int32_t *nodes, uint32_t words[3]) {
  const auto n = static_cast<int32_t>(static_cast<grid *>(g)->machines.size());
  *nodes = n;
  words[0] = static_cast<uint32_t>(n);
  words[1] = static_cast<uint32_t>(n);
  words[2] = 0;
  return 0;
}
const mggrid_ops gridops = {g_setstdout, g_setmachines, g_load,  g_write,   g_push,
                            g_read,      g_writenum,    g_stop,  g_release, g_env};

// ---- The grid link: the exchange's phases answer at once (the node program needs no phase of its own).
// Its work stream takes the table's transfer buffers on threads of the node side: each buffer's rows are
// routed to the nodes (by block, by row number over the distribution's row count, or by a hash of the key
// columns), sent to each node as one DATA frame per buffer and node, and the buffer answered on the done
// queue. A compression stream codes each frame's rows with the run-length codec when that makes them
// smaller; the frame then carries the plain length.
constexpr int32_t kCmdData = 0xC1007;

struct wsqueue : mgqueue_t {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<mgwsitem_t> q;
  size_t cap = 0;
  bool shut = false;
};
hs_rc_t q_put(mgqueue_t *x, const mgwsitem_t *it) {
  auto *w = static_cast<wsqueue *>(x);
  {
    std::lock_guard<std::mutex> l(w->mu);
    if (w->shut) return kFailed;
    if (w->q.size() >= w->cap) return MG_RC_QFULL;
    w->q.push_back(*it);
  }
  w->cv.notify_one();
  return 0;
}
int32_t q_depth(mgqueue_t *x) {
  auto *w = static_cast<wsqueue *>(x);
  std::lock_guard<std::mutex> l(w->mu);
  return static_cast<int32_t>(w->q.size());
}
int32_t q_take(mgqueue_t *x, int32_t wait, mgwsitem_t *out) {
  auto *w = static_cast<wsqueue *>(x);
  std::unique_lock<std::mutex> l(w->mu);
  if (wait != 0) w->cv.wait(l, [w] { return !w->q.empty() || w->shut; });
  if (w->q.empty()) return 0;
  *out = w->q.front();
  w->q.pop_front();
  return 1;
}
const mgqueue_ops queueops = {q_put, q_depth, q_take};

// The head of the grid layer's link configuration: the grid handle the link serves.
struct linkcfg {
  int32_t zero, nnodes, nnodesdigits;
  void *journal, *stdoutjournal;
  mggrid_t *grid;
};

struct wsrun {
  mgwsstate_t *ws = nullptr;
  grid *g = nullptr;
  wsqueue work, done;
  std::vector<uint32_t> busy;
  std::vector<mgwsitem_t> items;
  std::vector<std::thread> threads;
  std::vector<std::mutex> sendmu;
  int64_t rowlen = 0;
  int32_t tableid = 0;
  int64_t bufsize = 0;
  bool compress = false;
  explicit wsrun(size_t nodes) : sendmu(nodes) {}
};

struct link : mglink_t {
  grid *g = nullptr;
};

bool sendall(int fd, const void *b, size_t n) {
  const auto *p = static_cast<const unsigned char *>(b);
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One DATA frame to node `node`: the header (with the plain length at 8 when the rows are coded), the
// table ID, the row length, the first row number, the rows. `pack` is the thread's coding area.
bool senddata(wsrun *r, int32_t node, int64_t first, const unsigned char *rows, int64_t bytes,
              std::vector<unsigned char> &pack) {
  grid *g = r->g;
  if (g == nullptr || node < 0 || static_cast<size_t>(node) >= g->socks.size()) return true;  // no node: counted only
  int64_t plain = 0;
  if (r->compress && bytes > 0) {
    if (pack.size() < static_cast<size_t>(bytes)) pack.resize(static_cast<size_t>(bytes));
    const int64_t n = hsrle(0, pack.data(), rows, bytes, bytes);
    if (n > 0 && n < bytes) {
      plain = bytes;
      rows = pack.data();
      bytes = n;
    }
  }
  unsigned char h[32] = {};
  const int32_t len = static_cast<int32_t>(16 + bytes), rl = static_cast<int32_t>(r->rowlen);
  std::memcpy(h, &kCmdData, 4);
  std::memcpy(h + 4, &len, 4);
  std::memcpy(h + 8, &plain, 8);
  std::memcpy(h + 16, &r->tableid, 4);
  std::memcpy(h + 20, &rl, 4);
  std::memcpy(h + 24, &first, 8);
  std::lock_guard<std::mutex> l(r->sendmu[static_cast<size_t>(node)]);
  const int fd = g->socks[static_cast<size_t>(node)];
  return sendall(fd, h, sizeof h) && (bytes == 0 || sendall(fd, rows, static_cast<size_t>(bytes)));
}

uint64_t keyhash(const unsigned char *row, const mgwsroute_t &rt) {
  uint64_t h = 1469598103934665603ull;
  for (int32_t k = 0; k < rt.nkeys; ++k)
    for (int64_t i = 0; i < rt.keys[k].length; ++i) h = (h ^ row[rt.keys[k].offset + i]) * 1099511628211ull;
  return h;
}

// Routes one buffer's rows: 0 or a failure status for its completion.
hs_rc_t route(wsrun *r, const mgwsitem_t &it, std::vector<std::vector<unsigned char>> &per,
              std::vector<unsigned char> &pack) {
  const mgwsroute_t &rt = r->ws->route;
  const int32_t nn = rt.nnodes > 0 ? (rt.nnodes < MG_WS_MAXNODES ? rt.nnodes : MG_WS_MAXNODES) : 1;
  const int64_t len = r->rowlen > 0 ? r->rowlen : 1;
  const auto *rows = static_cast<const unsigned char *>(r->ws->bufs[it.buf]);
  const int64_t count = it.bytes / len;
  if (rt.disttype == 1 || (rt.disttype != 2 && rt.disttype != 4)) {
    // The buffer's place in the table (from its first row), so that any thread routes it the same way.
    const int64_t per = r->bufsize / len > 0 ? r->bufsize / len : 1;
    const auto node = static_cast<int32_t>(((it.firstrow > 0 ? it.firstrow - 1 : 0) / per) % nn);
    __atomic_fetch_add(&r->ws->noderows[node], count, __ATOMIC_RELAXED);
    return senddata(r, node, it.firstrow, rows, count * len, pack) ? 0 : kFailed;
  }
  for (auto &v : per) v.clear();
  const int64_t span = rt.obscount > 0 ? (rt.obscount + nn - 1) / nn : count + it.firstrow;
  for (int64_t i = 0; i < count; ++i) {
    const unsigned char *row = rows + i * len;
    int64_t node = 0;
    if (rt.disttype == 2) {
      node = (it.firstrow + i - 1) / (span > 0 ? span : 1);
      if (node >= nn) node = nn - 1;
    } else {
      for (int32_t k = 0; k < rt.nkeys; ++k)
        if (rt.keys[k].offset < 0 || rt.keys[k].length < 0 || rt.keys[k].offset + rt.keys[k].length > len)
          return kFailed;
      node = static_cast<int64_t>(keyhash(row, rt) % static_cast<uint64_t>(nn));
    }
    per[static_cast<size_t>(node)].insert(per[static_cast<size_t>(node)].end(), row, row + len);
  }
  for (int32_t n = 0; n < nn; ++n) {
    const auto &v = per[static_cast<size_t>(n)];
    if (v.empty()) continue;
    __atomic_fetch_add(&r->ws->noderows[n], static_cast<int64_t>(v.size()) / len, __ATOMIC_RELAXED);
    if (!senddata(r, n, it.firstrow, v.data(), static_cast<int64_t>(v.size()), pack)) return kFailed;
  }
  return 0;
}

void wsthread(wsrun *r) {
  std::vector<std::vector<unsigned char>> per(MG_WS_MAXNODES);
  std::vector<unsigned char> pack;
  mgwsitem_t it{};
  while (q_take(&r->work, 1, &it) == 1) {
    mgwsitem_t c = it;
    try {
      c.status = route(r, it, per, pack);
    } catch (const std::bad_alloc &) {
      c.status = QV_E_NOMEM;
    }
    {
      std::lock_guard<std::mutex> l(r->done.mu);
      r->done.q.push_back(c);
    }
    r->done.cv.notify_all();
  }
}

hs_rc_t l_wsstart(mglink_t *l, mgwsstate_t *ws, const char16_t *name, int32_t nbufs, int32_t tableid, uint64_t,
                  int64_t rowlen, int64_t bufsize, int32_t) {
  auto *k = static_cast<link *>(l);
  if (ws == nullptr || ws->impl != nullptr || nbufs <= 0 || rowlen < 0 || bufsize <= 0 || ws->bufs == nullptr)
    return kFailed;
  wsrun *r = nullptr;
  try {
    r = new wsrun(MG_WS_MAXNODES);
    r->ws = ws;
    r->g = k->g;
    r->rowlen = rowlen;
    r->bufsize = bufsize;
    r->tableid = tableid;
    // The compression stream is told by its name (a shorter name ends at its zero).
    static const char16_t kPacked[] = u"WS1: Compression";
    r->compress = name != nullptr;
    for (size_t i = 0; r->compress && kPacked[i] != 0; ++i) r->compress = name[i] == kPacked[i];
    r->work.ops = &queueops;
    r->done.ops = &queueops;
    r->work.cap = static_cast<size_t>(nbufs);
    r->done.cap = static_cast<size_t>(nbufs);
    r->busy.assign(static_cast<size_t>(nbufs), 0);
    r->items.assign(static_cast<size_t>(nbufs), mgwsitem_t{});
    ws->work = &r->work;
    ws->done = &r->done;
    ws->nbufs = nbufs;
    ws->busy = r->busy.data();
    ws->items = r->items.data();
    ws->impl = r;
    const int32_t nt = nbufs - 1 < 1 ? 1 : nbufs - 1 > 4 ? 4 : nbufs - 1;
    for (int32_t i = 0; i < nt; ++i) r->threads.emplace_back(wsthread, r);
  } catch (...) {
    if (r != nullptr) {
      {
        std::lock_guard<std::mutex> g(r->work.mu);
        r->work.shut = true;
      }
      r->work.cv.notify_all();
      for (auto &t : r->threads) t.join();
      delete r;
    }
    ws->work = ws->done = nullptr;
    ws->busy = nullptr;
    ws->items = nullptr;
    ws->impl = nullptr;
    return QV_E_NOMEM;
  }
  return 0;
}

hs_rc_t l_wsend(mglink_t *, mgwsstate_t *ws) {
  if (ws == nullptr || ws->impl == nullptr) return 0;
  auto *r = static_cast<wsrun *>(ws->impl);
  {
    std::lock_guard<std::mutex> g(r->work.mu);
    r->work.shut = true;
  }
  r->work.cv.notify_all();
  for (auto &t : r->threads) t.join();
  hs_rc_t rc = 0;
  for (const mgwsitem_t &c : r->done.q)
    if (rc == 0 && c.status != 0) rc = c.status;
  ws->work = ws->done = nullptr;
  ws->busy = nullptr;
  ws->items = nullptr;
  ws->impl = nullptr;
  delete r;
  return rc;
}

hs_rc_t l_wait(mglink_t *) { return 0; }
hs_rc_t l_phase2(mglink_t *, const void *) { return 0; }
void l_destroy(mglink_t *l) { delete static_cast<link *>(l); }
const mglink_ops linkops = {l_wait, l_phase2, l_destroy, l_wsstart, l_wsend};

// ---- The four extensions' vectors.
hs_rc_t p_mark(mgext_t *, mgtimer_t *t) {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return kFailed;
  t->w[0] = ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
  return 0;
}
hs_rc_t p_elapsed(mgext_t *, const mgtimer_t *a, const mgtimer_t *b, mgtimer_t *r) {
  r->w[2] = b->w[0] - a->w[0];
  return 0;
}
void p_add(mgext_t *, const mgtimer_t *e, mgtimer_t *cum, mgtimer_t *cum2) {
  cum->w[2] += e->w[2];
  if (cum2 != nullptr) cum2->w[2] += e->w[2];
}
const mgperf_ops perfops = {p_mark, p_elapsed, p_add};

mggrid_t *c_handle(mgext_t *e) {
  gridext *c = static_cast<gridface *>(e)->owner;
  auto *g = new (std::nothrow) grid;
  if (g == nullptr) return nullptr;
  g->ops = &gridops;
  g->client = c;
  std::lock_guard<std::mutex> l(c->mu);
  try {
    c->grids.push_back(g);
    std::lock_guard<std::mutex> lk(livemu);
    livegrids.push_back(g);
  } catch (const std::bad_alloc &) {
    if (!c->grids.empty() && c->grids.back() == g) c->grids.pop_back();
    delete g;
    return nullptr;
  }
  return g;
}
const mgmpiclient_ops clientops = {c_handle};

mglink_t *cl_makelink(mgext_t *, const void *config, mgjournal_t *, int64_t) {
  if (config == nullptr) return nullptr;
  auto *l = new (std::nothrow) link;
  if (l == nullptr) return nullptr;
  l->ops = &linkops;
  // The configuration's grid handle serves the work stream only when it is one of the live handles.
  const mggrid_t *g = static_cast<const linkcfg *>(config)->grid;
  std::lock_guard<std::mutex> lk(livemu);
  for (grid *x : livegrids)
    if (x == g) l->g = x;
  return l;
}
const mgcl_ops clops = {cl_makelink};

const struct equ_ops {
  int32_t none;
} equops = {0};

// The end of an extension: a grid client ends the node processes of the handles still alive and frees them
// (a handle ends with its client).
qv_rc_t e_release(qv_ext_t *x) {
  auto *e = static_cast<gridext *>(x);
  for (grid *g : e->grids) {
    g->end();
    unlive(g);
    delete g;
  }
  delete e;
  return QV_OK;
}
const qv_ext_ops extops = {e_release};
void e_destroy(mgext_t *e) {
  gridext *x = static_cast<gridface *>(e)->owner;
  (void)x->ops->release(x);
}

qv_rc_t makeext(qvroot *root, const char *name, const void *vector, qv_ext_t **out) {
  auto *e = new (std::nothrow) gridext;
  if (e == nullptr) return QV_E_NOMEM;
  e->ops = &extops;
  e->name = name;
  e->root = root;
  e->face.ops = vector;
  e->face.destroy = e_destroy;
  e->face.owner = e;
  e->iface = &e->face;
  *out = e;
  return QV_OK;
}
qv_rc_t mkperf(qvroot *r, qv_pool_t *, qv_ext_t **out) { return makeext(r, "qvperf", &perfops, out); }
qv_rc_t mkequ(qvroot *r, qv_pool_t *, qv_ext_t **out) { return makeext(r, "qvequ", &equops, out); }
qv_rc_t mkcl(qvroot *r, qv_pool_t *, qv_ext_t **out) { return makeext(r, "qvmescl", &clops, out); }
qv_rc_t mkclient(qvroot *r, qv_pool_t *, qv_ext_t **out) { return makeext(r, "qvvrnmpiclient", &clientops, out); }

// ---- The grid kernel root.
struct journal : mgjournal_t {
  qv_journal_t *q = nullptr;
};
void j_write(mgjournal_t *j, int32_t, const char16_t *text, int64_t units) {
  auto *x = static_cast<journal *>(j);
  if (text != nullptr && units > 0) (void)x->q->ops->write(x->q, text, static_cast<size_t>(units));
}
void j_take(mgjournal_t *, mgjournal_t *, int32_t) {}
const mgjournal_ops journalops = {j_write, j_take};

struct pool : mgpool_t {
  qv_pool_t *q = nullptr;
};
void *pl_alloc(mgpool_t *p, size_t n, int32_t flags) {
  auto *x = static_cast<pool *>(p);
  void *b = x->q->ops->alloc(x->q, n, 0);
  if (b != nullptr && (flags & MG_POOL_ZERO) != 0) std::memset(b, 0, n);
  return b;
}
void pl_free(mgpool_t *p, void *b) {
  auto *x = static_cast<pool *>(p);
  if (b != nullptr) (void)x->q->ops->free(x->q, b);
}
void pl_destroy(mgpool_t *p) {
  auto *x = static_cast<pool *>(p);
  (void)x->q->ops->destroy(x->q);
  delete x;
}
const mgpool_ops poolops = {pl_alloc, pl_free, pl_destroy};

// An encoding handle (from -1) or a transcoder between two encodings of the system's table, or the kernel's
// 16-bit form.
struct nls : mgnls_t {
  int32_t from = -1, to = -1;
};
const char *iconvname(int32_t id) {
  if (id == MG_ENC_KERNEL) return HS_CE_KERNEL;
  const hs_cetab_t *e = hscefind(id);
  return e != nullptr ? e->iconv : nullptr;
}
hs_rc_t n_convert(mgnls_t *t, const void *src, int64_t n, void *dst, int64_t cap, int64_t *written, int32_t) {
  auto *x = static_cast<nls *>(t);
  const char *from = iconvname(x->from), *to = iconvname(x->to);
  if (from == nullptr || to == nullptr || n < 0 || cap < 0) return QV_E_INVALID;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return QV_E_INVALID;
  char *in = const_cast<char *>(static_cast<const char *>(src));
  char *out = static_cast<char *>(dst);
  size_t inleft = static_cast<size_t>(n), outleft = static_cast<size_t>(cap);
  const size_t r = iconv(cd, &in, &inleft, &out, &outleft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || inleft != 0) return QV_E_UNMAPPABLE;
  if (written != nullptr) *written = cap - static_cast<int64_t>(outleft);
  return 0;
}
void n_release(mgnls_t *n) { delete static_cast<nls *>(n); }
const mgnls_ops nlsops = {n_convert, n_release};

struct gridroot : mgroot_t {
  qvroot *kernel = nullptr;
  std::mutex mu;
  std::vector<journal *> journals;  // journals live as long as the root
};

mgext_t *r_extload(mgroot_t *r, const char16_t *name, int32_t units, mgjournal_t *) {
  if (name == nullptr || units <= 0 || units > 32) return nullptr;
  const std::string n = narrow(name, units);
  // The root hands out the grid's extensions only.
  if (n != "qvperf" && n != "qvequ" && n != "qvmescl" && n != "qvvrnmpiclient") return nullptr;
  qv_kernel_t *k = static_cast<gridroot *>(r)->kernel;
  qv_ext_t *e = nullptr;
  if (k->ops->extload(k, n.data(), n.size(), nullptr, &e) != QV_OK || e == nullptr) return nullptr;
  return static_cast<mgext_t *>(const_cast<void *>(e->iface));
}
mgjournal_t *r_journal(mgroot_t *r, const int64_t *, const char *name) {
  auto *j = new (std::nothrow) journal;
  if (j == nullptr) return nullptr;
  j->ops = &journalops;
  if (qvjournalcr(name != nullptr ? name : "mesgrid", 0x10000, &j->q) != QV_OK) {
    delete j;
    return nullptr;
  }
  auto *g = static_cast<gridroot *>(r);
  std::lock_guard<std::mutex> l(g->mu);
  try {
    g->journals.push_back(j);
  } catch (const std::bad_alloc &) {
    (void)j->q->ops->destroy(j->q);
    delete j;
    return nullptr;
  }
  return j;
}
mgpool_t *r_pool(mgroot_t *, const int64_t *, const char *name) {
  auto *p = new (std::nothrow) pool;
  if (p == nullptr) return nullptr;
  p->ops = &poolops;
  if (qvpoolcr(name != nullptr ? name : "mesgrid", 0x10000, 0x10000, 0, &p->q) != QV_OK) {
    delete p;
    return nullptr;
  }
  return p;
}
mgnls_t *makenls(int32_t from, int32_t to) {
  if ((from != -1 && iconvname(from) == nullptr) || iconvname(to) == nullptr) return nullptr;
  auto *x = new (std::nothrow) nls;
  if (x == nullptr) return nullptr;
  x->ops = &nlsops;
  x->from = from;
  x->to = to;
  return x;
}
mgnls_t *r_encoding(mgroot_t *, int32_t id, int32_t, mgjournal_t *) { return makenls(-1, id); }
mgnls_t *r_transcoder(mgroot_t *, int32_t from, int32_t to, int32_t, mgjournal_t *) {
  if (iconvname(from) == nullptr) return nullptr;
  return makenls(from, to);
}
const mgroot_ops rootops = {r_extload, r_journal, r_pool, r_encoding, r_transcoder};

struct rootext : qv_ext_t {
  gridroot groot;
};
qv_rc_t root_release(qv_ext_t *x) {
  auto *e = static_cast<rootext *>(x);
  for (journal *j : e->groot.journals) {
    (void)j->q->ops->destroy(j->q);
    delete j;
  }
  delete e;
  return QV_OK;
}
const qv_ext_ops rootextops = {root_release};
qv_rc_t mkroot(qvroot *r, qv_pool_t *, qv_ext_t **out) {
  auto *e = new (std::nothrow) rootext;
  if (e == nullptr) return QV_E_NOMEM;
  e->ops = &rootextops;
  e->name = "qvgrid";
  e->root = r;
  e->groot.ops = &rootops;
  e->groot.kernel = r;
  e->iface = static_cast<mgroot_t *>(&e->groot);
  *out = e;
  return QV_OK;
}

}  // namespace

QV_EXTENSION("qvgrid", mkroot);
QV_EXTENSION("qvperf", mkperf);
QV_EXTENSION("qvequ", mkequ);
QV_EXTENSION("qvmescl", mkcl);
QV_EXTENSION("qvvrnmpiclient", mkclient);
