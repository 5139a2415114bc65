// Record transfer plans of the host engine: columns that need no conversion become copy items, merged into
// blocks where they continue each other in both records; the others are converted one by one. The plan is
// written as instructions for the host's record-transfer builder (vector 346) and compiled there.
#include "hpxplan.h"

#include <cstring>

#include "hpxconn.h"
#include "hpxlib.h"
#include "hpxmember.h"
#include "mcnctx.h"

namespace {

using create_fn = int32_t (*)(void **builder);
using declare_fn = int32_t (*)(void *builder, void **storage, void **id);
using compile_fn = int32_t (*)(void *builder, int32_t estimate);
using release_fn = void (*)(void *builder);

// Parameter slots, by number from 1.
enum { S_SRC = 0, S_TGT, S_SRCCUR, S_TGTCUR, S_5, S_6, S_7, S_8 };

// Appends one instruction, handing a full buffer to the builder's flush first.
hs_rc_t emit(hpxplan_t *p, int32_t op, int32_t width, int32_t flags, void *a, int64_t imm, void *b) {
  auto *bld = static_cast<hpxbuilder_t *>(p->builder);
  if (bld->count >= bld->cap) {
    const int32_t rc = bld->flush(bld);
    if (rc != 0) return static_cast<hs_rc_t>(rc);
    if (bld->count >= bld->cap) return HPX_RC_FAILED;
  }
  hpxbinstr_t &i = bld->buf[bld->count++];
  i.op = op;
  i.width = width;
  i.flags = flags;
  i.pad = 0;
  i.a = a;
  i.imm = imm;
  i.b = b;
  return 0;
}

void *len(int32_t n) { return reinterpret_cast<void *>(static_cast<intptr_t>(n)); }

hs_rc_t prologue(hpxplan_t *p) {
  if (p->prologue != 0) return 0;
  hs_rc_t rc = emit(p, 78, 256, 512, p->id[S_6], 0, nullptr);
  if (rc == 0) rc = emit(p, 11, 16, 0, p->id[S_8], 0, nullptr);
  if (rc == 0) p->prologue = 1;
  return rc;
}

int32_t *item(const hpxplan_t *p, int32_t k) { return p->items + 1 + 5 * k; }

}  // namespace

int32_t hpxsrvformat(const char *pf) {
  static const char *const p48[] = {"ALPHAOSF", "LIX     ", "SOL-x64 ", "LAX     ", "LNX     "};
  for (const char *q : p48)
    if (std::memcmp(pf, q, 8) == 0) return HPX_FMT_LITTLE;
  if (std::memcmp(pf, "NT      ", 8) == 0) return HPX_FMT_NT;
  return HPX_FMT_OTHER;
}

void hpxcvtfree(hpxplan_t *p) {
  if (p == nullptr) return;
  if (p->builder != nullptr) hstcall<release_fn>(346, 13)(p->builder);
  mcnfree(p->items);
  mcnfree(p);
}

hs_rc_t hpxplannew(hpxplan_t **out, int32_t ncols, int32_t src, int32_t tgt, const uint8_t *table) {
  *out = nullptr;
  void *builder = nullptr;
  int32_t rc = hstcall<create_fn>(346, 7)(&builder);
  if (rc != 0 || builder == nullptr) return rc != 0 ? static_cast<hs_rc_t>(rc) : HPX_RC_FAILED;
  auto *p = static_cast<hpxplan_t *>(mcnalloc(sizeof(hpxplan_t)));
  const int32_t cap = ncols > 0 ? ncols : 0;
  auto *items = static_cast<int32_t *>(mcnalloc(sizeof(int32_t) * (1 + 5 * static_cast<size_t>(cap))));
  if (p == nullptr || items == nullptr) {
    mcnfree(p);
    mcnfree(items);
    hstcall<release_fn>(346, 13)(builder);
    return HPX_RC_NOMEM;
  }
  std::memset(p, 0, sizeof *p);
  items[0] = 0;
  p->builder = builder;
  p->items = items;
  p->capacity = cap;
  p->srcfmt = src;
  p->tgtfmt = tgt;
  p->table = table;
  p->estimate = 5 * cap;
  for (int k = 0; k < 8; ++k) {
    rc = hstcall<declare_fn>(346, 4)(builder, &p->slot[k], &p->id[k]);
    if (rc != 0) {
      hpxcvtfree(p);
      return static_cast<hs_rc_t>(rc);
    }
  }
  *out = p;
  return 0;
}

hs_rc_t hpxplancol(hpxplan_t *p, const void *coldesc, int32_t shift) {
  const auto *c = static_cast<const hpxcoldesc_t *>(coldesc);
  const int32_t kind = c->type == HPX_COL_NUM ? HPX_KIND_NUM : c->type == HPX_COL_CHAR ? HPX_KIND_CHAR : 0;
  if (kind == 0) return HPX_RC_BADCOL;
  const int32_t off = c->offset + shift;
  if ((p->srcfmt == HPX_FMT_HOST && p->tgtfmt == HPX_FMT_HOST) || (kind == HPX_KIND_CHAR && p->table == nullptr)) {
    if (p->items[0] >= p->capacity) return HPX_RC_FAILED;
    int32_t *it = item(p, p->items[0]++);
    it[0] = off;
    it[1] = c->length;
    it[2] = off;
    it[3] = c->length;
    it[4] = kind;
    return 0;
  }
  hs_rc_t rc = prologue(p);
  if (rc == 0) rc = emit(p, 77, 128, 1024, p->id[S_SRC], off, p->id[S_SRCCUR]);
  if (rc == 0) rc = emit(p, 77, 128, 1024, p->id[S_TGT], off, p->id[S_TGTCUR]);
  if (rc == 0) rc = emit(p, 76, 16, 3072, p->id[S_SRCCUR], p->srcfmt, len(c->length));
  if (rc == 0) rc = emit(p, 76, 16, 3072, p->id[S_TGTCUR], p->tgtfmt, len(c->length));
  if (rc == 0) rc = emit(p, 81, kind, 0, const_cast<uint8_t *>(p->table), 0, nullptr);
  return rc;
}

hs_rc_t hpxplanend(hpxplan_t *p) {
  hs_rc_t rc = 0;
  const int32_t n = p->items[0];
  for (int32_t k = 0; k < n && rc == 0;) {
    const int32_t *first = item(p, k);
    int32_t srcoff = first[0], srclen = first[1], tgtoff = first[2], tgtlen = first[3], kind = first[4];
    int32_t j = k + 1;
    for (; j < n; ++j) {
      const int32_t *nx = item(p, j);
      if (nx[0] != srcoff + srclen || nx[2] != tgtoff + tgtlen) break;
      if ((kind & HPX_KIND_NOMERGE) != 0 || (nx[4] & HPX_KIND_NOMERGE) != 0) break;
      srclen += nx[1];
      tgtlen += nx[3];
      kind = HPX_KIND_CHAR;
    }
    rc = emit(p, 76, 16, 3072, p->id[S_SRC], srcoff, len(srclen));
    if (rc == 0) rc = emit(p, 76, 16, 3072, p->id[S_TGT], tgtoff, len(tgtlen));
    if (rc == 0) rc = emit(p, 79, kind, 0, nullptr, 0, nullptr);
    k = j;
  }
  if (rc == 0) rc = emit(p, 77, 128, 1024, p->id[S_SRC], 0, p->id[S_7]);
  if (rc == 0) rc = emit(p, 77, 128, 1024, p->id[S_TGT], 0, p->id[S_7]);
  if (rc == 0) rc = emit(p, 26, 256, 1024, p->id[S_6], 1, nullptr);
  if (rc == 0) rc = emit(p, 62, 256, 0, p->id[S_6], reinterpret_cast<intptr_t>(p->id[S_5]), p->id[S_8]);
  if (rc == 0) rc = emit(p, 70, 16, 2048, nullptr, 0, nullptr);
  if (rc == 0) rc = static_cast<hs_rc_t>(hstcall<compile_fn>(346, 5)(p->builder, p->estimate));
  if (rc != 0) hpxcvtfree(p);
  return rc;
}

namespace {

hs_rc_t cvt(hpxmember_t *m, int32_t direction, bool prefix, hpxplan_t **out) {
  *out = nullptr;
  const char *pf = m->lib != nullptr && m->lib->conn != nullptr ? m->lib->conn->platform : "        ";
  const int32_t server = hpxsrvformat(pf);
  const int32_t src = direction == HPX_TO_SERVER ? HPX_FMT_HOST : server;
  const int32_t tgt = direction == HPX_TO_SERVER ? server : HPX_FMT_HOST;
  hpxplan_t *p = nullptr;
  hs_rc_t rc = hpxplannew(&p, m->ncols + (prefix ? 1 : 0), src, tgt, nullptr);
  if (rc != 0) return rc;
  if (prefix) {
    hpxcoldesc_t pre{};
    pre.offset = 0;
    pre.length = 8;
    pre.type = HPX_COL_CHAR;
    rc = hpxplancol(p, &pre);
  }
  const int32_t shift = prefix ? 8 : 0;
  for (int32_t k = 0; k < m->ncols && rc == 0; ++k)
    if (m->include == nullptr || m->include[k] != 0) rc = hpxplancol(p, &m->cols[k], shift);
  if (rc != 0) {
    hpxcvtfree(p);
    return rc;
  }
  rc = hpxplanend(p);  // releases the plan itself when it fails
  if (rc != 0) return rc;
  *out = p;
  return 0;
}

}  // namespace

hs_rc_t hpxcvtcols(hpxmember_t *m, int32_t direction, hpxplan_t **out) { return cvt(m, direction, false, out); }
hs_rc_t hpxcvtcols8(hpxmember_t *m, int32_t direction, hpxplan_t **out) { return cvt(m, direction, true, out); }
