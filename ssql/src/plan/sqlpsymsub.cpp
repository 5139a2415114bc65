// The WHERE symbolic substitution check of the planner, run first over the whole tree. Its least form: it answers 0 and leaves the plan as it is.
#include "sqlpsymsub.h"

int32_t sqlpsymsub(sqlp_plan_t *plan) {
  (void)plan;
  return 0;
}
