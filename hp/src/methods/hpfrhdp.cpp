// hpfrhdp: the release of an open table's Hadoop pushdown state.
#include "hpfrhdp.h"

#include "hphdl.h"
#include "hsmempool.h"
#include "srfiledel.h"

namespace {

// Takes `p` out of both allocation lists, then frees it.
void drop(hp_hdpst_t *s, void *p) {
  if (p == nullptr) return;
  for (int l = 0; l < 2; ++l)
    for (int32_t i = 0; s->alloc[l] != nullptr && i < s->nalloc[l]; ++i)
      if (s->alloc[l][i] == p) s->alloc[l][i] = nullptr;
  hsmemfre(p);
}

}  // namespace

hs_rc_t hpfrhdp(hp_yoehdl_t *t) {
  hp_hdpst_t *s = t->hdp;
  if (s == nullptr) return 0;
  for (void *&b : s->bufs) {
    drop(s, b);
    b = nullptr;
  }
  if (s->path != nullptr) {
    (void)srfiledel(s->path);
    drop(s, s->path);
    s->path = nullptr;
  }
  for (int k = 0; k < 2; ++k) {
    for (int32_t i = 0; s->splits[k] != nullptr && i < s->nsplits[k]; ++i) drop(s, s->splits[k][i]);
    drop(s, s->splits[k]);
    s->splits[k] = nullptr;
    s->nsplits[k] = 0;
  }
  for (int l = 0; l < 2; ++l) {
    void **list = s->alloc[l];
    s->alloc[l] = nullptr;
    for (int32_t i = 0; list != nullptr && i < s->nalloc[l]; ++i) {
      // A pointer listed in both lists is freed once: the other list's entry is cleared first.
      void *p = list[i];
      if (p == nullptr || p == list || p == s->alloc[0] || p == s->alloc[1]) continue;
      for (int m = 0; m < 2; ++m)
        for (int32_t j = 0; s->alloc[m] != nullptr && j < s->nalloc[m]; ++j)
          if (s->alloc[m][j] == p) s->alloc[m][j] = nullptr;
      for (int32_t j = i + 1; j < s->nalloc[l]; ++j)
        if (list[j] == p) list[j] = nullptr;
      hsmemfre(p);
    }
    hsmemfre(list);
  }
  hsmemfre(s);
  t->hdp = nullptr;
  return 0;
}
