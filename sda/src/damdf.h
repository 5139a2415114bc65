// Metadata file records: the record prefix, the directory DSFHEAD, the data set header DSHDR, index records
// with their key statistics, OWNER, header block, SORT, XCHEAD and the stored text descriptor. Each record is
// an in-memory struct with an encoder and a decoder that move every field by itself in little-endian order,
// so the bytes on disk never depend on the compiler's layout. Also the single-record readers, the walk over a
// chain of component-header copies, the access-text verifier and unique member names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "daio.h"

// Record lengths and levels.
constexpr int32_t DA_PFX_LEN = 8, DA_DSFHEAD_LEN = 344, DA_DSHDR_LEN = 672, DA_HDRBLK_LEN = 536, DA_OWNER_LEN = 40,
                  DA_SORT_LEN = 112, DA_XCHEAD_LEN = 1036, DA_STXT_MAX = 2068, DA_IDXREC_FIXED = 0x150,
                  DA_KEYSTAT_POS = 0x130;
constexpr int16_t DA_LEVEL = 0x0500, DA_LEVEL_MAX = 0x0501;
constexpr int DA_NSLOTS = 40;
// Directory slots.
constexpr int DA_SLOT_DSHDR = 0, DA_SLOT_COLS = 1, DA_SLOT_INDEX = 2, DA_SLOT_DPF = 3, DA_SLOT_DELMAP = 4,
              DA_SLOT_HDRBLK = 5, DA_SLOT_OWNER = 6, DA_SLOT_VBHEAD = 7, DA_SLOT_XCHEAD = 8, DA_SLOT_LAYOUT = 9,
              DA_SLOT_SORT = 10, DA_SLOT_LAYOUT2 = 11, DA_SLOT_STEXT = 12, DA_SLOT_BKREC = 13;
// DSHDR flag bits.
constexpr uint32_t DA_HF_COMPRESS = 0x1, DA_HF_ENCRYPT = 0x2, DA_HF_ACCESS = 0x4, DA_HF_SORT = 0x10,
                   DA_HF_HIDDEN = 0x4000, DA_HF_HDRWARN = 0x10000, DA_HF_STEXT = 0x40000, DA_HF_STRONG = 0x100000,
                   DA_HF_NOMODE2 = 0x2000000, DA_HF_BLOCKS = 0x100003;
// The table is a member of grid clusters (their number is the header's grid reference count).
constexpr uint32_t DA_HF_GRIDMEM = 0x1000000;

constexpr hs_rc_t DA_RC_TOOLONG = hs_rc(0x8000022F);

// The 8-byte prefix of a record.
struct da_mdfpfx_t {
  uint16_t variant = 0;
  int16_t level = DA_LEVEL;
  uint32_t length = 0;
};
void da_pfx_put(uint8_t *p, const da_mdfpfx_t &x);
da_mdfpfx_t da_pfx_get(const uint8_t *p);

// DSFHEAD, the directory record.
struct da_dsfhead_t {
  da_mdfpfx_t pfx{3, DA_LEVEL, DA_DSFHEAD_LEN};
  uint32_t ctime = 0, constant = 7, cflag = 0, reserved = 0;
  int64_t slot[DA_NSLOTS];
  da_dsfhead_t() { for (int64_t &s : slot) s = -1; }
};
void dsfhead_encode(const da_dsfhead_t &r, uint8_t out[DA_DSFHEAD_LEN]);
hs_rc_t dsfhead_decode(const uint8_t *in, size_t len, da_dsfhead_t *r);

// DSHDR, the data set header. `access` holds the verifier of the access text (never the text): 12 bytes of
// the salted hash, the salt kept in `salt` (bytes 560..575, zero in older headers).
struct da_dshdr_t {
  da_mdfpfx_t pfx{3, DA_LEVEL, DA_DSHDR_LEN};
  int64_t rows = 0, deleted = 0, dmrows = 0, partsize = 0, rowsperpart = 0;
  uint32_t storedrowlen = 0, rowlen = 0, rowlen2 = 0, blocklen = 0, rowsperblock = 0;
  int32_t valA = 0;
  uint32_t ncols = 0, nidx = 0;
  int32_t valB = 0;
  char conv[8] = {};
  uint32_t org = 0;
  char memtype[8] = {};
  uint8_t crdt[8] = {}, moddt[8] = {};
  int64_t valD = 0;
  double valE = 0;
  char encname[32] = {};
  uint32_t encnum = 0, reuse = 0;
  int32_t valF = 0, valG = 0, valH = 0;
  uint32_t flags = 0;
  uint8_t valI[32] = {};
  uint8_t access[12] = {};
  uint16_t labellen = 0;
  char label[256] = {};
  int64_t constant = 1;
  int32_t valJ = 0, valK = 0, rowsperJ = 0;
  int32_t lastpad = 0;  // 552: pad of the last, partial block of converted fixed blocks
  int32_t padding = 0;  // 556: the full-block pad
  uint8_t salt[16] = {};
  // 576: the grid reference count, how many grid clusters hold the table (with header flag DA_HF_GRIDMEM);
  // 580: the reason a cluster refused the table as a member, the failing check's name, NUL-ended. Both sit
  // behind the key salt so that no stored field moves; files written before them hold zeros there.
  uint32_t gridrefs = 0;
  char reject[20] = {};
};
// Record offsets of the two fields above.
constexpr int DA_HDR_GRIDREFS = 576, DA_HDR_REJECT = 580;
void dshdr_encode(const da_dshdr_t &r, uint8_t out[DA_DSHDR_LEN]);
hs_rc_t dshdr_decode(const uint8_t *in, size_t len, da_dshdr_t *r);

// The key statistics inside an index record.
struct da_keystat_t {
  int64_t statB = 0, statC = 0;
  std::vector<uint8_t> low, high;  // key length bytes each
};

// An index record; `keylen` and the key columns fix its length.
struct da_idxrec_t {
  int64_t next = -1, idxhdr = -1, idxsize = 0, auxhdr = -1, auxsize = 0;
  int64_t statA = 0;
  uint32_t keylen = 0, kind = 0, flags = 0;
  int32_t statD = 0, idxstate = 0, auxstate = 0, hybstate = 0;
  int64_t hybhdr = -1, hybsize = 0;
  uint16_t namelen = 0;
  char name[32] = {};
  da_keystat_t ks;
  std::vector<int32_t> cols;  // 1-based column numbers in key order
};
uint32_t idxrec_length(uint32_t keylen, uint32_t ncols);
std::vector<uint8_t> idxrec_encode(const da_idxrec_t &r);
hs_rc_t idxrec_decode(const uint8_t *in, size_t len, da_idxrec_t *r);

// OWNER: the owner information of a library member, 28 bytes (24 owner bytes, then the 32-bit owner word
// little-endian) and the count of them. Utility files of the member carry the same 28 bytes in their header.
struct da_owner_t {
  uint32_t textlen = 28;
  char text[28] = {};
};
void owner_encode(const da_owner_t &r, uint8_t out[DA_OWNER_LEN]);
hs_rc_t owner_decode(const uint8_t *in, size_t len, da_owner_t *r);

// Records that are a prefix and an opaque body: header block (528), SORT (104), XCHEAD (1028).
void body_encode(const uint8_t *body, int32_t bodylen, uint8_t *out);
hs_rc_t body_decode(const uint8_t *in, size_t len, int32_t bodylen, uint8_t *body);

// The stored text descriptor (slot 12).
struct da_stextdesc_t {
  uint32_t form = 1, reclen = 0, ref0 = 0, len0 = 0, npieces = 1;
  uint32_t ref[256] = {}, len[256] = {};
};
void stext_encode(const da_stextdesc_t &r, uint8_t out[DA_STXT_MAX]);
hs_rc_t stext_decode(const uint8_t *in, size_t len, da_stextdesc_t *r);

// Readers of one record: its prefix gives its length, at most `cap`; the rest of the capacity is zeroed.
hs_rc_t damdfrd(da_fd_t *fd, void *buf, int32_t cap, int64_t off);
hs_rc_t damdfrdhdr(da_fd_t *fd, void *buf, int64_t off);
// Reads the newest copy of a component header at `off` with its body.
hs_rc_t dardhdr(da_fd_t *fd, uint32_t flags, int64_t off, std::vector<uint8_t> *copy);
// Writes `len` bytes at `*off` (-1 appends and returns the record's offset).
hs_rc_t damdfwr(da_fd_t *fd, const void *buf, int32_t len, int64_t *off);

// Writes one encoded record at `off` (a copy: the position the write hands back is not returned); its length
// is the record's second 32-bit word, little-endian.
hs_rc_t daobjcall(da_fd_t *fd, const uint8_t *rec, int64_t off);

// The access-text verifier: 12 bytes of an iterated SHA-256 over salt and text.
void daaccverify(const uint8_t salt[16], const char *text, int32_t len, uint8_t out[12]);
void dasha256(const uint8_t *data, size_t len, uint8_t out[32]);

// A new unique member name ("$" + 7 hex digits + "_" + 8 hex digits), 17 characters; `kind` 6 puts "#" at
// the eighth character.
std::string dauniqname(int kind);
void dauniqnext(void);
