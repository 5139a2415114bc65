// The delivery of a group-by's output rows from its output sort.
#pragma once

#include "srfile.h"

// The sorter's delivery function (argument: the group-by state): pulls the sorted entries block by block and
// hands their output rows to the state's deliver routine. 0, the first failure of a pull (also one the pull
// only recorded in the delivery record), or the deliver routine's status.
hs_rc_t whgssortout(sor_pull_t pull, sor_dlv_t *dlv, void *arg);
