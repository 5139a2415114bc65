// The paged B-tree file under every B-tree index and every hybrid index's key tree: the bytes of its header
// page, directory blocks and pages (all in the writing host's byte order), the open tree bt_tree_t with its
// internal state bt_state_t, the open options, and the entry points of opening, directory loading, header
// writing and release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hsrc.h"
#include "ixfile.h"

struct bt_pool_t;
struct da_cry_t;
struct da_ixh_t;
struct hs_keybld_t;

// ---- the file ------------------------------------------------------------------------------------------
constexpr uint32_t BT_MAGIC = 340322;  // 0x00053162
constexpr uint32_t BT_VERSION = 1, BT_SUBVERSION = 2;
constexpr uint32_t BT_MINPAGE = 512, BT_MAXPAGE = 65536;
constexpr uint32_t BT_MAXUPPER = 65532;      // the upper bound of a new page is capped here
constexpr uint32_t BT_FILEFLAGS = 0x480;     // the only tree flags the header may carry
constexpr int32_t BT_HDRFIXED = 368;         // the fixed part of the header page read first
constexpr int32_t BT_HDRDIR = 296;           // the header's directory block
constexpr int32_t BT_HDRENTS = 352;          // the header's directory entries
constexpr int32_t BT_NSLOTS = 50;            // directory-page slots; the last one heads a chain
constexpr int32_t BT_CHAINSLOT = 49;
constexpr int32_t BT_DIRHDR = 56;            // a directory block's header
constexpr int32_t BT_PGHDR = 20;             // a page's header

// Directory block header: at byte 296 of the header page and at byte 0 of every directory page.
struct bt_dir_t {
  uint32_t next;      // the next directory page of the chain, 0 at the end
  uint32_t capacity;  // entries the block holds
  uint32_t count;     // entries in use
  uint32_t minidx;    // entry whose subtree holds the block's smallest key
  uint32_t maxidx;    // entry whose subtree holds the block's largest key
  uint32_t lastidx;   // entry recorded last; its run ends at the block's highest page
  uint64_t lastrows;  // rows held by the subtree recorded last
  uint32_t maxpages;  // largest page count of a subtree of the block
  uint8_t unused[20];
};
static_assert(sizeof(bt_dir_t) == 56 && offsetof(bt_dir_t, lastrows) == 24 && offsetof(bt_dir_t, maxpages) == 32);

// Directory entry: the root of a subtree, which is also the first page of its run, the run's page count,
// and two words kept for global trees.
struct bt_dirent_t {
  uint32_t root;
  uint32_t npages;
  uint32_t rsv[2];
};
static_assert(sizeof(bt_dirent_t) == 16);

// The header page's first 352 bytes; its directory entries follow to the end of the page.
struct bt_hdr_t {
  ix_prefix_t prefix;  // the owning index's prefix, copied in by the creator
  uint32_t magic;
  uint32_t version;
  uint32_t subversion;
  uint32_t pgsize;
  uint32_t freehead;   // first page of the free-page list
  uint32_t reserved;   // carried unchanged
  uint32_t flags;      // 0x400 unique keys, 0x80 no root rebuild on split
  uint8_t unused1[4];
  uint64_t rowsper;    // rows per subtree
  uint64_t nkeys;      // distinct keys
  uint32_t vallen;     // sub-version 2
  uint8_t unused2[8];
  int32_t slotidx;     // last used directory-page slot, -1 none
  uint32_t slots[BT_NSLOTS];
  uint8_t unused3[8];
  bt_dir_t dir;
};
static_assert(sizeof(bt_hdr_t) == 352 && offsetof(bt_hdr_t, magic) == 24 && offsetof(bt_hdr_t, flags) == 48 &&
              offsetof(bt_hdr_t, rowsper) == 56 && offsetof(bt_hdr_t, vallen) == 72 &&
              offsetof(bt_hdr_t, slotidx) == 84 && offsetof(bt_hdr_t, slots) == 88 &&
              offsetof(bt_hdr_t, dir) == BT_HDRDIR);

// Page header fields (at byte 0 of every page other than page 0 and the directory pages), read and written
// through bt_get32/bt_put32 and bt_get16/bt_put16: a page of a mapped image may lie at any even address.
constexpr int32_t BT_PG_NUM = 0, BT_PG_PREV = 4, BT_PG_NEXT = 8, BT_PG_FLAGS = 12, BT_PG_LOWER = 16,
                  BT_PG_UPPER = 18;
// Page kinds (the low five bits of the flags) and flags.
constexpr uint32_t BT_PK_INTERNAL = 1, BT_PK_LEAF = 2, BT_PK_OVERFLOW = 4, BT_PK_MASK = 0x1f, BT_PF_KEEP = 0x20,
                   BT_PF_USER = 0x40;
// Kinds a page check accepts (bit masks of btpgcheck).
constexpr uint32_t BT_CK_INTERNAL = 0x1, BT_CK_LEAF = 0x2, BT_CK_OVERFLOW = 0x4, BT_CK_USER = 0x8, BT_CK_FREE = 0x10;

inline uint32_t bt_get32(const uint8_t *p, int32_t off) {
  uint32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}
inline void bt_put32(uint8_t *p, int32_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }
inline uint16_t bt_get16(const uint8_t *p, int32_t off) {
  uint16_t v;
  std::memcpy(&v, p + off, 2);
  return v;
}
inline void bt_put16(uint8_t *p, int32_t off, uint16_t v) { std::memcpy(p + off, &v, 2); }

// Makes `page` (of `pgsize` bytes) an empty page numbered `pgno` with flags `flags`: siblings 0, lower 20,
// upper the page size capped at 65532.
void btpginit(uint8_t *page, uint32_t pgno, uint32_t pgsize, uint32_t flags);

// ---- the open tree -------------------------------------------------------------------------------------
// Tree flags kept in memory (only 0x80 and 0x400 reach the file).
constexpr uint32_t BT_F_DELPEND = 0x1, BT_F_NOWRITE = 0x2, BT_F_DIRBUF = 0x4, BT_F_MODIFIED = 0x8, BT_F_FOREIGN = 0x10,
                   BT_F_NOWRITE2 = 0x40, BT_F_NOROOTFIX = 0x80, BT_F_CURSOR = 0x100, BT_F_GLOBAL = 0x200,
                   BT_F_UNIQUE = 0x400, BT_F_CHANGED = 0x80000, BT_F_REOPENED = 0x100000;
// Tree states.
constexpr int32_t BT_S_NEW = 0, BT_S_READ = 1, BT_S_APPEND = 2, BT_S_UPDATE = 4, BT_S_IDLE = 6;
// Open options.
constexpr uint32_t BT_O_SHARED = 0x1, BT_O_UPDATE = 0x2, BT_O_BUILD = 0x4;
// btopen flags: create the file.
constexpr uint32_t BT_OPEN_CREATE = 0x4;

// A key or value handed to and from the operations.
struct bt_dbt_t {
  void *data = nullptr;
  uint32_t size = 0;
};

// Open options (80 bytes, copied by the open).
struct bt_openinfo_t {
  uint64_t dups = 1;            // 0 or 1; kept, no other effect
  uint32_t memory = 0;          // bytes for the page pool, 0 the default
  uint32_t reserved = 0;
  uint32_t minentries = 0;      // per page; 0 is 2, 1 is refused
  uint32_t pgsize = 8192;       // 512 to 65536
  void *compare = nullptr;      // must be null
  void *prefix = nullptr;       // must be null
  uint32_t byteorder = 0;       // 0 the host's, 1 the other one
  uint64_t rowsper = 0;         // rows per subtree of a new file
  uint32_t reserved2 = 1;
  uint32_t options = 0;         // BT_O_*
  uint32_t unique = 0;          // with BT_O_BUILD: unique keys
  uint32_t memflag = 1;         // 0: the caller had no option table to read its memory option from
  uint32_t vallen = 8;          // value length of a new file
  uint32_t writeahead = 0;      // the pool's leaf write-ahead switch
};
static_assert(sizeof(bt_openinfo_t) == 80 && offsetof(bt_openinfo_t, byteorder) == 40 &&
              offsetof(bt_openinfo_t, rowsper) == 48 && offsetof(bt_openinfo_t, writeahead) == 76);

struct bt_state_t;
struct bt_tree_t;

// The open tree, made by btopen. The operation slots that the record operations fill are null until they
// are built into this layer.
struct bt_tree_t {
  uint8_t lobound[64] = {}, hibound[64] = {};  // short range-scan bounds kept in place
  uint32_t reserved = 0;
  hs_rc_t (*free)(bt_tree_t *t) = nullptr;
  hs_rc_t (*close)(bt_tree_t *t, int64_t rows, bt_stat_t *stats, int32_t freeit) = nullptr;
  hs_rc_t (*del)(bt_tree_t *t, const bt_dbt_t *key, uint32_t flags) = nullptr;
  hs_rc_t (*get)(bt_tree_t *t, const bt_dbt_t *key, bt_dbt_t *value, uint32_t flags) = nullptr;
  hs_rc_t (*noop)() = nullptr;
  hs_rc_t (*lock)(bt_tree_t *t, int32_t mode) = nullptr;
  hs_rc_t (*put)(bt_tree_t *t, const bt_dbt_t *key, const bt_dbt_t *value, uint32_t flags) = nullptr;
  hs_rc_t (*seq)(bt_tree_t *t, bt_dbt_t *key, bt_dbt_t *value, int32_t op, int32_t *status) = nullptr;
  hs_rc_t (*sync)(bt_tree_t *t, uint32_t flags) = nullptr;
  bt_state_t *st = nullptr;
  int64_t nextrow = 1;
  int32_t state = BT_S_READ;
  da_ixh_t *fd = nullptr;
  uint8_t *keywork = nullptr;  // key length + 8 bytes; null in unique-key trees and read-only opens
  // the range scan
  int32_t rsfirst = 0, rsdone = 0;
  void *hikey = nullptr;
  int32_t hikind = 0, hilen = 0;
  void *lokey = nullptr;
  int32_t lokind = 0, lolen = 0;
  int32_t sfxcmp = 0;   // a search key longer than a leaf key is compared over its own length
  int32_t split = 0;    // a page split happened since the last report
  uint32_t memflag = 0;
  int64_t delivered = 0;
  int64_t pendrow = 0;
  int32_t pendflag = 0;
};

// Key buffers of the state: a work buffer, then the maximum and minimum keys of the file, of the current
// directory block and of the current subtree.
constexpr int BT_K_WORK = 0, BT_K_FILEMAX = 1, BT_K_FILEMIN = 2, BT_K_BLKMAX = 3, BT_K_BLKMIN = 4, BT_K_SUBMAX = 5,
              BT_K_SUBMIN = 6, BT_NKEYS = 7;

// The internal state of an open tree.
struct bt_state_t {
  uint32_t dirrsv[2] = {0xffffffffu, 0xffffffffu};  // the reserved words of directory entry 0
  bt_pool_t *pool = nullptr;
  bt_tree_t *tree = nullptr;
  da_ixh_t *fd = nullptr;
  hs_keybld_t *kd = nullptr;
  uint32_t keylen = 0;         // K
  uint8_t *keybuf = nullptr;   // K bytes
  // the options and the file
  bt_openinfo_t opts;
  uint32_t kind = 0;           // the index prefix's kind
  uint32_t freehead = 0;
  uint32_t minentries = 2;
  uint32_t pgsize = 0;
  uint32_t options = 0;        // BT_O_*
  int32_t phase0 = 1;
  uint32_t vallen = 0;
  uint32_t hdrrsv = 0;
  uint32_t flags = 0;          // BT_F_*
  // the forest position
  uint32_t root = 0;
  uint32_t movedfirst = 0, movedcount = 0;
  int32_t moved = 0, copyback = 0;
  int64_t rowsper = 0;         // R
  int64_t nsubs = 0;           // F: finished subtrees
  int64_t subrows = 0;         // E: rows in the current subtree
  int64_t lastcounted = 0;
  int64_t nkeys = 0;
  uint32_t lastpg = 0;
  int32_t lastisdir = 0;
  int32_t rerecord = 0;
  int32_t rootmade = 0;
  // big entries
  uint16_t ovthresh = 0;
  int32_t bigent = 0;
  // the header and the directory
  uint8_t *hdr = nullptr;          // the header page buffer
  bt_dir_t *curdir = nullptr;      // the current directory block
  uint8_t *prevdir = nullptr;
  uint8_t *dirbuf[2] = {nullptr, nullptr};
  uint8_t **dirpages = nullptr;    // the directory pages btloaddir read, in slot and chain order
  uint32_t dircap = 0, dircount = 0;
  // the update window
  int64_t winfirst = 0, winlast = -1;
  uint8_t *winblock = nullptr;
  uint32_t winpage = 0;
  int64_t winentry = 0;
  uint8_t *keys[BT_NKEYS] = {};
  // the pool's limits
  uint32_t buflimit = 0, deferlimit = 0;
  // the table's cipher when the pages other than page 0 are enciphered
  da_cry_t *cry = nullptr;
};

inline bt_hdr_t *bthdr(bt_state_t *st) { return reinterpret_cast<bt_hdr_t *>(st->hdr); }
inline bt_dirent_t *btdirents(bt_dir_t *d) { return reinterpret_cast<bt_dirent_t *>(reinterpret_cast<uint8_t *>(d) + BT_DIRHDR); }

// Opens a tree over the component file `fd` in two phases (phase 0: check the options and build the tree
// record; phase 1: create or read the header, open the page pool, install the page ciphers of an enciphered
// table, and position on the first subtree). `flags` BT_OPEN_CREATE creates. 0, or -2 bad options, -3 bad
// magic, page size, flags or header fields, -4 no memory, -5 a short read, -6 the header could not be
// written, -8 another version, -9 a page too small for two entries, -1 anything else. A failed phase frees
// the tree and sets *tree to null.
hs_rc_t btopen(da_ixh_t *fd, uint32_t flags, const bt_openinfo_t *opts, const ix_prefix_t *prefix, bt_tree_t **tree,
               int32_t phase);
// Reads the directory pages of an opened file and sets the pool's page bounds: 0, -4, -5, or -1 for a
// directory that cannot be right (a capacity, count, run or chain outside the file).
hs_rc_t btloaddir(bt_tree_t *tree);
// Stores the header's fixed fields from the open tree and writes the header page: 0 or -1.
hs_rc_t btwrhdr(bt_state_t *st);
// Releases the tree and everything it holds without writing anything: 0.
hs_rc_t btfree(bt_tree_t *tree);
// Frees an internal state: its pool (nothing written), header, directory and key buffers.
void btstatefree(bt_state_t *st);
// Checks a page used as one of the kinds `kinds` (BT_CK_*) at number `pgno`: its own number, its kind, its
// bounds and its entry offsets. 0, or -1 (traced) for a page that cannot be right.
hs_rc_t btpgcheck(const bt_state_t *st, const uint8_t *page, uint32_t pgno, uint32_t kinds);
// The do-nothing operation.
hs_rc_t ixnoop();
