// The blocks of an SQL fetch's data path (see hpdesqlblk.h).
#include "hpdesqlblk.h"

#include <climits>
#include <cstring>

#include "hpdeuncomp.h"

int64_t hpdesqlblkrd(const hpde_sqlblk_t *b, char **rows) {
  *rows = nullptr;
  unsigned char w[4];
  if (b->read(b->ctx, w, 4) != 0) return HPDE_BLK_LOST;
  uint32_t u = 0;
  for (int i = 0; i < 4; i++) u |= static_cast<uint32_t>(w[i]) << (b->little ? 8 * i : 24 - 8 * i);
  const auto len = static_cast<int32_t>(u);
  if (len == INT32_MIN) return HPDE_BLK_SRVFAIL;
  const int64_t n = len < 0 ? -int64_t{len} : len;
  if (n > b->blocksize || n > b->recsize) return HPDE_BLK_TOOBIG;
  if (n > 0 && b->read(b->ctx, b->recbuf, n) != 0) return HPDE_BLK_LOST;
  int64_t bytes = n;
  char *block = b->recbuf;
  if (len > 0) {
    bytes = hpdeuncomp(1, b->block, b->recbuf, b->blocksize, n);
    block = b->block;
  }
  // A block is whole rows: one whose code does not expand, or that holds a part of a row, is damaged.
  if (b->rowlen <= 0 || bytes < 0 || bytes % b->rowlen != 0) return HPDE_BLK_DAMAGED;
  *rows = block;
  return bytes / b->rowlen;
}

bool hpdesqlrowlittle(const char *platform8) {
  static const char *const little[] = {"NT      ", "LIX     ", "SOL-x64 ", "LAX     ", "ALPHAOSF"};
  for (const char *p : little) {
    if (std::memcmp(platform8, p, 8) == 0) return true;
  }
  return false;
}
