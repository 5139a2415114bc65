// The methods that change an existing dynamic cluster: undo (YUNDOCL), add members (YADDCL), remove members
// or delete it with its members (YDELCL), replace members (YREPCL), and the fix of a table's cluster marks
// (YFIXMEM). Each checks the request, the user's CONTROL right, audits, takes the cluster's member lock and
// calls the cluster layer of table storage.
#pragma once

#include "hpgcb.h"
#include "hsrc.h"

constexpr hs_rc_t HP_RC_CLNOTFOUND = hs_rc(0x200003A9);  // the undo of a cluster that does not exist (a warning)
constexpr hs_rc_t HP_RC_CLBADNAME = hs_rc(0x80000220);   // no replacement, or an empty name in a name block
constexpr hs_rc_t HP_RC_CLNOTCL = hs_rc(0x8000039c);     // the delete of a table that is not a cluster

void hpundocl(hp_methcall_t *call);
void hpaddcl(hp_methcall_t *call);
void hpdelcl(hp_methcall_t *call);
void hprepcl(hp_methcall_t *call);
void hpfixmem(hp_methcall_t *call);
