// The SQL pass-through driver that the host's SQL layer asks for through engine slot 145: the vector it
// fills (hpxptvec) and its entries: connect with the set-up statements (hpxptopen), disconnect
// (hpxptclose), prepare (hpxptimpl), execute (hpxptexec), free (hpxptfree), the librefs of an implicit
// hand-over (hpxptlibs) and the host's requests by code (hpxpthelp). Each takes the host's pass-through
// object and answers in the host's status convention.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxptstmt.h"
#include "hpxrc.h"

struct hpxlibrec_t;

// The host's pass-through vector: 8-byte slots; slot 26 is its flags word.
struct hpx_ptvec_t {
  void *slot[26];
  uint64_t flags;
};
constexpr uint64_t HPX_PTV_DRIVER = 0x2;  // the engine filled the vector

// The host's pass-through object as the driver reads and fills it.
struct hpx_ptobj_t {
  uint32_t flags;        // HPX_PTO_*
  uint32_t kind;         // with HPX_PTO_CHECK: the statement kind the host asks about (0x10 to 0x100)
  int32_t textlen;       // the connection text (the host's CONNECT options; an implicit object's is set by
  char *text;            //   hpxptlibs in the driver's own memory)
  hpxptlibs_t *libs;     // the driver's librefs record (null before connect or hpxptlibs)
  void *libctx;          // the host's libref context (hpxlibctx_t) for lookups and assignments
  void *stmt;            // the statement record hpxptlibs hands the host
  int32_t codelen;       // the last return code as "%ld" text, and its message text
  char code[24];
  int32_t msglen;
  char msg[1025];
};
constexpr uint32_t HPX_PTO_CHECK = 0x4, HPX_PTO_CLOSED = 0x10;

// The statement result of a prepare (40 bytes, the host's pool).
struct hpxptres_t {
  hpx_ptobj_t *obj;
  int32_t id;
  int32_t count;
  hpxptfet_t *fet;               // the fetch state, made by the first fetch
  struct hpde_sqlcol_t *cols;    // the host's column area as the describe filled it
  uint8_t res32[8];
};
static_assert(sizeof(hpxptres_t) == 40, "the statement result record is 40 bytes");

constexpr hs_rc_t HPX_RC_PTNOTOURS = hs_rc(0x80403814);  // a libref that is not of this engine
constexpr hs_rc_t HPX_RC_PTKIND = hs_rc(0x80121043);     // the statement kind may not be passed through
constexpr hs_rc_t HPX_RC_PTNOCONN = hs_rc(0x80403808);   // the internal libref has no server connection

// Slot 145: fills the entries of the vector and sets its flag HPX_PTV_DRIVER. 0.
hs_rc_t hpxptvec(hpx_ptvec_t *v, ...);

hs_rc_t hpxptopen(hpx_ptobj_t *obj);
hs_rc_t hpxptclose(hpx_ptobj_t *obj);
hs_rc_t hpxptimpl(hpx_ptobj_t *obj, const char *text, int32_t length, hpxptres_t **stmt, int32_t *count);
hs_rc_t hpxptexec(hpx_ptobj_t *obj, const char *text, int32_t length);
hs_rc_t hpxptdesc(hpxptres_t *stmt, void *columns);
hs_rc_t hpxptfetch(hpxptres_t *stmt);
hs_rc_t hpxptfree(hpxptres_t *stmt);
hs_rc_t hpxptlibs(hpx_ptobj_t *obj, hpxlibrec_t **list, int32_t count);
// The work buffer of hpxpthelp (slot 23). In: the name (codes 1, 6, 7, 12) or the value (2 a date in days
// since 1 January 1960, 3 a time of day in seconds, 4 a datetime in seconds since 1 January 1960 00:00).
// Out: codes 1, 6, 7, 12 the name copied into `field`, 1, 7 and 12 also its character width (32, or 64
// for a name longer than 32); 2, 3, 4 the SQL literal in `field`: the DATE9. text in single quotes and d,
// the TIME8. text (its leading blank a zero) and t, the DATETIME20. text and dt. Code 10 gives the field.
struct hpx_pthelp_t {
  const char *name;
  int32_t namelen;
  double value;
  char field[72];
  int32_t fieldlen;
  int32_t width;
};
// Codes 1, 6, 7, 12 (names), 2, 3, 4 (literals), 10 (the field), 11 (the SQL disconnect as hpxptclose
// sends it): 0, or a status (HPX_RC_FAILED: no buffer, a name over 64 characters, a value that is missing
// or out of the format's range); other codes -1.
int32_t hpxpthelp(hpx_ptobj_t *obj, int32_t code, void *buffer);
// The SQL literal of code 2, 3 or 4 for `value` into out (NUL-terminated): its length, or -1.
int32_t hpxptliteral(int32_t code, double value, char *out, size_t cap);
// The connection of a pass-through object: the connection text parsed as LIBNAME options, an internal
// libref "VORN<n>" assigned on them, the connect text sent with method 70.
hs_rc_t hpxptconn(hpx_ptobj_t *obj, const char *text, int32_t length);
