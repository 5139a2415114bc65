// Cluster tables: a table made of member tables of the same library. Its metadata component ("cdf") holds the
// cluster's records (directory DSHDR, member list CDFHEAD, data set header XOEHEAD, SORT, OWNER, PBVHEAD,
// CDFRNGVAL, CDFGRIDHEAD, the index definitions ICB); in memory one control block da_cfcb_t per cluster and
// library holds them with one member entry da_cmem_t per slot. This header declares the records' layout,
// the control block, and every operation of the cluster layer (creation, open, member choice, member
// creation and roll-out, reopen, flush, close, cursors, rename, delete and summaries).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daidx.h"
#include "daiocb.h"
#include "daiom.h"
#include "dalaycache.h"
#include "damdf.h"
#include "damember.h"
#include "dafprim.h"
#include "hskeybld.h"

struct da_fid_t;
struct da_namestr_t;
struct da_strpool_t;
struct xo_member_t;

// ---- statuses ------------------------------------------------------------------------------------------
constexpr hs_rc_t DA_RC_CLFAILED = hs_rc(0x8000021D);   // the control block is failed
constexpr hs_rc_t DA_RC_CLEXISTS = hs_rc(0x8000021C);
constexpr hs_rc_t DA_RC_CLBADREQ = hs_rc(0x80000220);
constexpr hs_rc_t DA_RC_CLNOMEM = hs_rc(0x80000227);
constexpr hs_rc_t DA_RC_CLNOTFOUND = hs_rc(0x80000225);
constexpr hs_rc_t DA_RC_CLNODATE = hs_rc(0x8000024A);   // no partition date; an append without a new-row slot
constexpr hs_rc_t DA_RC_CLEARLY = hs_rc(0x8000024B);    // a date before the cluster's first period
constexpr hs_rc_t DA_RC_CLMEMOPEN = hs_rc(0x8000024C);  // a member open failed, or the members are partly open
constexpr hs_rc_t DA_RC_CLMEMGONE = hs_rc(0x8000024D);  // a member's files are missing
constexpr hs_rc_t DA_RC_CLMEMNUM = hs_rc(0x8000024F);   // a bad or conflicting member number
constexpr hs_rc_t DA_RC_CLNOENC = hs_rc(0x80000258);
constexpr hs_rc_t DA_RC_CLNOENCNAME = hs_rc(0x80000259);
constexpr hs_rc_t DA_RC_CLSORT = hs_rc(0x8000025A);     // a sort block that differs from a member's
constexpr hs_rc_t DA_RC_CLROW = hs_rc(0x8000020F);      // no open member holds the row

// ---- request options the cluster layer reads ---------------------------------------------------------------
constexpr uint32_t DA_COPT_FLAG10 = 0x10, DA_COPT_GRID = 0x40000, DA_COPT_CLUSTER = 0x80000,
                   DA_COPT_ABSMEM = 0x200000, DA_COPT_RELMEM = 0x400000, DA_COPT_ONEMEM = 0x600000,
                   DA_COPT_DYNAMIC = 0x1000000, DA_COPT_MONTHLY = 0x4000000, DA_COPT_YEARLY = 0x8000000;

// ---- the records -----------------------------------------------------------------------------------------
constexpr int32_t DA_CDF_DSHDR_LEN = 344, DA_CDF_XOE_LEN = 672, DA_CDF_SORT_LEN = 536, DA_CDF_OWNER_LEN = 40;
constexpr int32_t DA_CDF_HEAD_FIX = 72, DA_CDF_SLOT_LEN = 64, DA_CDF_GRID_FIX = 48, DA_CDF_PBV_FIX = 48,
                  DA_CDF_PBV_ENT = 40, DA_CDF_ICB_FIX = 200;
constexpr uint32_t DA_CDF_WORD1 = 0x05000001, DA_CDF_WORD3 = 0x05000003;
// Directory slots of the cluster's records.
constexpr int DA_CS_HEAD = 0, DA_CS_XOE = 1, DA_CS_OWNER = 2, DA_CS_SORT = 3, DA_CS_COLS = 4, DA_CS_STRP = 5,
              DA_CS_ICB = 6, DA_CS_PBV = 8, DA_CS_RNG = 9, DA_CS_XCOLS = 10, DA_CS_GRID = 11;
// CDFHEAD fields (offsets from the record's start) and one slot's fields (from the slot's start).
constexpr int CH_BASE = 8, CH_FLAGS = 16, CH_NSLOTS = 20, CH_HIGH = 24, CH_ARROFF = 28, CH_NEXTMEM = 32;
constexpr int CS_DATE = 0, CS_STAMP = 8, CS_POS = 16, CS_MFLAGS = 20, CS_MEMNUM = 24, CS_NAMELEN = 28, CS_NAME = 30;
// CDFHEAD flags.
constexpr uint32_t DA_CF_KINDMASK = 0xff, DA_CF_INCOMPLETE = 0x100, DA_CF_SAVED = 0x200, DA_CF_GRID = 0x2000,
                   DA_CF_FLAG10 = 0x4000, DA_CF_DEFSLOTS = 0x8000;
// Cluster kinds.
constexpr int DA_CK_MONTH = 1, DA_CK_YEAR = 2, DA_CK_VALUE = 5, DA_CK_DYNAMIC = 6;
// XOEHEAD: the saved totals at body offsets 556 and 564 (record offsets 564 and 572). They cover the record
// offset 576 where a plain table keeps its grid reference count, so a cluster keeps its count at 600 (behind
// the reject reason's 20 bytes at 580).
constexpr int CX_SAVEDROWS = 564, CX_SAVEDDEL = 572, CX_GRIDREFS = 600;
// ICB record fields.
constexpr int CI_NEXT = 8, CI_KIND = 16, CI_FLAGS = 20, CI_KEYLEN = 24, CI_NCOLS = 28, CI_COLOFF = 32,
              CI_NAMELEN = 36, CI_NAME = 38, CI_COLS = 200;
// Status word of the control block: dirty bits and the failed bit.
constexpr uint32_t DA_CD_DSHDR = 0x01, DA_CD_HEAD = 0x02, DA_CD_XOE = 0x04, DA_CD_OWNER = 0x08, DA_CD_SORT = 0x10,
                   DA_CD_ICB = 0x20, DA_CD_PBV = 0x40, DA_CD_RNG = 0x80, DA_CD_FAILED = 0x80000000u;

// The record prefix as one 32-bit version word (upper half the format level, lower half the variant).
inline void dacputword(uint8_t *rec, uint32_t word, uint32_t len) {
  dale_put32(rec, word);
  dale_put32(rec + 4, len);
}

// ---- one index definition of a cluster ------------------------------------------------------------------
struct da_cfcb_t;
struct da_cidx_t {
  da_cidx_t *next = nullptr, *prev = nullptr;
  da_cfcb_t *cfcb = nullptr;
  int64_t recoff = -1;
  uint8_t dirty = 0;
  da_icbpub_t pub;                       // the query record DAQUERYICB hands out
  std::vector<uint8_t> rec;              // the ICB record
  std::vector<int32_t> colnums;          // key column numbers (1-based)
  std::vector<da_namestr_t *> colptrs;   // key column descriptors
  std::vector<uint8_t> low, high;        // key buffers
  hs_keybld_t kb{};                      // the key descriptor (daiterlst)
  bool kbmade = false;
  uint16_t namelen() const { return dale_get16(rec.data() + CI_NAMELEN); }
  const char *name() const { return reinterpret_cast<const char *>(rec.data() + CI_NAME); }
  uint32_t flags() const { return dale_get32(rec.data() + CI_FLAGS); }
};

// ---- the member entry --------------------------------------------------------------------------------------
struct da_cmem_t {
  da_fid_t *fid = nullptr;   // the member's open handle, null when not open
  xo_member_t *xmem = nullptr;  // a grid member's engine member handle, null when not open
  int64_t gridnext = 1;         // a grid member: the member row its next engine read delivers
  int32_t slot = -1;         // its CDFHEAD slot (-1 the global member)
  da_memname_t name;
  int64_t first = 1, last = 0;  // the cluster rows the member holds
  int32_t pos = 0;           // the slot's 1-based position (0 during a roll-out)
  int32_t pbv = -1;          // kind 5: its PBVHEAD entry
  const char *rngtext = nullptr;
};

// ---- the control block -----------------------------------------------------------------------------------
struct da_cfcb_t {
  uint32_t status = 0;
  da_memname_t name;          // as given (case kept)
  std::string lname;          // lower case
  da_fd_t *mdf = nullptr;
  da_lib_t *lib = nullptr;
  da_cmem_t *firstmem = nullptr;
  std::vector<uint8_t> head;  // CDFHEAD
  int32_t nopen = 0;
  std::vector<da_cmem_t> mems;
  std::vector<uint8_t> grid;  // CDFGRIDHEAD
  int32_t refcnt = 0;
  uint32_t options = 0;
  int32_t mode = 0;
  int64_t dshdroff = -1;
  da_dsfhead_t dir;           // DSHDR: creation time, the words 7 and 1, creating bit, record offsets
  da_dshdr_t hdr;             // XOEHEAD
  int64_t savedrows = 0, saveddel = 0;
  uint8_t sort[528] = {};
  da_owner_t owner;
  std::vector<uint8_t> pbv, rng;  // PBVHEAD, CDFRNGVAL
  int32_t newslot = -1;
  std::vector<int32_t> rollout;   // member numbers to roll out (-1 for empty slots)
  da_strpool_t *strpool = nullptr;
  da_namestr_t *vars = nullptr;
  da_cidx_t *idxhead = nullptr, *idxtail = nullptr;
  std::vector<da_idxname_t> idxnames;
  std::vector<da_colidx_t *> colidx;
  int32_t maxkeylen = 0, maxkeycols = 0;
  int32_t relmem = -1;
  uint32_t encnum = 28;
  char encname[32] = {};
  da_cmem_t *global = nullptr;
  // What members are made with that the header does not keep: the access text and the strong key given at
  // create or open (memory only, never written), the converter values of the create request.
  int32_t acclen = 0;
  char access[64] = {};
  uint8_t strongkey[64] = {};
  int32_t blockvals[2] = {};
  // The storage settings of the first member (slot 0 at registration), kept twice: the settings members are
  // made with and the ones the cluster reports. Memory only.
  da_storparm_t stor[2];
  // Handles of members made while the handle that created them was in create mode (closed when it leaves it).
  std::vector<da_fid_t *> created;

  int kind() const { return static_cast<int>(dale_get32(head.data() + CH_FLAGS) & DA_CF_KINDMASK); }
  uint32_t hflags() const { return dale_get32(head.data() + CH_FLAGS); }
  void sethflags(uint32_t f) { dale_put32(head.data() + CH_FLAGS, f); }
  int32_t nslots() const { return static_cast<int32_t>(dale_get32(head.data() + CH_NSLOTS)); }
  int32_t high() const { return static_cast<int32_t>(dale_get32(head.data() + CH_HIGH)); }
  void sethigh(int32_t h) { dale_put32(head.data() + CH_HIGH, static_cast<uint32_t>(h)); }
  uint8_t *slot(int32_t i) { return head.data() + DA_CDF_HEAD_FIX + static_cast<size_t>(i) * DA_CDF_SLOT_LEN; }
  const uint8_t *slot(int32_t i) const {
    return head.data() + DA_CDF_HEAD_FIX + static_cast<size_t>(i) * DA_CDF_SLOT_LEN;
  }
  int32_t slotpos(int32_t i) const { return static_cast<int32_t>(dale_get32(slot(i) + CS_POS)); }
  int32_t slotmem(int32_t i) const { return static_cast<int32_t>(dale_get32(slot(i) + CS_MEMNUM)); }
  bool failed() const { return (status & DA_CD_FAILED) != 0; }
};

// ---- records -----------------------------------------------------------------------------------------------
// A new CDFHEAD of n slots (kind, flags, base date), every slot empty.
std::vector<uint8_t> dacnewhead(int32_t nslots, uint32_t flags, double base);
// Reads a variable-length record: its prefix, then the whole record. 0x80000237 short, 0x80000227 no memory.
hs_rc_t dacrdvar(da_fd_t *mdf, int64_t off, std::vector<uint8_t> *out);
// Writes the directory record, XOEHEAD (with the saved totals), SORT and OWNER images of a control block.
void dacencdir(const da_cfcb_t *c, uint8_t out[DA_CDF_DSHDR_LEN]);
void dacencxoe(const da_cfcb_t *c, uint8_t out[DA_CDF_XOE_LEN]);
void dacencsort(const da_cfcb_t *c, uint8_t out[DA_CDF_SORT_LEN]);
void dacencowner(const da_cfcb_t *c, uint8_t out[DA_CDF_OWNER_LEN]);
// Writes one record at the offset (-1 appends and stores the new offset).
hs_rc_t dacwrite(da_cfcb_t *c, const void *rec, int32_t len, int64_t *off);
// Writes every record whose dirty bit is set; 0 or the last failing status.
hs_rc_t dacflush(da_cfcb_t *c);
// dacflush for an open that may hold the cluster's totals aside (one member open for update, CDFHEAD flag
// 0x200): the header written carries the cluster's row total, the open goes on with the member's own rows.
hs_rc_t dacflushsaved(da_cfcb_t *c);
// Logs the table layer's assertion line for a source of this layer.
void dacassert(const char *src, int line);

// ---- member names ----------------------------------------------------------------------------------------
// "%.*s#%3.3d" of the cluster name and member number n; 0x80000216 when the result is not a member name.
hs_rc_t dacmemname(const da_memname_t &cluster, int32_t n, da_memname_t *out);
// The global member "#" + cluster name.
hs_rc_t dacglobname(const da_memname_t &cluster, da_memname_t *out);
// The name of slot i (kind 6 from the slot, else the numbered form).
hs_rc_t dacslotname(const da_cfcb_t *c, int32_t i, da_memname_t *out);
// Checks a cluster name before any file name is built from it.
hs_rc_t dacchkname(const da_memname_t &name);

// ---- indexes ---------------------------------------------------------------------------------------------
hs_rc_t dacldidx(da_cfcb_t *c);
hs_rc_t dacrmidx(da_cfcb_t *c, da_cidx_t *e, uint32_t flags);
hs_rc_t dacflicb(da_cfcb_t *c);
hs_rc_t dacfridx(da_cfcb_t *c);
da_cidx_t *dacfindidx(da_cfcb_t *c, const char *name, int len);
hs_rc_t daccridx(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols);
hs_rc_t dacdropidx(da_fid_t *fid, const char *name, int namelen, uint32_t flags);
hs_rc_t dacidxinfo(da_fid_t *fid, int32_t column, int32_t *count, da_icbpub_t *const **list);
hs_rc_t dacqueryicb(da_fid_t *fid, const char *name, int namelen, da_icbpub_t **out);
hs_rc_t dacnokeystat(da_fid_t *fid, const char *name, int namelen, const da_keystatrec_t *stats);

// ---- members ---------------------------------------------------------------------------------------------
hs_rc_t CreateNewMem(da_cfcb_t *c, int32_t slot, int32_t pos);
hs_rc_t CommitRollout(da_cfcb_t *c);
// The member create or read request made from the cluster (mode 1 create, 0 read).
void dacmemreq(const da_cfcb_t *c, const da_memname_t &name, int mode, da_openreq_t *req);

// ---- dynamic clusters made of existing tables -------------------------------------------------------------
struct da_lock_t;
constexpr hs_rc_t DA_RC_CLFULL = hs_rc(0x80000263);     // the cluster has no slot left
constexpr hs_rc_t DA_RC_CLISMEM = hs_rc(0x80000265);    // the table is a member of a cluster already
constexpr hs_rc_t DA_RC_CLNOTMEM = hs_rc(0x8000025A);   // the table cannot be a member (validation reject)
// Member header flags: in a cluster (0x4100 together), removed from one and not yet fixed, never a member.
constexpr uint32_t DA_HF_CLMEMBER = 0x4100, DA_HF_CLMEM1 = 0x100, DA_HF_CLREMOVED = 0x2000000, DA_HF_NOCLUSTER = 0x80;
// One future or present member of a dynamic cluster while a method works on it: its library, its member
// lock, the table opened for update (null when not open or when the cluster took it over), the lock's
// information word and the open request that names it.
struct da_cluent_t {
  da_lib_t *lib = nullptr;
  da_lock_t *lock = nullptr;
  da_fid_t *fid = nullptr;
  int64_t lockinfo = 0;
  da_openreq_t req;
};
// Locks the member (update) and opens it for update; a table marked as never a member gives 0x8000025a.
// On failure nothing is left locked or open.
hs_rc_t dacluopen(da_lib_t *lib, const da_memname_t *name, da_cluent_t *e, void *ctx);
// Closes the table the entry still holds (keeping its component revisions) and releases its lock; both
// steps run, the last failure is returned.
hs_rc_t dacluclose(da_cluent_t *e);
// Makes a dynamic cluster of the `count` opened (and validated) tables: the control block and files, the
// members registered in slots 0 .. count-1 with consecutive row ranges, the columns and indexes of the last
// entry. On failure every member registered so far is a plain table again and no cluster file remains.
hs_rc_t daccreate(da_lib_t *lib, da_openreq_t *req, da_cluent_t *ents, int32_t count, da_fid_t **out);
// Registers the table of entry `e` in the free slot `s` and marks it as a cluster member (written at once).
hs_rc_t dacslotreg(da_cfcb_t *c, int32_t s, da_cluent_t *e);
// Compares candidate `a` with reference `r` (check numbers and names in the log's CLUREJECT line): 0 when it
// may join; 0x8000025a with the failing check named in a's in-memory reject reason; an index query's own
// status (CLUSERROR line); 0x80000216 when the two disagree in counts the earlier checks compared.
hs_rc_t daclucheck(da_cluent_t *r, da_cluent_t *a);
// The column part of daclucheck.
hs_rc_t daclucheckvars(da_cluent_t *r, da_cluent_t *a);
// Appends the `*count` opened tables after the cluster's highest slot (the member table grows up to the
// option MAXGENNUM when it may): each is validated against the reference member (slot 0, else the lowest
// slot holding one; 0x80000264 when none is left), registered, and its rows numbered after the cluster's
// last row. A failing validation or registration sets *count to the entries handled before it and leaves
// every entry with its table (the append's registrations are undone). On success the cluster owns the
// tables (the entries' references are cleared) and bit 31 of the first entry's request flags says that no
// enforced unique index needs checking.
hs_rc_t dacappend(da_lib_t *lib, const da_memname_t *name, da_cluent_t *ents, int32_t *count);
// Takes `count` members back out from the member named `first` on (they become plain tables).
hs_rc_t dacundoappend(da_fid_t *fid, const da_memname_t *first, int32_t count);
// Dissolves a dynamic cluster that is not open in this process: its members become plain tables and its
// metadata file goes. 0x8000021c open here; 0x80000220 a grid cluster.
hs_rc_t dacundo(da_lib_t *lib, const da_memname_t *name);
// Replaces the members named (without regard to case) by the new tables: the old ones stay marked as
// removed until fixed, the totals and row ranges follow the exchange. A new table that fails validation
// (0x8000025a) is named by its index in *failed and its failed check in `reason` (20 bytes), when given.
hs_rc_t dacreplacemem(da_lib_t *lib, const da_memname_t *cluster, int32_t count, const da_memname_t *oldnames,
                      const da_memname_t *newnames, int32_t *failed = nullptr, char *reason = nullptr);
// Clears a table's cluster marks (member, removed), so that it may join a cluster again.
hs_rc_t dacfixmem(da_fid_t *fid);
// Deletes a control block's metadata file (the member tables stay) and closes it; the block is then only
// freed (FreeFCB without delete), nothing more is written.
hs_rc_t dacdelmdf(da_cfcb_t *c);
// A dynamic cluster's member names (one per slot up to the highest in use; a free slot a blank name), its
// capacity (-1 when the member table may grow) and flags (the header's, 0x1000 added with indexes). A
// non-zero *flags asks for the ranged columns of the first member: their names, types, widths (8 numeric,
// else the length) and per column one minimum and one maximum per slot (numeric as keys, a column without
// values the missing value or zero bytes). The arrays are the caller's (hsfree); nothing on failure.
hs_rc_t daclist(da_lib_t *lib, const da_memname_t *name, da_memname_t **names, int32_t *count, int32_t *capacity,
                uint32_t *flags, int32_t *nranged, da_memname_t **rnames, uint8_t **rtypes, int32_t **rwidths,
                uint8_t **mins, uint8_t **maxs);
// The ranged columns of one open table: their numbers, and their minima and maxima as daclist gives them.
hs_rc_t dagridinfo(da_fid_t *fid, int32_t *nranged, int32_t **cols, uint8_t **mins, int32_t *minsize, uint8_t **maxs,
                   int32_t *maxsize);
// Test hook: called before each slot registration with its slot; a non-zero status fails it. Null in use.
extern hs_rc_t (*dacslotreghook)(int32_t slot);

// ---- life cycle ------------------------------------------------------------------------------------------
hs_rc_t daccrfcb(da_lib_t *lib, da_openreq_t *req, da_cfcb_t **out);
hs_rc_t dacopfcb(da_lib_t *lib, da_openreq_t *req, da_cfcb_t **out);
hs_rc_t dacselmem(da_cfcb_t *c, const da_openreq_t *req, int32_t *first, int32_t *last);
// The slots an open or reopen opens, [first, last], by kind and mode (the member-number rules).
hs_rc_t dacchoose(da_cfcb_t *c, da_openreq_t *req, int32_t *first, int32_t *last);
// The string pool's relocation hook: the new header offset goes into the directory, which is rewritten.
hs_rc_t dacstrpreloc(da_cfcb_t *c, int64_t newoff);
// Called after each numbered step of a create (tests stop a creator there); null in normal use.
extern void (*daccrhook)(int step);
hs_rc_t OpenMembers(da_cfcb_t *c, const da_openreq_t *req, int32_t first, int32_t last);
hs_rc_t CloseMembers(da_cfcb_t *c);
// Grid members (members reached through the engine under paths of their own).
constexpr hs_rc_t DA_RC_GRIDEMPTY = hs_rc(0x80000262);  // closing a grid cluster without members
hs_rc_t OpenGridMembers(da_cfcb_t *c, const da_openreq_t *req, int32_t first, int32_t last);
hs_rc_t dacopengridmembers(da_fid_t *fid, int32_t count);
// The engine member handle of grid member i (null when that slot holds no open member) into *out: the
// member a caller reaches through its engine, such as the WHERE planning that hands it a clause. 0x80000220
// for a table that is no grid cluster or a member number outside its slots.
hs_rc_t dacgridxmem(da_fid_t *fid, int32_t i, xo_member_t **out);
hs_rc_t CloseGridMembers(da_cfcb_t *c);
hs_rc_t DeleteGridMember(const uint8_t *entry, int32_t entrylen, da_strpool_t *pool, const da_memname_t &name);
hs_rc_t dacgridflushmem(da_cmem_t *m);
// The 64-byte CDFGRIDHEAD entry of slot s, or null when the stored record does not hold all of it.
uint8_t *dacgrident(da_cfcb_t *c, int32_t s);
hs_rc_t FreeFCB(da_cfcb_t *c, bool del);
hs_rc_t dacropen(da_lib_t *lib, da_openreq_t *req, da_fid_t **out);
hs_rc_t dacreopen(da_fid_t *fid, da_openreq_t *req);
hs_rc_t dacfidflush(da_fid_t *fid, uint32_t flags);
hs_rc_t daccheck(da_fid_t *fid);
hs_rc_t dacclose(da_fid_t *fid);
hs_rc_t dacdefvarsop(da_fid_t *fid, int32_t n, const da_namestr_t *descs);
hs_rc_t dacdefvars(da_fid_t *fid, int32_t n, const da_namestr_t *descs);
// Fills the cluster operation set of the data-access record (the start-up hook of the cluster layer).
hs_rc_t dacinitops(da_gcb_t *gcb);

// ---- cursors and row slots ---------------------------------------------------------------------------
// The cluster cursor: one member cursor per slot for local members (opened on first use); grid members are
// read through their engine member handles.
struct dac_iocb_t : da_iocb_t {
  da_cfcb_t *c = nullptr;
  std::vector<da_iocb_t *> mcb;   // one member cursor per slot, opened on first use
  std::vector<da_iovec_t> mvec;   // the one-element vector each member cursor is given
  da_cmem_t *cur = nullptr;
  da_iocb_t *curcb = nullptr;
  int32_t curslot = -1;
  int32_t nopened = 0;
};
// Cursor flag: the grid read frame reads one member, whose slot the caller stores in lastdone.
constexpr uint32_t DA_IOF_GRIDMEM = 0x2000;
// The read frames of grid clusters.
hs_rc_t dacgridreadv(da_iocb_t *cb, int32_t n);
hs_rc_t dacgridreadmem(da_iocb_t *cb, int32_t n);
hs_rc_t daciopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out);
hs_rc_t dacdelobs(da_fid_t *fid, int64_t row);
hs_rc_t dacdelbmopen(da_fid_t *fid, da_delbm_t **out);
int64_t dacmemrow(da_fid_t *fid, int32_t slot, int64_t row);
int32_t dacfindmem(const da_cfcb_t *c, int64_t row);

// ---- library operations and the remaining slots ------------------------------------------------------
hs_rc_t dacdfren(da_lib_t *lib, const da_memname_t *oldname, const da_memname_t *newname);
hs_rc_t dacdfdel(da_lib_t *lib, const da_memname_t *name);
// Summary of a closed cluster's metadata file: owner text, summary bits (0x4 cluster, 0x1 indexes, 0x80
// header flag 0x1000000, 0x10 dynamic, 0x40 grid members) and format level.
hs_rc_t dacqryhdr(da_fd_t *mdf, char *owner, int32_t *ownerlen, uint32_t *bits, int32_t *level);
hs_rc_t dactrunc(da_fid_t *fid, int64_t rows);
hs_rc_t dacsetsort(da_fid_t *fid, const uint8_t *block, int32_t len);
hs_rc_t dacsetlayout(da_fid_t *fid, int32_t n, const int32_t *cols);
hs_rc_t dacskiprec(da_fid_t *fid, int64_t n);
hs_rc_t dacinfo(da_fid_t *fid, int code, void *record, void *arg);
