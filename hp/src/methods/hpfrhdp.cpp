// hpfrhdp: the release of an open table's Hadoop pushdown state and of the prepared job of its Hadoop
// acceleration block.
#include "hpfrhdp.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "hphdl.h"
#include "hsfile.h"
#include "hsmempool.h"
#include "srfiledel.h"
#include "whinitj.h"

namespace {

// Takes `p` out of both allocation lists, then frees it.
void drop(hp_hdpst_t *s, void *p) {
  if (p == nullptr) return;
  for (int l = 0; l < 2; ++l)
    for (int32_t i = 0; s->alloc[l] != nullptr && i < s->nalloc[l]; ++i)
      if (s->alloc[l][i] == p) s->alloc[l][i] = nullptr;
  hsmemfre(p);
}

// Frees the texts of a list (those in `shared` are the block's own and freed by the caller), then its arrays.
// A list without a count runs to its first null slot.
void droplist(char **texts, int32_t *sizes, int32_t count, char *const *shared, int nshared) {
  for (int32_t i = 0; texts != nullptr && (count > 0 ? i < count : texts[i] != nullptr); ++i) {
    char *p = texts[i];
    bool own = p != nullptr;
    for (int k = 0; k < nshared && own; ++k) own = p != shared[k];
    if (own) hsmemfre(p);
  }
  hsmemfre(texts);
  hsmemfre(sizes);
}

}  // namespace

void hpfrhdpjob(hp_hdacc_t *b) {
  if (b == nullptr) return;
  if (b->resultopen != 0) {
    hs_fsctx_t ctx = {nullptr, nullptr};
    (void)Myclose(&ctx, &b->result);
    b->resultopen = 0;
  }
  char *const shared[] = {b->jarpath, b->wdir, b->workdirn};
  droplist(b->jobconfig, b->configsizes, b->nconfig, nullptr, 0);
  droplist(b->jobsettings, b->settingsizes, b->nsettings, shared, 3);
  droplist(b->sources.texts, b->sources.sizes, b->sources.count, nullptr, 0);
  droplist(b->classes.texts, b->classes.sizes, b->classes.count, nullptr, 0);
  for (char *p : shared) hsmemfre(p);
  if (b->srcmade != 0 && b->srcdir != nullptr && b->srcdir[0] == '/') {
    std::error_code ec;
    std::filesystem::remove_all(b->srcdir, ec);
  }
  hsmemfre(b->srcdir);
  hsmemfre(b->srcdirw);
  hsmemfre(b->jver);
  hsmemfre(b->compilearg);
  hsmemfre(b->wdirw);
  hsmemfre(b->resultpath);
  hsmemfre(b->resultpathn);
  hsmemfre(b->workdir);
  hsmemfre(b->chunk);
  b->jobconfig = b->jobsettings = nullptr;
  b->configsizes = b->settingsizes = nullptr;
  b->nconfig = b->nsettings = 0;
  b->sources = hp_hdlist_t{};
  b->classes = hp_hdlist_t{};
  b->jarpath = b->wdir = b->workdirn = b->srcdir = b->jver = b->compilearg = b->resultpathn = nullptr;
  b->srcdirw = b->wdirw = b->resultpath = b->workdir = nullptr;
  b->srcmade = 0;
  b->chunk = nullptr;
  b->chunkcap = b->chunklen = 0;
  b->readpos = 0;
  std::memset(b->jobidw, 0, sizeof b->jobidw);
  std::memset(b->jobid, 0, sizeof b->jobid);
}

hs_rc_t hpfrhdp(hp_yoehdl_t *t) {
  hpfrhdpjob(static_cast<hp_hdacc_t *>(t->hadoop));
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
