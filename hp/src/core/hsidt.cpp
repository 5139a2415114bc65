// The handle-ID table (see hsidt.h). Memory comes from the process pool.
#include "hsidt.h"

#include "hsmempool.h"

hs_rc_t hsidtnew(hs_idtab_t **table) {
  auto *t = static_cast<hs_idtab_t *>(hsmemcal(1, sizeof(hs_idtab_t)));
  *table = t;
  if (t == nullptr) return HS_RC_NOMEM;
  t->nextfree = -1;
  return 0;
}

hs_rc_t hsidtadd(hs_idtab_t *t, void *pointer, int32_t *id) {
  if (t->nextfree >= 1) {
    int32_t k = t->nextfree;
    int32_t pg = (k - 1) / HS_IDT_PAGE;
    int32_t ix = (k - 1) % HS_IDT_PAGE;
    hs_idtpage_t *p = t->page[pg];
    p->entry[ix] = pointer;
    ++p->used;
    ++t->inuse;
    *id = k;
    t->nextfree = -1;
    if (t->inuse < t->idcap) {
      // From the entry after k to the end of its page, then page by page, skipping full pages.
      for (int32_t i = ix + 1; i < HS_IDT_PAGE && p->used < HS_IDT_PAGE; ++i) {
        if (p->entry[i] == nullptr) {
          t->nextfree = pg * HS_IDT_PAGE + i + 1;
          return 0;
        }
      }
      for (int32_t q = pg + 1; q < t->pages; ++q) {
        hs_idtpage_t *r = t->page[q];
        if (r->used >= HS_IDT_PAGE) continue;
        for (int32_t i = 0; i < HS_IDT_PAGE; ++i) {
          if (r->entry[i] == nullptr) {
            t->nextfree = q * HS_IDT_PAGE + i + 1;
            return 0;
          }
        }
      }
    }
    return 0;
  }
  if (t->pages == t->pagecap) {
    auto *grown = static_cast<hs_idtpage_t **>(
        hsmemrea(t->page, static_cast<size_t>(t->pagecap + 10) * sizeof(hs_idtpage_t *)));
    if (grown == nullptr) return HS_RC_NOMEM;
    t->page = grown;
    t->pagecap += 10;
  }
  auto *p = static_cast<hs_idtpage_t *>(hsmemcal(1, sizeof(hs_idtpage_t)));
  if (p == nullptr) return HS_RC_NOMEM;
  t->page[t->pages] = p;
  t->idcap += HS_IDT_PAGE;
  p->entry[0] = pointer;
  *id = t->pages * HS_IDT_PAGE + 1;
  t->nextfree = *id + 1;
  ++p->used;
  ++t->inuse;
  ++t->pages;
  return 0;
}

void *hsidtget(const hs_idtab_t *t, int32_t id) {
  if (id < 1 || id > t->idcap) return nullptr;
  return t->page[(id - 1) / HS_IDT_PAGE]->entry[(id - 1) % HS_IDT_PAGE];
}

hs_rc_t hsidtdel(hs_idtab_t *t, int32_t id) {
  if (id < 1 || id > t->idcap) return 0;
  hs_idtpage_t *p = t->page[(id - 1) / HS_IDT_PAGE];
  void *&e = p->entry[(id - 1) % HS_IDT_PAGE];
  if (e == nullptr) return 0;
  e = nullptr;
  --p->used;
  --t->inuse;
  if (t->nextfree < 0 || id < t->nextfree) t->nextfree = id;
  return 0;
}

void hsidtfree(hs_idtab_t *t) {
  if (t == nullptr) return;
  for (int32_t i = 0; i < t->pages; ++i) hsmemfre(t->page[i]);
  hsmemfre(t->page);
  hsmemfre(t);
}
