// Integrity constraints of a table (methods YADDCON and YVFYTXT): the member and right checks the constraint
// methods share, and the calls of an open table's text store, which first arms a store and then keeps the
// clause (a WHERE tree in its stored form) in the table.
#pragma once

#include <cstdint>

#include "hpgcb.h"
#include "hsrc.h"

struct hp_yhehdl_t;
struct hp_yoehdl_t;

constexpr hs_rc_t HP_RC_CONNOMEM = 784;                  // the member does not exist (a warning)
constexpr hs_rc_t HP_RC_CONFLAG = 523;                   // the member carries flag 0x10 (a warning)
constexpr hs_rc_t HP_RC_CONNOCTL = hs_rc(0x800003A7);    // without CONTROL on the member
constexpr hs_rc_t HP_RC_CONNOREAD = hs_rc(0x8000031B);   // without READ on the member
constexpr hs_rc_t HP_RC_CONBADTREE = hs_rc(0x800003B3);  // a clause that is not a readable stored WHERE tree

// Checks that member `name` (n characters) of type "DATA    " exists in the domain and that the user holds
// the access bit `need` (HP_AM_*) on it, writing the audit record of method `methid` when `audit` is set.
// 0; 784 or 523 (warnings); `denied` without the bit.
hs_rc_t hpconmem(hp_yhehdl_t *h, const char *name, int32_t n, int32_t need, hs_rc_t denied, int32_t methid,
                 bool audit);
// The open table's text store: through the shared handle in the record-level proxy, else on the table.
hs_rc_t hpconstore(hp_yoehdl_t *t, const void *text, int32_t len);
// Whether the bytes are a stored WHERE tree the server can rebuild and render as WHERE text: 0 or
// 0x800003b3.
hs_rc_t hpcontree(const void *text, int32_t len);

// Reply kind 117: the text store armed on the open table.
void hpaddcon(hp_methcall_t *call);
// Reply kind 146: the clause stored on the open table. Needs CONTROL on the member, like YADDCON, and a text
// that unpacks as a stored WHERE tree.
void hpvfytxt(hp_methcall_t *call);
