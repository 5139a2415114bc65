// Metadata file records: field-by-field little-endian encoders and decoders of every record kind, the
// single-record readers, the component-header walk, the access-text verifier and unique member names.
#include "damdf.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <unistd.h>

#include "hslog.h"

// Lays out the 8 prefix bytes as variant, level, then length, where the length counts the prefix
// itself. A DSFHEAD prefix {3, 0x0500, 344} becomes 03 00 00 05 58 01 00 00. damdfrd and daobjcall
// depend on the length being at byte 4.
void da_pfx_put(uint8_t *p, const da_mdfpfx_t &x) {
  dale_put16(p, x.variant);
  dale_put16(p + 2, static_cast<uint16_t>(x.level));
  dale_put32(p + 4, x.length);
}

// Checks nothing, so `p` must have 8 readable bytes. check_pfx tests the buffer length before it
// calls this.
da_mdfpfx_t da_pfx_get(const uint8_t *p) {
  return {dale_get16(p), static_cast<int16_t>(dale_get16(p + 2)), dale_get32(p + 4)};
}

namespace {
// Checks the prefix of a data set record: variant, level at most 0x0501, and a length within what was read.
hs_rc_t check_pfx(const uint8_t *in, size_t len, uint16_t variant, uint32_t minlen, da_mdfpfx_t *out) {
  // This test has to come first, because da_pfx_get reads 8 bytes whatever `len` is.
  if (len < static_cast<size_t>(DA_PFX_LEN)) return HSTRACE(DA_RC_SHORTREAD);
  da_mdfpfx_t p = da_pfx_get(in);
  if (p.variant != variant || p.level > DA_LEVEL_MAX) return HSTRACE(DA_RC_BADFMT);
  // A record shorter than `minlen` lacks fields the decoder reads, and one longer than `len` would
  // send it past the buffer. Bytes after the record are allowed. `*out` is set only on success.
  if (p.length < minlen || p.length > len) return HSTRACE(DA_RC_SHORTREAD);
  *out = p;
  return 0;
}
}  // namespace

// ---- DSFHEAD ---------------------------------------------------------------------------------------------
void dsfhead_encode(const da_dsfhead_t &r, uint8_t out[DA_DSFHEAD_LEN]) {
  std::memset(out, 0, DA_DSFHEAD_LEN);
  da_pfx_put(out, r.pfx);
  dale_put32(out + 8, r.ctime);
  dale_put32(out + 12, r.constant);
  dale_put32(out + 16, r.cflag);
  dale_put32(out + 20, r.reserved);
  // The 40 slots fill bytes 24 to 343, the end of the record. A slot of -1 is stored as eight 0xFF
  // bytes and the cast in the decoder turns it back into -1.
  for (int i = 0; i < DA_NSLOTS; ++i) dale_put64(out + 24 + 8 * i, static_cast<uint64_t>(r.slot[i]));
}

// A refused prefix leaves `*r` untouched, since nothing is stored before check_pfx has succeeded.
// After that no read can fail: at least 344 bytes are known to be there.
hs_rc_t dsfhead_decode(const uint8_t *in, size_t len, da_dsfhead_t *r) {
  hs_rc_t rc = check_pfx(in, len, 3, DA_DSFHEAD_LEN, &r->pfx);
  if (rc != 0) return rc;
  r->ctime = dale_get32(in + 8);
  r->constant = dale_get32(in + 12);
  r->cflag = dale_get32(in + 16);
  r->reserved = dale_get32(in + 20);
  for (int i = 0; i < DA_NSLOTS; ++i) r->slot[i] = static_cast<int64_t>(dale_get64(in + 24 + 8 * i));
  return 0;
}

// ---- DSHDR -----------------------------------------------------------------------------------------------
void dshdr_encode(const da_dshdr_t &r, uint8_t out[DA_DSHDR_LEN]) {
  // The fields do not cover the whole record: bytes 80..83, 124..127, 502..511, 520..539 and
  // 600..671 belong to none of them. Clearing first gives those gaps a fixed value instead of
  // whatever the caller's buffer held.
  std::memset(out, 0, DA_DSHDR_LEN);
  da_pfx_put(out, r.pfx);
  dale_put64(out + 8, static_cast<uint64_t>(r.rows));
  dale_put64(out + 16, static_cast<uint64_t>(r.deleted));
  dale_put64(out + 24, static_cast<uint64_t>(r.dmrows));
  dale_put64(out + 32, static_cast<uint64_t>(r.partsize));
  dale_put64(out + 40, static_cast<uint64_t>(r.rowsperpart));
  dale_put32(out + 48, r.storedrowlen);
  dale_put32(out + 52, r.rowlen);
  dale_put32(out + 56, r.rowlen2);
  dale_put32(out + 60, r.blocklen);
  dale_put32(out + 64, r.rowsperblock);
  dale_put32(out + 68, static_cast<uint32_t>(r.valA));
  dale_put32(out + 72, r.ncols);
  dale_put32(out + 76, r.nidx);
  dale_put32(out + 84, static_cast<uint32_t>(r.valB));
  std::memcpy(out + 88, r.conv, 8);
  dale_put32(out + 96, r.org);
  std::memcpy(out + 100, r.memtype, 8);
  std::memcpy(out + 108, r.crdt, 8);
  std::memcpy(out + 116, r.moddt, 8);
  dale_put64(out + 128, static_cast<uint64_t>(r.valD));
  dale_putdbl(out + 136, r.valE);
  std::memcpy(out + 144, r.encname, 32);
  dale_put32(out + 176, r.encnum);
  dale_put32(out + 180, r.reuse);
  dale_put32(out + 184, static_cast<uint32_t>(r.valF));
  dale_put32(out + 188, static_cast<uint32_t>(r.valG));
  dale_put32(out + 192, static_cast<uint32_t>(r.valH));
  dale_put32(out + 196, r.flags);
  std::memcpy(out + 200, r.valI, 32);
  std::memcpy(out + 232, r.access, 12);
  // The length is stored as given and all 256 label bytes follow, whatever it says. dshdr_decode
  // refuses a length above 256, so the caller must keep it within that.
  dale_put16(out + 244, r.labellen);
  std::memcpy(out + 246, r.label, 256);
  dale_put64(out + 512, static_cast<uint64_t>(r.constant));
  dale_put32(out + 540, static_cast<uint32_t>(r.valJ));
  dale_put32(out + 544, static_cast<uint32_t>(r.valK));
  dale_put32(out + 548, static_cast<uint32_t>(r.rowsperJ));
  dale_put32(out + 552, static_cast<uint32_t>(r.lastpad));
  dale_put32(out + 556, static_cast<uint32_t>(r.padding));
  std::memcpy(out + 560, r.salt, 16);
  dale_put32(out + DA_HDR_GRIDREFS, r.gridrefs);
  std::memcpy(out + DA_HDR_REJECT, r.reject, sizeof r.reject);
}

hs_rc_t dshdr_decode(const uint8_t *in, size_t len, da_dshdr_t *r) {
  // Readers accept a header of at most 672 bytes; fields beyond a shorter record read as zero.
  uint8_t b[DA_DSHDR_LEN] = {};
  da_mdfpfx_t p;
  // Only the prefix is required here, unlike in the other decoders, because a shorter header is
  // legal.
  hs_rc_t rc = check_pfx(in, len, 3, DA_PFX_LEN, &p);
  if (rc != 0) return rc;
  // Must stand before the copy, as `b` holds exactly 672 bytes.
  if (p.length > static_cast<uint32_t>(DA_DSHDR_LEN)) return HSTRACE(DA_RC_TOOLONG);
  // check_pfx has shown that the input holds this many bytes. For a record of 560 bytes the fields
  // up to `padding` are read from it, while `salt`, `gridrefs` and `reject` come from the zeroed
  // rest of `b`.
  std::memcpy(b, in, p.length);
  // The prefix keeps the length that was read, not 672, so encoding this struct again writes the
  // same length into the prefix.
  r->pfx = p;
  r->rows = static_cast<int64_t>(dale_get64(b + 8));
  r->deleted = static_cast<int64_t>(dale_get64(b + 16));
  r->dmrows = static_cast<int64_t>(dale_get64(b + 24));
  r->partsize = static_cast<int64_t>(dale_get64(b + 32));
  r->rowsperpart = static_cast<int64_t>(dale_get64(b + 40));
  r->storedrowlen = dale_get32(b + 48);
  r->rowlen = dale_get32(b + 52);
  r->rowlen2 = dale_get32(b + 56);
  r->blocklen = dale_get32(b + 60);
  r->rowsperblock = dale_get32(b + 64);
  r->valA = static_cast<int32_t>(dale_get32(b + 68));
  r->ncols = dale_get32(b + 72);
  r->nidx = dale_get32(b + 76);
  r->valB = static_cast<int32_t>(dale_get32(b + 84));
  std::memcpy(r->conv, b + 88, 8);
  r->org = dale_get32(b + 96);
  std::memcpy(r->memtype, b + 100, 8);
  std::memcpy(r->crdt, b + 108, 8);
  std::memcpy(r->moddt, b + 116, 8);
  r->valD = static_cast<int64_t>(dale_get64(b + 128));
  r->valE = dale_getdbl(b + 136);
  std::memcpy(r->encname, b + 144, 32);
  r->encnum = dale_get32(b + 176);
  r->reuse = dale_get32(b + 180);
  r->valF = static_cast<int32_t>(dale_get32(b + 184));
  r->valG = static_cast<int32_t>(dale_get32(b + 188));
  r->valH = static_cast<int32_t>(dale_get32(b + 192));
  r->flags = dale_get32(b + 196);
  std::memcpy(r->valI, b + 200, 32);
  std::memcpy(r->access, b + 232, 12);
  r->labellen = dale_get16(b + 244);
  // By now the fields before the label are already stored in `*r`, so a caller may use the struct
  // only when the result is 0.
  if (r->labellen > 256) return HSTRACE(DA_RC_BADFMT);
  std::memcpy(r->label, b + 246, 256);
  r->constant = static_cast<int64_t>(dale_get64(b + 512));
  r->valJ = static_cast<int32_t>(dale_get32(b + 540));
  r->valK = static_cast<int32_t>(dale_get32(b + 544));
  r->rowsperJ = static_cast<int32_t>(dale_get32(b + 548));
  r->lastpad = static_cast<int32_t>(dale_get32(b + 552));
  r->padding = static_cast<int32_t>(dale_get32(b + 556));
  std::memcpy(r->salt, b + 560, 16);
  r->gridrefs = dale_get32(b + DA_HDR_GRIDREFS);
  std::memcpy(r->reject, b + DA_HDR_REJECT, sizeof r->reject);
  return 0;
}

// ---- index records ---------------------------------------------------------------------------------------
uint32_t idxrec_length(uint32_t keylen, uint32_t ncols) { return ((DA_IDXREC_FIXED + 2 * keylen + 3) & ~3u) + 4 * ncols; }

// Builds the whole record in one buffer whose size follows from `keylen` and the number of key
// columns. The column count is taken from `r.cols`; the struct has no separate count that could
// disagree with it.
std::vector<uint8_t> idxrec_encode(const da_idxrec_t &r) {
  const uint32_t ncols = static_cast<uint32_t>(r.cols.size());
  const uint32_t total = idxrec_length(r.keylen, ncols);
  // The column numbers are the last thing in the record and start on a multiple of 4. With a key
  // length of 5 and 2 columns, 336 + 10 is rounded up to 348, so `colpos` is 348 and `total` 356.
  const uint32_t colpos = total - 4 * ncols;
  std::vector<uint8_t> out(total, 0);
  uint8_t *o = out.data();
  da_pfx_put(o, {6, DA_LEVEL, total});
  dale_put64(o + 8, static_cast<uint64_t>(r.next));
  dale_put64(o + 16, static_cast<uint64_t>(r.idxhdr));
  dale_put64(o + 24, static_cast<uint64_t>(r.idxsize));
  dale_put64(o + 32, static_cast<uint64_t>(r.auxhdr));
  dale_put64(o + 40, static_cast<uint64_t>(r.auxsize));
  // Both positions count from the start of the record. They follow from the layout, and
  // idxrec_decode accepts no other values.
  dale_put64(o + 48, DA_KEYSTAT_POS);
  dale_put64(o + 56, colpos);
  dale_put64(o + 64, static_cast<uint64_t>(r.statA));
  dale_put32(o + 80, r.keylen);
  dale_put32(o + 84, r.kind);
  dale_put32(o + 88, r.flags);
  dale_put32(o + 92, ncols);
  dale_put32(o + 100, static_cast<uint32_t>(r.statD));
  dale_put32(o + 104, static_cast<uint32_t>(r.idxstate));
  dale_put32(o + 108, static_cast<uint32_t>(r.auxstate));
  dale_put32(o + 112, static_cast<uint32_t>(r.hybstate));
  dale_put64(o + 120, static_cast<uint64_t>(r.hybhdr));
  dale_put64(o + 128, static_cast<uint64_t>(r.hybsize));
  dale_put16(o + 232, r.namelen);
  std::memcpy(o + 234, r.name, 32);
  uint8_t *k = o + DA_KEYSTAT_POS;
  // The key statistics are a record inside the record, with a prefix of their own. Its length is 8
  // more than the 24 fixed bytes and the two key values need; those last 8 bytes stay zero. For a
  // key length of 5 it is 42, which ends at 346, before the column numbers at 348.
  da_pfx_put(k, {1, DA_LEVEL, 32 + 2 * r.keylen});
  dale_put64(k + 8, static_cast<uint64_t>(r.ks.statB));
  dale_put64(k + 16, static_cast<uint64_t>(r.ks.statC));
  // `low` and `high` may be shorter than the key, or empty: missing bytes are stored as zero and
  // surplus ones are dropped. Each value thus takes exactly `keylen` bytes, and `high` starts
  // right after `low`.
  for (uint32_t i = 0; i < r.keylen; ++i) {
    k[24 + i] = i < r.ks.low.size() ? r.ks.low[i] : 0;
    k[24 + r.keylen + i] = i < r.ks.high.size() ? r.ks.high[i] : 0;
  }
  for (uint32_t i = 0; i < ncols; ++i) dale_put32(o + colpos + 4 * i, static_cast<uint32_t>(r.cols[i]));
  return out;
}

hs_rc_t idxrec_decode(const uint8_t *in, size_t len, da_idxrec_t *r) {
  da_mdfpfx_t p;
  // The fixed part as minimum length makes the reads at 80 and 92 valid before the real length is
  // worked out.
  hs_rc_t rc = check_pfx(in, len, 6, DA_IDXREC_FIXED, &p);
  if (rc != 0) return rc;
  // The limit of 0x10000 on both values keeps the 32-bit arithmetic in idxrec_length from
  // wrapping. Without it a column count of 0x40000000 would add 4 * 0x40000000 = 0 to the length,
  // match a short record and send the loop at the end far outside it.
  const uint32_t keylen = dale_get32(in + 80), ncols = dale_get32(in + 92);
  // The key length and column count come from disk: the record they describe must be the record read.
  if (keylen > 0x10000 || ncols > 0x10000 || idxrec_length(keylen, ncols) != p.length) return HSTRACE(DA_RC_BADFMT);
  const uint64_t kspos = dale_get64(in + 48), colpos = dale_get64(in + 56);
  // With the length already confirmed, fixing both positions places the key values and the column
  // numbers inside the record, so the copies below need no further checks.
  if (kspos != DA_KEYSTAT_POS || colpos != p.length - 4 * ncols) return HSTRACE(DA_RC_BADFMT);
  r->next = static_cast<int64_t>(dale_get64(in + 8));
  r->idxhdr = static_cast<int64_t>(dale_get64(in + 16));
  r->idxsize = static_cast<int64_t>(dale_get64(in + 24));
  r->auxhdr = static_cast<int64_t>(dale_get64(in + 32));
  r->auxsize = static_cast<int64_t>(dale_get64(in + 40));
  r->statA = static_cast<int64_t>(dale_get64(in + 64));
  r->keylen = keylen;
  r->kind = dale_get32(in + 84);
  r->flags = dale_get32(in + 88);
  r->statD = static_cast<int32_t>(dale_get32(in + 100));
  r->idxstate = static_cast<int32_t>(dale_get32(in + 104));
  r->auxstate = static_cast<int32_t>(dale_get32(in + 108));
  r->hybstate = static_cast<int32_t>(dale_get32(in + 112));
  r->hybhdr = static_cast<int64_t>(dale_get64(in + 120));
  r->hybsize = static_cast<int64_t>(dale_get64(in + 128));
  r->namelen = dale_get16(in + 232);
  if (r->namelen > 32) return HSTRACE(DA_RC_BADFMT);
  std::memcpy(r->name, in + 234, 32);
  const uint8_t *k = in + DA_KEYSTAT_POS;
  r->ks.statB = static_cast<int64_t>(dale_get64(k + 8));
  r->ks.statC = static_cast<int64_t>(dale_get64(k + 16));
  // `k` + 24 steps over the inner prefix and the two statistics. A key length of 0 leaves both
  // vectors empty.
  r->ks.low.assign(k + 24, k + 24 + keylen);
  r->ks.high.assign(k + 24 + keylen, k + 24 + 2 * keylen);
  r->cols.resize(ncols);
  for (uint32_t i = 0; i < ncols; ++i) r->cols[i] = static_cast<int32_t>(dale_get32(in + colpos + 4 * i));
  return 0;
}

// ---- OWNER and the records with an opaque body ----------------------------------------------------------
void owner_encode(const da_owner_t &r, uint8_t out[DA_OWNER_LEN]) {
  std::memset(out, 0, DA_OWNER_LEN);
  da_pfx_put(out, {1, DA_LEVEL, static_cast<uint32_t>(DA_OWNER_LEN)});
  dale_put32(out + 8, r.textlen);
  // The text always takes 28 bytes and ends the 40-byte record. `textlen` is written unchecked,
  // but owner_decode refuses a value above 28.
  std::memcpy(out + 12, r.text, 28);
}

hs_rc_t owner_decode(const uint8_t *in, size_t len, da_owner_t *r) {
  da_mdfpfx_t p;
  hs_rc_t rc = check_pfx(in, len, 1, DA_OWNER_LEN, &p);
  if (rc != 0) return rc;
  r->textlen = dale_get32(in + 8);
  if (r->textlen > 28) return HSTRACE(DA_RC_BADFMT);
  std::memcpy(r->text, in + 12, 28);
  return 0;
}

// `out` must have room for `bodylen` + 8 bytes, and `bodylen` must not be negative. A 528-byte
// header block body, for example, gives a 536-byte record.
void body_encode(const uint8_t *body, int32_t bodylen, uint8_t *out) {
  da_pfx_put(out, {1, DA_LEVEL, static_cast<uint32_t>(bodylen + DA_PFX_LEN)});
  std::memcpy(out + DA_PFX_LEN, body, static_cast<size_t>(bodylen));
}

hs_rc_t body_decode(const uint8_t *in, size_t len, int32_t bodylen, uint8_t *body) {
  da_mdfpfx_t p;
  // A record with a shorter body than the caller expects is refused, so `body` is either filled
  // completely or not touched. A longer record is accepted and its surplus ignored.
  hs_rc_t rc = check_pfx(in, len, 1, static_cast<uint32_t>(bodylen + DA_PFX_LEN), &p);
  if (rc != 0) return rc;
  std::memcpy(body, in + DA_PFX_LEN, static_cast<size_t>(bodylen));
  return 0;
}

// ---- stored text descriptor ------------------------------------------------------------------------------
void stext_encode(const da_stextdesc_t &r, uint8_t out[DA_STXT_MAX]) {
  // This record has no prefix, but `reclen` sits at byte 4, where a prefix keeps its length. That
  // is why damdfrd and daobjcall can handle it like the other records.
  std::memset(out, 0, DA_STXT_MAX);
  dale_put32(out, r.form);
  dale_put32(out + 4, r.reclen);
  dale_put32(out + 8, r.ref0);
  dale_put32(out + 12, r.len0);
  dale_put32(out + 16, r.npieces);
  // All 256 entries are written whatever `npieces` is. The two arrays start at 20 and 1044 and end
  // at 2068, which is DA_STXT_MAX.
  for (int i = 0; i < 256; ++i) {
    dale_put32(out + 20 + 4 * i, r.ref[i]);
    dale_put32(out + 20 + 1024 + 4 * i, r.len[i]);
  }
}

hs_rc_t stext_decode(const uint8_t *in, size_t len, da_stextdesc_t *r) {
  // The five fixed words are enough for a descriptor of one piece, which is held in `ref0` and
  // `len0`.
  if (len < 20) return HSTRACE(DA_RC_SHORTREAD);
  r->form = dale_get32(in);
  r->reclen = dale_get32(in + 4);
  r->ref0 = dale_get32(in + 8);
  r->len0 = dale_get32(in + 12);
  r->npieces = dale_get32(in + 16);
  // A descriptor holds at most 257 pieces; one that counts more, or lists pieces it does not hold, is refused.
  if ((r->form != 1 && r->form != 2) || r->npieces < 1 || r->npieces > 257 || r->reclen > static_cast<uint32_t>(DA_STXT_MAX))
    return HSTRACE(DA_RC_BADFMT);
  // The lengths lie behind the references, so room for the last length implies room for every
  // reference. Three pieces need 20 + 1024 + 8 = 1052 bytes.
  if (r->npieces > 1 && len < 20 + 1024 + 4 * static_cast<size_t>(r->npieces - 1)) return HSTRACE(DA_RC_SHORTREAD);
  // The first piece is not in the arrays, so entry `i` describes piece `i` + 2 and three pieces
  // fill entries 0 and 1. Entries past the last piece keep what `*r` held before.
  for (uint32_t i = 0; i + 1 < r->npieces; ++i) {
    r->ref[i] = dale_get32(in + 20 + 4 * i);
    r->len[i] = dale_get32(in + 20 + 1024 + 4 * i);
  }
  return 0;
}

hs_rc_t daobjcall(da_fd_t *fd, const uint8_t *rec, int64_t off) {
  // The size written comes from the record itself, so `rec` must really hold as many bytes as its
  // length word says.
  const uint32_t len = dale_get32(rec + 4);
  // The upper bound keeps the cast to the signed 32-bit length of damdfwr from turning negative.
  if (len < static_cast<uint32_t>(DA_PFX_LEN) || len > 0x7fffffffu) return HSTRACE(DA_RC_BADFMT);
  int64_t at = off;
  return damdfwr(fd, rec, static_cast<int32_t>(len), &at);
}

// ---- readers ---------------------------------------------------------------------------------------------
hs_rc_t damdfrd(da_fd_t *fd, void *buf, int32_t cap, int64_t off) {
  uint8_t pfx[DA_PFX_LEN];
  int32_t got = 0;
  // The record is read in two steps: its prefix first, to learn the length, then all of it from
  // the same offset, so that `buf` starts with the prefix as the decoders expect. A negative
  // result is an error, while a short read shows up in `got`.
  hs_rc_t rc = fd->ops.read(fd, pfx, DA_PFX_LEN, off, &got);
  if (rc < 0) return rc;
  if (got < DA_PFX_LEN) return HSTRACE(DA_RC_SHORTREAD);
  const uint32_t len = dale_get32(pfx + 4);
  // Checked before the second read, which would otherwise overrun `buf`. It also keeps the size of
  // the clearing below from going under zero.
  if (len > static_cast<uint32_t>(cap)) return HSTRACE(DA_RC_TOOLONG);
  if (len < static_cast<uint32_t>(DA_PFX_LEN)) return HSTRACE(DA_RC_BADFMT);
  rc = fd->ops.read(fd, buf, static_cast<int32_t>(len), off, &got);
  if (rc < 0) return rc;
  if (got < static_cast<int32_t>(len)) return HSTRACE(DA_RC_SHORTREAD);
  // The decoders read every field of the capacity: those a shorter record does not hold read as zero, not
  // as what the buffer held before.
  std::memset(static_cast<uint8_t *>(buf) + len, 0, static_cast<size_t>(cap) - len);
  return 0;
}

// `buf` must hold DA_DSHDR_LEN bytes. A longer stored header is refused and a shorter one is
// filled up with zeros.
hs_rc_t damdfrdhdr(da_fd_t *fd, void *buf, int64_t off) { return damdfrd(fd, buf, DA_DSHDR_LEN, off); }

hs_rc_t damdfwr(da_fd_t *fd, const void *buf, int32_t len, int64_t *off) {
  // The write gets a copy of the position, so `*off` changes only when the write succeeded.
  int64_t pos = *off;
  hs_rc_t rc = fd->ops.write(fd, buf, len, &pos);
  if (rc < 0) return rc;
  *off = pos;
  return 0;
}

hs_rc_t dardhdr(da_fd_t *fd, uint32_t flags, int64_t off, std::vector<uint8_t> *copy) {
  // Component headers are read through the descriptor in `mdf` when one is set, otherwise through
  // `fd` itself, so callers can pass either.
  da_fd_t *mdf = fd->mdf != nullptr ? fd->mdf : fd;
  int64_t cur = 0;
  // The walk follows relocation links forward to the newest copy and checks its header and directory.
  return dafib_read(mdf, off, (flags & 0x400) != 0, copy, &cur);
}

// ---- the access-text verifier ----------------------------------------------------------------------------
namespace {
// One constant for each of the 64 rounds in sha_block, as SHA-256 defines them. Any change would
// alter every digest, and verifiers already stored would no longer match.
constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
    0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
    0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
    0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};
// `n` must be 1 to 31, since a shift by 32 is undefined for a 32-bit value. The callers here use 2
// to 25.
inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
void sha_block(uint32_t h[8], const uint8_t *p) {
  uint32_t w[64];
  // SHA-256 reads its words most significant byte first, the reverse of the file records, so the
  // little-endian helpers do not fit here.
  for (int i = 0; i < 16; ++i) w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
  // Stretches the 16 input words to 64, each built from four earlier ones, so the order of the
  // loop matters.
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The rounds work on copies because the incoming state is needed again at the end, where it is
  // added to the result.
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = hh + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
    uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The values move along from last to first so that each is read before it is overwritten. `e`
    // has to take the old `d`, and `a` is set last.
    hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
}
}  // namespace

// `out` may overlap `data`: the digest is written only after all input has been read. daaccverify
// relies on this when it hashes a buffer into itself.
void dasha256(const uint8_t *data, size_t len, uint8_t out[32]) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  size_t i = 0;
  for (; i + 64 <= len; i += 64) sha_block(h, data + i);
  uint8_t tail[128] = {};
  // 0 to 63 bytes are left over. They go into the zeroed `tail`, so the padding between the end
  // mark and the length is already there.
  size_t rest = len - i;
  std::memcpy(tail, data + i, rest);
  tail[rest] = 0x80;
  // The end mark takes 1 byte and the bit count 8. With 55 bytes left, 55 + 9 = 64 fits one block;
  // with 56 a second block is needed.
  size_t tl = rest + 9 <= 64 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(len) * 8;
  // The message length in bits goes into the last 8 bytes, most significant first. For 48 bytes it
  // is 384, or 0x180, and the tail ends in 01 80.
  for (int k = 0; k < 8; ++k) tail[tl - 1 - k] = static_cast<uint8_t>(bits >> (8 * k));
  sha_block(h, tail);
  if (tl == 128) sha_block(h, tail + 64);
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 4; ++j) out[4 * k + j] = static_cast<uint8_t>(h[k] >> (24 - 8 * j));
}

void daaccverify(const uint8_t salt[16], const char *text, int32_t len, uint8_t out[12]) {
  // An iterated salted hash: the stored 12 bytes tell nothing of the text and cost a guesser many hashes.
  constexpr int ROUNDS = 2048;
  // The first hash covers the salt, the text length and the text, in that order. This layout and
  // the number of rounds are part of the file format: changing either makes the verifiers in
  // existing files useless. A length of zero or less adds no text bytes.
  std::vector<uint8_t> buf(16 + 4 + static_cast<size_t>(len > 0 ? len : 0));
  std::memcpy(buf.data(), salt, 16);
  dale_put32(buf.data() + 16, static_cast<uint32_t>(len));
  if (len > 0) std::memcpy(buf.data() + 20, text, static_cast<size_t>(len));
  uint8_t d[32 + 16];
  dasha256(buf.data(), buf.size(), d);
  // Starts at 1 because the hash above counts as the first round, so 2047 more follow.
  for (int i = 1; i < ROUNDS; ++i) {
    // Each further round hashes 48 bytes, the previous digest and then the salt. dasha256 replaces
    // only the first 32 of them.
    std::memcpy(d + 32, salt, 16);
    dasha256(d, sizeof d, d);
  }
  // Only the first 12 digest bytes are kept, the size of the `access` field in the data set
  // header.
  std::memcpy(out, d, 12);
}

// ---- unique member names ---------------------------------------------------------------------------------
namespace {
// Shared by all threads of the process. Only dauniqnext advances it; dauniqname just reads it and
// starts it again at 0 once it has passed 0xFFFF.
std::atomic<uint32_t> uniq_counter{0};
}

// Asking for a name does not use it up: two calls by one thread within the same second give the
// same name unless dauniqnext is called in between.
std::string dauniqname(int kind) {
  uint32_t c = uniq_counter.load();
  if (c > 0xFFFF) {
    uniq_counter.store(0);
    c = 0;
  }
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const uint32_t tid = static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  // Counter, process, thread and time in seconds are summed into 32 bits, and a carry beyond them
  // is dropped.
  const uint32_t v = c + pid + tid + static_cast<uint32_t>(time(nullptr));
  char buf[24];
  snprintf(buf, sizeof buf, "%08x_%08x", v, pid);
  // The mark replaces the first hex digit, so the top 4 bits of `v` do not appear in the name.
  // With `v` 0x1234abcd and process number 0x162e the name is $234abcd_0000162e, and for kind 6 it
  // is $234abc#_0000162e.
  buf[0] = '$';
  if (kind == 6) buf[7] = '#';
  return std::string(buf, 17);
}

// To be called when the next name has to differ, for example after a name turned out to be taken.
void dauniqnext(void) { uniq_counter.fetch_add(1); }
