// Host utility routines: date-times since 1960, truncated and missing numerics, padded and case-blind
// compares, the temporary directory, dynamic loading, per-thread exit callbacks and the empty routine.
#include "hsutil.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hsenc64.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsthread.h"
#include "qvnls.h"

double hsdatetime(void) {
  // 64-bit calendar time, and the local offset (summer time included) from the C library's own rules.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t now = ts.tv_sec;
  struct tm local;
  long offset = 0;
  if (localtime_r(&now, &local) != nullptr) offset = local.tm_gmtoff;
  return static_cast<double>(now) + static_cast<double>(offset) + HS_EPOCH1960;
}

hs_rc_t hsnumexp(const void *trunc, int len, double *out) {
  if (trunc == nullptr || out == nullptr || len < 1 || len > 8) return HSTRACE(HS_RC_INVALID);
  unsigned char bytes[8] = {};
  std::memcpy(bytes + 8 - len, trunc, static_cast<size_t>(len));
  std::memcpy(out, bytes, 8);
  return 0;
}

hs_rc_t hsnumtrunc(double value, void *out, int len) {
  if (out == nullptr || len < 1 || len > 8) return HSTRACE(HS_RC_INVALID);
  unsigned char bytes[8];
  std::memcpy(bytes, &value, 8);
  std::memcpy(out, bytes + 8 - len, static_cast<size_t>(len));
  return 0;
}

// The missing-value rule, decided here for the whole system: a double is a missing mark exactly when its top
// 16 bits are all ones (sign set, exponent all ones, top four fraction bits set). Infinities and every other
// NaN, including the NaN that the processor produces for an invalid operation (top bits 0xFFF8), are not
// missing marks: they stay distinct from missing values and are classed 0 like numbers. The byte below the
// top 16 bits, complemented, names the mark: '_' (stored as 0x2D) class 1, '.' class 2, 'A'..'Z' 3..28.
int hsmisstyp(double value) {
  if (!hsismiss(value)) return 0;
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  int k = static_cast<int>(~(bits >> 40) & 0xFFu);
  if (k == 0x2D) return 1;
  if (k == 0x2E) return 2;
  return k - 62;
}

double hsmissval(char kind) {
  int k = kind == '_' ? 0x2D : static_cast<unsigned char>(kind);
  uint64_t bits = (uint64_t{0xFFFF} << 48) | (static_cast<uint64_t>(~k & 0xFF) << 40);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

hs_rc_t hsdkeyinv(void *key, int len) {
  if (key == nullptr || len <= 0) return 0;
  auto *p = static_cast<unsigned char *>(key);
  hsbswap(p, static_cast<size_t>(len));
  if (p[len - 1] & 0x80) {
    p[len - 1] &= 0x7F;
  } else {
    for (int i = 0; i < len; ++i) p[i] = static_cast<unsigned char>(~p[i]);
  }
  return 0;
}

int hsisident(const unsigned char *table) {
  for (int i = 0; i < 256; ++i)
    if (table[i] != i) return 0;
  return 1;
}

int hsmemicmp(const void *a, const void *b, size_t len) {
  auto *x = static_cast<const unsigned char *>(a);
  auto *y = static_cast<const unsigned char *>(b);
  for (size_t i = 0; i < len; ++i) {
    if (x[i] == y[i]) continue;
    int ux = std::toupper(x[i]);
    int uy = std::toupper(y[i]);
    if (ux != uy) return ux - uy;
  }
  return 0;
}

int hscmppad(const qv_nlssm_t *sm, const void *a, int alen, const void *b, int blen) {
  if (alen < 0) alen = 0;
  if (blen < 0) blen = 0;
  if (alen == blen) return sm->ops->compare(sm, a, alen, b, blen, 1);
  int common = alen < blen ? alen : blen;
  int rc = sm->ops->compare(sm, a, common, b, common, 1);
  if (rc != 0) return rc;
  // The longer text decides by its first extra byte that is not a blank.
  const bool first_longer = alen > blen;
  auto *longer = static_cast<const unsigned char *>(first_longer ? a : b);
  int longlen = first_longer ? alen : blen;
  for (int i = common; i < longlen; ++i) {
    if (longer[i] == ' ') continue;
    bool longer_sorts_lower = longer[i] < ' ';
    bool first_lower = longer_sorts_lower == first_longer;
    return first_lower ? -(i + 1) : i + 1;
  }
  return 0;
}

int hstmppath(int buflen, char *buf) {
  const char *dir = std::getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  size_t len = std::strlen(dir);
  bool slash = dir[len - 1] == '/';
  size_t need = len + (slash ? 0 : 1);
  if (buf == nullptr || buflen < 0 || need + 1 > static_cast<size_t>(buflen)) return 0;
  std::memcpy(buf, dir, len);
  if (!slash) buf[len] = '/';
  buf[need] = '\0';
  return static_cast<int>(need);
}

void *hsdlopen(const char *file) {
  if (file == nullptr || file[0] == '\0') return nullptr;
  return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

void *hsdlsym(void *module, const char *symbol) {
  if (module == nullptr || symbol == nullptr) return nullptr;
  return dlsym(module, symbol);
}

int hsdlclose(void *module) {
  if (module == nullptr) return 0;
  return dlclose(module) == 0 ? 0 : -1;
}

namespace {

// A thread's exit callbacks, kept under the Exit key of hs_global_t.
struct exitlist_t {
  int32_t running;  // set while the callbacks run: hsexitpop then changes nothing
  int32_t count;
  struct {
    hs_exitfn_t routine;
    void *arg;
  } entry[HS_EXIT_MAX];
};

// The calling thread's list, or null.
exitlist_t *exitlist(hs_global_t *g) {
  void *list = nullptr;
  if (g == nullptr || hskeyget(g->exit_key, &list) != 0) return nullptr;
  return static_cast<exitlist_t *>(list);
}

}  // namespace

hs_rc_t hsexitpush(hs_exitfn_t routine, void *arg) {
  if (hsqvroot() == nullptr) return HSTRACE(HS_RC_NOOBJECT);  // starts host services on first use
  hs_global_t *g = hsglobal();
  if (g == nullptr) return HSTRACE(HS_RC_NOOBJECT);
  exitlist_t *list = exitlist(g);
  if (list == nullptr) {
    list = static_cast<exitlist_t *>(hscalloc(1, sizeof(exitlist_t)));
    if (list == nullptr) return HSTRACE(HS_RC_NOOBJECT);
    if (hskeyset(g->exit_key, list) != 0) {
      hsfree(list);
      return HSTRACE(HS_RC_NOOBJECT);
    }
  }
  if (list->count >= HS_EXIT_MAX) return HSTRACE(HS_RC_NOOBJECT);
  list->entry[list->count].routine = routine;
  list->entry[list->count].arg = arg;
  ++list->count;
  return 0;
}

void hsexitpop(hs_exitfn_t routine, void *arg) {
  exitlist_t *list = exitlist(hsglobal());
  if (list == nullptr || list->count == 0 || list->running) return;
  for (int i = 0; i < list->count; ++i) {
    if (list->entry[i].routine != routine || list->entry[i].arg != arg) continue;
    for (int j = i + 1; j < list->count; ++j) list->entry[j - 1] = list->entry[j];
    --list->count;
    return;
  }
}

hs_rc_t hsexitlistpush(void **holder, hs_exitfn_t routine, void *arg) {
  auto *list = static_cast<exitlist_t *>(*holder);
  if (list == nullptr) {
    list = static_cast<exitlist_t *>(hscalloc(1, sizeof(exitlist_t)));
    if (list == nullptr) return HS_RC_WNOMEM;
    *holder = list;
  }
  if (list->running || list->count >= HS_EXIT_MAX) return HS_RC_WNOMEM;
  list->entry[list->count].routine = routine;
  list->entry[list->count].arg = arg;
  ++list->count;
  return 0;
}

void hsexitrun(void *p) {
  auto *list = static_cast<exitlist_t *>(p);
  if (list == nullptr) return;
  list->running = 1;
  for (int i = 0; i < list->count; ++i) {
    if (list->entry[i].routine != nullptr) list->entry[i].routine(list->entry[i].arg);
  }
  hsfree(list);
}

void hsnop(...) {}
