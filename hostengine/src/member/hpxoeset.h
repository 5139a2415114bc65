// The member open's settings: the host's open request, the data set options record, the library handle and
// the host macro variables VORN* turned into the fields of the open request (method 118, or 8 for servers
// below version 50) and of the open-member handle; the body written field by field; the SORTSEQ lookup.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxmem_t;
struct hpxmemreq_t;

// The fields of the open request body, in host form.
struct hpxoq_t {
  int32_t libid;            // Q1
  char name[32], type[8];   // Q2, Q3
  uint32_t oflags;          // Q4
  int32_t netp;             // Q6
  char stamp[8];            // Q7
  int32_t labellen;         // Q8
  const char *label;        // Q9
  double now;               // Q11, Q12
  int32_t q13, blksize, iasy, styp, netp2, comp, mmap;  // Q13 to Q19
  int32_t sortlen;          // Q21
  uint8_t sorttab[256];     // Q22
  int32_t aclbits;          // Q24
  int32_t textlen;          // Q25
  const char *text;         // Q26
  int32_t verbose, nidx, bneq;  // Q27 to Q29
  int64_t first, last;      // Q30, Q31
  int32_t q34, q35, usav, nbix;  // Q34 to Q37
  char dcmp[8];             // Q39
  int32_t keylen;           // Q40
  char key[40];             // Q41
  int32_t wbits, cmpf;      // Q42, Q43
  int64_t partsize;         // Q45
  int32_t tcnt, ev2t, ev1t; // Q46 to Q48
  int32_t irat, gen, genmax;  // Q50 to Q52
  double gendate;           // Q53
  uint8_t datearea[40];     // Q54
  int32_t q55, q56;
  int64_t q57;
  int32_t encyes, strong, cipher;  // Q58 to Q60
  char enckey[64];          // Q62
  int32_t keykind, acwh, hprd;     // Q63 to Q65
};

constexpr int32_t HPX_OE_FIXED = 468;  // the body's fixed part: 480 bytes with the method header

constexpr hs_rc_t HPX_RC_OLDAES = hs_rc(0x80131899);   // AES or a key asked of a server below version 50
constexpr hs_rc_t HPX_RC_ENCCOMP = hs_rc(0x801318A1);  // encryption together with compression
constexpr hs_rc_t HPX_RC_OLD104 = hs_rc(0x8013189A);   // the options record's value 104 below version 50

// The settings of one open, in order, into *q and the handle's fields. 0, or the status that refuses the
// open (after its message).
hs_rc_t hpxoeset(hpxmem_t *m, hpxmemreq_t *req, hpxoq_t *q);
// The body's length.
int64_t hpxoelen(const hpxoq_t *q);
// Writes the body (big-endian integers, texts as they stand) into `body`, cleared first.
void hpxoeput(char *body, const hpxoq_t *q);
// Wipes the key copies of a request record.
void hpxoewipe(hpxoq_t *q);
// The SORTSEQ table of a name (8 bytes) from the host catalog's "TRANTAB" entries into one or two 256-byte
// tables (either may be null): 0, 1 or 2 as described by the lookup, or a host status.
hs_rc_t hpxsortseq(const char *name8, uint8_t *first, uint8_t *second);
// A YES/NO macro variable "VORN" + tag (4 characters): *out 1 or 0, any other value or none keeps it.
void hpxoeyesno(const char *tag, int32_t *out);
