// The join graph pass: join order, the star-join attempt and the steps of the joins' inputs. Its least form: it answers 0 and leaves the plan as it is.
#include "sqlpjd.h"

int32_t sqlpjd(sqlp_plan_t *plan) {
  (void)plan;
  return 0;
}
