// Index control blocks: one da_icb_t per index of a table, owned by the table's file control block and shared
// by every handle of the table in the process; the per-column index lists; the table-handle operations that
// create, drop, replace, open and describe indexes; and the index component handle (da_ixh_t) through which
// the index layer reads and writes an index's IDX, AUX or HYB component file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "damdf.h"
#include "hskeybld.h"

struct da_fcb_t;
struct da_fid_t;
struct da_namestr_t;  // a column descriptor (the table's column definitions)

// Index create/drop/open flags.
constexpr uint32_t DA_IXF_AUX = 0x20, DA_IXF_IDX = 0x40, DA_IXF_HYB = 0x200, DA_IXF_CRYPT = 0x4000,
                   DA_IXF_STRONG = 0x2000;
constexpr uint32_t DA_IXO_AUX = 0x2, DA_IXO_RDONLY = 0x4, DA_IXO_HYB = 0x8, DA_IXO_DIRECT = 0x10, DA_IXO_NOW = 0x20;
// Components of an index, in descriptor order.
constexpr int DA_IXC_IDX = 0, DA_IXC_AUX = 1, DA_IXC_HYB = 2;

// ICB state flags.
constexpr uint32_t DA_ICBS_REC = 0x1, DA_ICBS_SIZE = 0x2, DA_ICBS_NEW = 0x4, DA_ICBS_STATS = 0x40;
// ICB check flags (from the open check).
constexpr uint32_t DA_ICBK_IDXREV = 0x1, DA_ICBK_IDXMISS = 0x2, DA_ICBK_AUXREV = 0x4, DA_ICBK_AUXMISS = 0x8,
                   DA_ICBK_IDXSTATE = 0x10, DA_ICBK_AUXSTATE = 0x20, DA_ICBK_STATS = 0x40, DA_ICBK_HYBREV = 0x80,
                   DA_ICBK_HYBMISS = 0x100, DA_ICBK_HYBSTATE = 0x200, DA_ICBK_ATTN = 0x80000000u;

// Statuses of index operations.
constexpr hs_rc_t DA_RC_NOIDX = hs_rc(0x80000225);      // no such index or component
constexpr hs_rc_t DA_RC_IDXEXISTS = hs_rc(0x8000021C);  // the component exists already
constexpr hs_rc_t DA_RC_IDXMODE = hs_rc(0x8000023F);    // the table handle's open mode does not allow it
constexpr hs_rc_t DA_RC_IDXCHECK = 515;                 // the open check found an index that needs attention
constexpr hs_rc_t DA_RC_IDXINUSE = 514;                 // a component to drop is in use (a warning)
constexpr hs_rc_t DA_RC_IDXEOF = 518;                   // read at or beyond the logical size
constexpr hs_rc_t DA_RC_IDXCHANGED = 519;               // the lock found the component changed by another process

// What the table handle and the index layer see of an index (daqueryicb and daidxinfo hand out pointers to it).
struct da_icbpub_t {
  const char *name = nullptr;          // the index record's name field (namelen bytes, not terminated)
  hs_keybld_t *keybld = nullptr;
  int32_t kind = 0;
  uint32_t flags = 0;
  int32_t keylen = 0;
  int32_t ncols = 0;
  da_namestr_t **cols = nullptr;       // the key columns' descriptors, in key order
  const int32_t *colnums = nullptr;    // 1-based column numbers, in key order
  const uint8_t *low = nullptr, *high = nullptr;  // keylen bytes each
  int64_t statA = 0, statB = 0, statC = 0;
  int32_t statD = 0;
  int32_t namelen = 0;
};

struct da_ixh_t;

// The key range of an index (lowest and highest key, key length bytes each), kept as the key statistics of
// its record: the index layer widens it and sets DA_KR_CHANGED, and the next write of the control block
// writes the statistics.
constexpr uint32_t DA_KR_CHANGED = 0x40;
struct da_keyrange_t {
  uint8_t *low = nullptr, *high = nullptr;
  uint32_t flags = 0;
};

struct da_ixmap_t;

// The newest read-only mapping of a component that its handles share: a handle opened while another of the
// same component holds a mapping of the same length takes that one instead of mapping the file again (an
// index read by many WHERE threads opens a handle per thread). The mapping is unmapped when the last handle
// holding it lets it go; closing the component's file forgets it, so a file opened later is mapped afresh.
struct da_ixshare_t {
  std::mutex m;
  std::weak_ptr<const da_ixmap_t> newest;
};

// One component (IDX, AUX or HYB) of an index.
struct da_icbcomp_t {
  da_fd_t *fd = nullptr;     // open while any handle has it open
  int32_t refs = 0;
  std::shared_ptr<da_ixshare_t> share = std::make_shared<da_ixshare_t>();
  std::vector<da_ixh_t *> handles;  // the open handles of the component, of every table handle (under hmtx)
  int32_t blocksize = 0;
  int64_t *hdroff = nullptr; // fields of the record image
  int64_t *size = nullptr;
  int32_t *state = nullptr;
  int64_t sizeoff = 0;       // metadata-file offset of the size field
};

// The lock between the index layer's writers and readers of one index in the process: a writer that makes
// what it wrote visible (the end of a pass through the telling of the other handles) holds it exclusively,
// readers hold it shared for each read. Writers go first: once a writer waits, new readers wait behind it,
// so readers that follow one another without a gap never starve it. The writing thread may take it again,
// exclusively or shared, while it holds it (its own reads and the change callbacks it runs); a reader must
// not take it twice.
class da_ixrwlock_t {
 public:
  void lock() {
    std::unique_lock<std::mutex> g(m_);
    if (writer_ && owner_ == std::this_thread::get_id()) {
      ++depth_;
      return;
    }
    ++waiting_;
    cv_.wait(g, [this] { return !writer_ && readers_ == 0; });
    --waiting_;
    writer_ = true;
    owner_ = std::this_thread::get_id();
    depth_ = 1;
  }
  void unlock() {
    std::lock_guard<std::mutex> g(m_);
    if (--depth_ > 0) return;
    writer_ = false;
    owner_ = std::thread::id();
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock<std::mutex> g(m_);
    if (writer_ && owner_ == std::this_thread::get_id()) {
      ++depth_;
      return;
    }
    cv_.wait(g, [this] { return !writer_ && waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard<std::mutex> g(m_);
    if (writer_ && owner_ == std::this_thread::get_id()) {
      --depth_;
      return;
    }
    if (--readers_ == 0 && waiting_ > 0) cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int32_t readers_ = 0, waiting_ = 0, depth_ = 0;
  bool writer_ = false;
  std::thread::id owner_;
};

// The index control block.
struct da_icb_t {
  da_icb_t *next = nullptr, *prev = nullptr;
  da_fcb_t *fcb = nullptr;
  int64_t recoff = -1;
  uint32_t state = 0;        // DA_ICBS_*
  uint32_t check = 0;        // DA_ICBK_*
  da_icbpub_t pub;
  hs_keybld_t kb{};
  bool kbmade = false;
  da_idxrec_t rec;           // the index record image
  da_keystat_t *stats = nullptr;
  da_icbcomp_t comp[3];
  // Concurrent-access (organisation 1) tables: the lock of the component block between handles.
  std::unique_ptr<std::mutex> o1mtx;
  std::unique_ptr<std::shared_mutex> o1rw;
  int32_t o1shared = 0;      // shared holders, under o1mtx
  int32_t o1answer = 0;      // the first shared holder's lock answer
  std::vector<da_namestr_t *> colptrs;
  // Guards the components' handle lists; held while the change callbacks of those handles run.
  std::mutex hmtx;
  da_keyrange_t keyrange;
  // Held exclusively by an index writer from the end of a pass through the change callbacks, shared by the
  // readers of the process (hybrid indexes).
  da_ixrwlock_t ixrw;
  // Writes to the component files and size changes through the handles of this process (daidxstamp).
  std::atomic<uint64_t> writes{0};
};

// One entry of a column's index list.
struct da_colidx_t {
  int32_t capacity = 0, count = 0, ncomposite = 0;
  std::vector<da_icbpub_t *> list;
};

// An index name as the file control block and the table handle keep it (34 bytes).
struct da_idxname_t {
  uint16_t len = 0;
  char name[32] = {};
};

// An index name with its public part, for a table handle that carries its own index list.
struct da_fididx_t {
  da_idxname_t name;
  da_icbpub_t *pub = nullptr;
};

// The operations of an index component handle, in slot order.
struct da_ixhops_t {
  hs_rc_t (*read)(da_ixh_t *h, void *buf, int32_t len, int64_t off, int32_t *count);
  hs_rc_t (*write)(da_ixh_t *h, const void *buf, int32_t len, int64_t off, int32_t *count);
  hs_rc_t (*setsize)(da_ixh_t *h, int64_t size);
  hs_rc_t (*close)(da_ixh_t *h, int mode);
  hs_rc_t (*lock)(da_ixh_t *h, int mode, void *unused, int32_t wait);
  hs_rc_t (*flush)(da_ixh_t *h, int32_t value);
};

// A change callback of a component handle: told that another handle of the same component wrote and
// flushed, or that the table was re-read after another process changed it. It gets its own handle (whose
// `chgarg` carries its argument) and runs in the thread that caused the change.
using da_ixchg_t = hs_rc_t (*)(da_ixh_t *h);

// A read-only mapping of a component file: `len` bytes from offset 0.
struct da_ixmap_t {
  const uint8_t *addr = nullptr;
  int64_t len = 0;
};

// The index component handle that daopidx returns.
struct da_ixh_t {
  da_ixhops_t ops{};
  da_fd_t *fd = nullptr;
  int32_t blocksize = 0;
  int64_t *psize = nullptr;   // the record image's size field
  int32_t ncols = 0;
  da_namestr_t **cols = nullptr;
  hs_keybld_t *keybld = nullptr;
  da_fid_t *fid = nullptr;
  da_icb_t *icb = nullptr;
  da_icbcomp_t *comp = nullptr;
  int compno = 0;
  uint32_t oflags = 0;
  int64_t sizeoff = 0;
  // The block buffer of update opens: the number of the block it holds (-1 none) and whether that block
  // holds writes. Several threads may read through one handle (WHERE threads sharing an index's handle):
  // reads of whole blocks go to the file and change nothing on the handle, reads of a part of a block go
  // through the buffer under `bufmtx`; writes come from one thread at a time.
  std::vector<uint8_t> buf;
  std::atomic<int64_t> bufblk{-1};
  std::atomic<bool> bufdirty{false};
  std::mutex bufmtx;
  int64_t pos = 0;            // the end of the last write
  int64_t lowchg = INT64_MAX; // lowest changed position
  int lockstate = 2;          // 0 shared, 1 exclusive, 2 none
  bool deferred = true;       // size changes are written by a flush rather than at once
  std::vector<uint8_t> work;  // 64 KiB work buffer of the page converters (components of encrypted tables)
  std::vector<uint8_t> scratch;  // page-sized scratch buffer of the page converters (the largest page, 64 KiB)
  bool refresh = false;       // told by another handle to re-read the size field
  // What the index layer keeps on the handle: the change callbacks and their argument, the open B-tree
  // using the component, the offset of its first record, the index's key range, and whether rows whose key
  // is missing are left out of the index (index flag 2).
  da_ixchg_t chgcb[2] = {nullptr, nullptr};
  void *chgarg = nullptr;
  void *owner = nullptr;
  int64_t useroff = 0;
  da_keyrange_t *keyrange = nullptr;
  bool nomiss = false;
  // A read-only image of the component for read opens of a one-partition component of a local library and
  // an unencrypted table: null, or the newest mapping. A read that finds the logical size changed maps the
  // file anew (or takes the component's shared mapping of that length); earlier mappings stay held until the
  // handle closes, so a reader holding an address into one is never left with an unmapped page.
  std::atomic<const da_ixmap_t *> image{nullptr};
  bool mappable = false;
  std::mutex mapmtx;
  std::vector<std::shared_ptr<const da_ixmap_t>> maps;
};

// The logical size of a component: the index record's size field, which every handle of the component
// shares and a writing handle changes while handles of other threads read it; so it is only read and written
// whole, atomically (a plain load and store on the machine, nothing on the read path waits).
inline int64_t daixsize(const int64_t *field) {
  return std::atomic_ref<int64_t>(*const_cast<int64_t *>(field)).load(std::memory_order_acquire);
}
inline void daixsetsize(int64_t *field, int64_t size) {
  std::atomic_ref<int64_t>(*field).store(size, std::memory_order_release);
}
inline int64_t daixhsize(const da_ixh_t *h) { return daixsize(h->psize); }

// Table-handle operations.
hs_rc_t dacridx(da_fid_t *fid, const char *name, int namelen, uint32_t flags, int32_t ncols, const int32_t *cols);
hs_rc_t dadropidx(da_fid_t *fid, const char *name, int namelen, uint32_t flags);
hs_rc_t darenidx(da_fid_t *fid, const char *newname, int newlen, const char *oldname, int oldlen, uint32_t flags);
hs_rc_t daopidx(da_fid_t *fid, const char *name, int namelen, uint32_t flags, da_ixh_t **out);
hs_rc_t daclidx(da_ixh_t *h, int mode);
hs_rc_t daidxinfo(da_fid_t *fid, int32_t column, int32_t *count, da_icbpub_t *const **list);
hs_rc_t daqueryicb(da_fid_t *fid, const char *name, int namelen, da_icbpub_t **out);
// What tells a reader that an index changed since it looked: the index's control block, the count of writes
// through the handles of this process and the components' sizes. Equal stamps: no change this process could
// see. 0; DA_RC_NOIDX; 1 when the table's index files are shared with other processes' writers (organisation 1
// or dynamic locking), whose changes no stamp shows.
struct da_idxstamp_t {
  const void *icb = nullptr;
  uint64_t writes = 0;
  int64_t size = 0;
  bool operator==(const da_idxstamp_t &) const = default;
};
hs_rc_t daidxstamp(da_fid_t *fid, const char *name, int namelen, da_idxstamp_t *out);
// The statistics record: low key, high key, statistics A, B, C and D.
struct da_keystatrec_t {
  const uint8_t *low = nullptr, *high = nullptr;
  int64_t statA = 0, statB = 0, statC = 0;
  int32_t statD = 0;
};
hs_rc_t dasetkeystat(da_fid_t *fid, const char *name, int namelen, const da_keystatrec_t *stats);

// File-control-block operations.
hs_rc_t daopicbs(da_fcb_t *fcb);
hs_rc_t dackicbs(da_fcb_t *fcb);
hs_rc_t daflicb(da_icb_t *icb);
hs_rc_t daclicbf(da_icb_t *icb);
void daclicb(da_icb_t *icb);
da_icb_t *dafndicb(da_fcb_t *fcb, const char *name, int len);
// Writes every changed index record (the index part of the flush); 0 or the last failure.
hs_rc_t daflicbs(da_fcb_t *fcb);
// Frees every control block and the column index lists (the last release of the file control block);
// `close_files` closes the component files first (a write-back release).
hs_rc_t dafricbs(da_fcb_t *fcb, bool close_files);
// Re-reads the index records that the open index handles of a table handle use (after another process
// changed the table).
hs_rc_t darficbs(da_fid_t *fid);
// After another process changed the table (darfmdf): re-reads the records and file information of every
// index with an open component, drops the clean buffered blocks of their handles and runs the change
// callbacks of every handle. 0 or the last failure.
hs_rc_t darfidx(da_fcb_t *fcb);
// Reads and decodes the index record at `off` of a metadata file (its length checked before it is read).
hs_rc_t daidxrd(da_fd_t *mdf, int64_t off, da_idxrec_t *r);
// Index names compare by length, then byte by byte without regard to case.
bool daidxname_eq(const char *a, int alen, const char *b, int blen);
