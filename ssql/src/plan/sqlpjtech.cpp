// The join technique choice of one join. Its least form: it answers 0 and chooses nothing, so a join keeps
// the method its step has (an outer join gets its completion's method from the planner driver).
#include "sqlpjtech.h"

int32_t sqlpjtech(sqlp_plan_t *plan, sql_node_t *node) {
  (void)plan;
  (void)node;
  return 0;
}
