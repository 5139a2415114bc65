// The named operations of an open table handle and their dispatch: plain tables and cluster tables answer
// through the same operations, each handle kind with its own set (a kind without an operation answers
// 0x8000022e). Also DAOPEN, the library's table open, which sends cluster opens and creates to the cluster
// layer and every other open to the plain table open.
#pragma once

#include <cstdint>

#include "daidx.h"
#include "daiocb.h"
#include "daiom.h"

struct da_fid_t;
struct da_namestr_t;
struct da_delbm_t;

// The union of the handle operations of plain and cluster tables.
struct da_fidops_t {
  hs_rc_t (*close)(da_fid_t *fid);
  hs_rc_t (*reopen)(da_fid_t *fid, da_openreq_t *req);
  hs_rc_t (*flush)(da_fid_t *fid, uint32_t flags);
  hs_rc_t (*check)(da_fid_t *fid);
  hs_rc_t (*defvars)(da_fid_t *fid, int32_t n, const da_namestr_t *descs);
  hs_rc_t (*getiocb)(da_fid_t *fid, uint32_t flags, da_iocb_t **out);
  hs_rc_t (*creidx)(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols);
  hs_rc_t (*dropidx)(da_fid_t *fid, const char *name, int namelen, uint32_t flags);
  hs_rc_t (*renidx)(da_fid_t *fid, const char *newname, int newlen, const char *oldname, int oldlen, uint32_t flags);
  hs_rc_t (*openidx)(da_fid_t *fid, const char *name, int namelen, uint32_t flags, da_ixh_t **out);
  hs_rc_t (*idxinfo)(da_fid_t *fid, int32_t column, int32_t *count, da_icbpub_t *const **list);
  hs_rc_t (*queryicb)(da_fid_t *fid, const char *name, int namelen, da_icbpub_t **out);
  hs_rc_t (*setkeystat)(da_fid_t *fid, const char *name, int namelen, const da_keystatrec_t *stats);
  hs_rc_t (*delobs)(da_fid_t *fid, int64_t row);
  hs_rc_t (*delbmopen)(da_fid_t *fid, da_delbm_t **out);
  hs_rc_t (*trunc)(da_fid_t *fid, int64_t rows);
  hs_rc_t (*sethdrblk)(da_fid_t *fid, const uint8_t *block);
  hs_rc_t (*setlayout)(da_fid_t *fid, int32_t n, const int32_t *cols);
  hs_rc_t (*share)(da_fid_t *fid, int mode);
  hs_rc_t (*setsort)(da_fid_t *fid, const uint8_t *block, int32_t len);
  hs_rc_t (*skiprec)(da_fid_t *fid, int64_t n);
  hs_rc_t (*info)(da_fid_t *fid, int code, void *record, void *arg);
  intptr_t (*passthru)(da_fid_t *fid, intptr_t arg, intptr_t value);
  int64_t (*memrow)(da_fid_t *fid, int32_t slot, int64_t row);
  hs_rc_t (*chkkey)(da_fid_t *fid, const da_openreq_t *req, const mdf_encparms *key);
  hs_rc_t (*defranges)(da_fid_t *fid, void *ranges);
  hs_rc_t (*setvarflag)(da_fid_t *fid, int32_t column, uint8_t flag);
};

// The operations of plain tables (a handle without a set of its own uses them).
extern const da_fidops_t daplainops;
const da_fidops_t *dafidops(const da_fid_t *fid);

// DAOPEN: library slot 1. Creates with option 0x80000 and opens of a member whose metadata component is
// "cdf" go to the cluster layer; a request whose plain-open word is 1 is always a plain open.
hs_rc_t DAOPEN(da_lib_t *lib, da_openreq_t *req, const mdf_encparms *key, da_fid_t **out);

// The dispatch of each operation.
hs_rc_t DACLOSE(da_fid_t *fid);
hs_rc_t DAREOPEN(da_fid_t *fid, da_openreq_t *req);
hs_rc_t DAFLUSH(da_fid_t *fid, uint32_t flags);
hs_rc_t DACHECK(da_fid_t *fid);
hs_rc_t DADEFVARS(da_fid_t *fid, int32_t n, const da_namestr_t *descs);
hs_rc_t DACREIDX(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols);
hs_rc_t DADROPIDX(da_fid_t *fid, const char *name, int namelen, uint32_t flags);
hs_rc_t DARENIDX(da_fid_t *fid, const char *newname, int newlen, const char *oldname, int oldlen, uint32_t flags);
hs_rc_t DAOPENIDX(da_fid_t *fid, const char *name, int namelen, uint32_t flags, da_ixh_t **out);
hs_rc_t DAIDXINFO(da_fid_t *fid, int32_t column, int32_t *count, da_icbpub_t *const **list);
hs_rc_t DAQUERYICB(da_fid_t *fid, const char *name, int namelen, da_icbpub_t **out);
hs_rc_t DASETKEYSTAT(da_fid_t *fid, const char *name, int namelen, const da_keystatrec_t *stats);
hs_rc_t DATRUNC(da_fid_t *fid, int64_t rows);
hs_rc_t DASETHDRBLK(da_fid_t *fid, const uint8_t *block);
hs_rc_t DASETLAYOUT(da_fid_t *fid, int32_t n, const int32_t *cols);
hs_rc_t DASETSHARE(da_fid_t *fid, int mode);
hs_rc_t DASETSORTINFO(da_fid_t *fid, const uint8_t *block, int32_t len);
hs_rc_t DASKIPREC(da_fid_t *fid, int64_t n);
hs_rc_t DAINFO(da_fid_t *fid, int code, void *record, void *arg);
intptr_t DAPASSTHRU(da_fid_t *fid, intptr_t arg, intptr_t value);
int64_t DAMEMROW(da_fid_t *fid, int32_t slot, int64_t row);
hs_rc_t DACHKKEY(da_fid_t *fid, const da_openreq_t *req, const mdf_encparms *key);
hs_rc_t DADEFRANGES(da_fid_t *fid, void *ranges);
hs_rc_t DASETVARFLAG(da_fid_t *fid, int32_t column, uint8_t flag);
