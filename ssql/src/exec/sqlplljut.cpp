// The parallel join's worker services (see sqlplljut.h): the tables the join's own threads read, key
// comparison and ordering of rows, group buffers with their spill files, output buffers, and the merge loop
// every worker runs on its share of the rows.
#include "sqlplljut.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "hslog.h"
#include "sqlrow.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "sqxinput.h"
#include "sqxsrc.h"
#include "sqxstep.h"
#include "wheval.h"
#include "whnode.h"
#include "xhlreq.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"
#include "xpprint.h"
#include "xvplan.h"

namespace {

// The folder of the spill files: the first WORKPATH folder, else the temporary folder.
std::string spillfolder() {
  const char *w = std::getenv("WORKPATH");
  std::string d = w != nullptr ? w : "";
  const size_t cut = d.find_first_of(" ;:");
  if (cut != std::string::npos) d.resize(cut);
  if (d.empty()) {
    const char *t = std::getenv("TMPDIR");
    d = t != nullptr && *t != '\0' ? t : "/tmp";
  }
  return d;
}

// A new spill file: created exclusively with mode 0600 and removed from its folder at once, so that no name
// is shared with another session and nothing is left behind. The descriptor, or -1.
int spillopen(pllj_worker_t *w) {
  static std::atomic<uint32_t> seq{0};
  const std::string dir = spillfolder();
  for (int tries = 0; tries < 100; ++tries) {
    char name[64];
    std::snprintf(name, sizeof name, "/vornpllj%05d_%d_%u", w->fileno, static_cast<int>(getpid()),
                  seq.fetch_add(1));
    const std::string path = dir + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)::unlink(path.c_str());
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool writeall(int fd, const char *p, size_t n, int64_t pos) {
  while (n > 0) {
    const ssize_t k = ::pwrite(fd, p, n, static_cast<off_t>(pos));
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
    pos += k;
  }
  return true;
}

bool readall(int fd, char *p, size_t n, int64_t pos) {
  while (n > 0) {
    const ssize_t k = ::pread(fd, p, n, static_cast<off_t>(pos));
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
    pos += k;
  }
  return true;
}

// Writes `rows` rows of the group buffer as the side's next spilled block.
hs_rc_t spill(pllj_worker_t *w, pllj_side_t &sd, int32_t rows) {
  if (sd.fd < 0) {
    sd.fd = spillopen(w);
    if (sd.fd < 0) return PLLJ_RC_FAIL;
  }
  const size_t n = static_cast<size_t>(sd.pergroup) * static_cast<size_t>(sd.rowlen);
  if (!writeall(sd.fd, sd.group, n, sd.wpos)) return PLLJ_RC_FAIL;
  sd.wpos += static_cast<int64_t>(n);
  ++sd.spilled;
  sd.lastrows = rows;
  return 0;
}

hs_rc_t readblock(const pllj_side_t &sd, int32_t b, char *to) {
  const size_t n = static_cast<size_t>(sd.pergroup) * static_cast<size_t>(sd.rowlen);
  return readall(sd.fd, to, n, static_cast<int64_t>(b) * static_cast<int64_t>(n)) ? 0 : PLLJ_RC_FAIL;
}

bool stopped(const pllj_state_t *st) { return st->cancel.load() != 0 || st->status.load() != 0; }

// One output row: the first table's row, then the second's.
hs_rc_t emit(pllj_worker_t *w, const char *r0, const char *r1) {
  pllj_state_t *st = w->st;
  if ((st->flags.load() & PLLJ_COUNT) != 0) {
    w->pairs += 1;
    return 0;
  }
  pllq_buf_t *b = w->out;
  char *to = reinterpret_cast<char *>(b->data) + static_cast<int64_t>(b->rows) * st->outrowlen;
  std::memcpy(to, r0, static_cast<size_t>(st->tab[0].rowlen));
  std::memcpy(to + st->tab[0].rowlen, r1, static_cast<size_t>(st->tab[1].rowlen));
  if (st->rowtest != nullptr) {
    const int32_t keep = st->rowtest(w, to);
    if (keep <= 0) return keep;
  }
  ++b->rows;
  ++w->produced;
  if (b->rows >= st->rowsperbuf) return PllJoinFlushBuf(st, w);
  return 0;
}

// Collects the side's rows of the current key value into its group buffer (spilling full buffers).
hs_rc_t collect(pllj_worker_t *w, int32_t t, bool needrows) {
  pllj_state_t *st = w->st;
  pllj_side_t &sd = w->side[t];
  sd.held = 0;
  sd.ingroup = 0;
  const char *first = sd.cur;
  for (;;) {
    if (needrows && sd.held == sd.pergroup) {
      const hs_rc_t rc = spill(w, sd, sd.held);
      if (rc != 0) return rc;
      sd.held = 0;
    }
    if (needrows || sd.held == 0) {
      const hs_rc_t rc = st->tab[t].putrow(w, t);
      if (rc != 0) return rc;
    }
    ++sd.ingroup;
    const hs_rc_t rc = st->tab[t].getrow(w, t, &sd.eod);
    if (rc != 0) return rc;
    // The group ends at the first key that compares unequal (so -0 and 0, equal keys, stay one group).
    if (sd.eod != 0 || pllj_keycmp(st, t, sd.cur, t, first) != 0) break;
  }
  return 0;
}

// Every pairing of the two groups.
hs_rc_t pairup(pllj_worker_t *w) {
  pllj_state_t *st = w->st;
  pllj_side_t *s0 = &w->side[0], *s1 = &w->side[1];
  const int32_t ii = s1->spilled < s0->spilled ? 1 : 0;  // the inner side: fewer spilled blocks
  pllj_side_t &in = w->side[ii], &out = w->side[1 - ii];
  if (in.spilled > 0) {
    const hs_rc_t rc = spill(w, in, in.held);
    if (rc != 0) return rc;
  }
  ++w->groups;
  if (out.spilled > 0 || in.spilled > 0) {
    if (w->spare == nullptr) {
      const size_t n = std::max(static_cast<size_t>(s0->pergroup) * static_cast<size_t>(s0->rowlen),
                                static_cast<size_t>(s1->pergroup) * static_cast<size_t>(s1->rowlen));
      w->spare = static_cast<char *>(std::malloc(2 * std::max<size_t>(n, 1)));
      if (w->spare == nullptr) return PLLJ_RC_NOMEM;
    }
  }
  const size_t half = std::max(static_cast<size_t>(s0->pergroup) * static_cast<size_t>(s0->rowlen),
                               static_cast<size_t>(s1->pergroup) * static_cast<size_t>(s1->rowlen));
  for (int32_t ob = -1; ob < out.spilled; ++ob) {
    const char *orows = out.group;
    int32_t on = out.held;
    if (ob >= 0) {
      const hs_rc_t rc = readblock(out, ob, w->spare);
      if (rc != 0) return rc;
      orows = w->spare;
      on = out.pergroup;
    }
    const int32_t nib = in.spilled > 0 ? in.spilled : 1;
    for (int32_t ib = 0; ib < nib; ++ib) {
      const char *irows = in.group;
      int32_t inn = in.held;
      if (in.spilled > 0) {
        char *to = w->spare + half;
        const hs_rc_t rc = readblock(in, ib, to);
        if (rc != 0) return rc;
        irows = to;
        inn = ib == in.spilled - 1 ? in.lastrows : in.pergroup;
      }
      for (int32_t o = 0; o < on; ++o) {
        const char *orow = orows + static_cast<int64_t>(o) * out.rowlen;
        for (int32_t i = 0; i < inn; ++i) {
          const char *irow = irows + static_cast<int64_t>(i) * in.rowlen;
          const hs_rc_t rc = ii == 1 ? emit(w, orow, irow) : emit(w, irow, orow);
          if (rc != 0) return rc;
        }
        if (stopped(st)) return 0;
      }
    }
  }
  return 0;
}

void resetside(pllj_side_t &sd) {
  sd.held = 0;
  sd.ingroup = 0;
  sd.spilled = 0;
  sd.lastrows = 0;
  sd.wpos = 0;
}

// The most threads a directly read table's WHERE has trees for: the most workers asked for and the driver.
constexpr int32_t kMaxWhereTrees = 65;

// A member of a directly read table over a row range, opened on the calling thread, and its get plan of the
// source's record; closed (with the plan) when the object goes.
class DirectTable {
 public:
  explicit DirectTable(pllj_state_t *st) : st_(st) {}
  DirectTable(const DirectTable &) = delete;
  DirectTable &operator=(const DirectTable &) = delete;
  ~DirectTable() { (void)PllJoinCloseTbl(st_, &rd_); }
  xo_member_t *member() const { return rd_.member; }
  hs_rc_t open(int32_t t, int64_t first, int64_t last) { return PllJoinOpenTbl(st_, t, first, last, &rd_); }
  // Appends the source's record of every row that passes the WHERE (null: every row) to `rows`. The WHERE is
  // evaluated here on the member's record: a member given one would read through the library's connection.
  hs_rc_t readall(const pllj_table_t &tb, wh_node_t *where, int64_t expect, std::vector<char> &rows) {
    const auto len = static_cast<size_t>(tb.rowlen);
    const wh_ctx_t wctx{nullptr, nullptr};
    try {
      // Room for every row of the range at once, unless a WHERE may keep few of them.
      if (where == nullptr) rows.reserve(rows.size() + static_cast<size_t>(std::max<int64_t>(expect, 0)) * len);
      for (int64_t n = 0;; ++n) {
        if ((n & 0xFFFF) == 0 && (st_->cancel.load() != 0 || st_->status.load() != 0)) return PLLJ_RC_FAIL;
        void *row = nullptr;
        const hs_rc_t rc = xoread(rd_.member, &row);
        if (rc != 0) {
          (void)xoseteof(rd_.member, rc, nullptr, nullptr);
          return (rc & 0xFFFFFF) == 0x10001 ? 0 : rc < 0 ? rc : PLLJ_RC_FAIL;
        }
        if (where != nullptr) {
          int truth = 0;
          const hs_rc_t w = wheval(&wctx, where, row, nullptr, 0, nullptr, &truth);
          if (w < 0) return w == WH_RC_NOMEM ? PLLJ_RC_NOMEM : w;
          if (truth == 0) continue;
        }
        (void)xgmove(rd_.plan, rd_.record.data());
        rows.insert(rows.end(), rd_.record.begin(), rd_.record.end());
      }
    } catch (const std::bad_alloc &) {
      return PLLJ_RC_NOMEM;
    }
  }

 private:
  pllj_state_t *st_;
  pllj_tblrd_t rd_;
};

}  // namespace

hs_rc_t PllJoinOpenTbl(pllj_state_t *st, int32_t t, int64_t first, int64_t last, pllj_tblrd_t *rd) {
  const pllj_table_t &tb = st->tab[t];
  const sql_tabref_t *ref = tb.direct;
  if (ref == nullptr || rd->member != nullptr) return PLLJ_RC_FAIL;
  xo_openreq_t req{};
  std::memcpy(req.nb.libref, ref->libref, 8);
  std::memset(req.nb.name, ' ', sizeof req.nb.name);
  std::memcpy(req.nb.name, ref->name, static_cast<size_t>(std::clamp<int16_t>(ref->namelen, 0, 32)));
  req.nb.namelen = ref->namelen;
  std::memcpy(req.nb.type, "DATA    ", 8);
  req.flags = 1;
  req.one = 1;
  std::memcpy(req.keys[0].word, &ref->openparm[0], 4);
  std::memcpy(req.keys[1].word, &ref->openparm[1], 4);
  char opts[80];
  int n = 0;
  const auto room = [&] { return sizeof opts - static_cast<size_t>(n); };
  if (first > 0) n += std::snprintf(opts + n, room(), " startobs=%lld ", static_cast<long long>(first) + 1);
  if (last >= 0) n += std::snprintf(opts + n, room(), " endobs=%lld ", static_cast<long long>(last));
  hs_rc_t rc = 0;
  {
    // The open request goes over the library's one connection, which the threads of the join share.
    std::lock_guard<std::mutex> hold(st->openlock);
    if (n > 0) rc = xoopt(1, opts, &req);
    if (rc == 0) rc = xoopen(&rd->member, &req);
    if (rc != 0) rd->member = nullptr;
  }
  if (rc != 0) return rc < 0 ? rc : PLLJ_RC_FAIL;
  // The rows must come from this machine's table files: a member served over the connection could not be
  // read beside the other threads' members.
  void *local = nullptr;
  if (xoinfo(rd->member, 67, &local) != 0 || local == nullptr) return PLLJ_RC_FAIL;
  // The plan moves the columns into its own record; zero bytes between them, as the table source leaves.
  try {
    rd->record.assign(static_cast<size_t>(tb.rowlen), 0);
  } catch (const std::bad_alloc &) {
    return PLLJ_RC_NOMEM;
  }
  rc = xvgeti(rd->member, tb.ncols, &rd->plan);
  for (int32_t i = 0; rc >= 0 && i < tb.ncols; ++i)
    rc = xvgetd(rd->plan, tb.cols[i].ordinal, tb.cols[i].offset, rd->record.data(), tb.cols[i].length);
  if (rc >= 0) rc = xvgete(rd->plan);
  if (rc >= 0 && rd->plan->plan == nullptr) rc = PLLJ_RC_FAIL;
  return rc < 0 ? rc : 0;
}

hs_rc_t PllJoinCloseTbl(pllj_state_t *st, pllj_tblrd_t *rd) {
  if (rd->member != nullptr) {
    std::lock_guard<std::mutex> hold(st->openlock);
    (void)xoclose(rd->member, 0);  // the get plan goes with the member
  }
  rd->member = nullptr;
  rd->plan = nullptr;
  return 0;
}

bool pllj_directok(pllj_state_t *st, sqx_step_t *in, const sql_node_t *input, pllj_table_t *tb) {
  tb->direct = nullptr;
  tb->cols = nullptr;
  tb->ncols = 0;
  tb->srcstep = nullptr;
  tb->wheres = nullptr;
  tb->nwheres = 0;
  tb->none = 0;
  const sql_stmtctx_t *ctx = st->ctx;
  if (in == nullptr || input == nullptr || input->code != SQL_SRC || in->srclkup != nullptr) return false;
  if (ctx->opts.inobs >= 0 || ctx->rqmode == 2 || in->noutcols <= 0 || tb->rowlen <= 0) return false;
  const sql_node_t *leaf = sqtchild(input, 1);
  if (leaf == nullptr || leaf->code != SQL_TABL) return false;
  auto *ref = static_cast<sql_tabref_t *>(leaf->tabl.tabref);
  if (ref == nullptr || ref->member == nullptr || ref->passwords != nullptr || ref->openmode != 1 ||
      (ref->opttext != nullptr && ref->optlen > 0) || (ref->flags & SQL_TREF_ORDKIND4) != 0)
    return false;
  // A WHERE on a table with indexes is left to the engine, which may read only the rows an index finds; the
  // join's threads would read every row.
  const bool where = sqtchild(input, 2) != nullptr || sqtchild(input, 3) != nullptr || in->joinwhere != nullptr ||
                     in->inpred != nullptr;
  if (where && ref->keys != nullptr) return false;
  xo_member_t *m = ref->member;
  int32_t members = 0;
  std::memcpy(&members, m->attr + XO_ATTR_NMEMBERS, 4);
  void *local = nullptr;
  int64_t nobs = 0;
  if (sqxsrcisview(in) != 0 || members != 0 || xoinfo(m, 67, &local) != 0 || local == nullptr ||
      xoinfo(m, 2, &nobs) != 0 || nobs < 0)
    return false;
  auto *cols = static_cast<pllj_col_t *>(
      sqlalloc(st->ctx, sizeof(pllj_col_t) * static_cast<size_t>(in->noutcols), SQL_ALLOC_NULLOK));
  if (cols == nullptr) return false;
  for (int32_t i = 0; i < in->noutcols; ++i) {
    const sqx_colent_t &c = in->outcols[i];
    auto *sym = static_cast<sql_sym_t *>(c.sym);
    if (sym == nullptr) return false;
    sql_sym_t *base = sym;
    if (sym->kind == SYM_ASGN) {
      sql_node_t *r = nullptr;
      base = nullptr;
      if (sqxsymbase(sym, &r, &base) == 0) return false;
    }
    if (base == nullptr || base->kind != SYM_VAR || c.offset < 0 || c.length <= 0 || c.offset + c.length > tb->rowlen)
      return false;
    cols[i] = {base->ordinal, c.length, c.offset};
  }
  tb->wheres = static_cast<wh_node_t **>(
      sqlalloc(st->ctx, sizeof(wh_node_t *) * static_cast<size_t>(kMaxWhereTrees), SQL_ALLOC_NULLOK));
  if (tb->wheres == nullptr) return false;
  tb->direct = ref;
  tb->cols = cols;
  tb->ncols = in->noutcols;
  tb->nobs = nobs;
  tb->srcstep = in;
  return true;
}

int32_t pllj_wherebuild(pllj_state_t *st, int32_t threads) {
  pllj_wherefree(st);
  if (threads > kMaxWhereTrees) return -1;
  for (int32_t t = 0; t < 2; ++t) {
    pllj_table_t &tb = st->tab[t];
    if (tb.direct == nullptr) continue;
    // The trees name the columns where a member of the table has them in full: the source's own member may
    // keep only some (the columns it delivers, laid out anew), and then a member opened here shows the layout.
    DirectTable full(st);
    if (sqxsrckept(tb.srcstep) != 0 && full.open(t, 0, -1) != 0) return -1;
    for (int32_t i = 0; i < threads; ++i) {
      wh_node_t *tree = nullptr;
      const int32_t r = sqxsrcwhbuild(tb.srcstep, full.member(), &tree);
      if (r < 0) return -1;
      if (r == 1 || tree == nullptr) {
        tb.none = r == 1 ? 1 : 0;
        break;  // no tree: none for any thread
      }
      tb.wheres[tb.nwheres++] = tree;
    }
  }
  return 0;
}

void pllj_wherefree(pllj_state_t *st) {
  for (pllj_table_t &tb : st->tab) {
    for (int32_t i = 0; i < tb.nwheres; ++i) whfree(&tb.wheres[i], nullptr, nullptr);
    tb.nwheres = 0;
    tb.none = 0;
  }
}

hs_rc_t PllJoinReadTbl(pllj_state_t *st, int32_t t, int64_t first, int64_t last, std::vector<char> &rows,
                       int32_t who) {
  const pllj_table_t &tb = st->tab[t];
  if (tb.direct == nullptr) return PLLJ_RC_FAIL;
  if (tb.none != 0 || (last >= 0 && last <= first)) return 0;
  wh_node_t *where = nullptr;
  if (tb.nwheres > 0) {
    const int32_t i = who < 0 ? tb.nwheres - 1 : who;
    if (i >= tb.nwheres || (who >= 0 && i == tb.nwheres - 1)) return PLLJ_RC_FAIL;
    where = tb.wheres[i];
  }
  DirectTable table(st);
  hs_rc_t rc = table.open(t, first, last);
  if (rc == 0) rc = table.readall(tb, where, (last >= 0 ? last : tb.nobs) - first, rows);
  if (rc != 0 && st->cancel.load() == 0 && st->status.load() == 0)
    PllJoinErr(st, rc, "ssql/src/sqlplljut", 3140);
  return rc;
}

void PllJoinErr(pllj_state_t *st, hs_rc_t rc, const char *file, int32_t line) {
  if (rc >= 0 || (st->flags.load() & PLLJ_QUIET) != 0) return;
  hslog("PLLJOIN ERROR 0x%x: thrd_id=%d file %s line %d\n", static_cast<unsigned>(rc), static_cast<int>(gettid()),
        file, line);
}

void pllj_fail(pllj_state_t *st, hs_rc_t rc) {
  if (rc == 0) return;
  int32_t zero = 0;
  (void)st->status.compare_exchange_strong(zero, rc);
}

namespace {

void relaysink(void *user, int code, const char *text, int32_t length) {
  auto *st = static_cast<pllj_state_t *>(user);
  std::lock_guard<std::mutex> hold(st->printlock);
  if (st->sink != nullptr) st->sink(st->sinkuser, code, text, length);
}

}  // namespace

void PllJoinMsgRelay(pllj_state_t *st) {
  if (st->sink != nullptr) (void)xpsinkset(relaysink, st);
}

int pllj_keycmp(const pllj_state_t *st, int32_t ta, const char *a, int32_t tb, const char *b) {
  for (int32_t k = 0; k < st->nkeys; ++k) {
    const pllj_key_t &x = st->tab[ta].keys[k], &y = st->tab[tb].keys[k];
    const int r = sqlcmpkey(st->ctx, a + x.offset, b + y.offset, x.length, y.length, x.type == 2 ? 2 : 1);
    if (r != 0) return r < 0 ? -1 : 1;
  }
  return 0;
}

int32_t pllj_grouprows(int32_t rowlen) {
  if (rowlen <= 0) return 65536;
  return rowlen <= 2048 ? 65536 / rowlen : 32;
}

hs_rc_t PllJoinAllocBuf(pllj_state_t *, pllj_side_t *sd, int32_t) {
  int32_t rows = pllj_grouprows(sd->rowlen);
  const size_t len = static_cast<size_t>(std::max(sd->rowlen, 1));
  for (;;) {
    sd->group = static_cast<char *>(std::malloc(static_cast<size_t>(rows) * len));
    if (sd->group != nullptr) break;
    if (rows / 2 < 32) return PLLJ_RC_NOMEM;
    rows /= 2;
  }
  sd->pergroup = rows;
  return 0;
}

hs_rc_t PllJoinGetRow(pllj_worker_t *w, int32_t t, int32_t *eod) {
  pllj_side_t &sd = w->side[t];
  const pllj_state_t *st = w->st;
  ++sd.reads;
  if ((st->flags.load() & PLLJ_EMPTY) != 0 || (st->ctx->plljmagic & 0x10000) != 0 || stopped(st) ||
      sd.next >= sd.last) {
    *eod = 1;
    return 0;
  }
  sd.cur = sd.order[sd.next++];
  return 0;
}

hs_rc_t PllJoinPutRow(pllj_worker_t *w, int32_t t) {
  pllj_side_t &sd = w->side[t];
  std::memcpy(sd.group + static_cast<int64_t>(sd.held) * sd.rowlen, sd.cur, static_cast<size_t>(sd.rowlen));
  ++sd.held;
  return 0;
}

hs_rc_t PllJoinFlushBuf(pllj_state_t *st, pllj_worker_t *w) {
  if (st->rowsink != nullptr) return st->rowsink(st, w);
  hs_rc_t rc = pllqput(st->outq, w->out);
  w->out = nullptr;
  if (rc == 0) {
    ++w->bufsput;
    rc = pllqfreeget(st->outq, &w->out);
    if (rc == 0) ++w->freegot;
  }
  if (rc < 0) PllJoinErr(st, rc, "ssql/src/sqlplljut", 234);
  return rc;
}

void PllJoinThreadEnd(pllj_worker_t *w) {
  for (pllj_side_t &sd : w->side) {
    std::free(sd.group);
    sd.group = nullptr;
    if (sd.fd >= 0) (void)::close(sd.fd);
    sd.fd = -1;
  }
  std::free(w->spare);
  w->spare = nullptr;
  std::vector<const char *>().swap(w->slice);
  for (int32_t t = 0; t < 2; ++t) {
    std::vector<char>().swap(w->own[t]);
    std::vector<const char *>().swap(w->picked[t]);
  }
}

hs_rc_t pllj_rowptrs(const std::vector<char> &rows, int32_t rowlen, std::vector<const char *> &out) {
  out.clear();
  if (rowlen <= 0) return 0;
  const size_t n = rows.size() / static_cast<size_t>(rowlen);
  try {
    out.reserve(n);
  } catch (const std::bad_alloc &) {
    return PLLJ_RC_NOMEM;
  }
  for (size_t r = 0; r < n; ++r) out.push_back(rows.data() + r * static_cast<size_t>(rowlen));
  return 0;
}

hs_rc_t PllJoinLastBuf(pllj_state_t *st, pllj_worker_t *w, hs_rc_t rc, const char *file, int32_t line) {
  if (rc == PLLQ_EOD) rc = 0;
  if (rc == 0 && w->out != nullptr && w->out->rows > 0) {
    if (st->rowsink != nullptr) {
      rc = st->rowsink(st, w);
    } else {
      rc = pllqput(st->outq, w->out);
      w->out = nullptr;
    }
    if (rc == PLLQ_EOD) rc = 0;
    if (rc != 0) PllJoinErr(st, rc, file, line);
  }
  if (w->out != nullptr) {
    (void)pllqfreeput(st->outq, w->out);
    w->out = nullptr;
  }
  return rc;
}

void pllj_sort(const pllj_state_t *st, int32_t t, std::vector<const char *> &rows) {
  const auto less = [st, t](const char *a, const char *b) { return pllj_keycmp(st, t, a, t, b) < 0; };
  // Tables stored in key order are common (rows appended in id order): one pass tells, and spares the sort.
  if (std::is_sorted(rows.begin(), rows.end(), less)) return;
  std::stable_sort(rows.begin(), rows.end(), less);
}

hs_rc_t PllJoinMerge(pllj_worker_t *w) {
  pllj_state_t *st = w->st;
  const int32_t flags = st->flags.load();
  const bool inner = (flags & PLLJ_INNER) != 0, full = (flags & PLLJ_FULL) != 0;
  const bool onesided = (flags & PLLJ_ONESIDED) != 0;
  const int32_t keep = st->preserved;
  const bool needrows = (flags & PLLJ_COUNT) == 0;
  for (int32_t k = 0; k < 2; ++k) {
    const int32_t t = st->readorder[k];
    w->side[t].eod = 0;
    const hs_rc_t rc = st->tab[t].getrow(w, t, &w->side[t].eod);
    if (rc != 0) return rc;
  }
  pllj_side_t &a = w->side[0], &b = w->side[1];
  for (;;) {
    if (stopped(st)) return 0;
    const bool e0 = a.eod != 0, e1 = b.eod != 0;
    if (inner && (e0 || e1)) return 0;
    if (onesided && w->side[keep].eod != 0) return 0;
    if (full && e0 && e1) return 0;
    const int d = e0 || e1 ? 0 : pllj_keycmp(st, 0, a.cur, 1, b.cur);
    if (d < 0 && (inner || (onesided && keep == 1))) {
      const hs_rc_t rc = st->tab[0].getrow(w, 0, &a.eod);
      if (rc != 0) return rc;
      continue;
    }
    if (d > 0 && (inner || (onesided && keep == 0))) {
      const hs_rc_t rc = st->tab[1].getrow(w, 1, &b.eod);
      if (rc != 0) return rc;
      continue;
    }
    for (int32_t t = 0; t < 2; ++t) {
      pllj_side_t &sd = w->side[t];
      const bool out = sd.eod != 0 || (d < 0 && t == 1) || (d > 0 && t == 0);
      if (out) {
        // This side takes no part: its row of missing values stands in.
        std::memcpy(sd.group, st->tab[t].nullrow.data(), static_cast<size_t>(sd.rowlen));
        sd.held = 1;
        sd.ingroup = 1;
        if (sd.eod != 0) sd.eod = 2;
        continue;
      }
      const hs_rc_t rc = collect(w, t, needrows);
      if (rc != 0) return rc;
    }
    if (!needrows) {
      w->pairs += static_cast<double>(a.ingroup) * static_cast<double>(b.ingroup);
    } else {
      const hs_rc_t rc = pairup(w);
      if (rc != 0) return rc;
    }
    resetside(a);
    resetside(b);
  }
}
