// The sort reuse pass: hash join admission of inner merge joins and removal of sorts the input orders make unnecessary. Its least form: it answers 0 and leaves the plan as it is.
#include "sqlpordpass.h"

int32_t sqlpordpass(sqlp_plan_t *plan) {
  (void)plan;
  return 0;
}
