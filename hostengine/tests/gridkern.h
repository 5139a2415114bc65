// A run-time kernel of the grid tests' own for the grid layer: extensions by name (any of them can be made
// missing), journals that keep their texts, a pool whose blocks are counted and go with it, timers on the
// monotonic clock, and a grid handle and link that record what they are asked.
#pragma once

#include <iconv.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hscetab.h"
#include "mesgridc.h"

namespace gridkern {

struct Kernel;
inline Kernel *&current() {
  static Kernel *k = nullptr;
  return k;
}

struct Journal : mgjournal_t {
  std::string name;
  std::vector<std::string> texts;
  int64_t options = 0;
};

struct Pool : mgpool_t {
  std::set<void *> blocks;
  int64_t failafter = -1;  // allocations that succeed before every later one fails (-1: none fails)
};

struct Ext : mgext_t {
  std::string name;
  mgjournal_t *journal = nullptr;
};

// The grid handle: what was written (all bytes, and each write as a chunk), an event line per operation
// ("INIT", "STOP", "OPEN" for command headers, "payload N", "node" for a 264-byte record, "path" for a
// 524-byte one, "push", "read N", "load qvmesdat N", "stop", "release"), the host information it answers
// and the table IDs it hands out.
struct Grid : mggrid_t {
  Grid();
  std::vector<unsigned char> written;
  std::vector<std::vector<unsigned char>> chunks;
  std::vector<std::string> events;
  std::vector<std::u16string> machines;
  int32_t stdoutwhich = 0;
  int32_t pushes = 0, stops = 0, releases = 0;
  hs_rc_t failwrite = 0, failload = 0, failenv = 0;
  uint32_t envwords[3] = {0x11, 0x22, 0x33};  // the environment record's three words
  unsigned char hostinfo[MG_HOSTINFO] = {};
  int32_t nextid = 41;
  std::vector<unsigned char> replies;  // when set, reads after the table ID take their bytes from here
  size_t replyat = 0;
  bool scripted = false;
};

struct Link : mglink_t {
  Link();
  int32_t waits = 0, destroys = 0, phase2s = 0;
  int32_t nnodes = 0, digits = 0;
  hs_rc_t failwait = 0;
};

// An encoding handle (from < 0) or a transcoder.
struct Nls : mgnls_t {
  Nls();
  int32_t from = -1, to = -1;
  int32_t releases = 0;
};

struct Kernel : mgroot_t {
  std::set<std::string> missing;  // extensions the kernel does not have
  std::vector<Grid *> grids;      // every grid handle the grid client gave
  std::vector<Link *> links;      // every link the grid client library made
  std::vector<Nls *> nls;         // every NLS object made
  bool nohandle = false, nolink = false, noencoding = false;
  hs_rc_t failload = 0;           // the grid handles' load of the grid-side extension answers this
  std::vector<unsigned char> script;  // when set, every new grid handle's reads take their bytes from here
  int64_t livenls() const {
    int64_t n = 0;
    for (auto *x : nls) n += x->releases == 0 ? 1 : 0;
    return n;
  }
  std::vector<std::string> loaded, destroyed;
  std::vector<Journal *> journals;
  std::vector<Pool *> pools;
  int32_t pooldestroys = 0;
  bool nojournal = false, nopool = false;
  Kernel();
  ~Kernel() {
    for (auto *g : grids) delete g;
    for (auto *l : links) delete l;
    for (auto *n : nls) delete n;
    for (auto *j : journals) delete j;
    for (auto *p : pools) {
      for (void *b : p->blocks) std::free(b);
      delete p;
    }
    if (current() == this) current() = nullptr;
  }
  int64_t liveblocks() const {
    int64_t n = 0;
    for (auto *p : pools) n += static_cast<int64_t>(p->blocks.size());
    return n;
  }
};

inline std::string narrow(const char16_t *s, int32_t n) {
  std::string out;
  for (int32_t i = 0; i < n; ++i) out += static_cast<char>(s[i]);
  return out;
}

inline void jwrite(mgjournal_t *j, int32_t, const char16_t *text, int64_t units) {
  static_cast<Journal *>(j)->texts.push_back(narrow(text, static_cast<int32_t>(units)));
}
inline void jtake(mgjournal_t *, mgjournal_t *, int32_t) {}
const mgjournal_ops kJournalOps = {jwrite, jtake};

inline void *palloc(mgpool_t *p, size_t n, int32_t flags) {
  if (static_cast<Pool *>(p)->failafter == 0) return nullptr;
  if (static_cast<Pool *>(p)->failafter > 0) --static_cast<Pool *>(p)->failafter;
  void *b = (flags & MG_POOL_ZERO) != 0 ? std::calloc(1, n) : std::malloc(n);
  if (b != nullptr) static_cast<Pool *>(p)->blocks.insert(b);
  return b;
}
inline void pfree(mgpool_t *p, void *b) {
  auto *pool = static_cast<Pool *>(p);
  if (pool->blocks.erase(b) != 0) std::free(b);
}
inline void pdestroy(mgpool_t *p) {
  auto *pool = static_cast<Pool *>(p);
  for (void *b : pool->blocks) std::free(b);
  pool->blocks.clear();
  ++current()->pooldestroys;
}
const mgpool_ops kPoolOps = {palloc, pfree, pdestroy};

inline hs_rc_t pmark(mgext_t *, mgtimer_t *t) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  t->w[0] = ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
  return 0;
}
inline hs_rc_t pelapsed(mgext_t *, const mgtimer_t *a, const mgtimer_t *b, mgtimer_t *r) {
  r->w[2] = b->w[0] - a->w[0];
  return 0;
}
inline void padd(mgext_t *, const mgtimer_t *e, mgtimer_t *c, mgtimer_t *) { c->w[2] += e->w[2]; }
const mgperf_ops kPerfOps = {pmark, pelapsed, padd};
const int kNoOps = 0;
inline mggrid_t *handle(mgext_t *);
const mgmpiclient_ops kClientOps = {handle};
inline mglink_t *makelink(mgext_t *, const void *config, mgjournal_t *, int64_t);
const mgcl_ops kClOps = {makelink};

inline void edestroy(mgext_t *e) {
  auto *x = static_cast<Ext *>(e);
  current()->destroyed.push_back(x->name);
  delete x;
}

inline mgext_t *extload(mgroot_t *root, const char16_t *name, int32_t units, mgjournal_t *journal) {
  auto *k = static_cast<Kernel *>(root);
  const std::string n = narrow(name, units);
  if (k->missing.count(n) != 0) return nullptr;
  auto *e = new Ext;
  e->ops = n == "qvperf"           ? static_cast<const void *>(&kPerfOps)
           : n == "qvvrnmpiclient" ? static_cast<const void *>(&kClientOps)
           : n == "qvmescl"        ? static_cast<const void *>(&kClOps)
                                   : &kNoOps;
  e->destroy = edestroy;
  e->name = n;
  e->journal = journal;
  k->loaded.push_back(n);
  return e;
}
inline mgjournal_t *journal(mgroot_t *root, const int64_t *options, const char *name) {
  auto *k = static_cast<Kernel *>(root);
  if (k->nojournal) return nullptr;
  auto *j = new Journal;
  j->ops = &kJournalOps;
  j->name = name;
  j->options = options[0];
  k->journals.push_back(j);
  return j;
}
inline mgpool_t *pool(mgroot_t *root, const int64_t *, const char *) {
  auto *k = static_cast<Kernel *>(root);
  if (k->nopool) return nullptr;
  auto *p = new Pool;
  p->ops = &kPoolOps;
  k->pools.push_back(p);
  return p;
}
inline mgnls_t *encoding(mgroot_t *root, int32_t id, int32_t, mgjournal_t *);
inline mgnls_t *transcoder(mgroot_t *root, int32_t from, int32_t to, int32_t, mgjournal_t *);
const mgroot_ops kRootOps = {extload, journal, pool, encoding, transcoder};

inline Kernel::Kernel() {
  ops = &kRootOps;
  current() = this;
}

// The grid handle and link: what was written, pushes, waits, stop and release.
inline void gsetstdout(mggrid_t *g, int32_t which, mgjournal_t *) { static_cast<Grid *>(g)->stdoutwhich = which; }
inline void gsetmachines(mggrid_t *g, char16_t **names, int32_t count) {
  for (int32_t i = 0; i < count; ++i) static_cast<Grid *>(g)->machines.emplace_back(names[i]);
}
inline hs_rc_t gload(mggrid_t *g, const char16_t *name, int32_t units, int32_t last, int32_t) {
  auto *grid = static_cast<Grid *>(g);
  grid->events.push_back("load " + narrow(name, units) + " " + std::to_string(last));
  return grid->failload;
}
inline hs_rc_t gwrite(mggrid_t *g, const void *b, int64_t n) {
  auto *grid = static_cast<Grid *>(g);
  if (grid->failwrite != 0) return grid->failwrite;
  const auto *p = static_cast<const unsigned char *>(b);
  grid->written.insert(grid->written.end(), p, p + n);
  grid->chunks.emplace_back(p, p + n);
  int32_t code = 0;
  if (n >= 4) std::memcpy(&code, p, 4);
  if (n == 16 && code == MESGRID_CMD_INIT) grid->events.push_back("INIT");
  else if (n == 16 && code == MESGRID_CMD_STOP) grid->events.push_back("STOP");
  else if (n == 16 && code == MESGRID_CMD_OPEN) grid->events.push_back("OPEN");
  else if (n == MG_NODEREC) grid->events.push_back("node");
  else if (n == MG_PATHREC) grid->events.push_back("path");
  else grid->events.push_back("payload " + std::to_string(n));
  return 0;
}
inline hs_rc_t gpush(mggrid_t *g) {
  auto *grid = static_cast<Grid *>(g);
  ++grid->pushes;
  grid->events.push_back("push");
  return 0;
}
inline hs_rc_t gread(mggrid_t *g, void *buf, int64_t n, const void *) {
  auto *grid = static_cast<Grid *>(g);
  grid->events.push_back("read " + std::to_string(n));
  if (grid->scripted) {
    if (n < 0 || grid->replies.size() - grid->replyat < static_cast<size_t>(n)) return 1;
    std::memcpy(buf, grid->replies.data() + grid->replyat, static_cast<size_t>(n));
    grid->replyat += static_cast<size_t>(n);
    return 0;
  }
  if (n == MG_HOSTINFO) std::memcpy(buf, grid->hostinfo, MG_HOSTINFO);
  else if (n == 4) std::memcpy(buf, &grid->nextid, 4), ++grid->nextid;
  else return 1;
  return 0;
}
inline hs_rc_t gwritenum(mggrid_t *g, int32_t v, int32_t w) { return gwrite(g, &v, w); }
inline void gstop(mggrid_t *g) {
  ++static_cast<Grid *>(g)->stops;
  static_cast<Grid *>(g)->events.push_back("stop");
}
inline void grelease(mggrid_t *g) {
  ++static_cast<Grid *>(g)->releases;
  static_cast<Grid *>(g)->events.push_back("release");
}
inline hs_rc_t genv(mggrid_t *g, int32_t *nodes, uint32_t words[3]) {
  auto *grid = static_cast<Grid *>(g);
  grid->events.push_back("env");
  *nodes = static_cast<int32_t>(grid->machines.size());
  std::memcpy(words, grid->envwords, sizeof grid->envwords);
  return grid->failenv;
}
const mggrid_ops kGridOps = {gsetstdout, gsetmachines, gload, gwrite, gpush, gread, gwritenum, gstop, grelease, genv};
inline Grid::Grid() { ops = &kGridOps; }

inline hs_rc_t lwait(mglink_t *l) {
  ++static_cast<Link *>(l)->waits;
  return static_cast<Link *>(l)->failwait;
}
inline hs_rc_t lphase2(mglink_t *l, const void *) {
  ++static_cast<Link *>(l)->phase2s;
  return 0;
}
inline void ldestroy(mglink_t *l) { ++static_cast<Link *>(l)->destroys; }
const mglink_ops kLinkOps = {lwait, lphase2, ldestroy, nullptr, nullptr};
inline Link::Link() { ops = &kLinkOps; }

inline const char *iconvname(int32_t id) {
  if (id == MG_ENC_KERNEL) return HS_CE_KERNEL;
  const hs_cetab_t *e = hscefind(id);
  return e != nullptr ? e->iconv : nullptr;
}
inline hs_rc_t nconvert(mgnls_t *t, const void *src, int64_t n, void *dst, int64_t cap, int64_t *written, int32_t) {
  auto *x = static_cast<Nls *>(t);
  const char *from = iconvname(x->from), *to = iconvname(x->to);
  if (from == nullptr || to == nullptr) return 1;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 1;
  char *in = const_cast<char *>(static_cast<const char *>(src));
  char *out = static_cast<char *>(dst);
  size_t inleft = static_cast<size_t>(n), outleft = static_cast<size_t>(cap);
  const size_t r = iconv(cd, &in, &inleft, &out, &outleft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || inleft != 0) return 1;
  *written = cap - static_cast<int64_t>(outleft);
  return 0;
}
inline void nrelease(mgnls_t *n) { ++static_cast<Nls *>(n)->releases; }
const mgnls_ops kNlsOps = {nconvert, nrelease};
inline Nls::Nls() { ops = &kNlsOps; }

inline mggrid_t *handle(mgext_t *) {
  Kernel *k = current();
  if (k->nohandle) return nullptr;
  auto *g = new Grid;
  g->failload = k->failload;
  if (!k->script.empty()) {
    g->scripted = true;
    g->replies = k->script;
  }
  const char name[] = "gridhost";
  std::memcpy(g->hostinfo, name, sizeof name);
  const int32_t enc = 20, cpus = 4;
  const int64_t lu = 5;
  std::memcpy(g->hostinfo + MG_HI_OSENC, &enc, 4);
  std::memcpy(g->hostinfo + MG_HI_QVENC, &enc, 4);
  g->hostinfo[MG_HI_CHARBYTES] = 1;
  std::memcpy(g->hostinfo + MG_HI_LOCALELEN, &lu, 8);
  std::memcpy(g->hostinfo + MG_HI_LOCALE, u"en_US", 10);
  std::memcpy(g->hostinfo + MG_HI_CPUS, &cpus, 4);
  k->grids.push_back(g);
  return g;
}
inline mglink_t *makelink(mgext_t *, const void *config, mgjournal_t *, int64_t) {
  Kernel *k = current();
  if (k->nolink) return nullptr;
  auto *l = new Link;
  const auto *cfg = static_cast<const mesgridlinkcfg_t *>(config);
  l->nnodes = cfg->nnodes;
  l->digits = cfg->nnodesdigits;
  k->links.push_back(l);
  return l;
}
inline mgnls_t *encoding(mgroot_t *root, int32_t id, int32_t, mgjournal_t *) {
  auto *k = static_cast<Kernel *>(root);
  if (k->noencoding) return nullptr;
  auto *n = new Nls;
  n->to = id;
  k->nls.push_back(n);
  return n;
}
inline mgnls_t *transcoder(mgroot_t *root, int32_t from, int32_t to, int32_t, mgjournal_t *) {
  auto *k = static_cast<Kernel *>(root);
  auto *n = new Nls;
  n->from = from;
  n->to = to;
  k->nls.push_back(n);
  return n;
}

}  // namespace gridkern
