// The paged B-tree file under every B-tree index and every hybrid index's key tree: the bytes of its header
// page, directory blocks and pages (all in the writing host's byte order), the open tree bt_tree_t with its
// internal state bt_state_t, the open options, and the entry points of opening, directory loading, header
// writing and release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hsrc.h"
#include "ixnoop.h"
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
// A reopen that failed left the tree closed: its record stays for everyone who holds it, but it holds no
// header, directory or pool until a later reopen succeeds (BT_F_GONE).
constexpr uint32_t BT_F_GONE = 0x200000;
// Tree states.
constexpr int32_t BT_S_NEW = 0, BT_S_READ = 1, BT_S_APPEND = 2, BT_S_UPDATE = 4, BT_S_IDLE = 6;
// Open options.
constexpr uint32_t BT_O_SHARED = 0x1, BT_O_UPDATE = 0x2, BT_O_BUILD = 0x4;
// btopen flags: create the file; phase 1 of a reopen (a failure closes the tree and keeps its record).
constexpr uint32_t BT_OPEN_CREATE = 0x4, BT_OPEN_REOPEN = 0x8;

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
  void *pendkeys = nullptr;  // the index layer's keys of the current segment not yet put (a new build)
};

// Key buffers of the state: a work buffer, then the maximum and minimum keys of the file, of the current
// directory block and of the current subtree.
constexpr int BT_K_WORK = 0, BT_K_FILEMAX = 1, BT_K_FILEMIN = 2, BT_K_BLKMAX = 3, BT_K_BLKMIN = 4, BT_K_SUBMAX = 5,
              BT_K_SUBMIN = 6, BT_NKEYS = 7;

// A position: a pinned page and an entry index on it.
struct bt_epos_t {
  uint8_t *page = nullptr;
  uint16_t index = 0;
};
// One step of the descent path: an internal page and the entry whose child was followed.
struct bt_pathent_t {
  uint32_t pgno;
  uint16_t index;
  uint16_t pad;
};
static_assert(sizeof(bt_pathent_t) == 8);

// In-memory tree flag: equal keys are refused (mode 0 answers 1).
constexpr uint32_t BT_F_NODUPS = 0x20;
// Overflow marks: values, keys kept in overflow chains.
constexpr uint32_t BT_OV_VALUE = 1, BT_OV_KEY = 2;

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
  // the record operations
  uint32_t entsize = 0;              // S: a leaf entry's size
  bt_epos_t pos;                     // the position btlocate returns
  bt_pathent_t *path = nullptr;      // the descent path
  uint32_t depth = 0, pathcap = 0;
  uint32_t pathleaf = 0;             // the leaf the last descent reached
  int32_t pathshift = 0;             // leaf steps the neighbour walks took from it (negative: backward)
  uint8_t *pinned = nullptr;         // the page pinned across calls (the last position handed out)
  uint32_t curpg = 0;                // the cursor: page (0 unset) and entry
  uint16_t curidx = 0;
  int64_t savedval = 0;              // the value last returned by the cursor (global trees, 8-byte values)
  int32_t hintdir = 0;               // insert hint: 0 none, 1 backward, 2 forward
  uint32_t hintpg = 0;
  uint16_t hintidx = 0;
  uint32_t apppgno = 0;              // the append page (the pinned page) of mode-10 puts, 0 none
  uint16_t appidx = 0;
  // The right edge of a tree filled in key order (bthyput): the last leaf a search reached and its parent,
  // so that the next last leaf is begun without a descent (btsplitlast). 0 when not known; a descent, a
  // split, a freed page or a released append page forgets them.
  uint32_t edgeleaf = 0, edgepar = 0;
  uint32_t ovmarks = 0;              // BT_OV_*: the tree keeps values or keys in overflow chains
  uint8_t *ovkey = nullptr, *ovval = nullptr;  // buffers of keys and values read from overflow chains
  uint32_t ovkeycap = 0, ovvalcap = 0;
  std::vector<uint32_t> dirnos;      // the page numbers of dirpages
  uint32_t backrun = 0;              // the run a copied-back subtree fills again, 0 when none
  int32_t isview = 0;                // a private row view: shares the header and directory of its source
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
// Frees what an open tree holds besides its state and tree records: the pool, the path, the overflow
// buffers, the header, the directory pages and buffers and the key buffers (a reopen makes them again).
void btstaterelease(bt_state_t *st);

// ---- the record operations -----------------------------------------------------------------------------
// Page fields.
inline uint32_t btnent(const uint8_t *pg) { return (bt_get16(pg, BT_PG_LOWER) - BT_PGHDR) / 2u; }
inline uint16_t btslot(const uint8_t *pg, uint32_t i) { return bt_get16(pg, BT_PGHDR + 2 * static_cast<int32_t>(i)); }
inline void btsetslot(uint8_t *pg, uint32_t i, uint16_t v) { bt_put16(pg, BT_PGHDR + 2 * static_cast<int32_t>(i), v); }
inline uint32_t btkindof(const uint8_t *pg) { return bt_get32(pg, BT_PG_FLAGS) & BT_PK_MASK; }
inline uint32_t btpgno(const uint8_t *pg) { return bt_get32(pg, BT_PG_NUM); }
inline uint32_t btprev(const uint8_t *pg) { return bt_get32(pg, BT_PG_PREV); }
inline uint32_t btnext(const uint8_t *pg) { return bt_get32(pg, BT_PG_NEXT); }
// The size of internal entry `i`: 12 + key length (8 for an overflow reference) rounded up to 4.
uint32_t btintsize(const uint8_t *pg, uint32_t i);
// The pages the pool knows (page count): every walk over links read from the file ends within it.
uint32_t btpagecount(const bt_state_t *st);
// A tree page (internal or leaf, per `kinds`) of the pool, pinned, or null (traced) when it cannot be read
// or is of another kind.
uint8_t *btpgget(bt_state_t *st, uint32_t pgno, uint32_t kinds);
void btpgput(bt_state_t *st, uint8_t *pg, int dirty);
// The leaf `to` reached from leaf `from` along its next (forward) or previous link, pinned, or null (traced)
// when its link back does not name `from`: a damaged level.
uint8_t *btwalkto(bt_state_t *st, uint32_t from, uint32_t to, bool forward);
// Releases the page pinned across calls (dirty when it is the append page).
void btunpin(bt_state_t *st);
// Forgets the cursor, the insert hint and the append page (the current subtree changed).
void btforget(bt_state_t *st);
// Whether writing is barred: a tree opened for reading only.
bool btreadonly(const bt_state_t *st);

// Key comparison and entry fetch.
int btcmp(bt_state_t *st, const bt_dbt_t *key, const bt_epos_t *pos);
hs_rc_t btret(bt_state_t *st, const bt_epos_t *pos, bt_dbt_t *key, bt_dbt_t *value);
// Search: the position of `key` in the current subtree (pinned), *exact 1 when a leaf entry equals it.
bt_epos_t *btlocate(bt_state_t *st, const bt_dbt_t *key, int *exact);
hs_rc_t btpathpush(bt_state_t *st, uint32_t pgno, uint16_t index);
// Moves the descent path along with the neighbour walks of the last search, so that it leads to the leaf
// the search ended on: 0 or -1.
hs_rc_t btpathfix(bt_state_t *st);
void btpgrelease(bt_state_t *st, uint8_t *pg);
uint8_t *btpgtake(bt_state_t *st, uint32_t *pgno);
// Lookup and cursor.
hs_rc_t btget(bt_tree_t *t, const bt_dbt_t *key, bt_dbt_t *value, uint32_t flags);
bt_epos_t *btlowest(bt_state_t *st, const bt_dbt_t *key, int *exact);
hs_rc_t btseq(bt_tree_t *t, bt_dbt_t *key, bt_dbt_t *value, int32_t op, int32_t *exact);
hs_rc_t btcurset(bt_state_t *st, bt_epos_t *pos, const bt_dbt_t *key, int32_t op, int *exact);
hs_rc_t btcurpurge(bt_state_t *st);
// The first (or last) entry of the subtree at `root`, pinned: 0, 1 for an empty subtree, -1.
hs_rc_t btedge(bt_state_t *st, uint32_t root, bt_epos_t *pos, bool first);
// Insert, split, delete.
hs_rc_t btput(bt_tree_t *t, const bt_dbt_t *key, const bt_dbt_t *value, uint32_t mode);
hs_rc_t btsplit(bt_state_t *st, uint8_t *page, const uint8_t *item, uint32_t ilen, uint32_t marks, uint16_t skip);
hs_rc_t btrootfix(bt_state_t *st, uint8_t *root, uint8_t *left, uint8_t *right);
// The split of the full last leaf `leaf` of a level by an entry that sorts above all of it, as btsplit makes
// it there without a descent: a new right leaf holding `item` alone, named at the end of `parent` (pinned:
// the last page of its level, whose last entry names `leaf`, with room for the separator). Unpins both
// (dirty) and gives the new leaf pinned, or null when no page could be taken (nothing changed, `parent`
// unpinned, `leaf` still pinned).
uint8_t *btsplitlast(bt_state_t *st, uint8_t *leaf, uint8_t *parent, const uint8_t *item, uint32_t ilen);
// The room a leaf separator of this tree takes in its parent, its slot included.
uint32_t btseproom(const bt_state_t *st);
hs_rc_t btdelet(bt_tree_t *t, const bt_dbt_t *key, uint32_t flags);
hs_rc_t btentdrop(bt_state_t *st, uint8_t *page, uint32_t index);
// Overflow chains.
hs_rc_t btchainwr(bt_state_t *st, const bt_dbt_t *bytes, uint32_t *first);
hs_rc_t btchainrd(bt_state_t *st, const uint8_t *ref, uint32_t *len, uint8_t **buf, uint32_t *size);
hs_rc_t btchainfree(bt_state_t *st, const uint8_t *ref);
// Close, sync.
hs_rc_t btclose(bt_tree_t *t, int64_t rows, bt_stat_t *stats, int32_t freeit);
hs_rc_t btsync(bt_tree_t *t, uint32_t flags);
// The forest of subtrees.
hs_rc_t btnextsub(bt_tree_t *t);
hs_rc_t btrecsub(bt_tree_t *t);
hs_rc_t btappbeg(bt_tree_t *t);
hs_rc_t btappfin(bt_tree_t *t);
hs_rc_t btupdfin(bt_tree_t *t);
hs_rc_t btloadend(bt_tree_t *t);
hs_rc_t btupdkey(bt_tree_t *t, const bt_dbt_t *oldkey, const bt_dbt_t *newkey, int64_t row);
hs_rc_t btsetcnt(bt_tree_t *t);
hs_rc_t btdeccnt(bt_tree_t *t);
// The copy-back of a subtree moved to the end of the file (the first step of every way out of states 2 and
// 4): 0 or -1.
hs_rc_t btcopyback(bt_state_t *st);
// Makes a new empty root leaf the current root: 0 or -1.
hs_rc_t btnewroot(bt_state_t *st);
// Lock, reopen, row views, user page.
// A tree whose reopen failed (BT_F_GONE) refuses modes 0 and 1 with 0x80000515 and lets mode 2 give back the
// file's lock only.
hs_rc_t btlock(bt_tree_t *t, int32_t mode);
// Reads the tree again (also one whose earlier reopen failed). On a failure the tree is left closed and
// marked BT_F_GONE, never freed: its owner frees it.
hs_rc_t btreopen(bt_tree_t *t);
hs_rc_t btrowtree(bt_tree_t *t, bt_tree_t **view, int64_t row, int32_t *keylen, int64_t *rowsper);
hs_rc_t btrowfree(bt_tree_t *view);
hs_rc_t btuserpg(bt_tree_t *t, void *record, int32_t mode);
