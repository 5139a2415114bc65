// The WHERE clause of a member that another server serves. The engine's routine vector has no slot that
// carries a WHERE tree to a member, so every member answers that it cannot take one; the data server then
// counts the member as not filtered by the server.
#include "xowhere.h"

#include "hslog.h"
#include "whnode.h"

hs_rc_t xowhere(xo_member_t *member, wh_node_t *tree) {
  if (member == nullptr || tree == nullptr) return HSTRACE(WH_RC_BADARGS);
  return XO_RC_NOWHERE;
}
