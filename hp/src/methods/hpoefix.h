// Index repair (YOEFIX): a member of an assigned domain is opened for utility use under a handle of the
// request's own, its damaged mark cleared, and its indexes gone through one by one: an index with missing
// parts is dropped, one that lags behind the rows or carries an error is brought up to date, and every index
// touched is reported in a reply of its own. The first reply announces exactly how many follow.
#pragma once

#include "hpgcb.h"

void hpoefix(hp_methcall_t *call);
