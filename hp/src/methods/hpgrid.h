// Grid cluster methods of the data server: undo (YUNDOCLGRD), listing (YLISTCLGRD), delete or member removal
// (YDELCLGRD) and the ranged columns' values of an open table or cluster member by member (YGRIDINFO).
#pragma once

#include "hpgcb.h"

// YUNDOCLGRD 107 -> 122: the grid cluster dissolved into its member tables (CONTROL on the cluster, audited
// as the undo of a cluster).
void hpundoclgrd(hp_methcall_t *call);
// YDELCLGRD 109 -> 125: N = 0 deletes the grid cluster with every copy of its members, N > 0 removes the named
// members (CONTROL on the cluster, audited as the delete of cluster members).
void hpdelclgrd(hp_methcall_t *call);
// YLISTCLGRD 108 -> 123, then one 124 per member: each member's node, service and host names of its paths
// (READ on the cluster).
void hplistclgrd(hp_methcall_t *call);
// YGRIDINFO 115 -> 133: for an open table (READ on it), the members' names and the kept columns' numbers with
// their minimum and maximum blocks; a plain table answers no members.
void hpgridinfo(hp_methcall_t *call);
