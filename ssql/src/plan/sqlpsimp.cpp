// The plan simplifications that run before join planning. Its least form: it answers 0 and leaves the plan as it is.
#include "sqlpsimp.h"

int32_t sqlpsimp(sqlp_plan_t *plan) {
  (void)plan;
  return 0;
}
