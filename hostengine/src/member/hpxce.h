// Server utility files: a member of a server library read and written as a byte stream through one read
// buffer and one write buffer of the server's block size, over the data server's utility-file methods.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxrc.h"

struct hpxlib_t;
struct hpxsock_t;

constexpr hs_rc_t HPX_RC_CEEOF = hs_rc(0x41f821);       // end of file before the bytes asked for (a note)
constexpr hs_rc_t HPX_RC_CEKIND = hs_rc(0x8000080b);    // an information kind that has no value here

// The handle of an open utility file.
struct hpxce_t {
  hpxlib_t *lib;
  hpxsock_t *conn;
  char openrec[80];  // the first 80 bytes of the host's file-open record
  int32_t fileid;    // the server's ID of the open file
  int32_t blksize;   // bytes per request and size of each buffer
  double size;       // the file's size as the engine knows it
  int32_t mode;      // the open mode bits sent to the server
  int32_t ncache;    // extra cache buffers: always 0
  char *rbuf;
  int32_t pending;   // 1 while wbuf holds bytes not yet sent
  double pos;        // current byte position
  double rstart;     // file position of rbuf's first byte
  int32_t rlen;      // valid bytes in rbuf (0: empty)
  char *wbuf;
  int32_t wroom;     // free bytes left in wbuf
  double wstart;     // file position of the first pending byte
  int32_t wlen;      // pending bytes in wbuf
  int32_t locking;   // 1: opened with explicit locking (no member lock at open)
};

// The host's file-open record (host-owned).
struct hpxcerec_t {
  char libref[8];
  void *hostobj;
  hpxlib_t *lib;     // the engine's library handle, or none
  char res24[8];
  int16_t namelen;
  char name[32];
  char type[8];      // "CATALOG ", "VIEW    ", ...
  char res74[6];
  uint32_t flags;    // the open flags
  char res84[16];
  char out[36];      // the output area the open clears
  int32_t lockreq;   // -1 asks for explicit locking
  char res140[36];
  double size;       // output: the file's size
};
static_assert(offsetof(hpxcerec_t, namelen) == 32 && offsetof(hpxcerec_t, type) == 66 &&
              offsetof(hpxcerec_t, flags) == 80 && offsetof(hpxcerec_t, out) == 100 &&
              offsetof(hpxcerec_t, lockreq) == 136 && offsetof(hpxcerec_t, size) == 176);

// The mode sent with the open, from the open flags and the explicit-locking request.
int32_t hpxcemode(uint32_t flags, bool locking);

hs_rc_t hpxceopn(void *engctx, hpxce_t **out, hpxcerec_t *rec);
hs_rc_t hpxceclose(hpxce_t *h, int32_t option);
hs_rc_t hpxcerop(hpxce_t *h, uint32_t flags);
hs_rc_t hpxcered(hpxce_t *h, void *buf, int32_t *count);
hs_rc_t hpxcewrite(hpxce_t *h, const void *data, int32_t *count);
hs_rc_t hpxceflush(hpxce_t *h);
hs_rc_t hpxcetrunc(hpxce_t *h, int32_t pos);
hs_rc_t hpxcetell2(hpxce_t *h, double *pos);
hs_rc_t hpxceseek2(hpxce_t *h, double pos);
hs_rc_t hpxceinfo(hpxce_t *h, int32_t kind, void *result);
hs_rc_t hpxcetell(hpxce_t *h, int32_t *pos);
hs_rc_t hpxceseek(hpxce_t *h, int32_t pos);
hs_rc_t hpxcelok(hpxce_t *h, int32_t op);
