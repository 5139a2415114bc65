// Component bytes and key helpers of the index layer: reads from a component's mapped image or through its
// read operation, writes through its write operation, the prefix of a component, key fields and the byte
// translation of keys.
#include <cstring>

#include "daidx.h"
#include "hsenc64.h"
#include "ixfile.h"

int32_t ixfread(da_ixh_t *file, void *buf, int32_t len, int64_t off) {
  if (file == nullptr || len < 0 || off < 0 || (len > 0 && buf == nullptr)) return -1;
  // The image serves only a range it holds whole; anything else goes to the read operation, which also maps
  // the file anew when its length changed.
  if (const da_ixmap_t *m = file->image.load(std::memory_order_acquire);
      m != nullptr && off <= m->len && len <= m->len - off) {
    std::memcpy(buf, m->addr + off, static_cast<size_t>(len));
    return len;
  }
  int32_t got = 0;
  hs_rc_t rc = file->ops.read(file, buf, len, off, &got);
  if (rc != 0 && rc != DA_RC_IDXEOF) return -1;
  return got;
}

int32_t ixfwrite(da_ixh_t *file, const void *buf, int32_t len, int64_t off) {
  if (file == nullptr || len < 0 || off < 0 || (len > 0 && buf == nullptr)) return -1;
  int32_t n = 0;
  if (file->ops.write(file, buf, len, off, &n) != 0) return -1;
  return n;
}

hs_rc_t ixpfxread(da_ixh_t *file, ix_prefix_t *out) {
  uint8_t b[IX_PREFIX_LEN];
  if (ixfread(file, b, IX_PREFIX_LEN, 0) != IX_PREFIX_LEN) return IX_RC_SHORT;
  std::memcpy(out, b, IX_PREFIX_LEN);
  return 0;
}

int32_t ixkeyfld(const ix_keyfld_t *fields, int32_t n, void *buf) {
  auto *out = static_cast<uint8_t *>(buf);
  int32_t done = 0;
  for (; done < n; ++done) {
    const ix_keyfld_t &f = fields[done];
    if (f.len < 0 || (f.code != 0 && f.code != 1) || (f.code == 1 && f.len != 8)) break;
    std::memcpy(out, f.data, static_cast<size_t>(f.len));
    if (f.code == 1) hsdkey(out, 8);
    out += f.len;
  }
  return done;
}

void ixxlat(const uint8_t *table, void *buf, int32_t len) {
  auto *p = static_cast<uint8_t *>(buf);
  for (int32_t i = 0; i < len; ++i) p[i] = table[p[i]];
}
