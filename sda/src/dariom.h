// The open table handle da_fid_t: open of a plain table through its library (daropen), mode change, close,
// truncation, header block, sort information, table information, access-text check, column flags and the
// share modes that order readers and writers of one table between processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "daiocb.h"
#include "daiom.h"
#include "whnode.h"

struct wh_ixkeep_t;

constexpr int DA_SHRCLEAR = 0, DA_SHRREAD = 1, DA_SHRUPDATE = 2;
// Handle flags. DA_FIDF_UNIQGLOBAL: a global (kind-4) B-tree created without build flag 0x10 keeps unique
// keys (no row suffix).
constexpr uint32_t DA_FIDF_UNIQGLOBAL = 0x1, DA_FIDF_CALLER = 0x4, DA_FIDF_NOOPTS = 0x8, DA_FIDF_FCB = 0x10;
// The encryption word: the table's blocks are enciphered (header flag 2), strongly (header flag 0x100000).
constexpr uint32_t DA_CRYPT_BLOCKS = 0x4000, DA_CRYPT_STRONG = 0x2000;

struct ix_file_t;
struct ix_upd_t;
struct hs_nlsenc_t;
struct da_xcinst_t;
struct da_fidops_t;
struct da_cfcb_t;
// The index dispatch record of a table whose indexes another layer serves (a cluster table): the index
// front end (ixcreat, ixopen, ixappnd) hands each call on to it with the same arguments.
struct da_ixdisp_t {
  hs_rc_t (*create)(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols,
                    const uint8_t *xlate, const std::atomic<int32_t> *cancel, int32_t batch, ix_upd_t **out);
  hs_rc_t (*open)(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t workers, hs_nlsenc_t *ctx,
                  ix_file_t **out);
  hs_rc_t (*append)(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, const std::atomic<int32_t> *cancel,
                    int32_t batch, ix_upd_t **out);
};

struct da_fid_t {
  da_fcb_t *fcb = nullptr;
  da_lib_t *lib = nullptr;
  int32_t mode = 0;
  int32_t kept = 0;
  int32_t rowsperbuf = 0, bufbytes = 0;
  da_dshdr_t *hdr = nullptr;              // the file control block's data set header
  uint8_t *hdrblk = nullptr;              // its 528-byte header block, or the handle's private copy
  std::unique_ptr<uint8_t[]> privhdrblk;  // made by the first dasethdrblk of a read handle
  const char *owner = nullptr;
  uint32_t flags = 0;
  int32_t level = 0;
  const uint8_t *sortinfo = nullptr;      // set only when the header's SORT record is valid
  std::vector<uint8_t> colflags;          // one byte per column, 1-based
  uint8_t colflagsor = 0;
  // The columns the handle presents: its file control block's descriptors, or those of the layout it
  // selected (dasetlayout).
  int32_t ncols = 0;
  da_namestr_t *vars = nullptr;
  da_layent_t *layout = nullptr;
  void *memlock = nullptr;
  bool share_ok = false;                  // the open asked for share handling
  int32_t niocb = 0;
  std::mutex m1, m2;
  int32_t sharemode = 0;
  int32_t shheld = 0;  // how the file control block's shared/exclusive lock is held: 0, 1 shared, 2 exclusive
  // Slots of the table's cursor variant (dasetiocbops): open a cursor (DAGETIOCB), DADELOBS (open mode 2,
  // else unsupported), the delete-bitmap reader, and a variant's own flush (null: the file control block's).
  hs_rc_t (*getiocb)(da_fid_t *fid, uint32_t flags, da_iocb_t **out) = nullptr;
  hs_rc_t (*delobs)(da_fid_t *fid, int64_t row) = nullptr;
  hs_rc_t (*delbmopen)(da_fid_t *fid, da_delbm_t **out) = nullptr;
  hs_rc_t (*flush)(da_fid_t *fid) = nullptr;
  int32_t ndelbm = 0;  // open delete-bitmap readers (under m1, like niocb)
  std::vector<da_ixh_t *> ixlist;     // open index component handles, under m1
  std::vector<da_fididx_t> ownidx;    // an index list of the handle's own (searched by daqueryicb when set)
  hs_rc_t ixerror = 0;                // the last failure of an index component read or write
  bool dynheld = false;               // the share mode holds the member's dynamic lock (memlock)
  // What the index layer reads of the handle: the table's own segment-ratio limit in percent (-1 unset);
  // the handle's own segment value (the header's segment size at open; a value that differs from it and
  // equals the row count says an index covers the table in one segment); the index dispatch record (null
  // on a plain table); the encryption word (DA_CRYPT_*), the strong-encryption marker and the table's cipher
  // (its converter's open instance: handle and operations), null when the table is not enciphered.
  int32_t segratio = -1;
  int64_t segvalue = 0;
  const da_ixdisp_t *ixdisp = nullptr;
  uint32_t cryptword = 0;
  bool strong = false;
  da_xcinst_t *cipher = nullptr;
  // The function state of WHERE function calls: the function cache and the instances per function.
  wh_fnstate_t fnstate{};
  // The index read handles kept between the WHERE plans made on the object (null: none are kept; whixkeep).
  wh_ixkeep_t *ixkeep = nullptr;
  // The handle's operation set (null: the plain table's) and, for a cluster handle, its control block (the
  // handle then has no file control block: its header, columns and sort views point into the cluster's).
  const da_fidops_t *ops = nullptr;
  da_cfcb_t *cfcb = nullptr;
  // Set by the data server's WHERE set-up: the working unit size (rows per delivery unit, copied from the
  // table's header) and the back pointer to the open-table handle that owns the object (null: none).
  int64_t unitsize = 0;
  void *ownerhdl = nullptr;
};

hs_rc_t daropen(da_lib_t *lib, da_openreq_t *req, const mdf_encparms *key, da_fid_t **out);
hs_rc_t dareopen(da_fid_t *fid, da_openreq_t *req);
hs_rc_t darclos(da_fid_t *fid);
hs_rc_t datrunc(da_fid_t *fid, int64_t rows);
hs_rc_t dasethdrblk(da_fid_t *fid, const uint8_t block[528]);
hs_rc_t dasetsort(da_fid_t *fid, const uint8_t info[104]);
// Selects a layout that leaves `n` columns (numbers in `cols`) out; 0 selects none.
hs_rc_t dasetlayout(da_fid_t *fid, int32_t n, const int32_t *cols);
hs_rc_t dafidinfo(da_fid_t *fid, int code, void *record, void *arg);
intptr_t dapassthru(da_fid_t *fid, intptr_t arg, intptr_t value);
hs_rc_t dachkkey(da_fid_t *fid, const da_openreq_t *req, const mdf_encparms *key);
hs_rc_t dasetvarflag(da_fid_t *fid, int32_t column, uint8_t flag);
hs_rc_t dasetshare(da_fid_t *fid, int mode);
hs_rc_t dagetdpfinfo(da_fid_t *fid, uint32_t *time, uint32_t *seq);
