// Operator records and the operator-interface slots of the engine: sessions on the supervisor's operator
// port and console records on a data server's or the record-level proxy's console, the supervisor's
// requests (ACL user, listings, additions, changes and deletions, connections, commands, log lines,
// refreshes, password-database commands) and the console's commands. A record carries one exchange at a
// time; a listing left unfinished is read out to its end before the record's next request goes out.
#pragma once

#include <cstdint>

#include "hpxoprec.h"
#include "hpxrc.h"

struct hpxlib_t;
struct hpxsock_t;
struct hpxxchg_t;

// The operator record of a session (slot 192) or a console connection (slots 200, 213).
struct hpxoper_t {
  hpxlib_t *lib;
  hpxsock_t *srvsock;  // the library's data-server socket: only its disconnected flag is read
  hpxsock_t *opsock;   // this record's own connection
  int32_t nonce;       // session: the supervisor's greeting value
  union {
    int64_t initval;     // session: the handshake reply's last word
    hpxoper_t *parent;   // console record of slot 200: its session
  };
  // The listing whose records are still on the connection: its method or command character (0: none),
  // the records still to come of a counted one, and for the password conversation whether name entries
  // follow the user entries.
  int32_t open;
  int32_t left;
  int32_t pwnames;
};

constexpr hs_rc_t HPX_RC_NOLIBH = hs_rc(0x80403808);  // no library handle

// Record life (slots 192, 193/201, 200, 213, 230, 219).
hs_rc_t hpxoperopen(void *unused1, void *unused2, hpxoper_t **out, int32_t *swap, hpxlib_t *lib);
hs_rc_t hpxoperclose(hpxoper_t *op);
hs_rc_t hpxoperopen2(hpxoper_t *sess, int32_t port, hpxoper_t **out);
hs_rc_t hpxsorecl(hpxoper_t *sess, hpxoper_t **out);
hs_rc_t hpxsorecl2(hpxoper_t *sess);
hs_rc_t hpxopflag(hpxlib_t *lib, int32_t *out);

// Supervisor requests.
hs_rc_t hpxsousr(hpxoper_t *op, char *user8, const char *qual32);
hs_rc_t hpxsolstr(hpxoper_t *op, const char *name1, const char *type8, const char *name2, hpxacllst_t **out,
                  int32_t first);
hs_rc_t hpxsoacladd(hpxoper_t *op, const char *name1, const char *type8, const char *name2, int32_t rights,
                    const char *model8, int32_t grights);
hs_rc_t hpxsolstl(hpxoper_t *op, const char *name1, const char *type8, const char *name2, int32_t rights,
                  hpxaclrow_t *out, int32_t first, int32_t grights);
hs_rc_t hpxsolste(hpxoper_t *op, const char *name1, const char *type8, const char *name2, const char *user8,
                  int32_t rights, hpxaclrow_t *out, int32_t first);
hs_rc_t hpxsolstq(hpxoper_t *op, const char *name1, const char *type8, const char *name2, hpxaclrow_t *out,
                  int32_t first);
hs_rc_t hpxsoconn(hpxoper_t *op, char **list, int32_t *length);
hs_rc_t hpxsosys(hpxoper_t *op, const char *cmd, int32_t cmdlen, const char **text, int32_t *textlen,
                 int32_t *status);
hs_rc_t hpxsolog(hpxoper_t *op, const char *text, int32_t len, const char **out, int32_t *outlen);
hs_rc_t hpxslref(hpxoper_t *op, int32_t what, const char **text, int32_t *textlen);
hs_rc_t hpxsopwd(hpxpwcmd_t *pw, int32_t *phase);

// Console commands.
hs_rc_t hpxconopens(hpxoper_t *op, hpxconopen_t *out, const char *user8, int32_t first);
hs_rc_t hpxcontable(hpxoper_t *op, hpxconopen_t *out, const char *key8);
hs_rc_t hpxconusers(hpxoper_t *op, hpxconopener_t *out, int32_t first, const char *key8);
hs_rc_t hpxconmembers(hpxoper_t *op, hpxconmember_t *out, int32_t first, const char *key8);
hs_rc_t hpxconopendesc(hpxoper_t *op, hpxconopndesc_t *out, const char *key8, const char *member32,
                       hpxconfollow_t *next, int32_t first);
hs_rc_t hpxconmemdesc(hpxoper_t *op, hpxconmemdesc_t *out, const char *key8, const char *member32,
                      hpxconfollow_t *next, int32_t first);
hs_rc_t hpxconconns(hpxoper_t *op, hpxconconn_t *out, int32_t first);
hs_rc_t hpxconselect(hpxoper_t *op, const char *user, int32_t id);
hs_rc_t hpxopermode(hpxoper_t *op, int32_t value);
hs_rc_t hpxopproxy(hpxoper_t *op, int32_t action, const hpxproxyrec_t *target, int32_t state);
hs_rc_t hpxopkill(hpxoper_t *op, int32_t id, int32_t mode);
hs_rc_t hpxopunlock(hpxoper_t *op, const char *member, int64_t row, int32_t mode, hpxconlock_t *out);

// What the request modules share.
// Starts a request on the record's connection: the disconnected test ((611, 79)), the open listing read
// out, room for the body. The body area, or null with *rc.
char *hpxopbegin(hpxoper_t *op, hpxxchg_t *x, int32_t flags, int64_t bodylen, hs_rc_t *rc);
// Reads the next reply of the record's open listing `kind`: 1 when that listing is not open (nothing is
// read), else the exchange's status with the reply in *x.
hs_rc_t hpxopnext(hpxoper_t *op, hpxxchg_t *x, int32_t flags, int32_t kind);
// Keeps the record's listing state after a reply of listing `kind` was read (the request's first reply or
// a later one): a listing ends at an error reply and at its own end marker.
void hpxopnote(hpxoper_t *op, const hpxxchg_t *x, int32_t kind);
