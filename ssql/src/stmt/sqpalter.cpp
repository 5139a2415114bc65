// ALTER TABLE: formats, informats and labels changed in place when that is all a statement asks; any other
// change (columns added, dropped or resized, data set options) rebuilds the table: a new table with the
// changed columns is filled through a get and a put plan, the indexes whose columns all survive are made
// again, and the new table takes the old one's place. The old table goes only once the new one is complete.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hsmisslet.h"
#include "hsutil.h"
#include "sqlctx.h"
#include "sqltprint.h"
#include "sqpcrea.h"
#include "sqtnode.h"
#include "xddir.h"
#include "xiindex.h"
#include "xikobtn.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpprint.h"
#include "xvcol.h"
#include "xvplan.h"
#include "zbtext.h"

namespace {

constexpr int32_t kMsgCopyFailed = 148;
constexpr int32_t kMsgNoDropColumn = 163;
constexpr int32_t kMsgNotReplaced = 167;
constexpr int32_t kMsgNotKept = 171;
constexpr int32_t kMsgAltered = 529;
constexpr int32_t kMsgNoTempName = 601;
constexpr int32_t kMsgCannotAlter = 609;
constexpr int32_t kMsgNeedsType = 610;

constexpr uint32_t kEod = 0x10001;
constexpr uint32_t kAbsent = 0x40011;  // low 24 bits of a member check's answer: no such member
constexpr int32_t kTypeChar = 2;

// One index of the old table: its name, flag word and columns by name (numbers of the new table filled
// when it is made again).
struct index_t {
  char name[32];
  int32_t flags;
  std::vector<std::string> cols;
};

// The statement's state: the old table, the new one, the column list with each column's number in the old
// table (0 for a new column) and its dropped flag.
struct alter_t {
  sql_stmtctx_t *ctx;
  sql_node_t *leaf;
  xo_openreq_t oldreq{};
  xo_member_t *old = nullptr;
  xo_openreq_t newreq{};
  xo_member_t *nw = nullptr;
  bool tempname = false;
  std::vector<sqp_column_t> cols;
  std::vector<int32_t> oldno;
  std::vector<int32_t> dropped;
};

int32_t leafname(const sql_node_t *n, const char **text) {
  if (n == nullptr || !sqtisleaf(n)) {
    *text = "";
    return 0;
  }
  *text = n->name.name;
  return n->name.namelen < 0 ? 0 : (n->name.namelen > 32 ? 32 : n->name.namelen);
}


// The place of the column of that name among the columns not dropped, or -1.
int32_t findcol(const alter_t &a, const char *name, int32_t len) {
  for (size_t i = 0; i < a.cols.size(); ++i)
    if (a.dropped[i] == 0 && a.cols[i].d.namelen == len && zbcmpi(a.cols[i].name, len, name, len) == 0)
      return static_cast<int32_t>(i);
  return -1;
}

// Points each descriptor at the name and label kept in its column record.
void pointdescriptors(alter_t &a) {
  for (sqp_column_t &c : a.cols) {
    c.d.name = c.name;
    c.d.label = c.label.empty() ? nullptr : c.label.data();
    c.d.labellen = static_cast<int16_t>(c.label.size() > 256 ? 256 : c.label.size());
  }
}

void nametext(const xo_nameblk_t &nb, int32_t *len, const char **text) {
  *len = nb.namelen;
  *text = nb.name;
}

// The end of a failed statement: the old table closed, a new table abandoned (a temporary one named).
int32_t fail(alter_t &a) {
  if (a.old != nullptr) (void)xoclose(a.old, 0);
  a.old = nullptr;
  if (a.nw != nullptr) {
    (void)xoclose(a.nw, 0x100);
    a.nw = nullptr;
    if (a.tempname) {
      int32_t n;
      const char *t;
      nametext(a.newreq.nb, &n, &t);
      xpmsg(SQL_MSGGROUP, kMsgNotReplaced, a.newreq.nb.libref, n, t);
    }
  }
  return -1;
}

// The changes of every SQL_ALTA element, made to the column descriptors in place.
int32_t inplace(alter_t &a, sql_node_t *salt) {
  sql_stmtctx_t *ctx = a.ctx;
  bool conflict = false, note = false;
  std::vector<int32_t> changed;
  for (int32_t i = 1; i < salt->nkids; ++i) {
    sql_node_t *k = sqtchild(salt, i);
    if (k == nullptr) continue;
    if (k->code == SQL_CDEF) note = true;
    if (k->code != SQL_ALTA) continue;
    for (int32_t e = 0; e < k->nkids; ++e) {
      sql_node_t *def = sqtchild(k, e);
      if (def == nullptr) continue;
      if (sqtchild(def, 2) != nullptr || sqtchild(def, 3) != nullptr) note = true;
      const char *name;
      const int32_t len = leafname(sqtchild(def, 0), &name);
      const int32_t at = findcol(a, name, len);
      if (at < 0) continue;  // the way chosen says every column is there
      if (sqpcoldef(ctx, def, &a.cols[static_cast<size_t>(at)], 0) != 0) conflict = true;
      changed.push_back(at);
    }
  }
  if (conflict) return fail(a);
  pointdescriptors(a);
  for (int32_t at : changed) {
    const hs_rc_t rc = xvupdate(a.old, a.oldno[static_cast<size_t>(at)], &a.cols[static_cast<size_t>(at)].d);
    if (rc < 0) {
      xprcmsg(rc);
      ctx->lastrc = rc;
      return fail(a);
    }
  }
  if (note) xpmsg(SQL_MSGGROUP, kMsgNotKept);
  const hs_rc_t rc = xoclose(a.old, 0);
  a.old = nullptr;
  if (rc < 0) {
    xprcmsg(rc);
    return -1;
  }
  xpmsg(SQL_MSGGROUP, kMsgAltered, a.oldreq.nb.libref, static_cast<int32_t>(a.oldreq.nb.namelen), a.oldreq.nb.name,
        static_cast<int32_t>(a.cols.size()));
  return 0;
}

// The statement's column changes on the column list: changed, added and dropped columns.
int32_t applychanges(alter_t &a, sql_node_t *salt) {
  sql_stmtctx_t *ctx = a.ctx;
  bool note = false;
  for (int32_t i = 1; i < salt->nkids; ++i) {
    sql_node_t *k = sqtchild(salt, i);
    if (k == nullptr) continue;
    if (k->code == SQL_CDEF) note = true;
    if (k->code == SQL_ALTA) {
      for (int32_t e = 0; e < k->nkids; ++e) {
        sql_node_t *def = sqtchild(k, e);
        if (def == nullptr) continue;
        if (sqtchild(def, 2) != nullptr || sqtchild(def, 3) != nullptr) note = true;
        const char *name;
        const int32_t len = leafname(sqtchild(def, 0), &name);
        const int32_t at = findcol(a, name, len);
        if (at >= 0) {
          if (sqpcoldef(ctx, def, &a.cols[static_cast<size_t>(at)], 0) != 0) return -1;
          continue;
        }
        if (sqtchild(def, 1) == nullptr) {
          xpmsg(SQL_MSGGROUP, kMsgNeedsType, len, name);
          return -1;
        }
        a.cols.emplace_back();
        a.oldno.push_back(0);
        a.dropped.push_back(0);
        sqpnewcol(&a.cols.back(), name, len);
        if (sqpcoldef(ctx, def, &a.cols.back(), 1) != 0) return -1;
      }
    } else if (k->code == SQL_ALTD) {
      for (int32_t e = 0; e < k->nkids; ++e) {
        const char *name;
        const int32_t len = leafname(sqtchild(k, e), &name);
        const int32_t at = findcol(a, name, len);
        if (at >= 0) {
          a.dropped[static_cast<size_t>(at)] = 1;
        } else {
          ctx->status |= SQL_ST_WARN;
          xpmsg(SQL_MSGGROUP, kMsgNoDropColumn, len, name);
        }
      }
    }
  }
  if (note) xpmsg(SQL_MSGGROUP, kMsgNotKept);
  return 0;
}

// The temporary name "SQ_n" for the new table: the first n whose member check says there is no such
// member. Only that answer means free: any other status (an I/O failure included) moves on to the next n.
bool tempname(alter_t &a) {
  for (int32_t n = 1; n <= 9999; ++n) {
    xo_nameblk_t nb = a.newreq.nb;
    char name[8];
    const int len = std::snprintf(name, sizeof name, "SQ_%d", n);
    std::memset(nb.name, ' ', sizeof nb.name);
    std::memcpy(nb.name, name, static_cast<size_t>(len));
    nb.namelen = static_cast<int16_t>(len);
    if ((static_cast<uint32_t>(xdxst(&nb)) & 0xFFFFFF) != kAbsent) continue;
    std::memcpy(a.newreq.nb.name, nb.name, sizeof nb.name);
    a.newreq.nb.namelen = nb.namelen;
    return true;
  }
  return false;
}

// The old table's sort order handed to the new table, its columns found again by name.
int32_t carrysort(alter_t &a) {
  sql_sortinfo_t si{};
  if (xoinfo(a.old, 56, &si) != 0 || si.keys == nullptr || si.nkeys <= 0 || (si.flags & 0x4) != 0) return 0;
  std::vector<int32_t> keys;
  for (int32_t i = 0; i < si.nkeys; ++i) {
    const int32_t k = si.keys[i];
    void *d = nullptr;
    if (xvname(a.old, k < 0 ? -k : k, &d) != 0 || d == nullptr) break;
    const auto *v = static_cast<const xv_var_t *>(d);
    int32_t num = 0;
    if (xvfind(a.nw, v->name, v->namelen, &num) != 0 || num <= 0) break;
    keys.push_back(k < 0 ? -num : num);
  }
  if (keys.empty()) return 0;
  struct {
    int32_t count;
    const int32_t *list;
    char raw[8];
    int16_t word;
  } order{static_cast<int32_t>(keys.size()), keys.data(), {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 2};
  const hs_rc_t rc = xoinfo(a.nw, 57, &order);
  if (rc < 0) {
    xprcmsg(rc);
    return -1;
  }
  return 0;
}

int32_t rebuild(alter_t &a, sql_node_t *salt) {
  sql_stmtctx_t *ctx = a.ctx;
  // The old table's indexes, by their column names (the engine's list in reverse).
  std::vector<index_t> indexes;
  xik_key_t *keys = nullptr;
  hs_rc_t rc = xikobtn(a.old, &keys);
  if (rc < 0 && rc != XIK_RC_NOOP) {
    xprcmsg(rc);
    return fail(a);
  }
  for (const xik_key_t *k = keys; k != nullptr; k = k->next) {
    index_t x{};
    std::memset(x.name, ' ', sizeof x.name);
    std::memcpy(x.name, k->name, static_cast<size_t>(k->namelen > 32 ? 32 : k->namelen));
    x.flags = k->flags;
    for (int32_t i = 0; i < k->ncols; ++i) {
      void *d = nullptr;
      if (xvname(a.old, k->slot()[i].colnum, &d) != 0 || d == nullptr) return fail(a);
      const auto *v = static_cast<const xv_var_t *>(d);
      x.cols.emplace_back(v->name, static_cast<size_t>(v->namelen));
    }
    indexes.insert(indexes.begin(), x);
  }
  if (applychanges(a, salt) != 0) return fail(a);
  rc = xoreopen(a.old, 1);
  if (rc < 0) {
    xprcmsg(rc);
    return fail(a);
  }
  // The new table: the old one's library, name and type, its label; under a temporary name when indexes
  // are to be made again after the rows are in.
  unsigned char info[XO_ATTRSIZE];
  std::memset(info, 0, sizeof info);
  (void)xoinfo(a.old, 1, info);
  a.newreq.nb = a.oldreq.nb;
  a.newreq.flags = 2;
  int16_t lablen = 0;
  std::memcpy(&lablen, info + XO_ATTR_LABEL, 2);
  lablen = static_cast<int16_t>(lablen < 0 ? 0 : (lablen > 254 ? 254 : lablen));
  std::memset(a.newreq.label, ' ', sizeof a.newreq.label);
  std::memcpy(a.newreq.label, info + XO_ATTR_LABEL + 2, static_cast<size_t>(lablen));
  a.newreq.labellen = lablen;
  if (!indexes.empty()) {
    if (!tempname(a)) {
      xpmsg(SQL_MSGGROUP, kMsgNoTempName, a.oldreq.nb.libref, static_cast<int32_t>(a.oldreq.nb.namelen),
            a.oldreq.nb.name);
      return fail(a);
    }
    a.tempname = true;
  }
  sql_node_t shadow{};
  shadow.code = SQL_TABL;
  std::memcpy(shadow.tabl.libref, a.newreq.nb.libref, 8);
  std::memcpy(shadow.tabl.name, a.newreq.nb.name, 32);
  shadow.tabl.namelen = a.newreq.nb.namelen;
  const char *opts = a.leaf->tabl.opttext != nullptr && a.leaf->tabl.optlen > 0 ? a.leaf->tabl.opttext : nullptr;
  if (sqpopent(ctx, &shadow, opts, &a.nw, &a.newreq, 4, 1) != 0 || a.nw == nullptr) {
    a.nw = nullptr;
    return fail(a);
  }
  // The plans: every column kept comes out of the old row (or is blank or missing when new) into a buffer,
  // and goes from there into the new row.
  pointdescriptors(a);
  int32_t k = 0;
  int64_t width = 0;
  for (size_t i = 0; i < a.cols.size(); ++i)
    if (a.dropped[i] == 0) {
      ++k;
      width += a.cols[i].d.length;
    }
  std::vector<unsigned char> buf(static_cast<size_t>(width > 0 ? width : 1));
  xv_getplan_t *get = nullptr;
  xv_putplan_t *put = nullptr;
  rc = xvgeti(a.old, k, &get);
  if (rc >= 0) rc = xvputi(a.nw, k, &put);
  int64_t at = 0;
  for (size_t i = 0; rc >= 0 && i < a.cols.size(); ++i) {
    if (a.dropped[i] != 0) continue;
    sqp_column_t &c = a.cols[i];
    if (a.oldno[i] > 0) {
      rc = xvgetd(get, a.oldno[i], at, buf.data(), c.d.length);
    } else if (c.d.flag[0] == kTypeChar) {
      std::memset(buf.data() + at, ' ', static_cast<size_t>(c.d.length));
    } else {
      (void)hsnumtrunc(hsmisslet('.'), buf.data() + at, c.d.length);
    }
    if (rc >= 0) rc = xvputd(put, &c.d, at, buf.data(), c.d.length);
    if (rc == hs_rc(0x40001)) {
      ctx->status |= SQL_ST_WARN;
      rc = 0;
    }
    at += c.d.length;
  }
  if (rc >= 0) rc = xvgete(get);
  if (rc >= 0) rc = xvpute(put);
  if (rc < 0) {
    xprcmsg(rc);
    return fail(a);
  }
  if (carrysort(a) != 0) return fail(a);
  // The rows.
  (void)xoeng29(a.old, 0);
  for (;;) {
    void *row = nullptr;
    rc = xoread(a.old, &row);
    if ((static_cast<uint32_t>(rc) & 0xFFFFFF) == kEod) break;
    if (rc < 0) {
      (void)xoseteof(a.old, 1, nullptr, nullptr);
      xprcmsg(rc);
      xpmsg(SQL_MSGGROUP, kMsgCopyFailed, a.oldreq.nb.libref, static_cast<int32_t>(a.oldreq.nb.namelen),
            a.oldreq.nb.name);
      return fail(a);
    }
    rc = xgmove(get, buf.data());
    if (rc == 0) rc = xgmove2(put, buf.data());
    void *out = a.nw->row;
    if (rc == 0) rc = xowrite(a.nw, &out);
    if (rc != 0) {
      (void)xoseteof(a.nw, 4, nullptr, nullptr);
      xprcmsg(rc);
      xpmsg(SQL_MSGGROUP, kMsgCopyFailed, a.oldreq.nb.libref, static_cast<int32_t>(a.oldreq.nb.namelen),
            a.oldreq.nb.name);
      return fail(a);
    }
  }
  rc = xoclose(a.old, 0);
  a.old = nullptr;
  if (rc < 0) {
    xprcmsg(rc);
    return fail(a);
  }
  if (indexes.empty()) {
    rc = xoclose(a.nw, 0);
    a.nw = nullptr;
    if (rc < 0) {
      xprcmsg(rc);
      return -1;
    }
    xpmsg(SQL_MSGGROUP, kMsgAltered, a.oldreq.nb.libref, static_cast<int32_t>(a.oldreq.nb.namelen),
          a.oldreq.nb.name, k);
    return 0;
  }
  // The indexes whose columns are all kept, made again on the complete new table; then the old table goes
  // and the new one takes its name.
  // The complete new table is closed and opened again for its indexes, as CREATE INDEX opens a table.
  rc = xoclose(a.nw, 0);
  a.nw = nullptr;
  if (rc >= 0) {
    xo_openreq_t ireq{};
    ireq.nb = a.newreq.nb;
    std::memcpy(ireq.nb.type, "DATA    ", 8);
    ireq.flags = 0xC008;
    ireq.one = 1;
    rc = xoopen(&a.nw, &ireq);
    if (rc >= 0 && a.nw == nullptr) rc = SQL_RC_NODISP;
  }
  const auto replacefail = [&]() {
    xpmsg(SQL_MSGGROUP, kMsgNotReplaced, a.newreq.nb.libref, static_cast<int32_t>(a.newreq.nb.namelen),
          a.newreq.nb.name);
    return -1;
  };
  for (const index_t &x : indexes) {
    if (rc < 0) break;
    // An index over a dropped column is not made again.
    bool kept = true;
    for (const std::string &c : x.cols) kept = kept && findcol(a, c.data(), static_cast<int32_t>(c.size())) >= 0;
    if (!kept) continue;
    std::vector<int32_t> nums;
    for (const std::string &c : x.cols) {
      int32_t num = 0;
      rc = xvfind(a.nw, c.data(), static_cast<int32_t>(c.size()), &num);
      if (rc != 0 || num <= 0) break;
      nums.push_back(num);
    }
    if (rc < 0) break;
    // A simple index bears its column's name as the new table spells it.
    char name[32];
    std::memcpy(name, x.name, sizeof name);
    if (nums.size() == 1) {
      std::memset(name, ' ', sizeof name);
      std::memcpy(name, x.cols[0].data(), x.cols[0].size() > 32 ? 32 : x.cols[0].size());
    }
    void *handle = nullptr;
    rc = xicreate(a.nw, name, x.flags & XIK_UNIQUE, static_cast<int32_t>(nums.size()), nums.data(), &handle);
  }
  if (rc < 0) {
    xprcmsg(rc);
    if (a.nw != nullptr) (void)xoclose(a.nw, 0);
    a.nw = nullptr;
    xo_nameblk_t nb = a.newreq.nb;
    (void)xddel(&nb, 0);
    return replacefail();
  }
  rc = xoclose(a.nw, 0);
  a.nw = nullptr;
  if (rc >= 0) {
    xo_nameblk_t oldnb = a.oldreq.nb;
    rc = xddel(&oldnb, 0);
  }
  if (rc >= 0) rc = xdmemop(&a.newreq, &a.oldreq, 0);
  if (rc < 0) {
    xprcmsg(rc);
    return replacefail();
  }
  xpmsg(SQL_MSGGROUP, kMsgAltered, a.oldreq.nb.libref, static_cast<int32_t>(a.oldreq.nb.namelen), a.oldreq.nb.name,
        k);
  return 0;
}

}  // namespace

int32_t sqpalter(sql_stmtctx_t *ctx, sql_node_t *salt) {
  alter_t a{};
  a.ctx = ctx;
  a.leaf = sqtchild(salt, 0);
  if (a.leaf == nullptr || a.leaf->code != SQL_TABL) return -1;
  const sql_tablleaf_t &t = a.leaf->tabl;
  const int32_t nl = t.namelen < 0 ? 0 : (t.namelen > 32 ? 32 : t.namelen);
  const char *opts = t.opttext != nullptr && t.optlen > 0 ? t.opttext : nullptr;
  a.oldreq.flags = 0xC008;
  const int32_t r = sqpopent(ctx, a.leaf, opts, &a.old, &a.oldreq, 4, 0);
  if (r == -2) xpmsg(SQL_MSGGROUP, kMsgCannotAlter, t.libref, nl, t.name);
  if (r != 0 || a.old == nullptr) {
    a.old = nullptr;
    return -1;
  }
  char type[8];
  if (xoinfo(a.old, 46, type) != 0 || std::memcmp(type, "DATA    ", 8) != 0) {
    xpmsg(SQL_MSGGROUP, kMsgCannotAlter, t.libref, nl, t.name);
    return fail(a);
  }
  int32_t ncols = 0;
  if (xonvar(a.old, &ncols) != 0) return fail(a);
  for (int32_t n = 1; n <= ncols; ++n) {
    void *d = nullptr;
    if (xvname(a.old, n, &d) != 0 || d == nullptr) return fail(a);
    a.cols.emplace_back();
    sqpcopycol(&a.cols.back(), static_cast<const xv_var_t *>(d));
    a.oldno.push_back(n);
    a.dropped.push_back(0);
  }
  // The way: a rebuild for data set options, a column that is not there, a character column's new length,
  // or any dropped column; otherwise the changes are made in place.
  bool build = opts != nullptr;
  for (int32_t i = 1; !build && i < salt->nkids; ++i) {
    const sql_node_t *k = sqtchild(salt, i);
    if (k == nullptr) continue;
    if (k->code == SQL_ALTD) build = true;
    if (k->code != SQL_ALTA) continue;
    for (int32_t e = 0; !build && e < k->nkids; ++e) {
      const sql_node_t *def = sqtchild(k, e);
      if (def == nullptr) continue;
      const char *name;
      const int32_t len = leafname(sqtchild(def, 0), &name);
      const int32_t at = findcol(a, name, len);
      if (at < 0) {
        build = true;
        continue;
      }
      const sql_node_t *type = sqtchild(def, 1);
      if (type != nullptr && type->code == SQL_CDCH) {
        const sql_node_t *n = sqtchild(type, 0);
        const int32_t want = n != nullptr && n->code == SQL_LITN ? static_cast<int32_t>(n->litn.value) : -1;
        if (want > 0 && want != a.cols[static_cast<size_t>(at)].d.length &&
            a.cols[static_cast<size_t>(at)].d.flag[0] == kTypeChar)
          build = true;
      }
    }
  }
  return build ? rebuild(a, salt) : inplace(a, salt);
}
