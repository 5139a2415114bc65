// The WHERE clause of a member reached through its engine: engine operation 48 takes the clause in the
// member; a member whose server cannot filter says so (0x40002) and the caller filters its rows.
#include "xowhere.h"

#include <cstring>

#include "hslog.h"
#include "whnode.h"
#include "xomem.h"

hs_rc_t xowhere(xo_member_t *member, wh_node_t *tree) {
  if (member == nullptr || tree == nullptr) return HSTRACE(WH_RC_BADARGS);
  // Only an open member handle of the member interface goes to its engine: a caller that holds some other
  // table handle is refused before anything of it is used.
  if (std::memcmp(member->tag, "OFID", 4) != 0) return HSTRACE(WH_RC_BADARGS);
  member->where = tree;
  auto set = hpde_slot<hpde_where_fn>(member->vector, HPDE_WHERE);
  if (set == nullptr) return XO_RC_NOWHERE;
  return set(member->memh, tree);
}
