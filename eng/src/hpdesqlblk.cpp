// The blocks of an SQL fetch's data path (see hpdesqlblk.h).
#include "hpdesqlblk.h"

#include <climits>
#include <cstring>

#include "datran.h"
#include "hpdeuncomp.h"

// Turns the server's byte stream into whole rows and works out which conversions those rows need.
// The sign of a block's length word picks the path: plain rows stay in the receive area, coded
// ones are expanded into the block buffer. The row pointer handed back therefore refers to one of
// the caller's two buffers, and its rows last only until a later read reuses that buffer. The
// platform tests compare eight bytes, so names must come blank padded.
int64_t hpdesqlblkrd(const hpde_sqlblk_t *b, char **rows) {
  *rows = nullptr;
  unsigned char w[4];
  if (b->read(b->ctx, w, 4) != 0) return HPDE_BLK_LOST;
  uint32_t u = 0;
  for (int i = 0; i < 4; i++) u |= static_cast<uint32_t>(w[i]) << (b->little ? 8 * i : 24 - 8 * i);
  const auto len = static_cast<int32_t>(u);
  if (len == INT32_MIN) return HPDE_BLK_SRVFAIL;
  const int64_t n = len < 0 ? -int64_t{len} : len;
  // Both limits are checked before the read, since n comes from the server and would otherwise run
  // past recbuf. After this return the block's bytes are still unread, so the data path no longer
  // stands at a length word.
  if (n > b->blocksize || n > b->recsize) return HPDE_BLK_TOOBIG;
  if (n > 0 && b->read(b->ctx, b->recbuf, n) != 0) return HPDE_BLK_LOST;
  int64_t bytes = n;
  char *block = b->recbuf;
  if (len > 0) {
    // A full output buffer or input ending inside an escape comes back negative, which the
    // whole-row check below turns into HPDE_BLK_DAMAGED.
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

int32_t hpdesqlcodes(int32_t odbc, int32_t byteswap, int32_t alt, const char *platform8, int32_t from[2],
                     int32_t to[2]) {
  auto is = [platform8](const char *name) { return std::memcmp(platform8, name, 8) == 0; };
  auto one = [&](int32_t f, int32_t t) {
    from[0] = f;
    to[0] = t;
    return 1;
  };
  const bool five = is("NT      ") || is("LIX     ") || is("SOL-x64 ") || is("LAX     ") || is("ALPHAOSF");
  if (odbc) {
    if (byteswap) return is("NT      ") ? 0 : one(DT_NATIVE, DT_PEER128);
    return five ? one(DT_PEER128, DT_NATIVE) : 0;
  }
  if (alt) {
    if (is("SOL-x64 ") || is("LAX     ")) {
      // The two steps chain through the native form: the target of pair 0 is the source of pair 1,
      // so they must run in this order.
      from[0] = DT_PEER48;
      to[0] = DT_NATIVE;
      from[1] = DT_NATIVE;
      to[1] = DT_PEER80;
      return 2;
    }
    if (is("NT      ")) return one(DT_NATIVE, DT_PEER80);
    if (is("LIX     ")) return -1;
    if (is("ALPHAOSF")) return one(DT_PEER48, DT_NATIVE);
    return 0;
  }
  if (is("SOL-x64 ") || is("LAX     ")) return one(DT_PEER48, DT_NATIVE);
  if (is("NT      ") || is("LIX     ") || is("ALPHAOSF")) return 0;
  return one(DT_PEER80, DT_NATIVE);
}
