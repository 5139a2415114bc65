// The file control block da_fcb_t: one per table and library in a process, shared by every open handle of
// the table. It holds the open metadata and data files and the images of the metadata records, is created
// for a new table (dacrfcb) or built from an existing one (daopfcb), adjusted to a further open (dachgfcb),
// flushed (daflfcb), re-read after another process changed the table (darfmdf), and written back when the
// last reference goes (dafrfcb). Also the table open request da_openreq_t.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dadelbm.h"
#include "daidx.h"
#include "dalaycache.h"
#include "damdf.h"
#include "daxcmgr.h"

// Request options.
constexpr uint32_t DA_OPT_STEXT = 0x20, DA_OPT_STRONG = 0x800, DA_OPT_COMPRESS = 0x2000, DA_OPT_ENCRYPT = 0x4000,
                   DA_OPT_STOREACC = 0x8000, DA_OPT_SORT = 0x10000, DA_OPT_NOREV = 0x20000, DA_OPT_OLDFMT = 0x40000,
                   DA_OPT_CLUSTER = 0x80000, DA_OPT_CHKACC = 0x2000000, DA_OPT_RANDPATH = 0x10000000,
                   DA_OPT_DYNLOCK = 0x40000000;
// Dirty flags.
constexpr uint32_t DA_DIRTY_DSFHEAD = 0x1, DA_DIRTY_DSHDR = 0x2, DA_DIRTY_COLS = 0x4, DA_DIRTY_IDX = 0x8,
                   DA_DIRTY_OWNER = 0x20;
// Release flags.
constexpr uint32_t DA_FR_WRITE = 0x1, DA_FR_DISCARD = 0x2, DA_FR_BLKLOCK = 0x4;

constexpr hs_rc_t DA_RC_BADACCESS = hs_rc(0x80000240);
constexpr hs_rc_t DA_RC_NOCOMPRESS = hs_rc(0x8000022A);  // the converter cannot compress
constexpr hs_rc_t DA_RC_NOCIPHER = hs_rc(0x8000022C);    // the converter cannot encrypt
constexpr hs_rc_t DA_RC_NOFCB = hs_rc(0x80000225);

// The table open request.
// The storage settings a library's handle carries into every open or create request (four 64-bit values
// and one 32-bit value). Memory only: no record stores them. A table's control block keeps those of the
// request that made it; a cluster copies its first member's.
struct da_storparm_t {
  int64_t v[4] = {};
  int32_t w = 0;
  bool operator==(const da_storparm_t &) const = default;
};

struct da_openreq_t {
  uint16_t namelen = 0;
  char name[32] = {};
  char memtype[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  int32_t valA = 0;
  int32_t bufsize = 0;
  int64_t dmrows = 0;
  uint32_t options = 0;
  int32_t mode = 0;
  int32_t hdrwarn = 0;
  int32_t valB = 0;
  char conv[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  uint8_t crdt[8] = {}, moddt[8] = {};
  int64_t valD = 0;
  double valE = -1;
  int32_t org = 0;
  uint16_t labellen = 0;
  char label[256] = {};
  char owner[28] = {};
  int32_t kept = 0;
  int32_t valG = 0, valH = 0;
  int32_t acclen = 0;
  char access[64] = {};
  uint8_t strongkey[64] = {};
  int32_t blockvals[2] = {};
  uint8_t valI[32] = {};
  int32_t valF = -1;
  int64_t partsize = 0;
  int16_t level[2] = {};
  int32_t mode4 = 0;
  uint8_t fileid[24] = {};
  int32_t dpfvalue = 0;
  char encname[32] = {};
  int32_t encnum = 0;
  int32_t valJ = 0, valK = 0;
  void *memlock = nullptr;
  // Cluster requests: 1 always opens a plain table; the member number; the partition date (days since
  // 1960-01-01, 0 none); the slot count (-1 unbounded); the number of value partitions. The stamp is valE.
  int32_t plainopen = 0;
  int32_t memnum = 0;
  double partdate = 0;
  int32_t nslots = 0;
  int32_t nparts = 0;
  da_storparm_t stor;  // the library handle's storage settings
};

struct da_fid_t;
struct da_iovec_t;
struct da_strpool_t;
struct da_vbcb_t;
struct da_namestr_t;
struct qv_nlssm_t;
struct da_fbcb_t;

// The block converter of a table (header flags 0x100003): the converter named by the header (one use
// taken), its open instance, its capability bits (its init state: 1 fixed blocks, 2 keeps a record,
// 4 compression, 8 encryption), and the image of its record XCHEAD (slot 8) without the prefix. The record
// holds no key: a cipher keeps its salt and key verifier there.
struct da_fcbxc_t {
  da_xc_t *xc = nullptr;
  da_xcinst_t *inst = nullptr;
  int32_t caps = 0;
  int32_t recstate = 0;  // positive: the record is written back at the last release of a writing open
  int32_t blockvals[2] = {};
  uint8_t rec[DA_XCHEAD_LEN - DA_PFX_LEN] = {};
};

struct da_fcb_t {
  da_fd_t *mdf = nullptr;
  da_fd_t *dpf = nullptr;
  int64_t diroff = 0;
  da_dsfhead_t dsfhead;
  da_dshdr_t hdr;
  uint8_t hdrblk[DA_HDRBLK_LEN - DA_PFX_LEN] = {};
  da_owner_t owner;
  uint16_t namelen = 0;
  char name[32] = {};
  std::string lname;  // lower-case name, used in file names and messages
  da_lib_t *lib = nullptr;
  int32_t mode = 0;
  int32_t refcnt = 0;
  uint32_t options = 0;
  uint32_t dirty = 0;
  uint32_t flags = 0;         // 0x20000 set through a handle's flag 0x4; 0x40000000 for the handle's view
  bool detached = false;      // torn down by a mode change refused elsewhere: handles only let go of it
  std::mutex mtx;             // index list and index records
  std::shared_mutex shlock;   // share modes of the handles of this process
  std::mutex shmtx;
  int32_t shusers = 0;        // handles of this block holding a share mode (under shmtx)
  uint8_t sort[DA_SORT_LEN - DA_PFX_LEN] = {};
  uint8_t fileid[24] = {};
  uint32_t encnum = 28;
  char encname[32] = {};
  int32_t keylen = 0;         // the access text this process was given (the converter's key)
  uint8_t key[64] = {};
  std::string stext;          // the stored text, owned here
  da_strpool_t *strpool = nullptr;  // the table's string pool (flushed by daflfcb, freed by dafrfcb)
  da_laycache_t laycache;           // the record layouts of the handles of this table (dalaycache)
  std::vector<da_fid_t *> handles;  // the handles using this block
  // Row I/O: the lock that orders cursors' update reads (shared) and writes, deletes and clears (exclusive),
  // the delete map (null while the table has none) and what it uses of this block, and the column statistics
  // routine the column layer installs (cursors call it for every element written).
  std::shared_mutex iolock;
  da_dmap_t *dmap = nullptr;
  da_dmhost_t dmhost;
  hs_rc_t (*minmax)(da_fcb_t *fcb, const da_iovec_t *el) = nullptr;
  // Index control blocks in chain order, the index names (34 bytes each), one index list per column (null
  // for a column no index uses) and the maxima over the indexes; guarded by `mtx`.
  da_icb_t *icbhead = nullptr, *icbtail = nullptr;
  std::vector<da_idxname_t> idxnames;
  std::vector<da_colidx_t *> colidx;
  int32_t maxkeylen = 0, maxkeycols = 0;
  da_vbcb_t *vbcb = nullptr;        // block control block of a table of variable-length blocks
  // Columns (daliom): the descriptors in column order (hdr.ncols of them) with their texts in the string
  // pool, the columns kept with a minimum and maximum (indexes into vars) and the lock of those areas.
  da_namestr_t *vars = nullptr;
  std::vector<int32_t> mmcols;
  std::mutex mmmtx;
  const qv_nlssm_t *mmcoll = nullptr;  // collation of character minimum/maximum (null: byte order)
  std::vector<da_strpool_t *> oldpools;  // pools replaced by a reload after column changes, freed at release
  da_fcbxc_t *xc = nullptr;   // the block converter, when the header has flags 0x100003
  // The counts as this block last read them from the stored header and directory or wrote them there. A
  // writer that holds the table without a share mode compares them with what is stored before it writes its
  // header back: what another process changed since, and this block did not, is taken up, not overwritten.
  struct {
    int64_t rows = 0, deleted = 0, dmrows = 0, dmoff = -1;
    uint32_t reuse = 0;
  } stored;
  da_fbcb_t *fbcb = nullptr;        // organisation 4: the fixed-block control block (dafiocb)
  // Organisation 1: the process lock of the concurrent-access cursors (daaclio), held while a thread works
  // on the table's files under their byte-range lock; any thread may release it (a read for update keeps it
  // until the rewrite).
  std::mutex aclmtx;
  std::condition_variable aclcv;
  bool aclheld = false;
  void *aclhold = nullptr;  // the cursor that keeps the locks from a read for update to its rewrite
  const void *aclowner = nullptr;  // the thread that took the process lock, which may take it again inside
  int32_t acldepth = 0;
  // Organisation 1: the open holds the metadata file's block lock while it reads the records.
  bool openlock = false;
  da_storparm_t stor;  // the storage settings of the request that made this block
};

hs_rc_t dacrfcb(da_lib_t *lib, da_openreq_t *req, const mdf_encparms *acc, da_fcb_t **out);
hs_rc_t daopfcb(da_lib_t *lib, da_openreq_t *req, const mdf_encparms *acc, da_fcb_t **out);
hs_rc_t dafndfcb(da_lib_t *lib, const da_openreq_t *req, da_fcb_t **out);
hs_rc_t dachgfcb(da_fcb_t *fcb, da_openreq_t *req);
hs_rc_t dafrfcb(da_fcb_t *fcb, uint32_t flags);
hs_rc_t daflfcb(da_fcb_t *fcb);
hs_rc_t dauprev(da_fcb_t *fcb);
hs_rc_t darfmdf(da_fcb_t *fcb);
// Checks an access text against the header's verifier (flag 4) or the text given at open.
hs_rc_t dachkacc(const da_fcb_t *fcb, const char *text, int32_t len, bool use_stored);
// Writes the data set header now.
hs_rc_t dawrhdr(da_fcb_t *fcb);
// Writes the directory (DSFHEAD) now.
hs_rc_t dawrdir(da_fcb_t *fcb);
// Records the header's counts (danotehdr) or the directory's delete-map slot (danotedir) as stored: after
// this block read them or wrote them back.
void danotehdr(da_fcb_t *fcb);
void danotedir(da_fcb_t *fcb);

// The spacing of converted blocks in the data file of a table with a converter: the header's block length
// plus block padding plus what the converter adds to a block (a cipher's 16-byte vector and 16-byte tag); 0 without one.
int64_t daxcblklen(const da_fcb_t *fcb);
// Proves a key against the table's converter record with a further instance of its converter (opened and
// closed at once): 0, or the open's status (0x80000240 wrong key, 0x80000267 no key, 0x80000243).
hs_rc_t daxcprove(const da_fcb_t *fcb, const uint8_t *key, int32_t keylen, uint32_t mode);
// Loads the stored text whose descriptor is at `off` (joined from its pieces in the string pool).
hs_rc_t dardstext(da_fcb_t *fcb, int64_t off);
