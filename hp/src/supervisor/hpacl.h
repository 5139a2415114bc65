// ACL handles of the operator connections: a process-wide list of libraries whose ACL stores are opened
// once and shared by reference count, per-connection handles carrying the operator's and the acting user's
// identities, the resumable scan of a library's resource ACLs that shows a caller only the records it may
// control, the keys built from request fields, the wire privilege word, and the plain and model adds.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "acstore.h"
#include "daiocb.h"
#include "hptok.h"
#include "hsrc.h"

constexpr hs_rc_t HPAC_RC_NOMEM = hs_rc(0x8000034c);
constexpr hs_rc_t HPAC_RC_NOMODEL = hs_rc(0x8000034e);  // the model resource has no ACL
constexpr hs_rc_t HPAC_RC_PARTIAL = 782;                 // a model's profile entries were copied only in part

// Flags of hpacscan.
constexpr uint32_t HPAC_SCAN_RESTART = 0x1;  // start again from the first row
constexpr uint32_t HPAC_SCAN_EXCL = 0x2;     // scan under the entry's exclusive lock
constexpr int32_t HPAC_SCAN_BLOCK = 16392;   // bytes of a scan's block buffer (whole rows of it)

struct hpac_lib_t {
  hpac_lib_t *next = nullptr, *prev = nullptr;
  ac_store_t *store = nullptr;
  int32_t refs = 0;
  std::shared_mutex lock;  // orders scans (shared) and changes (exclusive)
  // Scans under the shared lock take turns on the store (it has one key area) for their access decisions.
  std::mutex storelock;
  // The resource ACL table scans read, opened once by the first scan under the exclusive lock; scans look
  // at it before they take the lock.
  std::atomic<da_fid_t *> resfid{nullptr};
  char *path = nullptr;
};

struct hpac_mgr_t {
  hpac_lib_t head;  // the circular list's anchor
  std::mutex lock;  // guards the list and the reference counts
  hp_usertok_t token{};  // the identity library ACL stores are opened under
};

struct hpac_hdl_t {
  hpac_lib_t *lib = nullptr;
  ac_store_t *store = nullptr;
  char opname[9] = {};
  hp_usertok_t optok{};
  char username[9] = {};
  hp_usertok_t usertok{};
  int32_t special = 0;  // 0 none, positive ACL-special, negative an unrestricted scan
  // The scan position: the cursor on the entry's resource table and its block buffer, the rows of the
  // block not yet passed on, the row length and the current row (the next one a scan looks at).
  da_iocb_t *cur = nullptr;
  da_iovec_t *blk = nullptr;
  int32_t left = 0, rowlen = 0;
  uint8_t *row = nullptr;
};

// A scan's callback: the callback data, the handle, a visible resource record and the token of its owner
// (the record's owner and group). Non-zero stops the scan with that status; the row stays the current one.
using hpac_scanfn_t = hs_rc_t (*)(void *data, hpac_hdl_t *h, const uint8_t *row, const hp_usertok_t *owner);

// Creates the process's list (0 when it exists); 0x8000034c without memory.
hs_rc_t hpacinit();
hpac_mgr_t *hpacmgr();
// Ends the process's list at the end of the SQL service: 0 when it is gone (or was never made); 0x80000406,
// the list left as it is, while a handle still uses one of its libraries.
hs_rc_t hpacterm();
hs_rc_t hpacopen(const char *path, const hp_usertok_t *optok, const hp_usertok_t *usertok, int32_t special,
                 hpac_hdl_t **out);
void hpacclose(hpac_hdl_t *h);
// Passes the resource ACL records the handle's caller may see to `fn`, from where the last scan stopped
// (or from the first row with HPAC_SCAN_RESTART); `cls` -1 takes every class. *count is the number of calls
// that returned 0. A library without a resource ACL table passes nothing and returns 0.
hs_rc_t hpacscan(hpac_hdl_t *h, int32_t cls, uint32_t flags, hpac_scanfn_t fn, void *data, int32_t *count);
// The wire privilege word of a stored privilege byte (each right granted or denied, 65536 for bit 6).
int32_t hpacwire(uint8_t b);
// The record key of a request's 32-byte names (padded with blanks or zero bytes); "_ALL_" sets a bit of *wild.
int32_t hpacmkkey(int32_t cls, const char name[32], const char memtype[8], const char name2[32], char *key,
                  int32_t *wild);
void hpacunkey(int32_t cls, const char *key, char name[32], char memtype[8], char name2[32]);
int hpacmatch(int32_t cls, int32_t wild, const char *reqkey, int32_t keylen, const char *stored);
hs_rc_t hpacadd(hpac_hdl_t *h, int32_t cls, const char *key, int32_t word, int32_t gword);
hs_rc_t hpacaddmodel(hpac_hdl_t *h, int32_t cls, const char *key, const char *model);
int hpacsameuser(const hp_usertok_t *a, const hp_usertok_t *b);
void hpacerr(const hpac_hdl_t *h, const char *text, hs_rc_t status);
