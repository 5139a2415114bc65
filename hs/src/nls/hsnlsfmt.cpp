// Numbers and conversions through the kernel's "en_US" locale object (see hsnlsfmt.h).
#include "hsnlsfmt.h"

#include "hsglobal.h"
#include "hslog.h"
#include "hsnls.h"
#include "qvnls.h"

namespace {

qv_ext_t *service() {
  if (hsqvroot() == nullptr) return nullptr;  // starts host services on first use
  return hsnlssess();
}

qv_locale_t *enus() {
  qv_ext_t *nls = service();
  if (nls == nullptr) return nullptr;
  qv_locale_t *loc = nullptr;
  return qvnlsops(nls)->locale(nls, u"en_US", 5, &loc) == 0 ? loc : nullptr;
}

}  // namespace

hs_rc_t qvlocconv(const char16_t *text, size_t length, int32_t which, void *out, size_t *out_length) {
  qv_locale_t *loc = enus();
  if (loc == nullptr) return QV_E_NONLS;
  return loc->ops->convert(loc, which, text, length, out, out_length);
}

hs_rc_t hsfmtint(int64_t value, char16_t *output, size_t capacity, size_t *length) {
  qv_locale_t *loc = enus();
  if (loc == nullptr) return QV_E_NONLS;
  size_t n = 0;
  hs_rc_t rc = loc->ops->fmtint(loc, value, 0, 1, QVLOC_PLAIN, output, capacity, &n);
  if (length != nullptr) *length = n;
  return rc;
}

hs_rc_t hsfmtdbl(double value, int32_t digits, char16_t *output, size_t capacity, size_t *length) {
  qv_locale_t *loc = enus();
  if (loc == nullptr) return QV_E_NONLS;
  size_t n = 0;
  hs_rc_t rc = loc->ops->fmtdbl(loc, value, 0, digits, 1, output, capacity, &n);
  if (length != nullptr) *length = n;
  return rc;
}

hs_rc_t hsnlschk(int32_t encoding) {
  qv_ext_t *nls = service();
  qv_nlsinfo_t info{};
  if (nls == nullptr || qvnlsops(nls)->info(nls, encoding, &info) != 0) {
    hslog("NLSASSERT failed: %s line=%d\n", "hs/src/hsnlslib", 393);
    return hs_rc(0x80000410);
  }
  return 0;
}
