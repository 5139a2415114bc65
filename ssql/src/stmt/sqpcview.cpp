// CREATE VIEW and CREATE MATERIALIZED VIEW: the view's query stored as a stored tree in a new view file; a
// materialized view also builds its "." table by CREATE TABLE AS inside the statement, gives it the simple
// indexes its sources had on its columns, and appends the record that readers and the refresh use.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "dtwhpack.h"
#include "sqlexec.h"
#include "sqlparse.h"
#include "sqlprep.h"
#include "sqlrsem.h"
#include "hsutil.h"
#include "sqlsvc.h"
#include "sqltprint.h"
#include "sqlvalue.h"
#include "sqlvexp.h"
#include "sqpcrea.h"
#include "sqtnode.h"
#include "sqwtree.h"
#include "xcfile.h"
#include "xikobtn.h"
#include "xmkpool.h"
#include "xomem.h"
#include "xpprint.h"
#include "xvcol.h"
#include "zfield.h"

namespace {

constexpr int32_t kMsgMade = 143;  // the view was created
constexpr int32_t kMsgNot = 144;   // the view was not created
constexpr int32_t kMsgOpts = 168;  // data set options of a view are not kept
constexpr hs_rc_t kInUse = hs_rc(0x40007);
constexpr const char *kBuild = "create materialized table ";

bool low24(hs_rc_t rc, uint32_t v) { return (static_cast<uint32_t>(rc) & 0xFFFFFF) == v; }

// Matches the word (any case) at p after blanks; p moves past it. The word must be followed by at least
// one more character.
bool word(const char *&p, const char *end, const char *w, size_t n) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  if (static_cast<size_t>(end - p) <= n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(p[i])) != std::tolower(static_cast<unsigned char>(w[i]))) return false;
  p += n;
  return true;
}

// The build statement of the record from the statement's text: "create materialized table ", the table
// name, a blank and the text after the view name. False when the text does not read "create materialized
// view <name> ..." within its first 2048 characters, or when the statement would not fit the record.
bool buildtext(const sql_stmtctx_t *ctx, const char *view, int32_t viewlen, const char *table, int32_t tablen,
               char out[SQLMV_STMTLEN]) {
  const char *text = ctx->stmttext;
  if (text == nullptr) return false;
  const size_t all = std::strlen(text);
  const char *p = text, *lim = text + (all < 2048 ? all : 2048);
  if (!word(p, lim, "create", 6) || !word(p, lim, "materialized", 12) || !word(p, lim, "view", 4)) return false;
  // The view name as written: maybe with its library in front.
  const char *q = p;
  while (q < lim && (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')) ++q;
  const char *nameend = q;
  while (nameend < lim && *nameend != ' ' && *nameend != '\t' && *nameend != '\n' && *nameend != '\r' &&
         *nameend != '(')
    ++nameend;
  const size_t wl = static_cast<size_t>(nameend - q);
  const size_t vl = static_cast<size_t>(viewlen);
  if (wl < vl || nameend >= lim) return false;
  const char *tail = nameend - vl;
  for (size_t i = 0; i < vl; ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != std::tolower(static_cast<unsigned char>(view[i]))) return false;
  if (wl > vl && tail[-1] != '.') return false;
  // The rest: the text after the first blank after the view name, to its end (a column list right after
  // the name stays with the rest).
  const char *rest = nameend;
  if (*rest == ' ' || *rest == '\t' || *rest == '\n' || *rest == '\r') ++rest;
  const size_t restlen = all - static_cast<size_t>(rest - text);
  const size_t need = std::strlen(kBuild) + static_cast<size_t>(tablen) + 1 + restlen + 1;
  if (need > static_cast<size_t>(SQLMV_STMTLEN)) return false;
  std::string s(kBuild);
  s.append(table, static_cast<size_t>(tablen)).append(" ").append(rest, restlen);
  std::memset(out, 0, SQLMV_STMTLEN);
  std::memcpy(out, s.data(), s.size());
  return true;
}

// A view with a column list: CREATE TABLE takes no column names with AS, so the build statement names the
// columns through an in-line view: "create materialized table .t as select * from (<query>) <view> (<names>)".
// False when the text after the view name does not read "(names) as query" or the result would not fit.
bool renamed(char stmt[SQLMV_STMTLEN], const char *tname, int32_t tlen, const char *vname, int32_t vlen) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const size_t h = std::strlen(kBuild) + static_cast<size_t>(tlen) + 1;
  const std::string rest(stmt + h);
  size_t i = 0;
  while (i < rest.size() && blank(rest[i])) ++i;
  if (i >= rest.size() || rest[i] != '(') return false;
  const size_t close = rest.find(')', i);
  if (close == std::string::npos) return false;
  const std::string cols = rest.substr(i + 1, close - i - 1);
  size_t j = close + 1;
  while (j < rest.size() && blank(rest[j])) ++j;
  if (j + 2 >= rest.size() || strncasecmp(rest.c_str() + j, "as", 2) != 0 || !blank(rest[j + 2])) return false;
  j += 2;
  while (j < rest.size() && blank(rest[j])) ++j;
  size_t end = rest.size();
  while (end > j && (blank(rest[end - 1]) || rest[end - 1] == ';')) --end;
  if (end <= j) return false;
  std::string s(kBuild);
  s.append(tname, static_cast<size_t>(tlen)).append(" as select * from (").append(rest, j, end - j).append(") ");
  s.append(vname, static_cast<size_t>(vlen)).append(" (").append(cols).append(");");
  if (s.size() + 1 > static_cast<size_t>(SQLMV_STMTLEN)) return false;
  std::memset(stmt, 0, SQLMV_STMTLEN);
  std::memcpy(stmt, s.data(), s.size());
  return true;
}

// The view file being written, and the offset just behind what was written.
struct vout_t {
  xc_cursor_t *f = nullptr;
  int64_t at = 0;
};

bool put(vout_t &v, const void *data, int32_t n) {
  if (xcwrite(v.f, data, n) != 0) return false;
  v.at += n;
  return true;
}

sql_node_t *nameleaf(sql_stmtctx_t *ctx, const char *name, int32_t len) {
  sql_node_t *n = sqtnew(ctx, SQL_NAME);
  std::memset(n->name.name, ' ', sizeof n->name.name);
  std::memcpy(n->name.name, name, static_cast<size_t>(len));
  n->name.namelen = static_cast<int16_t>(len);
  return n;
}

// The source tables' simple indexes: at most 25 names, a later table's name equal to one taken skipped.
void indexnames(const sql_tabref_t *ref, std::vector<std::string> *names) {
  int32_t has = 0;
  if (ref->member == nullptr || ref->keys == nullptr) return;
  if (xoinfo(ref->member, 38, &has) == 0 && has == 0) return;
  const size_t before = names->size();
  for (auto *k = static_cast<const xik_key_t *>(ref->keys); k != nullptr; k = k->next) {
    if (k->kind == XIK_COMPOSITE || names->size() >= static_cast<size_t>(SQLMV_MAXIDX)) continue;
    const int32_t n = k->namelen < 0 ? 0 : (k->namelen > 32 ? 32 : k->namelen);
    if (n == 0) continue;
    bool dup = false;
    for (size_t i = 0; i < before && !dup; ++i)
      dup = (*names)[i].size() == static_cast<size_t>(n) && strncasecmp((*names)[i].data(), k->name, static_cast<size_t>(n)) == 0;
    if (!dup) names->emplace_back(k->name, static_cast<size_t>(n));
  }
}

// Gives the new table a simple index for each collected name that is one of its columns; the names made go
// into the record. 0, or -1 (reported).
int32_t indexes(sql_stmtctx_t *ctx, const char libref[8], const char *tname, int32_t tlen,
                const std::vector<std::string> &names, sqlmvrec_t *rec) {
  xo_openreq_t req{};
  std::memcpy(req.nb.libref, libref, 8);
  std::memset(req.nb.name, ' ', sizeof req.nb.name);
  std::memcpy(req.nb.name, tname, static_cast<size_t>(tlen));
  req.nb.namelen = static_cast<int16_t>(tlen);
  std::memcpy(req.nb.type, "DATA    ", 8);
  req.flags = 0x1;
  req.one = 1;
  xo_member_t *m = nullptr;
  const hs_rc_t rc = xoopen(&m, &req);
  if (rc != 0 && low24(rc, static_cast<uint32_t>(kInUse))) {
    xpnewln(rc);
    return -1;
  }
  if (rc < 0 || m == nullptr) {
    (void)sqlrcmsg(rc < 0 ? rc : SQLV_RC_READ);
    return -1;
  }
  std::vector<std::string> kept;
  for (const std::string &n : names) {
    int32_t col = 0;
    if (xvfind(m, n.data(), static_cast<int32_t>(n.size()), &col) == 0 && col > 0) kept.push_back(n);
  }
  (void)xoclose(m, 0);
  for (const std::string &n : kept) {
    sql_node_t *ci = sqtnew(ctx, SQL_CIND);
    sqtsetchild(ctx, ci, 0, nameleaf(ctx, n.data(), static_cast<int32_t>(n.size())));
    sql_node_t *t = sqtnew(ctx, SQL_TABL);
    std::memcpy(t->tabl.libref, libref, 8);
    std::memset(t->tabl.name, ' ', sizeof t->tabl.name);
    std::memcpy(t->tabl.name, tname, static_cast<size_t>(tlen));
    t->tabl.namelen = static_cast<int16_t>(tlen);
    sqtsetchild(ctx, ci, 1, t);
    sql_node_t *list = sqtnew(ctx, SQL_OBJ);
    sqtsetchild(ctx, list, 0, nameleaf(ctx, n.data(), static_cast<int32_t>(n.size())));
    sqtsetchild(ctx, ci, 2, list);
    const int32_t r = sqpcidx(ctx, ci, SQL_CIND);
    sqtfreetree(ctx, &ci);
    if (r < 0) return -1;
    const int32_t i = rec->nidx++;
    rec->idxlen[i] = static_cast<int32_t>(n.size());
    std::memset(rec->idxname[i], ' ', 32);
    std::memcpy(rec->idxname[i], n.data(), n.size());
  }
  if (rec->nidx > 0) rec->state |= SQLMV_INDEXES;
  return 0;
}

// Builds the materialized table, its indexes and the materialized-view record (into *out). 0 or -1.
int32_t build(sql_stmtctx_t *ctx, sql_node_t *cvew, sql_node_t *leaf, std::vector<char> *out) {
  // The table: "." and the view name, cut to 32 characters; the leaf is renamed in place.
  const int32_t vlen = leaf->tabl.namelen < 0 ? 0 : (leaf->tabl.namelen > 32 ? 32 : leaf->tabl.namelen);
  char vname[32];
  std::memcpy(vname, leaf->tabl.name, static_cast<size_t>(vlen));
  char libref[8];
  std::memcpy(libref, leaf->tabl.libref, 8);
  const int32_t tlen = vlen >= 32 ? 32 : vlen + 1;
  char tname[32];
  std::memset(tname, ' ', sizeof tname);
  tname[0] = '.';
  std::memcpy(tname + 1, vname, static_cast<size_t>(tlen - 1));
  sqlmvrec_t rec{};
  if (!buildtext(ctx, vname, vlen, tname, tlen, rec.stmt)) return -1;
  std::memcpy(leaf->tabl.name, tname, 32);
  leaf->tabl.namelen = static_cast<int16_t>(tlen);
  leaf->tabl.opttext = nullptr;
  leaf->tabl.optlen = 0;
  // CREATE TABLE AS of the view's query, prepared in the two halves between which the sources are known.
  // With a column list the table is made as the build statement makes it, so that its columns bear the
  // view's names now and after every refresh.
  sql_node_t *ctbl = nullptr;
  if (const sql_node_t *cols = sqtchild(cvew, 4); cols != nullptr && cols->nkids > 0) {
    if (!renamed(rec.stmt, tname, tlen, vname, vlen)) return -1;
    int32_t present = 0;
    hs_rc_t prc = 0;
    sqlparsetxt(ctx, rec.stmt, &present, &prc, nullptr);
    sql_node_t *root = ctx->parsetree;
    ctbl = prc == 0 && present && root != nullptr && root->code == SQL_SCRE ? sqtchild(root, 0) : nullptr;
    sql_node_t *t = ctbl != nullptr && ctbl->code == SQL_CTBL ? sqtchild(ctbl, 0) : nullptr;
    if (t == nullptr || t->code != SQL_TABL) return -1;
    std::memcpy(t->tabl.libref, libref, 8);
    ctx->stmt = root;
  } else {
    sql_node_t *query = sqtchild(cvew, 1);
    sqtsetchild(ctx, cvew, 1, nullptr);
    sqtsetchild(ctx, cvew, 2, nullptr);
    ctbl = sqtnew(ctx, SQL_CTBL);
    sql_node_t *cas = sqtnew(ctx, SQL_CAS);
    sqtsetchild(ctx, cas, 0, query);
    sqtsetchild(ctx, ctbl, 0, leaf);
    sqtsetchild(ctx, ctbl, 1, cas);
    sqtsetchild(ctx, ctx->stmt, 0, ctbl);
    sqtfreetree(ctx, &cvew);
  }
  if (sqpctab(ctx, ctbl) != 2) return -1;
  ctx->rwallow = 0;
  if ((sqlprep(ctx, SQL_PREP_AGGR) & (SQL_ST_ERROR | SQL_ST_EXECFAIL)) != 0) return -1;
  if ((sqlprep(ctx, SQL_PREP_RESUME) & (SQL_ST_ERROR | SQL_ST_EXECFAIL)) != 0) return -1;
  // The sources in the order resolution opened them, with their modification times and simple indexes.
  std::vector<sqlmvtab_t> tabs;
  std::vector<std::string> names;
  double latest = 0;
  for (const sql_tabref_t *r = ctx->opentabs; r != nullptr; r = r->next) {
    if (r->member == nullptr) continue;
    sqlmvtab_t e{};
    std::memcpy(e.libref, r->libref, 8);
    e.namelen = r->namelen < 0 ? 0 : (r->namelen > 32 ? 32 : r->namelen);
    std::memset(e.name, ' ', sizeof e.name);
    std::memcpy(e.name, r->name, static_cast<size_t>(e.namelen));
    std::memcpy(e.qual[0], &r->openparm[0], 8);
    std::memcpy(e.qual[1], &r->openparm[1], 8);
    (void)sqlvmoddate(r->member, &e.modified);
    if (e.modified > latest) latest = e.modified;
    tabs.push_back(e);
    indexnames(r, &names);
  }
  ctx->execd = 1;
  // The executor answers its last method's result: positive ones end a run that succeeded.
  if (sqlexec(ctx, SQL_EXEC_FIRST | SQL_EXEC_END, 0) < 0) return -1;
  if ((ctx->status & (SQL_ST_ERROR | SQL_ST_EXECFAIL)) != 0) return -1;
  rec.namelen = static_cast<int16_t>(tlen);
  std::memset(rec.name, 0, sizeof rec.name);
  std::memcpy(rec.name, tname, static_cast<size_t>(tlen));
  rec.state = SQLMV_CURRENT;
  rec.ntab = static_cast<int32_t>(tabs.size());
  rec.length = static_cast<int32_t>(sizeof rec + sizeof(sqlmvtab_t) * tabs.size());
  if (!names.empty() && indexes(ctx, libref, tname, tlen, names, &rec) != 0) return -1;
  const double now = hsdatetime();
  rec.built = latest > now ? latest : now;
  out->resize(static_cast<size_t>(rec.length));
  std::memcpy(out->data(), &rec, sizeof rec);
  if (!tabs.empty()) std::memcpy(out->data() + sizeof rec, tabs.data(), sizeof(sqlmvtab_t) * tabs.size());
  return 0;
}

}  // namespace

int32_t sqpcview(sql_stmtctx_t *ctx, sql_node_t *cvew) {
  sql_node_t *leaf = sqtchild(cvew, 2);
  if (leaf == nullptr || leaf->code != SQL_TABL) {
    xpmsg(SQL_MSGGROUP, kMsgNot);
    ctx->status |= SQL_ST_ERROR;
    return -1;
  }
  const bool mat = (leaf->lflags & 0x10) != 0;
  xc_openreq_t req{};
  std::memcpy(req.nb.libref, leaf->tabl.libref, 8);
  std::memset(req.nb.name, ' ', sizeof req.nb.name);
  const int16_t vlen = leaf->tabl.namelen < 0 ? 0 : (leaf->tabl.namelen > 32 ? 32 : leaf->tabl.namelen);
  std::memcpy(req.nb.name, leaf->tabl.name, static_cast<size_t>(vlen));
  req.nb.namelen = vlen;
  std::memcpy(req.nb.type, "VIEW    ", 8);
  req.flags = 0x2;
  // An empty column list goes, and the empty slots at the end.
  if (sql_node_t *cols = sqtchild(cvew, 4); cols != nullptr && cols->nkids == 0) {
    sqtfreetree(ctx, &cols);
    sqtsetchild(ctx, cvew, 4, nullptr);
  }
  while (cvew->nkids > 0 && sqtchild(cvew, cvew->nkids - 1) == nullptr) --cvew->nkids;
  cvew->code = SQL_VIEW;
  (void)sqlrsem(ctx, cvew);
  vout_t v;
  hs_rc_t rc = xcopen2(&v.f, &req);
  if (rc != 0 || v.f == nullptr) {
    (void)sqlrcchk(ctx, rc < 0 ? rc : SQLV_RC_READ);
    xpmsg(SQL_MSGGROUP, kMsgNot);
    ctx->status |= SQL_ST_ERROR;
    return -1;
  }
  const char lib[8] = {req.nb.libref[0], req.nb.libref[1], req.nb.libref[2], req.nb.libref[3],
                       req.nb.libref[4], req.nb.libref[5], req.nb.libref[6], req.nb.libref[7]};
  char name[32];
  std::memcpy(name, leaf->tabl.name, static_cast<size_t>(vlen));
  if (leaf->tabl.opttext != nullptr && leaf->tabl.optlen > 0) {
    xpmsg(SQL_MSGGROUP, kMsgOpts, static_cast<int32_t>(leaf->tabl.optlen), leaf->tabl.opttext, lib,
          static_cast<int32_t>(vlen), name);
    ctx->status |= SQL_ST_WARN;
  }
  bool ok = true;
  sqlvhdr_t hdr{};
  std::memcpy(hdr.tag, "ZORESQL ", 8);
  hdr.flags = mat ? SQLV_MATERIALIZED : 0;
  ok = put(v, &hdr, sizeof hdr);
  dt_blk_t *head = nullptr;
  if (ok) ok = sqwtsave(cvew, XM_POOL_PROCESS, &head) == 0;
  sqlvver_t ver{};
  std::memcpy(ver.version, "0003", 4);
  dtrbput(static_cast<double>(sqltoday()) * 86400.0 + sqltimeofday(), ver.created, 8);
  if (ok) ok = put(v, &ver, sizeof ver);
  for (const dt_blk_t *b = head; ok && b != nullptr; b = b->next)
    if (b->used > 0) ok = put(v, b->data, b->used);
  dtblkfree(XM_POOL_PROCESS, head);
  if (ok && mat) {
    if ((ctx->opts.optflags2 & SQL_OPT2_NOEXEC) != 0) {
      ok = false;
    } else {
      std::vector<char> rec;
      ok = build(ctx, cvew, leaf, &rec) == 0;
      ver.mvoff = v.at;
      if (ok) ok = xcpoint(v.f, 120) == 0 && xcwrite(v.f, &ver, sizeof ver) == 0;
      if (ok) ok = xcpoint(v.f, ver.mvoff) == 0 && xcwrite(v.f, rec.data(), static_cast<int32_t>(rec.size())) == 0;
    }
  }
  rc = xcclose(v.f, ok ? 0 : 1);
  if (ok && rc < 0) {
    (void)sqlrcmsg(rc);
    ok = false;
  }
  if (!ok) {
    xpmsg(SQL_MSGGROUP, kMsgNot);
    ctx->status |= SQL_ST_ERROR;
    return -1;
  }
  xpmsg(SQL_MSGGROUP, kMsgMade, lib, static_cast<int32_t>(vlen), name);
  return 0;
}
