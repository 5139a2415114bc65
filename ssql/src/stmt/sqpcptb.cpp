// COPY TABLE (see sqpcptb.h): the checks, the target made with the source's attributes, columns and
// indexes, and the unordered copy of the rows through the parallel loader.
#include "sqpcptb.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "daliom.h"
#include "hpdeentry.h"
#include "sqlctx.h"
#include "sqlexec.h"
#include "sqpcopy.h"
#include "sqpsort.h"
#include "sqpstmts.h"
#include "sqtnode.h"
#include "xhlib.h"
#include "xhlreq.h"
#include "xhlsess.h"
#include "xiindex.h"
#include "xikobtn.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"
#include "xpprint.h"
#include "xvcol.h"
#include "xvplan.h"
#include "zbtext.h"

namespace {

constexpr hs_rc_t kBadStmt = hs_rc(0x80040070);   // a missing part, a bad ORDER BY item, a self-copy
constexpr hs_rc_t kHadoopLib = hs_rc(0x800400A2);  // the two libraries differ in lying on Hadoop
constexpr hs_rc_t kHadoopEng = hs_rc(0x800400A5);  // a source of the Hadoop engine
constexpr hs_rc_t kNotSup = hs_rc(0x8001000B);
constexpr hs_rc_t kKernel = hs_rc(0x80010005);
constexpr hs_rc_t kTooMany = hs_rc(0x8001000F);    // an index of more than 200 columns
constexpr hs_rc_t kPutWarn = hs_rc(0x40001);
constexpr int32_t kMaxIndexCols = 200;

hs_rc_t fail(sql_stmtctx_t *ctx, hs_rc_t rc) {
  ctx->status |= SQL_ST_ERROR;
  ctx->lastrc = rc;
  return rc;
}

// The engine's library handle behind an assigned libref, when its engine is this server's own.
const hpde_lib_t *englib(const xh_libinfo_t &info) {
  if (info.entry == nullptr) return nullptr;
  const hpde_lib_t *h = nullptr;
  std::memcpy(&h, info.entry->libref + 8, sizeof h);
  return h != nullptr && std::memcmp(h->tag, "HPDL", 4) == 0 ? h : nullptr;
}

// Library information of a table leaf's libref (blank: the session's default library).
hs_rc_t libinfo(const sql_node_t *leaf, xh_libinfo_t *info) {
  *info = xh_libinfo_t{};
  const char *lib = leaf->tabl.libref[0] == ' ' || leaf->tabl.libref[0] == '\0' ? xhldef() : leaf->tabl.libref;
  std::memcpy(info->libref, lib, 8);
  return xhlinfo(info);
}

// Whether two libraries are one directory: the same device and inode of their paths; where a path cannot be
// looked at, the same path text or, for libraries of another engine, the same libref.
bool samelib(const xh_libinfo_t &a, const xh_libinfo_t &b) {
  const hpde_lib_t *x = englib(a), *y = englib(b);
  if (x == nullptr || y == nullptr || x->srvpath == nullptr || y->srvpath == nullptr)
    return std::memcmp(a.libref, b.libref, 8) == 0;
  const std::string px(x->srvpath, static_cast<size_t>(std::max(x->srvpathlen, 0)));
  const std::string py(y->srvpath, static_cast<size_t>(std::max(y->srvpathlen, 0)));
  struct stat sx{}, sy{};
  if (::stat(px.c_str(), &sx) == 0 && ::stat(py.c_str(), &sy) == 0) return sx.st_dev == sy.st_dev && sx.st_ino == sy.st_ino;
  return px == py;
}

bool hadoop(const xh_libinfo_t &info) {
  const hpde_lib_t *h = englib(info);
  return h != nullptr && h->hadoopdom != 0;
}

void leafname(const sql_node_t *leaf, xo_openreq_t *req) {
  std::memcpy(req->nb.libref, leaf->tabl.libref, 8);
  std::memset(req->nb.name, ' ', sizeof req->nb.name);
  const int16_t n = std::clamp<int16_t>(leaf->tabl.namelen, 0, 32);
  std::memcpy(req->nb.name, leaf->tabl.name, static_cast<size_t>(n));
  req->nb.namelen = n;
  std::memcpy(req->nb.type, "DATA    ", 8);
  req->one = 1;
}

// Opens a member of a table leaf; a positive status is a warning. 0, or the failure (printed).
hs_rc_t openleaf(sql_stmtctx_t *ctx, const sql_node_t *leaf, uint32_t flags, const char *options, xo_member_t **m,
                 xo_openreq_t *req) {
  *req = xo_openreq_t{};
  leafname(leaf, req);
  req->flags = flags;
  if (options != nullptr && options[0] != '\0') {
    const hs_rc_t rc = xoopt(2, options, req);
    if (rc < 0) return rc;
  }
  *m = nullptr;
  hs_rc_t rc = xoopen(m, req);
  if (rc < 0 || *m == nullptr) {
    if (rc >= 0) rc = kBadStmt;
    xprcmsg(rc);
    *m = nullptr;
    return rc;
  }
  if (rc > 0) {
    ctx->status |= SQL_ST_WARN;
    xpnewln(rc);
  }
  return 0;
}

// The local table handle of an open member: the handle, or null with the failure printed.
vn_mem_t *localof(xo_member_t *m) {
  vn_mem_t *lm = nullptr;
  const hs_rc_t rc = xoinfo(m, 67, &lm);
  if (rc != 0 || lm == nullptr) {
    xprcmsg(rc != 0 ? rc : kNotSup);
    return nullptr;
  }
  return lm;
}

std::string leafopts(const sql_node_t *leaf) {
  const sql_tablleaf_t &t = leaf->tabl;
  return t.opttext != nullptr && t.optlen > 0 ? std::string(t.opttext, static_cast<size_t>(t.optlen)) : std::string();
}

// Everything one COPY holds, released by `finish`.
struct copy_t {
  sql_stmtctx_t *ctx = nullptr;
  xo_member_t *src = nullptr, *tgt = nullptr;
  xo_openreq_t sreq{}, treq{};
  bool created = false;  // this statement's create open made the target
  void *loader = nullptr;
};

// The failure exit: the loader abandoned, both members closed, and a target this statement made deleted.
hs_rc_t abandon(copy_t *c, hs_rc_t rc) {
  const sqp_ldvec_t *lv = sqpldvec();
  if (c->loader != nullptr && lv->term != nullptr) (void)lv->term(c->loader, 1);
  c->loader = nullptr;
  if (c->src != nullptr) (void)xoclose(c->src, 0);
  c->src = nullptr;
  if (c->tgt != nullptr) (void)xoclose(c->tgt, 1);
  c->tgt = nullptr;
  if (c->created) {
    xo_nameblk_t nb = c->treq.nb;
    std::memcpy(nb.type, "DATA    ", 8);
    (void)xddel(&nb, 0);
  }
  return fail(c->ctx, rc);
}

// The source's columns defined on the target, in order, each at the sum of the lengths before it.
hs_rc_t defcolumns(copy_t *c, int32_t ncols) {
  xv_putplan_t *plan = nullptr;
  hs_rc_t rc = xvputi(c->tgt, ncols, &plan);
  int64_t at = 0;
  for (int32_t i = 1; rc >= 0 && i <= ncols; ++i) {
    void *d = nullptr;
    rc = xvname(c->src, i, &d);
    if (rc < 0 || d == nullptr) break;
    const auto *col = static_cast<const xv_var_t *>(d);
    rc = xvputd(plan, col, at, nullptr, col->length);
    if (rc == kPutWarn) {
      c->ctx->status |= SQL_ST_WARN;
      rc = 0;
    }
    at += col->length;
  }
  if (rc >= 0) rc = xvpute(plan);
  if (rc >= 0) rc = xoeng29(c->tgt, 0);
  return rc < 0 ? rc : 0;
}

// The target closed and opened again in another mode (the columns and indexes defined so far are kept).
hs_rc_t reopen(copy_t *c, uint32_t flags) {
  hs_rc_t rc = xoclose(c->tgt, 0);
  c->tgt = nullptr;
  if (rc < 0) return rc;
  xo_openreq_t req{};
  req.nb = c->treq.nb;
  req.flags = flags;
  req.one = 1;
  rc = xoopen(&c->tgt, &req);
  if (rc < 0 || c->tgt == nullptr) {
    c->tgt = nullptr;
    return rc < 0 ? rc : kBadStmt;
  }
  if (rc > 0) {
    c->ctx->status |= SQL_ST_WARN;
    xpnewln(rc);
  }
  return 0;
}

// The source's indexes defined on the target by their columns' names. *count gets the indexes defined.
hs_rc_t defindexes(copy_t *c, int32_t ncols, int32_t *count) {
  *count = 0;
  xik_key_t *list = nullptr;
  hs_rc_t rc = xikobtn(c->src, &list);
  if (rc > 0 || list == nullptr) return 0;
  if (rc < 0) return rc;
  std::vector<int32_t> cols;
  for (const xik_key_t *k = list; k != nullptr; k = k->next) {
    if (k->ncols > kMaxIndexCols) {
      xpnote("vnqcopy maxvar0 limit exceeded");
      return kTooMany;
    }
    // The target's columns are the source's, in the same order: an index keeps its column numbers.
    cols.clear();
    for (int32_t j = 0; j < k->ncols; ++j) {
      const int32_t n = k->slot()[j].colnum;
      if (n < 1 || n > ncols) return kBadStmt;
      cols.push_back(n);
    }
    char name32[33];
    std::memset(name32, ' ', 32);
    std::memcpy(name32, k->name, 32);
    name32[32] = '\0';
    void *index = nullptr;
    rc = xicreate(c->tgt, name32, (k->flags & (XIK_UNIQUE | XIK_NOMISS)), k->ncols, cols.data(), &index);
    if (rc < 0) return rc;
    ++*count;
  }
  return 0;
}

// The option text's minimum/maximum list: every source column that keeps its minimum and maximum.
std::string minmaxlist(vn_mem_t *src, int32_t ncols) {
  std::string t = " MINMAXVARLIST=(";
  for (int32_t i = 1; i <= ncols; ++i) {
    da_namestr_t *v = nullptr;
    if (sqpcopycol(src, i, &v) != 0 || v == nullptr) return std::string();
    if ((v->flags & 0x1000) == 0) continue;
    t.append(v->name, static_cast<size_t>(std::max<int16_t>(v->namelen, 0)));
    t += ' ';
  }
  return t + ")";
}

// The ORDER BY list, when there is one, holds only ASC and DESC items of one plain column name each.
bool orderok(const sql_node_t *order) {
  for (int32_t i = 0; i < order->nkids; ++i) {
    const sql_node_t *k = sqtchild(order, i);
    if (k == nullptr || (k->code != SQL_ASC && k->code != SQL_DESC)) return false;
    const sql_node_t *n = sqtchild(k, 0);
    if (n == nullptr || n->code != SQL_NAME || (k->nkids > 1 && sqtchild(k, 1) != nullptr)) return false;
  }
  return true;
}

// The completion of a copy: the closing message with the target's rows, both members closed.
hs_rc_t complete(copy_t *c, int64_t rows) {
  int64_t refreshed = 0;
  (void)xoinfo(c->tgt, 11, &refreshed);
  xo_member_t *t = c->tgt;
  c->tgt = nullptr;
  const hs_rc_t rc = sqlclosemsg(t, 0, rows);
  if (rc < 0) {
    xprcmsg(rc);
    return abandon(c, rc);
  }
  (void)xoclose(c->src, 0);
  c->src = nullptr;
  return 0;
}

// The ordered copy: the rows sorted and written by the writers, then the indexes defined on the filled
// table (which builds them).
hs_rc_t sortedcopy(copy_t *c, vn_mem_t *slm, vn_mem_t *tlm, int64_t first, int64_t last,
                   const std::vector<int32_t> &keys, bool withidx, int32_t ncols) {
  sql_stmtctx_t *ctx = c->ctx;
  const bool stats = (ctx->opts.optflags & 0x100) != 0 || sqltrace(ctx, "stat$") != 0;
  hs_rc_t rc = sqpsortcopy(slm, tlm, first, last, static_cast<int32_t>(keys.size()), keys.data(), &ctx->cancel, 0,
                           stats);
  if (rc != 0) {
    xprcmsg(rc);
    return abandon(c, rc < 0 ? rc : kKernel);
  }
  int64_t rows = 0;
  (void)sqpcopyinfo(tlm, 1, &rows);
  if (withidx) {
    xik_key_t *list = nullptr;
    int32_t nidx = 0;
    if (xikobtn(c->src, &list) == 0 && list != nullptr) {
      if ((rc = reopen(c, 0xC008)) != 0 || (rc = defindexes(c, ncols, &nidx)) != 0) {
        if (rc != kTooMany) xprcmsg(rc);
        xpnote("Index creation failed on %.*s", static_cast<int>(c->treq.nb.namelen), c->treq.nb.name);
        return abandon(c, kKernel);
      }
    }
  }
  return complete(c, rows);
}

}  // namespace

hs_rc_t sqphadoop(const char *libref8, bool *flag) {
  xh_libinfo_t info{};
  const char *lib = libref8[0] == ' ' || libref8[0] == '\0' ? xhldef() : libref8;
  std::memcpy(info.libref, lib, 8);
  const hs_rc_t rc = xhlinfo(&info);
  if (rc == 0) *flag = hadoop(info);
  return rc;
}

std::string sqpcopyopts(const sqp_copyattr_t &a) {
  std::string t = "PARTSIZE=" + std::to_string((a.partbytes + 1048575) / 1048576);
  t += " ENCODING=" + std::to_string(a.encoding);
  if (a.compress != nullptr && a.compress[0] > ' ' && a.compress[0] < 0x7F) {
    int32_t n = 8;
    while (n > 0 && (a.compress[n - 1] == ' ' || a.compress[n - 1] == '\0')) --n;
    t += " COMPRESS=" + std::string(a.compress, static_cast<size_t>(n));
  }
  if (a.label != nullptr && a.labellen > 0) {
    // The label stays one quoted value: quoted with the quote it does not hold. A quoted option value ends at
    // its first closing quote, so a label holding both quotes has its single quotes doubled, which the option
    // reader refuses: the copy then fails rather than taking a cut label or options out of the label's text.
    const std::string l(a.label, static_cast<size_t>(a.labellen));
    if (l.find('\'') == std::string::npos) {
      t += " LABEL='" + l + "'";
    } else if (l.find('"') == std::string::npos) {
      t += " LABEL=\"" + l + "\"";
    } else {
      t += " LABEL='";
      for (char ch : l) {
        if (ch == '\'') t += '\'';
        t += ch;
      }
      t += '\'';
    }
  }
  if (a.type != nullptr) {
    int32_t n = 8;
    while (n > 0 && (a.type[n - 1] == ' ' || a.type[n - 1] == '\0')) --n;
    if (n > 0) t += " TYPE='" + std::string(a.type, static_cast<size_t>(n)) + "'";
  }
  if (a.own != nullptr && a.ownlen > 0) t += " " + std::string(a.own, static_cast<size_t>(a.ownlen));
  return t;
}

hs_rc_t sqpcopy(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  sql_node_t *st = ctx->stmt;
  sql_node_t *tleaf = sqtchild(st, 0), *sleaf = sqtchild(st, 1);
  const sql_node_t *flag = sqtchild(st, 2), *order = sqtchild(st, 3);
  if (tleaf == nullptr || sleaf == nullptr || flag == nullptr || tleaf->code != SQL_TABL || sleaf->code != SQL_TABL)
    return fail(ctx, kBadStmt);
  const bool withidx = flag->code != SQL_LITN || flag->litn.value != 0;
  // Library information and the checks.
  xh_libinfo_t si, ti;
  if (hs_rc_t rc = libinfo(sleaf, &si); rc != 0) return fail(ctx, rc);
  if (hs_rc_t rc = libinfo(tleaf, &ti); rc != 0) return fail(ctx, rc);
  if (hadoop(si) != hadoop(ti)) return fail(ctx, kHadoopLib);
  if (tleaf->tabl.namelen == sleaf->tabl.namelen &&
      zbcmpi(tleaf->tabl.name, tleaf->tabl.namelen, sleaf->tabl.name, sleaf->tabl.namelen) == 0 && samelib(si, ti))
    return fail(ctx, kBadStmt);
  const bool sorted = order != nullptr && order->nkids > 0;
  if (sorted && !orderok(order)) return fail(ctx, kBadStmt);
  copy_t c;
  c.ctx = ctx;
  // Source.
  const std::string sopts = leafopts(sleaf);
  if (hs_rc_t rc = openleaf(ctx, sleaf, 1, sopts.empty() ? nullptr : sopts.c_str(), &c.src, &c.sreq); rc != 0)
    return fail(ctx, rc);
  char engtype[6] = {};
  if (xoinfo(c.src, 83, engtype) == 0 && std::memcmp(engtype, "HADOOP", 6) == 0) return abandon(&c, kHadoopEng);
  int32_t ncols = 0;
  if (hs_rc_t rc = xonvar(c.src, &ncols); rc < 0) return abandon(&c, rc);
  int64_t first = 0, last = 0;
  (void)xoinfo(c.src, 65, &first);
  (void)xoinfo(c.src, 66, &last);
  vn_mem_t *slm = localof(c.src);
  if (slm == nullptr) return abandon(&c, kKernel);
  sqp_attr_t attr{};
  int32_t encoding = 0, srclen = 0, minmax = 0;
  char conv[34] = {};
  (void)sqpcopyinfo(slm, 2, &attr);
  (void)sqpcopyinfo(slm, 6, &encoding);
  (void)sqpcopyinfo(slm, 0, &srclen);
  (void)sqpcopyinfo(slm, 12, &minmax);
  // The compression name: property 7 gives it as a 16-bit length and 32 characters.
  (void)sqpcopyinfo(slm, 7, conv);
  int16_t convlen = 0;
  std::memcpy(&convlen, conv, 2);
  // Target: the option text, the minimum/maximum list, the create open.
  const std::string topts = leafopts(tleaf);
  sqp_copyattr_t a;
  a.partbytes = attr.partsize;
  a.encoding = encoding;
  char comp[8];
  std::memset(comp, ' ', 8);
  std::memcpy(comp, conv + 2, static_cast<size_t>(std::clamp<int16_t>(convlen, 0, 8)));
  a.compress = convlen > 0 ? comp : nullptr;
  a.label = attr.label;
  a.labellen = attr.labellen;
  a.type = attr.memtype;
  a.own = topts.c_str();
  a.ownlen = static_cast<int32_t>(topts.size());
  std::string text = sqpcopyopts(a);
  if (minmax != 0) {
    const std::string mm = minmaxlist(slm, ncols);
    if (mm.empty())
      xpnote("sqpcopy: vorngetnpp failed on table %.*s", static_cast<int>(c.sreq.nb.namelen), c.sreq.nb.name);
    text += mm;
  }
  hs_rc_t rc = openleaf(ctx, tleaf, 2, text.c_str(), &c.tgt, &c.treq);
  if (rc != 0) return abandon(&c, rc);
  c.created = true;
  if ((rc = defcolumns(&c, ncols)) != 0) {
    xprcmsg(rc);
    return abandon(&c, rc);
  }
  // The sort keys: each ORDER BY column of the source, negative when descending.
  std::vector<int32_t> keys;
  for (int32_t i = 0; sorted && i < order->nkids; ++i) {
    const sql_node_t *k = sqtchild(order, i);
    const sql_node_t *n = sqtchild(k, 0);
    int32_t number = 0;
    rc = xvfind(c.src, n->name.name, n->name.namelen, &number);
    if (rc < 0 || number <= 0) {
      xprcmsg(rc < 0 ? rc : kBadStmt);
      return abandon(&c, rc < 0 ? rc : kBadStmt);
    }
    keys.push_back(k->code == SQL_DESC ? -number : number);
  }
  int32_t nidx = 0;
  // Indexes of a sorted copy are built on the filled table, after its rows.
  if (withidx && !sorted) {
    // The indexes are defined on the made table opened for utility work.
    xik_key_t *list = nullptr;
    if (xikobtn(c.src, &list) == 0 && list != nullptr && (rc = reopen(&c, 0xC008)) != 0) {
      xprcmsg(rc);
      return abandon(&c, rc);
    }
    if ((rc = defindexes(&c, ncols, &nidx)) != 0) {
      if (rc != kTooMany) xprcmsg(rc);
      return abandon(&c, rc);
    }
  }
  if ((rc = reopen(&c, 0x4008)) < 0) {
    xprcmsg(rc);
    return abandon(&c, rc);
  }
  // The unordered copy: the rows of equal records straight through the loader.
  vn_mem_t *tlm = localof(c.tgt);
  if (tlm == nullptr) return abandon(&c, kKernel);
  int32_t tgtlen = 0;
  (void)sqpcopyinfo(tlm, 0, &tgtlen);
  if (tgtlen != srclen) {
    xpnote("COPY TABLE: the target's records differ from the source's (%d and %d bytes).", tgtlen, srclen);
    return abandon(&c, kNotSup);
  }
  if (sorted) return sortedcopy(&c, slm, tlm, first, last, keys, withidx, ncols);
  const sqp_ldvec_t *lv = sqpldvec();
  if (lv->init == nullptr) {
    xprcmsg(kNotSup);
    return abandon(&c, kKernel);
  }
  da_fid_t *tfid = nullptr;
  (void)sqpcopyinfo(tlm, 8, &tfid);
  rc = lv->init(c.treq.nb.name, c.treq.nb.namelen, tfid, &ctx->cancel, &c.loader);
  if (rc == 0) rc = lv->start(c.loader);
  int64_t copied = 0;
  if (rc == 0) rc = sqpcopyrows(slm, first, last, c.loader, &copied);
  if (rc == 0) rc = lv->stop(c.loader);
  int64_t rows = copied;
  if (rc == 0) (void)lv->rows(c.loader, &rows);
  if (rc != 0) {
    xprcmsg(rc);
    return abandon(&c, kKernel);
  }
  rc = lv->term(c.loader, 0);
  c.loader = nullptr;
  if (rc != 0) {
    xprcmsg(rc);
    return abandon(&c, kKernel);
  }
  return complete(&c, rows);
}
