// View expansion of a FROM item: no stored view can be read yet, so every member is "not a view".
#include "sqlvexp.h"

hs_rc_t sqlvexp(sql_stmtctx_t *, sql_node_t *, sql_tabref_t *, xm_pool_t *, void **, int32_t) {
  return SQL_RC_NOTVIEW;
}
