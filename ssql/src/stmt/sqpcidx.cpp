// CREATE INDEX and CREATE UNIQUE INDEX: the table opened for index maintenance, the listed columns turned
// into column numbers and the index built by the table's engine. An index over one column is a simple
// index and bears that column's name; one over several columns is a composite index with its own name.
#include "sqpcrea.h"

#include <cstring>
#include <vector>

#include "sqlctx.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "xhlreq.h"
#include "xiindex.h"
#include "xpline.h"
#include "xpprint.h"
#include "xvcol.h"
#include "zbtext.h"

namespace {

constexpr int32_t kMsgSimpleName = 152;  // a simple index must have its column's name
constexpr int32_t kMsgSimple = 153;
constexpr int32_t kMsgComposite = 154;
constexpr int32_t kMsgNoOpen = 607;
constexpr int32_t kMsgNoColumns = 623;
constexpr int32_t kMsgNoColumn = 259;  // the column was not found in the table

constexpr int32_t kUnique = 2;

int32_t nameof(const sql_node_t *n, const char **text) {
  if (n == nullptr || !sqtisleaf(n)) {
    *text = "";
    return 0;
  }
  *text = n->name.name;
  return n->name.namelen < 0 ? 0 : (n->name.namelen > 32 ? 32 : n->name.namelen);
}

// The column number of a listed name, 0 when the table lacks it (reported with the column's and the
// table's names, so that each missing column of a list is named).
int32_t colno(xo_member_t *m, const sql_node_t *col, const sql_node_t *leaf) {
  const char *name = nullptr;
  const int32_t len = nameof(col, &name);
  char padded[32];
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, name, static_cast<size_t>(len));
  int32_t n = 0;
  if (xvfind(m, padded, 32, &n) != 0 || n <= 0) {
    xpmsg(SQL_MSGGROUP, kMsgNoColumn, len, name, static_cast<int32_t>(leaf->tabl.namelen), leaf->tabl.name);
    return 0;
  }
  return n;
}

}  // namespace

int32_t sqpcidx(sql_stmtctx_t *ctx, sql_node_t *node, int32_t code) {
  const char *ixname = nullptr;
  const int32_t ixlen = nameof(sqtchild(node, 0), &ixname);
  sql_node_t *leaf = sqtchild(node, 1);
  const sql_node_t *list = sqtchild(node, 2);
  const int32_t ncols = list != nullptr ? list->nkids : 0;
  if (ncols == 0) {
    xpmsg(SQL_MSGGROUP, kMsgNoColumns, ixlen, ixname);
    return -1;
  }
  if (leaf == nullptr || leaf->code != SQL_TABL) return -1;
  // Open for index maintenance, the data set options applied first.
  xo_openreq_t req{};
  std::memcpy(req.nb.libref, leaf->tabl.libref, 8);
  std::memset(req.nb.name, ' ', sizeof req.nb.name);
  const int16_t tlen = leaf->tabl.namelen < 0 ? 0 : (leaf->tabl.namelen > 32 ? 32 : leaf->tabl.namelen);
  std::memcpy(req.nb.name, leaf->tabl.name, static_cast<size_t>(tlen));
  req.nb.namelen = tlen;
  std::memcpy(req.nb.type, "DATA    ", 8);
  req.flags = 0xC008;
  req.one = 1;
  if (leaf->tabl.opttext != nullptr && leaf->tabl.optlen > 0 && xoopt(3, leaf->tabl.opttext, &req) < 0) return -1;
  xo_member_t *m = nullptr;
  hs_rc_t rc = xoopen(&m, &req);
  if (rc != 0 && (static_cast<uint32_t>(rc) & 0xFFFFFF) == 0x40007) {
    xpnewln(rc);
    xpmsg(SQL_MSGGROUP, kMsgNoOpen, req.nb.libref, static_cast<int32_t>(tlen), req.nb.name);
    return -1;
  }
  if (rc < 0 || m == nullptr) {
    (void)sqlrcchk(ctx, rc < 0 ? rc : hs_rc(0x80040070));
    return -1;
  }
  if (rc > 0) {
    ctx->status |= SQL_ST_WARN;
    xpnewln(rc);
  }
  char name32[33];
  std::memset(name32, ' ', 32);
  std::memcpy(name32, ixname, static_cast<size_t>(ixlen));
  name32[32] = '\0';
  const int32_t flags = code == SQL_CUNX ? kUnique : 0;
  std::vector<int32_t> cols;
  int32_t result = 0;
  void *index = nullptr;
  if (ncols == 1) {
    const sql_node_t *col = sqtchild(list, 0);
    const int32_t n = colno(m, col, leaf);
    const char *cname = nullptr;
    const int32_t clen = nameof(col, &cname);
    if (n == 0) {
      result = -1;
    } else if (clen != ixlen || zbcmpi(cname, clen, ixname, ixlen) != 0) {
      xpmsg(SQL_MSGGROUP, kMsgSimpleName);
      result = -1;
    } else {
      cols.push_back(n);
      rc = xicreate(m, name32, flags, 1, cols.data(), &index);
      if (rc < 0) {
        (void)sqlrcchk(ctx, rc);
        result = -1;
      } else {
        xpmsg(SQL_MSGGROUP, kMsgSimple, ixlen, ixname);
      }
    }
  } else {
    bool missing = false;
    for (int32_t i = 0; i < ncols; ++i) {
      const int32_t n = colno(m, sqtchild(list, i), leaf);
      if (n == 0) missing = true;
      else cols.push_back(n);
    }
    if (missing) {
      result = -1;
    } else {
      rc = xicreate(m, name32, flags, ncols, cols.data(), &index);
      if (rc < 0) {
        (void)sqlrcchk(ctx, rc);
        result = -1;
      } else {
        xpmsg(SQL_MSGGROUP, kMsgComposite, ixlen, ixname);
      }
    }
  }
  rc = xoclose(m, 0);
  if (rc != 0) (void)sqlrcchk(ctx, rc);
  return rc < 0 ? -1 : result;
}
