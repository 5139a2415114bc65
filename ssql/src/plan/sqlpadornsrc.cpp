// The order of a table source. Its least form: it answers 0 and records no order.
#include "sqlpadornsrc.h"

int32_t sqlpadornsrc(sqlp_plan_t *plan, sql_node_t *node) {
  (void)plan;
  (void)node;
  return 0;
}
