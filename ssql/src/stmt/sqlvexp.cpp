// The readers of view files: the steps both share (header, version record, stored tree, the check of a
// materialized view's sources), the expansion of a view reference in name resolution and the read for
// DESCRIBE. Every length and count read from a file is bounded by the file's size before anything is
// allocated for it, so a damaged or hostile file gives a clean error.
#include "sqlvexp.h"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "sqlntree.h"
#include "sqlrslv.h"
#include "sqltprint.h"
#include "sqlvrfmv.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "sqwtree.h"
#include "xcfile.h"
#include "xmkpool.h"
#include "xomem.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgTree = 323;  // the view's stored tree (trace)
constexpr int32_t kMaxExpand = 10;  // a view expanded once more than this fails the statement

bool low24(hs_rc_t rc, uint32_t v) { return (static_cast<uint32_t>(rc) & 0xFFFFFF) == v; }

hs_rc_t curread(void *h, void *buffer, int32_t *length) {
  return xcread(static_cast<xc_cursor_t *>(h), buffer, length);
}
hs_rc_t curpoint(void *h, int64_t at) { return xcpoint(static_cast<xc_cursor_t *>(h), at); }

// Reads exactly `length` bytes from the source: 0, or SQLV_RC_READ (also when the bytes end first).
hs_rc_t readn(const sqlv_src_t &src, void *buffer, int32_t length) {
  auto *p = static_cast<char *>(buffer);
  int32_t got = 0;
  while (got < length) {
    int32_t n = length - got;
    const hs_rc_t rc = src.read(src.handle, p + got, &n);
    if (n < 0 || n > length - got) return SQLV_RC_READ;
    got += n;
    if (got == length) return 0;
    if (rc != 0 || n == 0) return SQLV_RC_READ;
  }
  return 0;
}

hs_rc_t readheader(const sqlv_src_t &src, sqlvver_t *ver, int64_t *treeoff) {
  static const int64_t at[2] = {64, 120};
  for (int64_t off : at) {
    if (src.point(src.handle, off) != 0) {
      xpprintf("sqlview:ReadViewHeader: xcpoint failed\n");
      return SQLV_RC_READ;
    }
    if (readn(src, ver, sizeof *ver) != 0) {
      // An older file may end before a record at 120 could: the record at 64 is what counts then.
      if (off == 64) continue;
      xpprintf("sqlview:ReadViewHeader: xcread failed\n");
      return SQLV_RC_READ;
    }
    if (std::memcmp(ver->version, "0003", 4) == 0) {
      *treeoff = off + static_cast<int64_t>(sizeof *ver);
      return 0;
    }
  }
  return SQLV_RC_NOVERSION;
}

// One read of a view file.
struct vfile_t {
  xc_openreq_t req{};
  xc_cursor_t *f = nullptr;
  sqlv_src_t src{};
  int64_t size = 0;
  bool mat = false;
  sqlvver_t ver{};
  int64_t treeoff = 0;
};

hs_rc_t openview(sql_stmtctx_t *ctx, const sql_tabref_t *ref, vfile_t *v) {
  std::memcpy(v->req.nb.libref, ref->libref, 8);
  std::memset(v->req.nb.name, ' ', sizeof v->req.nb.name);
  const int16_t n = ref->namelen < 0 ? 0 : (ref->namelen > 32 ? 32 : ref->namelen);
  std::memcpy(v->req.nb.name, ref->name, static_cast<size_t>(n));
  v->req.nb.namelen = n;
  std::memcpy(v->req.nb.type, "VIEW    ", 8);
  v->req.flags = 0x1;
  const hs_rc_t rc = sqlvopen(&v->f, &v->req);
  if (rc != 0) {
    if (low24(rc, 0x10003)) sqlnomem(ctx);
    if (v->f != nullptr) (void)xcclose(v->f, 0);
    v->f = nullptr;
    return rc;
  }
  return 0;
}

// The length of the stored tree to try first and its alternative, from the 4-byte word in either order.
void treelengths(const unsigned char w[4], int64_t *first, int64_t *alt) {
  int32_t g = 0;
  std::memcpy(&g, w, 4);
  const int32_t h = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(g)));
  if (h == 0) {
    *first = *alt = g;
    return;
  }
  const int64_t lo = g < h ? g : h, hi = g < h ? h : g;
  *first = lo < 0 ? hi : lo;
  *alt = hi;
}

// Reads the stored tree at v->treeoff into a buffer of the statement pool.
hs_rc_t readtree(sql_stmtctx_t *ctx, vfile_t *v, unsigned char **buf, int64_t *len, int64_t *size) {
  unsigned char w[4];
  if (v->src.point(v->src.handle, v->treeoff) != 0 || readn(v->src, w, 4) != 0) return SQLV_RC_READ;
  int64_t first = 0, alt = 0;
  treelengths(w, &first, &alt);
  const int64_t room = v->size - v->treeoff - 4;
  auto fits = [&](int64_t n) { return n >= 10 && n <= room && n <= INT32_MAX; };
  if (!fits(first)) {
    if (!fits(alt)) return SQLV_RC_READ;
    first = alt;
  }
  const int64_t most = fits(alt) && alt > first ? alt : first;
  auto *b = static_cast<unsigned char *>(sqlalloc(ctx, static_cast<size_t>(most), 0));
  if (readn(v->src, b, static_cast<int32_t>(first)) != 0) return SQLV_RC_READ;
  int64_t n = first;
  if (std::memcmp(b, b + first - 5, 5) != 0 && most > first &&
      readn(v->src, b + first, static_cast<int32_t>(most - first)) == 0)
    n = most;
  *buf = b;
  *len = n;
  *size = most;
  return 0;
}

}  // namespace

hs_rc_t sqlvmoddate(xo_member_t *m, double *when) {
  std::memcpy(when, m->attr + XO_ATTR_MODATE, 8);
  return 0;
}

namespace {

hs_rc_t memberdate(const sqlmvtab_t &e, double *when) {
  xo_openreq_t req{};
  std::memcpy(req.nb.libref, e.libref, 8);
  std::memset(req.nb.name, ' ', sizeof req.nb.name);
  const int16_t n = e.namelen < 0 ? 0 : (e.namelen > 32 ? 32 : e.namelen);
  std::memcpy(req.nb.name, e.name, static_cast<size_t>(n));
  req.nb.namelen = n;
  std::memcpy(req.nb.type, "DATA    ", 8);
  req.flags = 0x1;
  req.one = 1;
  std::memcpy(req.keys[0].word, e.qual[0], 4);
  std::memcpy(req.keys[1].word, e.qual[1], 4);
  xo_member_t *m = nullptr;
  hs_rc_t rc = xoopen(&m, &req);
  if (rc != 0) {
    if (m != nullptr) (void)xoclose(m, 0);
    return rc < 0 ? rc : SQLV_RC_READ;
  }
  rc = sqlvmoddate(m, when);
  (void)xoclose(m, 0);
  return rc;
}

// The materialized-view check: SQLV_RC_MVCURRENT when the table may be read, 0 when the statement uses the
// view's definition (a refresh started when a source changed), or a failure.
hs_rc_t mvcheck(sql_stmtctx_t *ctx, vfile_t *v, sql_tabref_t *ref) {
  const int64_t at = v->ver.mvoff;
  if (at < v->treeoff || at > v->size - static_cast<int64_t>(sizeof(sqlmvrec_t))) return SQLV_RC_READ;
  sqlmvrec_t rec;
  if (v->src.point(v->src.handle, at) != 0 || readn(v->src, &rec, sizeof rec) != 0) return SQLV_RC_READ;
  if ((rec.state & SQLMV_CURRENT) == 0) return 0;
  const int64_t most = (v->size - at - static_cast<int64_t>(sizeof rec)) / static_cast<int64_t>(sizeof(sqlmvtab_t));
  if (rec.ntab < 0 || rec.ntab > most) return SQLV_RC_READ;
  if (rec.ntab == 0) return SQLV_RC_MVCURRENT;
  auto *tabs = static_cast<sqlmvtab_t *>(sqlalloc(ctx, sizeof(sqlmvtab_t) * static_cast<size_t>(rec.ntab), 0));
  if (readn(v->src, tabs, static_cast<int32_t>(sizeof(sqlmvtab_t)) * rec.ntab) != 0) return SQLV_RC_READ;
  for (int32_t i = 0; i < rec.ntab; ++i) {
    double when = 0;
    const hs_rc_t rc = memberdate(tabs[i], &when);
    if (rc != 0) {
      (void)sqlrcmsg(rc);
      return rc;
    }
    tabs[i].modified = when;
    if (when > rec.built) {
      sqlvrf_arg_t *arg = nullptr;
      const hs_rc_t arc = sqlvrfarg(ctx, ref, &arg);
      if (arc != 0) return arc;
      const hs_rc_t trc = sqlvrfstart(arg);
      if (trc != 0) xpprintf("sqlvrd: RefreshThread create failed: errno=%d\n", static_cast<int>(trc));
      return 0;
    }
  }
  return SQLV_RC_MVCURRENT;
}

// The steps after the open, over the file's bytes: 0 with the view's tree in *tree, SQLV_RC_MVCURRENT,
// SQLV_RC_NOTVIEW, or a failure.
hs_rc_t parse(sql_stmtctx_t *ctx, vfile_t &v, sql_tabref_t *ref, sql_node_t **tree, bool always = false) {
  sqlvhdr_t hdr;
  hs_rc_t rc = v.src.point(v.src.handle, 0) == 0 ? readn(v.src, &hdr, sizeof hdr) : SQLV_RC_READ;
  if (rc == 0 && std::memcmp(hdr.tag, "ZORESQL ", 8) != 0) rc = SQLV_RC_NOTVIEW;
  if (rc == 0) {
    v.mat = (hdr.flags & SQLV_MATERIALIZED) != 0;
    rc = readheader(v.src, &v.ver, &v.treeoff);
  }
  unsigned char *buf = nullptr;
  int64_t len = 0, bufsize = 0;
  if (rc == 0) rc = readtree(ctx, &v, &buf, &len, &bufsize);
  if (rc == 0 && v.mat && !always) rc = mvcheck(ctx, &v, ref);
  if (rc == 0) {
    sql_node_t *root = sqtnew(ctx, 0);
    const hs_rc_t g = sqwtget(ctx, buf, static_cast<size_t>(len), root);
    if (g == SQW_RC_NOMEM) sqlnomem(ctx);
    if (g != 0) {
      sqtfreetree(ctx, &root);
      rc = SQLV_RC_READ;
    } else {
      if ((ctx->opts.optflags & SQL_OPT_TRACE) != 0 || sqltrace(ctx, "view$") != 0) {
        xpmsg(SQL_MSGGROUP, kMsgTree);
        (void)sqltprint(ctx, root);
      }
      auto *r = static_cast<sql_ilvw_t *>(sqlalloc(ctx, sizeof(sql_ilvw_t), 0));
      std::memset(r->name, ' ', sizeof r->name);
      std::memset(r->alias, ' ', sizeof r->alias);
      r->namelen = ref->namelen < 0 ? 0 : (ref->namelen > 32 ? 32 : ref->namelen);
      std::memcpy(r->name, ref->name, static_cast<size_t>(r->namelen));
      r->value1 = reinterpret_cast<void *>(static_cast<intptr_t>(ref->openparm[0]));
      r->value2 = reinterpret_cast<void *>(static_cast<intptr_t>(ref->openparm[1]));
      root->data = r;
      *tree = root;
    }
  }
  if (buf != nullptr) xmkfree(ctx->stmtpool, buf, bufsize);
  return rc;
}

// The steps both readers share; the file is closed in every case.
hs_rc_t readview(sql_stmtctx_t *ctx, sql_tabref_t *ref, sql_node_t **tree, bool always = false) {
  *tree = nullptr;
  vfile_t v;
  hs_rc_t rc = openview(ctx, ref, &v);
  if (rc != 0) return rc;
  v.src = sqlv_src_t{v.f, curread, curpoint, 0};
  rc = xcsize(v.f, &v.size) != 0 ? SQLV_RC_READ : parse(ctx, v, ref, tree, always);
  std::memcpy(ref->libref, v.req.nb.libref, 8);
  (void)xcclose(v.f, 0);
  return rc;
}

// A record of the statement's expansion counts: library and blank-padded name, and the count.
struct expcount_t {
  sqlnt_node_t link;
  char key[40];
  int32_t count;
};

}  // namespace

hs_rc_t sqlvopen(xc_cursor_t **f, xc_openreq_t *req) {
  hs_rc_t rc = 0;
  for (int i = 0; i < 250; ++i) {
    const xc_openreq_t asked = *req;
    rc = xcopen2(f, req);
    if (rc != SQLV_RC_INUSE) break;
    *req = asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return rc;
}

hs_rc_t sqlvreadn(xc_cursor_t *f, void *buffer, int32_t length) {
  return readn(sqlv_src_t{f, curread, curpoint, 0}, buffer, length);
}

hs_rc_t ReadViewHeader(xc_cursor_t *f, sqlvver_t *ver, int64_t *treeoff) {
  return readheader(sqlv_src_t{f, curread, curpoint, 0}, ver, treeoff);
}

hs_rc_t sqlvparse(sql_stmtctx_t *ctx, const sqlv_src_t *src, sql_tabref_t *ref, sql_node_t **tree) {
  *tree = nullptr;
  vfile_t v;
  v.src = *src;
  v.size = src->size;
  return parse(ctx, v, ref, tree);
}

hs_rc_t sqlvdsc(sql_stmtctx_t *ctx, sql_tabref_t *ref, sql_node_t **tree, int32_t flag) {
  return readview(ctx, ref, tree, (flag & SQLV_DSC_ALWAYS) != 0);
}

hs_rc_t sqlvexp(sql_stmtctx_t *ctx, sql_node_t *item, sql_tabref_t *ref, xm_pool_t *pool, void **slot,
                int32_t) {
  sql_node_t *root = nullptr;
  const hs_rc_t rc = readview(ctx, ref, &root);
  if (rc == SQLV_RC_MVCURRENT) {
    // The reference now names the materialized table: "." and the name, cut to 32 characters. Without an
    // alias the view's name stays its qualifier, so names qualified by the view still find its columns.
    if (ref->aliaslen <= 0 || ref->alias[0] == ' ') {
      std::memcpy(ref->alias, ref->name, sizeof ref->alias);
      ref->aliaslen = ref->namelen;
    }
    const int32_t n = ref->namelen < 0 ? 0 : (ref->namelen >= 32 ? 31 : ref->namelen);
    std::memmove(ref->name + 1, ref->name, static_cast<size_t>(n));
    ref->name[0] = '.';
    ref->namelen = static_cast<int16_t>(n + 1);
    xpprintf("VORN_NOTE: Using Materialized View table (%*s).\n", static_cast<int>(ref->namelen), ref->name);
    return SQLV_RC_NOTVIEW;
  }
  // No member, or a library that is not assigned: the table open that follows says what is wrong.
  if (rc != 0) return low24(rc, 0x4000A) || low24(rc, 0x40040) ? SQLV_RC_NOTVIEW : rc;
  // The expansion count of this view in the statement.
  expcount_t probe{};
  std::memcpy(probe.key, ref->libref, 8);
  std::memset(probe.key + 8, ' ', 32);
  std::memcpy(probe.key + 8, ref->name, static_cast<size_t>(ref->namelen < 0 ? 0 : (ref->namelen > 32 ? 32 : ref->namelen)));
  auto *cnt = static_cast<expcount_t *>(sqlntfind(slot, &probe, 40, offsetof(expcount_t, key)));
  if (cnt == nullptr) {
    cnt = static_cast<expcount_t *>(xmkalloc(pool, sizeof(expcount_t), 4));
    if (cnt == nullptr) sqlnomem(ctx);
    std::memcpy(cnt->key, probe.key, sizeof cnt->key);
    cnt->count = 0;
    (void)sqlntins(slot, cnt, 40, offsetof(expcount_t, key));
  }
  if (cnt->count++ > kMaxExpand) {
    sqtfreetree(ctx, &root);
    return SQLV_RC_TOOMANY;
  }
  auto *rec = static_cast<sql_ilvw_t *>(root->data);
  // The view root keeps its query and column names: an empty output list and an empty query slot go, the
  // stored name leaf and slot 3 always.
  for (int32_t i = 0; i < 4 && i < root->nkids; ++i) {
    sql_node_t *k = sqtchild(root, i);
    if (k == nullptr) continue;
    if (i >= 2 || k->code == SQL_NULL) {
      sqtfreetree(ctx, &k);
      sqtsetchild(ctx, root, i, nullptr);
    }
  }
  // Tables of the view without a library are in the view's library; all take the view's qualifiers.
  sqt_walk_t w{ctx, root, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n->code != SQL_TABL) continue;
    if (n->tabl.libref[0] == ' ' || n->tabl.libref[0] == '\0') std::memcpy(n->tabl.libref, ref->libref, 8);
    n->tabl.openparm[0] = static_cast<int64_t>(reinterpret_cast<intptr_t>(rec->value1));
    n->tabl.openparm[1] = static_cast<int64_t>(reinterpret_cast<intptr_t>(rec->value2));
  }
  if (ref->aliaslen > 0 && ref->alias[0] != ' ') {
    const int32_t n = ref->aliaslen > 32 ? 32 : ref->aliaslen;
    std::memcpy(rec->alias, ref->alias, static_cast<size_t>(n));
    rec->aliaslen = static_cast<int16_t>(n);
  }
  // The view's tree takes the place of the FROM item (a table leaf, or the alias node above it).
  sql_node_t *parent = nullptr;
  int32_t at = 0;
  sqtwparent(ctx, &parent, &at);
  if (parent != nullptr) sqtsetchild(ctx, parent, at, root);
  sqtwreplace(ctx, root);
  sqtfreetree(ctx, &item);
  xmkfree(ctx->stmtpool, ref, static_cast<int64_t>(sizeof(sql_tabref_t)));
  return 0;
}
