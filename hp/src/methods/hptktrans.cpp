// Row transcoding of an open table: which directions need it, one transcoder per direction over the kernel's
// transcoder from the source to the target encoding, run in place column by column over row blocks, with
// lossy conversions failing the request or, under TRUNCWARN, counted and reported when the transcoder is
// freed. The per-row path allocates nothing: each column is copied to a stack area and converted back.
#include "hptktrans.h"

#include <cstring>
#include <new>

#include "daliom.h"
#include "dariom.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsnls.h"
#include "hsnlscol.h"
#include "hsnlsops.h"

namespace {

constexpr const char *kFile = "hp/src/hptktrans";
constexpr uint32_t kEligibleOff = 0x800;  // a character column with this flag is never transcoded
constexpr size_t kStack = 4096;           // columns up to this length are converted through the stack

da_fid_t *fidof(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

bool eligible(const da_namestr_t &v) { return v.type == DA_VT_CHAR && (v.flags & kEligibleOff) == 0; }

const da_namestr_t *column(const da_fid_t *f, int32_t colnum) {
  if (colnum < 1 || colnum > f->ncols) return nullptr;
  const da_namestr_t &v = f->vars[colnum - 1];
  return v.nvar0 == colnum ? &v : nullptr;
}

bool keepeligible(const hp_yoehdl_t *t, const hp_keepcol_t &k) {
  const da_namestr_t *v = column(fidof(t), k.colnum);
  return k.type == DA_VT_CHAR && v != nullptr && eligible(*v);
}

// The client's encoding id (the table's when the open named none) and the table's.
int32_t clientid(const hp_yoehdl_t *t) {
  return t->clientenc != nullptr ? t->clientenc->encoding : static_cast<int32_t>(fidof(t)->hdr->encnum);
}
int32_t tableid(const hp_yoehdl_t *t) { return static_cast<int32_t>(fidof(t)->hdr->encnum); }

void release(hs_nlsenc_t *e) {
  if (e != nullptr) e->release(e);
}

void freetrn(hp_trn_t *x) {
  if (x == nullptr) return;
  if (x->pipe != nullptr) hsnlsconvfree(x->nls, x->pipe);
  release(x->src);
  release(x->dst);
  hsmemfre(x->cols);
  x->~hp_trn_t();
  hsmemfre(x);
}

using Loss = hs_colloss_t;

// One column in place, over the transcoder's pipeline.
Loss convert(const hp_trn_t *x, const uint8_t *src, uint8_t *col, size_t len, bool tolerate, qv_rc_t *status) {
  const hs_colxlat_t cx{x->pipe, x->src, x->dst, x->asciisame};
  return hscolconv(&cx, src, col, len, tolerate, status);
}

void firstloss(int32_t *cell, int32_t value) {
  int32_t expected = 0;
  std::atomic_ref<int32_t>(*cell).compare_exchange_strong(expected, value);
}

// The columns of a transcoder: the eligible kept columns when the open keeps some (read only), else every
// eligible one; with `cols` null only their count. *rowlen gets the delivered row length, *maxlen the longest
// column in either row form.
int32_t listcols(const hp_yoehdl_t *t, bool rd, hp_trncol_t *cols, int32_t *rowlen, int32_t *maxlen) {
  const da_fid_t *f = fidof(t);
  const bool kept = rd && t->nkeep > 0 && t->keep != nullptr;
  int32_t k = 0;
  auto add = [&](const da_namestr_t &v, int32_t offset, int32_t length) {
    if (cols != nullptr) {
      hp_trncol_t &c = cols[k];
      c.colnum = v.nvar0;
      c.offset = offset;
      c.tabofs = v.npos;
      c.length = length;
      c.tablen = v.nlng;
      c.name = v.name;
      c.namelen = v.namelen;
      if (length > *maxlen) *maxlen = length;
      if (c.tablen > *maxlen) *maxlen = c.tablen;
    }
    ++k;
  };
  if (kept) {
    for (int32_t i = 0; i < t->nkeep; ++i) {
      if (keepeligible(t, t->keep[i])) add(*column(f, t->keep[i].colnum), t->keep[i].offset, t->keep[i].length);
    }
    if (rowlen != nullptr) *rowlen = t->dlvlen;
  } else {
    for (int32_t i = 0; i < f->ncols; ++i) {
      if (eligible(f->vars[i])) add(f->vars[i], f->vars[i].npos, f->vars[i].nlng);
    }
    if (rowlen != nullptr) *rowlen = static_cast<int32_t>(f->hdr->rowlen);
  }
  return k;
}

hs_rc_t makeinit(hp_yoehdl_t *t, int32_t dir, hp_trn_t **out) {
  *out = nullptr;
  const bool rd = dir == HP_TRN_READ;
  if (t->trnmode & HP_RF_NOTRANS) hslog("Assertion failed: %s/%d\n", kFile, rd ? 136 : 460);
  if ((t->trnmode & static_cast<uint32_t>(dir)) == 0) return HP_RC_TRNNOOBJ;
  const da_fid_t *f = fidof(t);
  const int32_t n = listcols(t, rd, nullptr, nullptr, nullptr);
  if (n == 0) {
    hslog("Assertion failed: %s/%d\n", kFile, 174);
    return HP_RC_TRNNOOBJ;
  }
  void *mem = hsmemcal(1, sizeof(hp_trn_t));
  auto *cols = static_cast<hp_trncol_t *>(hsmemcal(static_cast<size_t>(n), sizeof(hp_trncol_t)));
  if (mem == nullptr || cols == nullptr) {
    hsmemfre(mem);
    hsmemfre(cols);
    return HP_RC_TRNNOMEM;
  }
  auto *x = new (mem) hp_trn_t{};
  x->t = t;
  x->dir = dir;
  x->cols = cols;
  x->ncols = n;
  x->nls = hsnlssess();
  x->srcenc = rd ? tableid(t) : clientid(t);
  x->dstenc = rd ? clientid(t) : tableid(t);
  if (x->nls == nullptr || hsnlsgetenc(x->srcenc, nullptr, 0, nullptr, &x->src) != 0 ||
      hsnlsgetenc(x->dstenc, nullptr, 0, nullptr, &x->dst) != 0) {
    freetrn(x);
    return HP_RC_TRNNOENC;
  }
  x->options = 0x1;
  if (hsnlsxcoder(x->nls, x->srcenc, x->dstenc, &x->pipe) != 0 || x->pipe == nullptr) {
    hslog("QVNLS_ERROR(line %d): TPCreate failed: Member=%.*s\n", rd ? 212 : 514, t->namelen, t->name);
    x->pipe = nullptr;
    freetrn(x);
    return HP_RC_TRNCREATE;
  }
  x->asciisame = hscolprobe(x->pipe);
  (void)listcols(t, rd, cols, &x->rowlen, &x->maxlen);
  x->tabrowlen = static_cast<int32_t>(f->hdr->rowlen);
  *out = x;
  return 0;
}

// The scratch area of one call: the stack for columns up to kStack bytes, else one block for the call.
struct Scratch {
  uint8_t stack[kStack];
  uint8_t *heap = nullptr;
  uint8_t *get(int32_t maxlen) {
    if (static_cast<size_t>(maxlen) <= kStack) return stack;
    heap = static_cast<uint8_t *>(hsmemget(static_cast<size_t>(maxlen)));
    return heap;
  }
  ~Scratch() { hsmemfre(heap); }
};

}  // namespace

void hptrnmode(hp_yoehdl_t *t) {
  if (t->replflags & HP_RF_NOTRANS) {
    t->trnmode = HP_TRN_OFF;
    return;
  }
  t->trnmode = 0;
  qv_ext_t *nls = hsnlssess();
  if (nls == nullptr || hsnlsneedxcode(nls, tableid(t), clientid(t)) == 0) return;
  const da_fid_t *f = fidof(t);
  if (t->nkeep > 0 && t->keep != nullptr) {
    for (int32_t i = 0; i < t->nkeep; ++i) {
      if (keepeligible(t, t->keep[i])) {
        t->trnmode |= HP_TRN_READ;
        break;
      }
    }
  }
  bool any = false;
  for (int32_t i = 0; i < f->ncols && !any; ++i) any = eligible(f->vars[i]);
  if (!any) return;
  if (t->nkeep == 0 || t->keep == nullptr) t->trnmode |= HP_TRN_READ;
  if (t->openflags & 0xE) t->trnmode |= HP_TRN_WRITE;
}

hs_rc_t hptrnrdinit(hp_yoehdl_t *t, hp_trn_t **out) { return makeinit(t, HP_TRN_READ, out); }
hs_rc_t hptrnwrinit(hp_yoehdl_t *t, hp_trn_t **out) { return makeinit(t, HP_TRN_WRITE, out); }

namespace {

hs_rc_t readrows(hp_trn_t *x, void *rows, int32_t count, int32_t selection, bool tableform, int32_t *done) {
  *done = 0;
  if (count <= 0) return 0;
  if (selection != HP_TRS_FLAG1 && selection != HP_TRS_NOFLAG1 && selection != HP_TRS_NOFLAG &&
      selection != HP_TRS_ALL) {
    hslog("Assertion failed: %s/%d\n", kFile, 364);
    return HP_RC_TRNNOOBJ;
  }
  hp_yoehdl_t *t = x->t;
  const da_fid_t *f = fidof(t);
  const uint8_t *flags = f->colflags.empty() ? nullptr : f->colflags.data();
  const size_t nflags = f->colflags.size();
  const bool tolerate = t->lib != nullptr && (t->lib->options & HP_LIB_TRUNCWARN) != 0;
  Scratch scratch;
  uint8_t *tmp = scratch.get(x->maxlen);
  if (tmp == nullptr) return HP_RC_TRNNOMEM;
  const int32_t stride = tableform ? x->tabrowlen : x->rowlen;
  auto *row = static_cast<uint8_t *>(rows);
  for (int32_t r = 0; r < count; ++r, row += stride) {
    for (int32_t i = 0; i < x->ncols; ++i) {
      const hp_trncol_t &c = x->cols[i];
      if (selection != HP_TRS_ALL) {
        const uint8_t fb = flags != nullptr && static_cast<size_t>(c.colnum) < nflags ? flags[c.colnum] : 0;
        if (selection == HP_TRS_FLAG1 ? (fb & 1) == 0
            : selection == HP_TRS_NOFLAG1 ? (fb & 1) != 0
                                          : (fb & 3) != 0)
          continue;
      }
      uint8_t *col = row + (tableform ? c.tabofs : c.offset);
      const size_t len = static_cast<size_t>(tableform ? c.tablen : c.length);
      if (x->asciisame && hscolascii(col, len)) continue;
      std::memcpy(tmp, col, len);
      qv_rc_t st = 0;
      Loss loss = convert(x, tmp, col, len, tolerate, &st);
      if (loss == Loss::none) continue;
      if (loss == Loss::other) {
        hslog("QVNLS_ERROR(line %d): Unexpected TP failure: Member=%.*s Var=%.*s QVSTAT=0x%x\n", 386, t->namelen,
              t->name, c.namelen, c.name, static_cast<unsigned>(st));
        return HP_RC_TRNUNEXP;
      }
      if (tolerate) {
        if (loss == Loss::trunc) {
          x->trunc.fetch_add(1, std::memory_order_relaxed);
          firstloss(&t->rdloss, HP_LOSS_RDTRUNC);
        } else {
          x->map.fetch_add(1, std::memory_order_relaxed);
          firstloss(&t->rdloss, HP_LOSS_RDMAP);
        }
        continue;
      }
      hslog("QVNLS_ERROR(line %d): Member=%.*s Var=%.*s QVSTAT=0x%x\n", 396, t->namelen, t->name, c.namelen, c.name,
            static_cast<unsigned>(st));
      return loss == Loss::trunc ? HP_RC_TRNRDTRUNC : HP_RC_TRNRDMAP;
    }
    *done = r + 1;
  }
  return 0;
}

}  // namespace

hs_rc_t hptrnrd(hp_trn_t *x, void *rows, int32_t count, int32_t selection, int32_t *done) {
  return readrows(x, rows, count, selection, false, done);
}

hs_rc_t hptrnrdtab(hp_trn_t *x, void *rows, int32_t count, int32_t selection, int32_t *done) {
  return readrows(x, rows, count, selection, true, done);
}

hs_rc_t hptrnwr(hp_trn_t *x, void *rows, int32_t count, int32_t *done) {
  *done = 0;
  if (count <= 0) return 0;
  hp_yoehdl_t *t = x->t;
  const bool tolerate = t->lib != nullptr && (t->lib->options & HP_LIB_TRUNCWARN) != 0;
  Scratch scratch;
  uint8_t *tmp = scratch.get(x->maxlen);
  if (tmp == nullptr) return HP_RC_TRNNOMEM;
  auto *row = static_cast<uint8_t *>(rows);
  for (int32_t r = 0; r < count; ++r, row += x->rowlen) {
    for (int32_t i = 0; i < x->ncols; ++i) {
      const hp_trncol_t &c = x->cols[i];
      uint8_t *col = row + c.offset;
      const size_t len = static_cast<size_t>(c.length);
      if (x->asciisame && hscolascii(col, len)) continue;
      std::memcpy(tmp, col, len);
      qv_rc_t st = 0;
      Loss loss = convert(x, tmp, col, len, tolerate, &st);
      if (loss == Loss::none) continue;
      if (loss == Loss::other) {
        hslog("QVNLS_ERROR(line %d): Unexpected TP failure: Member=%.*s Var=%.*s QVSTAT=%d\n", 609, t->namelen,
              t->name, c.namelen, c.name, static_cast<int>(st));
        return HP_RC_TRNUNEXP;
      }
      if (tolerate) {
        if (loss == Loss::trunc) {
          x->trunc.fetch_add(1, std::memory_order_relaxed);
          firstloss(&t->wrloss, HP_LOSS_WRTRUNC);
        } else {
          x->map.fetch_add(1, std::memory_order_relaxed);
          firstloss(&t->wrloss, HP_LOSS_WRMAP);
        }
        continue;
      }
      hslog("QVNLS_ERROR(line %d): Member=%.*s Var=%.*s QVSTAT=%d\n", 619, t->namelen, t->name, c.namelen, c.name,
            static_cast<int>(st));
      return loss == Loss::trunc ? HP_RC_TRNWRTRUNC : HP_RC_TRNWRMAP;
    }
    *done = r + 1;
  }
  return 0;
}

hs_rc_t hptrnrdkeep(hp_yoehdl_t *t) {
  hp_trn_t *x = t->trnrd;
  if (x == nullptr) return 0;
  const int32_t n = listcols(t, true, nullptr, nullptr, nullptr);
  auto *cols = n > 0 ? static_cast<hp_trncol_t *>(hsmemcal(static_cast<size_t>(n), sizeof(hp_trncol_t))) : nullptr;
  if (n > 0 && cols == nullptr) {
    // Without room for the new list the transcoder goes (its losses reported now) and the next read makes
    // it anew.
    (void)hptrnrdfree(x);
    t->trnrd = nullptr;
    return HP_RC_TRNNOMEM;
  }
  int32_t rowlen = 0, maxlen = 0;
  if (n > 0) (void)listcols(t, true, cols, &rowlen, &maxlen);
  else rowlen = t->nkeep > 0 && t->keep != nullptr ? t->dlvlen : static_cast<int32_t>(fidof(t)->hdr->rowlen);
  hsmemfre(x->cols);
  x->cols = cols;
  x->ncols = n;
  x->rowlen = rowlen;
  x->maxlen = maxlen;
  return 0;
}

hs_rc_t hptrnrdfree(hp_trn_t *x) {
  if (x == nullptr) return 0;
  const uint32_t tr = x->trunc.load(), mp = x->map.load();
  if (tr != 0 || mp != 0) {
    const hp_yoehdl_t *t = x->t;
    if (x->dir == HP_TRN_READ) {
      hslog("QVNLS_ERROR(line %d): TRUNCWARN lost input data: Member=%.*s TRUNC=%u times MAP=%u times\n", 281,
            t->namelen, t->name, tr, mp);
    } else {
      hslog("QVNLS_ERROR(line %d): TRUNCWARN lost output data: Member=%.*s TRUNC=%u times MAP=%u times\n", 550,
            t->namelen, t->name, tr, mp);
    }
  }
  freetrn(x);
  return 0;
}
