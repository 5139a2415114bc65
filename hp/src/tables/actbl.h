// The system table store: the small store that the password database and the ACL tables keep their tables
// in. It opens a table with retries while another process holds it, creates it with its columns, index and
// first rows, appends rows while keeping its indexes, runs a keyed operation (read, take, delete, rewrite,
// collect) through an index, and closes pending index handles. Rows pass through the handle's record
// buffer; the key of a keyed operation comes from a row image in its key buffer.
#pragma once

#include <cstdint>
#include <mutex>

#include "daidx.h"
#include "daiom.h"
#include "daliom.h"
#include "dapub.h"
#include "hsrc.h"
#include "ixfile.h"

struct da_fid_t;
struct da_lock_t;

// Statuses of the store.
constexpr hs_rc_t AC_RC_NOTABLE = hs_rc(0x80000225);   // the table does not exist or is not open
constexpr hs_rc_t AC_RC_BUFFULL = hs_rc(0x80000010);   // a row did not fit the record or key buffer
constexpr hs_rc_t AC_RC_BADREQ = hs_rc(0x80000220);    // a create names a key column the table lacks
constexpr hs_rc_t AC_RC_NOMEM = hs_rc(0x80000407);
constexpr hs_rc_t AC_RC_INUSE = hs_rc(0x80000232);     // the table is in use by another process

// Open modes of the open request.
constexpr int32_t AC_INPUT = 0, AC_CREATE = 1, AC_UPDATE = 2;

// Keyed operation codes.
constexpr int32_t AC_OP_READ = 0, AC_OP_TAKE = 1, AC_OP_DELETE = 2, AC_OP_REWRITE = 4, AC_OP_COLLECT = 8;

// Index-list state words of an open table.
constexpr int32_t AC_IX_CLOSED = 0, AC_IX_UPDATE = 1, AC_IX_READ = 2;
// States of an index entry: update handle open, read handle open, closed (2 and above).
constexpr int32_t AC_IXE_UPDATE = 0, AC_IXE_READ = 1, AC_IXE_CLOSED = 2;

constexpr int AC_MAXKEYS = 8;
constexpr int64_t AC_SEGROWS = 8192;  // segment size of a table created without one
constexpr int AC_MAXTABLES = 3;

// A key column name of a create: a 16-bit length and 32 characters.
struct ac_keyname_t {
  uint16_t len = 0;
  char name[32] = {};
};

// One index of a system table, linked in a circular list.
struct ac_ixent_t {
  ac_ixent_t *next = this;
  int32_t state = AC_IXE_CLOSED;
  ix_upd_t *upd = nullptr;
  ix_file_t *file = nullptr;
  int32_t nkeys = 0;
  da_idxname_t name;
  da_icbpub_t *icb = nullptr;            // from DAQUERYICB
  ac_keyname_t keys[AC_MAXKEYS];          // key column names for a create
  da_fid_t *fid = nullptr;               // the open table it belongs to
  int64_t firstrow = 0;                  // the first row number of the last append
  int64_t rows = 0;                      // rows in that append
  hs_rc_t status = 0;                    // of the last operation on this index
};

// An item of the collect list: 8 bytes of a profile row from its eleventh byte, and its second byte.
struct ac_item_t {
  char name[8];
  uint8_t priv;
};

// The store handle. The record buffer runs from `rbuf` to `rend`; `rcur` is its current place (where a read
// appends and where an append or rewrite takes its next row). The key buffer holds one row image at
// `kcur`; `kend` is its end.
struct ac_tbl_t {
  void *owner = nullptr;
  da_lib_t *lib = nullptr;
  da_openreq_t req;
  da_fid_t *fids[AC_MAXTABLES] = {};
  int32_t ixstate[AC_MAXTABLES] = {};
  ac_ixent_t *ixhead = nullptr;
  int32_t ncols = 0;
  da_namestr_t *cols = nullptr;
  uint8_t *rbuf = nullptr, *rcur = nullptr, *rend = nullptr;
  uint8_t *kcur = nullptr, *kend = nullptr;
  hs_rc_t bufstat = 0;
  int64_t rowsper = 1;       // rows to append per call
  int32_t nbufs = 1;         // I/O buffers
  uint32_t ixflags = 80;     // index create flags (segmented B-tree)
  int32_t opcode = 0;        // keyed operation
  int32_t keylen = 0;        // key length override, 0 = the whole key
  int32_t nitems = 0, capitems = 0;
  ac_item_t *items = nullptr;  // the collect list of operation 8
  char ownertok[28] = {};
  // The member locks of the tables this handle opened (acopen takes them, acclose gives them back).
  struct {
    da_fid_t *fid = nullptr;
    da_lock_t *lock = nullptr;
    int kind = 0;
  } held[AC_MAXTABLES];
  int32_t taken = 0;         // the take of the current keyed operation found its row
  int32_t parallel = 0;      // asks for parallel segments; the keyed operation clears it and runs them in turn
  int32_t maxworkers = 0;
};

// Process settings of the store: retries and their delay for a table in use, the debug switch, and an
// optional process-wide lock around opens and creates.
struct ac_settings_t {
  int32_t retries = 50;
  int32_t delay = 1;  // seconds
  int32_t debug = 0;
  std::mutex *lock = nullptr;
};
extern ac_settings_t ac_settings;

// Fills the system-table open settings into an open request: lock class 1, open flags 4, I/O buffer 8192
// bytes, the table setting 1024 and the per-open setting 20.
void acsysreq(da_openreq_t *req);

// Opens the table of the open request. The table is locked against other processes for its open mode
// (shared for input, exclusive for update) before it is opened; a table another process holds is tried
// again after the retry delay, up to the retry count.
hs_rc_t acopen(ac_tbl_t *t, da_fid_t **out);
// Closes a table acopen opened (after its index handles were flushed) and releases its member lock.
hs_rc_t acclose(ac_tbl_t *t, da_fid_t *fid);
hs_rc_t accreat(ac_tbl_t *t, da_fid_t **out);
hs_rc_t acixbuild(ac_tbl_t *t, da_fid_t *fid, int32_t *state, ac_ixent_t *ent);
hs_rc_t VerifyIndexes(ac_tbl_t *t, da_fid_t *fid, int32_t *state, ac_ixent_t *ent);
hs_rc_t VerifyIndexSeg(ac_tbl_t *t, da_fid_t *fid, ac_ixent_t *ent, int64_t start);
hs_rc_t acixflush(ac_ixent_t *head);

hs_rc_t acrowget(ac_tbl_t *t, int32_t ncols, const da_namestr_t *cols, void *row);
hs_rc_t ackeyget(ac_tbl_t *t, int32_t ncols, const da_namestr_t *cols, void *row);
hs_rc_t acrowput(ac_tbl_t *t, const void *bytes, int32_t len);
hs_rc_t aclistadd(ac_tbl_t *t, const uint8_t *row);

// The row width of a set of columns: the sum of their widths.
int32_t acrowlen(int32_t ncols, const da_namestr_t *cols);
