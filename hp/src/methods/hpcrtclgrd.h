// The grid cluster create conversation (YCRTCLGRD): one request per member, each member opened on the first
// of its paths that answers, then the grid cluster created, loaded into an open table, appended to or added
// to with every member.
#pragma once

#include "hpgcb.h"

void hpcrtclgrd(hp_methcall_t *call);
