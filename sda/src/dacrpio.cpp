// The enciphered-row storage: the stored-row form of single rows (an obfuscation without a key, see
// dacrpio.h) and the cursor of organisation 2 over it.
#include "dacrpio.h"

#include "hsenc64.h"
#include "hslog.h"

int32_t dacrpstoredlen(int64_t rowlen) {
  if (rowlen < 1 || rowlen >= HS_ENC64_MAXPLAIN) return -1;
  return static_cast<int32_t>(hsenc64len(rowlen));
}

hs_rc_t dacrpobscure(const uint8_t *rows, int32_t n, int32_t rowlen, uint8_t *stored) {
  const int32_t slen = dacrpstoredlen(rowlen);
  if (slen < 0 || n < 0) return HSTRACE(DA_RC_ROWFORM);
  for (int32_t i = 0; i < n; ++i) {
    if (hsenc64(rows + int64_t{i} * rowlen, rowlen, stored + int64_t{i} * slen, slen) != slen)
      return HSTRACE(DA_RC_ROWFORM);
  }
  return 0;
}

hs_rc_t dacrpreveal(const uint8_t *stored, int32_t n, int32_t rowlen, uint8_t *rows) {
  const int32_t slen = dacrpstoredlen(rowlen);
  if (slen < 0 || n < 0) return HSTRACE(DA_RC_ROWFORM);
  for (int32_t i = 0; i < n; ++i) {
    if (hsdec64(rows + int64_t{i} * rowlen, rowlen, stored + int64_t{i} * slen, slen) != rowlen)
      return HSTRACE(DA_RC_ROWFORM);
  }
  return 0;
}
