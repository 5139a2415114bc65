// Entry points of the index kinds that are not built yet (the hybrid open for reading): each answers
// 0x80000520 (unsupported) and does nothing, so the front end refuses such indexes cleanly. A module that
// builds one of them takes its definition out of this file.
#include "ixfile.h"
#include "ixhyupd.h"

hs_rc_t ixhyopen(da_fid_t *, const da_idxname_t *, uint32_t, ix_file_t *, const ix_prefix_t *, da_ixh_t *, int32_t) {
  return IX_RC_UNSUPP;
}
