// Catalog entries: the entry handle, the host's entry descriptor, record request and position and size
// records, and the entry slots: open (creating the directory slot), close, record write and read in the
// content file (records of a 16-byte header {length, a, b, c} and their data), position, size,
// information and change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxcat.h"

// The host's entry descriptor (host-owned, 400 bytes).
struct hpxcatdesc_t {
  char host[8];
  int16_t namelen;
  char name[32];
  char type[8];
  char res50[6];
  hpxcat_t *cat;
  double created;
  double modified;
  int32_t flags;     // bit 0x10: hidden from listings of the selector "ALL     "
  int32_t writes;
  int32_t size;
  int32_t longest;
  int16_t user;
  int16_t zero98;
  int16_t zero100;
  char attr[18];
  int32_t mode;      // 1 input, 8 create or replace, other update
  int16_t desclen;
  char desc[256];
  char res382[18];
};
static_assert(sizeof(hpxcatdesc_t) == 400 && offsetof(hpxcatdesc_t, cat) == 56 &&
              offsetof(hpxcatdesc_t, flags) == 80 && offsetof(hpxcatdesc_t, attr) == 102 &&
              offsetof(hpxcatdesc_t, mode) == 120 && offsetof(hpxcatdesc_t, desc) == 126);

// The host's record request of a write or a read (32 bytes).
struct hpxcatrr_t {
  void *data;
  int32_t len;       // write: data length; read: buffer size, then the record's length
  uint16_t a;        // the record key
  uint16_t b;
  int32_t c;
  int32_t key;       // compared with a by read modes 2 and 4
  int32_t skip;      // records skipped by read mode bit 0
  int32_t mode;      // 1 skip, 2 and 4 keyed, 8 header only, 0x10 bounded
};
static_assert(sizeof(hpxcatrr_t) == 32 && offsetof(hpxcatrr_t, key) == 20 && offsetof(hpxcatrr_t, mode) == 28);

// A content position (slots 112 and 114): the marker "0", then the position.
struct hpxcatpos_t {
  char marker;
  char res1[3];
  int32_t pos;
};

// An open entry.
struct hpxcatent_t {
  hpxcatent_t *next;  // the catalog's next open entry
  hpxcat_t *cat;
  hpxce_t *file;      // the content file
  char rec[HPDE_CATSLOT];  // the entry's directory slot as this handle keeps it
  int32_t pos;        // the slot's offset in the catalog file
  char *scratch;
  int32_t scratchsize;
  int32_t lastpos;    // content position of the last record replaced
  int32_t openflags;
  int32_t created;    // 1: this open created the directory slot
};

hs_rc_t hpxcatentopen(hpxcatdesc_t *desc, hpxcatent_t **out);                   // slot 113
hs_rc_t hpxcatentclose(hpxcatent_t *ent, int32_t discard);                      // slot 107
hs_rc_t hpxcatentwrite(hpxcatent_t *ent, hpxcatrr_t *rr);                       // slot 121
hs_rc_t hpxcatentread(hpxcatent_t *ent, hpxcatrr_t *rr);                        // slot 115
hs_rc_t hpxcatenttell(hpxcatent_t *ent, hpxcatpos_t *pos);                      // slot 112
hs_rc_t hpxcatentseek(hpxcatent_t *ent, const hpxcatpos_t *pos, int32_t where); // slot 114
hs_rc_t hpxcatentsize(hpxcatdesc_t *desc, void *size24);                        // slot 118
hs_rc_t hpxcatentinfo(hpxcatdesc_t *desc, hpxcatent_t *ent, int32_t kind, void *area);       // slot 110
hs_rc_t hpxcatentset(hpxcatdesc_t *desc, hpxcatent_t *ent, int32_t kind, const void *area);  // slot 117
hs_rc_t hpxcatnull(void *, void *, void *, int64_t *out);                       // slot 111

// The 40-byte key of a descriptor: its type, then its name blank-padded.
void hpxcatdesckey(const hpxcatdesc_t *desc, char *key40);
// An entry closed with its catalog (the host left it open): the content file kept as written, the handle
// freed; the directory is not touched.
void hpxcatentdrop(hpxcatent_t *ent);
