// The operator port's ACL requests over one library's ACL tables: ':' opens the connection's ACL handle for an
// acting user, '>' lists the ACLs of matching resources, ';' adds a resource ACL (or one copied from a model),
// '<' changes resource ACLs, '=' adds or changes a user's profile ACL, '?' deletes resource ACLs.
#pragma once

#include <cstdint>

#include "hpsoper.h"

// Reply kinds.
constexpr int32_t HPSO_USRREPLY = 66;   // ':'
constexpr int32_t HPSO_ADDREPLY = 67;   // ';'
constexpr int32_t HPSO_LSTLREPLY = 68;  // '<', one per changed record
constexpr int32_t HPSO_LSTEREPLY = 69;  // '=', one per record
constexpr int32_t HPSO_LSTRREPLY = 70;  // '>', one per listed record
constexpr int32_t HPSO_LSTQREPLY = 72;  // '?', one per deleted record

// Statuses of the ACL requests.
constexpr hs_rc_t HPSO_RC_NOHANDLE = hs_rc(0x80000354);   // no ':' opened a handle
constexpr hs_rc_t HPSO_RC_NOTDATA = hs_rc(0x80000368);    // a column ACL on a member that is not a table
constexpr hs_rc_t HPSO_RC_NOTSELF = hs_rc(0x80000346);    // an add for another user without ACL-special
constexpr hs_rc_t HPSO_RC_NOMATCH = hs_rc(0x8000034b);    // no visible record matched
constexpr hs_rc_t HPSO_RC_LSTRSEND = hs_rc(0x8000035d);   // a '>' record could not be sent
constexpr hs_rc_t HPSO_RC_CHGSEND = hs_rc(0x80000333);    // a '<', '=' or '?' record could not be sent
constexpr hs_rc_t HPSO_RC_ENDLIST = 773;

// Request bodies (plain lengths).
constexpr int32_t HPSO_LSTR_BODY = 72;  // '>' and '?'
constexpr int32_t HPSO_ADD_BODY = 88;   // ';'
constexpr int32_t HPSO_LSTL_BODY = 80;  // '<'
constexpr int32_t HPSO_LSTE_BODY = 84;  // '='
constexpr int32_t HPSO_PATHMAX = 4095;  // longest library path ':' takes

hs_rc_t hpsousr(hps_ocb_t *ocb, const hps_operreq_t *req);
hs_rc_t hpsolstr(hps_ocb_t *ocb, const hps_operreq_t *req);
hs_rc_t hpsoacladd(hps_ocb_t *ocb, const hps_operreq_t *req);
hs_rc_t hpsolstl(hps_ocb_t *ocb, const hps_operreq_t *req);
hs_rc_t hpsolste(hps_ocb_t *ocb, const hps_operreq_t *req);
hs_rc_t hpsolstq(hps_ocb_t *ocb, const hps_operreq_t *req);
