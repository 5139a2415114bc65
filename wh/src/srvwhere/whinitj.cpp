// The Hadoop pushdown gate (see whinitj.h): the table and open checks of whinitj, the clause check and
// recording of whsayj and its node walkers, and the value-set comparison whtreeeq.
#include "whinitj.h"

#include <cstdlib>
#include <cstring>

#include "daiocb.h"
#include "daio.h"
#include "daiom.h"
#include "dacpbv.h"
#include "dapub.h"
#include "dariom.h"
#include "hpfrhdp.h"
#include "hphdl.h"
#include "hshdjnl.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsnls.h"
#include "hsopt.h"
#include "hsutil.h"
#include "whtotext.h"

namespace {

constexpr hs_rc_t kNoMem = hs_rc(0x803FC002);
constexpr hs_rc_t kNoPath = hs_rc(0x80000407);
constexpr int32_t kGrow = 10;
constexpr uint32_t kEncrypted = 0x2 | 0x100000, kCompressed = 0x1;

hp_yoehdl_t *owner(da_fid_t *table) {
  return table != nullptr ? static_cast<hp_yoehdl_t *>(table->ownerhdl) : nullptr;
}
hp_hdacc_t *block(da_fid_t *table) {
  hp_yoehdl_t *t = owner(table);
  return t != nullptr ? static_cast<hp_hdacc_t *>(t->hadoop) : nullptr;
}

void note(FILE *trace, int32_t on, const char *why) {
  if (on == 1 && trace != nullptr) {
    std::fprintf(trace, "whinitj: cannot do where pushdown; %s\n", why);
    std::fflush(trace);
  }
}

// Room for one more entry of a list that grows by 10.
template <typename T>
bool room(T **list, int32_t *count, int32_t *cap) {
  if (*count < *cap) return true;
  auto *n = static_cast<T *>(hsmemrea(*list, static_cast<size_t>(*cap + kGrow) * sizeof(T)));
  if (n == nullptr) return false;
  *list = n;
  *cap += kGrow;
  return true;
}

hs_rc_t addlit(hp_hdacc_t *b, const char *bytes, int32_t len) {
  for (int32_t i = 0; i < b->nlit; ++i)
    if (b->lits[i].len == len && (len == 0 || std::memcmp(b->lits[i].bytes, bytes, static_cast<size_t>(len)) == 0))
      return 0;
  if (!room(&b->lits, &b->nlit, &b->caplit)) return kNoMem;
  b->lits[b->nlit++] = hp_hdlit_t{len, bytes};
  return 0;
}

const char *littext(const wh_node_t *n, int32_t *len) {
  *len = n->u.litc.len;
  return n->u.litc.text != nullptr ? n->u.litc.text : n->u.litc.buf;
}

// A missing value: the top 16 bits of the double all ones.
bool missing(const wh_node_t *n) {
  uint64_t bits = 0;
  std::memcpy(&bits, &n->u.litn.value, 8);
  return (bits >> 48) == 0xFFFF;
}

// Numbers of the tables here are held as IEEE doubles (the one data representation of this platform).
bool ieee(const da_fid_t *) { return true; }

int32_t colwidth(const wh_node_t *col) {
  if (col->u.name.collen > 0) return col->u.name.collen;
  return col->vtype < 0 ? -col->vtype : col->vtype;
}

bool isrefused(int kind) {
  if (kind == WH_SAME || kind == WH_INOT || (kind >= 243 && kind <= 252) || kind == WH_SDX || kind == WH_NSDX)
    return true;
  if ((kind >= 270 && kind <= 275) || (kind >= 280 && kind <= 286)) return true;
  return kind == WH_CONC || kind == WH_MIN || kind == WH_MAX || kind == WH_FLST || kind == WH_FTRN;
}

// The operator class of a kind in the WHERE text table: 0 infix, 1 postfix, 2 prefix, 3 special.
int opclass(int kind) {
  const wh_opent_t *e = wh_optab;
  while (e->kind != 29999 && e->kind != kind) ++e;
  return e->kind == 29999 ? 3 : e->position;
}

// Runs of undeleted rows of rows 1 .. row count, up to one more than the limit; a failure of the reader.
hs_rc_t liveruns(da_fid_t *f, int64_t *runs) {
  *runs = 0;
  da_iocb_t *cb = nullptr;
  hs_rc_t rc = DAGETIOCB(f, DA_IOF_BUFFERED | DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb);
  if (rc != 0) return rc;
  const int64_t rows = f->hdr->rows;
  int64_t p = 1;
  while (p <= rows && *runs <= WH_HD_MAXRUNS) {
    int64_t first = 0, count = 0;
    cb->currow = p;
    if ((rc = dadmnext(cb, rows - p + 1, &first, &count)) != 0) break;
    if (count <= 0) break;
    ++*runs;
    p = first + count;
  }
  (void)DAFREEIOCB(cb);
  return rc;
}

// Whether the table's text is ordered by its bytes (no collation of its encoding): only then do the job's
// unsigned byte comparisons order text as the server does, so ordered character comparisons and
// character ranges are pushed only then.
bool bytewise(da_fid_t *f) {
  hs_nlsenc_t *enc = nullptr;
  const qv_nlssm_t *coll = nullptr;
  if (dacpvcoll(f, &enc, &coll) != 0) return false;
  if (enc != nullptr) enc->release(enc);
  return coll == nullptr;
}

// Too small: a table in a single data partition whose data stays below its partition size. A table without
// a partition size is never too small.
bool toosmall(da_fid_t *f) {
  const int64_t threshold = f->hdr->partsize;
  if (threshold <= 0 || f->fcb == nullptr || f->fcb->dpf == nullptr) return false;
  da_fd_t *d = f->fcb->dpf;
  if (d->ops.info == nullptr) return false;
  da_fdinfo_t info{};
  if (d->ops.info(d, &info) != 0) return false;
  if (info.nparts > 1) return false;
  const int64_t size = info.size > 0 ? info.size : f->hdr->rows * static_cast<int64_t>(f->hdr->rowlen);
  return size < threshold;
}

}  // namespace

void hpfrhdacc(hp_hdacc_t *b) {
  if (b == nullptr) return;
  hsmemfre(b->cmpn);
  hsmemfre(b->innum);
  hsmemfre(b->inchar);
  hsmemfre(b->cmpc);
  hsmemfre(b->lits);
  hpfrhdpjob(b);
  hsmemfre(b);
}

void whinitj(hs_fsctx_t *ctx, wh_node_t *tree, FILE *trace, char **slot, da_fid_t *table, int32_t traceon) {
  hp_yoehdl_t *t = owner(table);
  hp_hdacc_t *old = t != nullptr ? static_cast<hp_hdacc_t *>(t->hadoop) : nullptr;
  // 1. The mode, normalised.
  uint32_t m = old != nullptr ? old->mode : 0;
  if (m == 0 || (m & HP_HDA_OFF) != 0) m = 0;
  else if ((m & HP_HDA_FORCED) != 0) m |= HP_HDA_ON;
  // 2. Off.
  if ((m & HP_HDA_ON) == 0) {
    note(trace, traceon, hsoptyes(hsopttab(), "HADOOPACCELWH") == 1 ? "disabled by user" : "disabled by server parameter");
    return;
  }
  // 3. A new block for this decision.
  const int32_t readswitch = old->readswitch;
  hpfrhdacc(old);
  auto *b = static_cast<hp_hdacc_t *>(hsmemcal(1, sizeof(hp_hdacc_t)));
  t->hadoop = b;
  if (b == nullptr) return;
  b->mode = m;
  b->readswitch = readswitch;
  // 4. The checks of the table and the open.
  da_fid_t *f = table;
  if (t->obs_first > 1 || t->obs_last != 0) {
    note(trace, traceon, "STARTOBS= or ENDOBS=");
    return;
  }
  if (f->hdr->deleted > 0) {
    int64_t runs = 0;
    if (liveruns(f, &runs) != 0) return;
    b->liveruns = runs;
    if (runs > WH_HD_MAXRUNS) {
      note(trace, traceon, "too many deleted rows");
      return;
    }
  }
  if ((f->hdr->flags & kEncrypted) != 0) {
    note(trace, traceon, "table encrypted");
    return;
  }
  if ((f->hdr->flags & kCompressed) != 0) {
    note(trace, traceon, "table compressed");
    return;
  }
  if ((m & HP_HDA_FORCED) == 0 && toosmall(f)) {
    note(trace, traceon, "table too small");
    return;
  }
  // 5. The clause.
  (void)whsayj(ctx, tree, slot, table, traceon);
  if (*slot == nullptr) note(trace, traceon, "where clause too complex");
}

hs_rc_t whsayj(hs_fsctx_t *ctx, wh_node_t *tree, char **slot, da_fid_t *table, int32_t traceon) {
  // 1.
  std::free(*slot);
  *slot = nullptr;
  if (tree == nullptr || tree->kind == WH_NAME) return 0;
  // 2.
  if (hs_rc_t rc = whsayjnode(ctx, tree, table, traceon); rc != 0) return rc;
  // 3. A Java compiler, found once for the process under the extension's lock.
  if (!hshdjnjavac()) return 0;
  // 4. The work path: the first path of WORKPATH, else the system's temporary directory.
  char value[4096];
  int32_t len = 0;
  if (hsoptget(hsopttab(), "WORKPATH", value, &len) != 0 || len <= 0 || len >= static_cast<int32_t>(sizeof value)) {
    len = hstmppath(static_cast<int>(sizeof value), value);
    if (len <= 0 || len >= static_cast<int32_t>(sizeof value)) len = 0;
  }
  std::string path(value, static_cast<size_t>(len));
  da_pathl_t list;
  if (len > 0 && daparsepathl(len, value, false, &list) == 0 && !list.empty()) path = list.front().text;
  dafrpathl(&list);
  char *copy = static_cast<char *>(std::malloc(path.size() + 1));
  if (copy == nullptr) {
    hslog("whsayj: Reason=%s\n", "no memory for the work path");
    return kNoPath;
  }
  std::memcpy(copy, path.c_str(), path.size() + 1);
  *slot = copy;
  return 0;
}

hs_rc_t whsayjnode(hs_fsctx_t *ctx, wh_node_t *n, da_fid_t *table, int32_t traceon) {
  if (n == nullptr) return -1;
  hp_hdacc_t *b = block(table);
  if (b == nullptr) return -1;
  const int kind = n->kind;
  // 1.
  if (isrefused(kind)) return -1;
  // 2, 3.
  if (kind == WH_LITC) {
    int32_t len = 0;
    const char *s = littext(n, &len);
    if (hs_rc_t rc = addlit(b, s, len); rc != 0) return rc;
  } else if (kind == WH_LITN) {
    if (!ieee(table)) return -1;
    if (missing(n)) {
      if (hs_rc_t rc = addlit(b, reinterpret_cast<const char *>(&n->u.litn.value), 8); rc != 0) return rc;
    }
  }
  // 4. Comparisons: a column against a literal.
  if (kind >= WH_CEQ && kind <= WH_CGE) {
    const wh_node_t *col = whgetkid(n, 0), *lit = whgetkid(n, 1);
    if (whkidcount(n) != 2 || col == nullptr || lit == nullptr || col->kind != WH_NAME ||
        (lit->kind != WH_LITN && lit->kind != WH_LITC))
      return -1;
    if (lit->kind == WH_LITC) {
      if (kind != WH_CEQ && kind != WH_CNE && !bytewise(table)) return -1;
      int32_t len = 0;
      const char *s = littext(lit, &len);
      const int32_t w = colwidth(col);
      const int32_t cls = len == 0 ? 3 : len < w ? 0 : len == w ? 1 : 2;
      bool seen = false;
      for (int32_t i = 0; i < b->ncmpc && !seen; ++i) seen = b->cmpc[i].kind == kind && b->cmpc[i].lenclass == cls;
      if (!seen) {
        if (!room(&b->cmpc, &b->ncmpc, &b->capcmpc)) return kNoMem;
        b->cmpc[b->ncmpc++] = hp_hdcmpc_t{kind, cls};
      }
      if (hs_rc_t rc = addlit(b, s, len); rc != 0) return rc;
    } else {
      if (!ieee(table)) return -1;
      const int32_t w = colwidth(col);
      if (w >= 1 && w <= 8) b->numwidths[w] = 1;
      const hp_hdcmpn_t e{w, missing(lit) ? 1 : 0, kind};
      bool seen = false;
      for (int32_t i = 0; i < b->ncmpn && !seen; ++i)
        seen = b->cmpn[i].width == e.width && b->cmpn[i].missing == e.missing && b->cmpn[i].kind == e.kind;
      if (!seen) {
        if (!room(&b->cmpn, &b->ncmpn, &b->capcmpn)) return kNoMem;
        b->cmpn[b->ncmpn++] = e;
      }
    }
  }
  // 5. Leaves other than columns and literals; an operator over a bare column.
  if (kind < WH_FIRSTOP) return kind == WH_NAME || kind == WH_LITN || kind == WH_LITC ? 0 : -1;
  const int32_t kids = whkidcount(n);
  if (kids == 1) {
    const wh_node_t *only = whgetkid(n, 0);
    if (only != nullptr && only->kind == WH_NAME) return -1;
  }
  // 6. By operator class.
  if (opclass(kind) != 3) {
    for (int32_t i = 0; i < kids; ++i) {
      if (hs_rc_t rc = whsayjnode(ctx, whgetkid(n, i), table, traceon); rc != 0) return rc;
    }
    return 0;
  }
  if (kind == WH_IN || kind == WH_NIN) return whsayjin(ctx, n, table, traceon);
  if (kind == WH_TIN || kind == WH_TNIN || kind == WH_FLST) return -1;
  return 0;
}

hs_rc_t whsayjin(hs_fsctx_t *ctx, wh_node_t *n, da_fid_t *table, int32_t traceon) {
  hp_hdacc_t *b = block(table);
  if (b == nullptr || whkidcount(n) < 2) return -1;
  wh_node_t *col = whgetkid(n, 0), *set = whgetkid(n, 1);
  // 1.
  if (col == nullptr || set == nullptr || col->kind != WH_NAME || set->kind != WH_SET) return -1;
  const int32_t members = whkidcount(set);
  for (int32_t i = 0; i < members; ++i) {
    const wh_node_t *m = whgetkid(set, i);
    if (m == nullptr) return -1;
    if (m->kind == WH_LITN || m->kind == WH_LITC) continue;
    if (m->kind < WH_RANB || m->kind > WH_RANN || whkidcount(m) != 2) return -1;
    if (col->vtype >= 0 && !bytewise(table)) return -1;  // a character range: ordered text
    for (int32_t k = 0; k < 2; ++k) {
      const wh_node_t *bound = whgetkid(m, k);
      if (bound == nullptr || (bound->kind != WH_LITN && bound->kind != WH_LITC)) return -1;
    }
  }
  // 2. The set once in its list.
  const bool numeric = col->vtype < 0;
  wh_node_t ***list = numeric ? &b->innum : &b->inchar;
  int32_t *count = numeric ? &b->ninnum : &b->ninchar;
  int32_t *cap = numeric ? &b->capinnum : &b->capinchar;
  bool seen = false;
  for (int32_t i = 0; i < *count && !seen; ++i) {
    int32_t eq = 0;
    (void)whtreeeq(ctx, (*list)[i], set, &eq);
    seen = eq != 0;
  }
  if (!seen) {
    if (!room(list, count, cap)) return kNoMem;
    (*list)[(*count)++] = set;
  }
  // 3.
  for (int32_t i = 0; i < members; ++i) {
    if (hs_rc_t rc = whsayjnode(ctx, whgetkid(set, i), table, traceon); rc != 0) return rc;
  }
  return 0;
}

namespace {

// Two bounds or members of value sets: numeric literals both missing with one code or both present and
// equal; character literals of one length and bytes; other kinds by kind alone.
bool sameleaf(const wh_node_t *x, const wh_node_t *y) {
  if (x->kind != y->kind) return false;
  if (x->kind == WH_LITN) {
    const bool mx = missing(x), my = missing(y);
    if (mx != my) return false;
    if (mx) return std::memcmp(&x->u.litn.value, &y->u.litn.value, 8) == 0;
    return x->u.litn.value == y->u.litn.value;
  }
  if (x->kind == WH_LITC) {
    int32_t lx = 0, ly = 0;
    const char *sx = littext(x, &lx), *sy = littext(y, &ly);
    return lx == ly && (lx == 0 || std::memcmp(sx, sy, static_cast<size_t>(lx)) == 0);
  }
  return true;
}

}  // namespace

hs_rc_t whtreeeq(hs_fsctx_t *, const wh_node_t *a, const wh_node_t *b, int32_t *equal) {
  *equal = 0;
  if (a == b) {
    *equal = 1;
    return 0;
  }
  if (a == nullptr || b == nullptr) return 0;
  const int32_t n = whkidcount(a);
  if (n != whkidcount(b)) return 0;
  for (int32_t i = 0; i < n; ++i) {
    const wh_node_t *x = whgetkid(a, i), *y = whgetkid(b, i);
    if (x == nullptr || y == nullptr || x->kind != y->kind) return 0;
    if (x->kind >= WH_RANB && x->kind <= WH_RANN) {
      if (whkidcount(x) != 2 || whkidcount(y) != 2) return 0;
      for (int32_t k = 0; k < 2; ++k) {
        const wh_node_t *bx = whgetkid(x, k), *by = whgetkid(y, k);
        if (bx == nullptr || by == nullptr || !sameleaf(bx, by)) return 0;
      }
    } else if (!sameleaf(x, y)) {
      return 0;
    }
  }
  *equal = 1;
  return 0;
}
