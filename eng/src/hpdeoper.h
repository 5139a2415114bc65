// Operator requests: operator handles on the supervisor's operator port (ACL user and library, ACL listing,
// adding, changing and deleting, the list of connected users, a command on the server node) and console
// handles on a data server's operator console (listings of a user's connections and open members, operator
// mode, proxy control, connection cancel and kill, member lock query and release).
#pragma once

#include <cstdint>

#include "hpcce.h"
#include "hpdeentry.h"
#include "hpdesock.h"
#include "hsrc.h"


// An operator or console handle (zero-filled, process pool).
struct hpde_ophdl_t {
  hpde_lib_t *lib;
  hpde_conn_t *libconn;   // the library's request connection: only its broken mark is consulted
  hpde_conn_t *conn;      // the handle's own connection
  int32_t nonce;          // the supervisor's nonce of the handshake (echoed by '&')
  int32_t hsword;         // the last word of the handshake reply
  hpde_ophdl_t *parent;   // a console handle opened from another handle
  int32_t console;        // 1: a console handle (plain bodies)
};

// One ACL of a '>' listing (process pool; the entry array is a copy of its own). Each entry is 12 bytes as
// the server sent them: the user (8, blank-padded) and the access word in the server's byte order.
struct hpde_aclinfo_t {
  char name[8];
  char type[8];
  char owner[8];
  char qualifier[8];
  int32_t general;
  char *entries;
  int32_t nentries;
  int32_t group;
  char groupname[8];
};

// One ACL changed or deleted by '<', '=' or '?'.
struct hpde_aclrow_t {
  char name[8];
  char type[8];
  char owner[8];
  char qualifier[8];
  int32_t general;
  int32_t group;
};

// One reply of console requests 40 and 41.
struct hpde_conrow_t {
  int32_t count;
  int32_t ordinal;
  uint8_t textlen;  // at most 255
  char text[256];
  char raw1[8];
  int32_t value;
  char raw2[8];
};

// One reply of console request 43.
struct hpde_conmem_t {
  int32_t ordinal;
  int32_t count;
  char raw[8];
  char user[8];
  char member[8];
  int32_t value;
  int32_t flags;
};

// One connection of console request 84.
struct hpde_conuser_t {
  int32_t id;
  char user[8];
  char raw[8];
};

// The proxy record of console request 65.
struct hpde_proxyrec_t {
  int32_t first;
  int32_t second;
  int32_t third;
  char text[1];  // NUL-terminated
};

// Slots 128 to 151. Listings return 0 per item and 1 at their end.
hs_rc_t hpdeoperopen(hpde_anchor_t *anchor, const char *libref, hpde_ophdl_t **out, int32_t *swap);
hs_rc_t hpdeoperclose(hpde_ophdl_t *h);
hs_rc_t hpcsousr(hpde_ophdl_t *h, char *user8, const char *name);
hs_rc_t hpcsolstr(hpde_ophdl_t *h, const char *name, const char *type, const char *qualifier, hpde_aclinfo_t **out,
                  int32_t first);
hs_rc_t hpcsoacladd(hpde_ophdl_t *h, const char *name, const char *type, const char *qualifier, int32_t general,
                    const char *model, int32_t group);
hs_rc_t hpcsolstl(hpde_ophdl_t *h, const char *name, const char *type, const char *qualifier, int32_t general,
                  hpde_aclrow_t *out, int32_t first, int32_t group);
hs_rc_t hpcsolste(hpde_ophdl_t *h, const char *name, const char *type, const char *qualifier, const char *user8,
                  int32_t flags, hpde_aclrow_t *out, int32_t first);
hs_rc_t hpcsolstq(hpde_ophdl_t *h, const char *name, const char *type, const char *qualifier, hpde_aclrow_t *out,
                  int32_t first);
hs_rc_t hpdeopercons(hpde_ophdl_t *parent, int32_t port, hpde_ophdl_t **out);
hs_rc_t hpccon40(hpde_ophdl_t *h, hpde_conrow_t *out, int32_t first);
hs_rc_t hpcsoconn(hpde_ophdl_t *h, char **text, int32_t *length);
hs_rc_t hpccon41(hpde_ophdl_t *h, hpde_conrow_t *out, const char *user8);
hs_rc_t hpccon43(hpde_ophdl_t *h, hpde_conmem_t *out, int32_t first, const char *user8);
hs_rc_t hpcopermode(hpde_ophdl_t *h, int32_t mode);
hs_rc_t hpcopproxy(hpde_ophdl_t *h, int32_t action, const hpde_proxyrec_t *rec);
// 44 ',' and 47 '/': the member's record (decoded header, then the body's start) in out192 bytes; when the record
// counts indexes, the first index record in out2 (192 bytes as well) and every further one read and passed over.
hs_rc_t hpccon44(hpde_ophdl_t *h, void *out192, const char *user8, const char *member32, void *out2, int32_t first);
hs_rc_t hpccon47(hpde_ophdl_t *h, void *out192, const char *user8, const char *member32, void *out2, int32_t first);
hs_rc_t hpccon46(hpde_ophdl_t *h, void *out72, int32_t first, const char *user8);
hs_rc_t hpcsosys(hpde_ophdl_t *h, const char *command, int32_t length, char **output, int32_t *outlen);
hs_rc_t hpdeopercons2(hpde_lib_t **lib, hpde_ophdl_t **out);
hs_rc_t hpccon84(hpde_ophdl_t *h, hpde_conuser_t *out, int32_t first);
hs_rc_t hpcopkill(hpde_ophdl_t *h, int32_t id, int32_t mode);
hs_rc_t hpcopunlock(hpde_ophdl_t *h, const char *member, int64_t value, int32_t mode);
