// The teardown of a connection's handles: open tables part by part in a fixed order with the fate of a
// table the client wrote (kept, renamed over its member, or deleted), libraries with everything in them, and
// utility files; and the contexts an open table holds, each with its own release.
#pragma once

#include <cstdint>
#include <mutex>

#include "hsrc.h"

struct HPDGCB;
struct hp_yoehdl_t;
struct hp_yhehdl_t;
struct hp_ycehdl_t;
struct ix_file_t;
struct ix_rowset_t;
struct wh_plan_t;
struct wh_node_t;
struct xo_member_t;
struct wh_pkhold_t;
struct wh_exclidx_t;
struct sor_merge_t;
struct whgs_t;
struct sor_req_t;
struct hs_keybld_t;
struct da_icbpub_t;
struct ppsbyclu_t;
struct hp_dlvunit_t;

constexpr hs_rc_t HP_RC_NOALTER = hs_rc(0x8000031A);  // a delete at close without ALTER access
constexpr hs_rc_t HP_RC_NOACL = hs_rc(0x8000000B);    // no such ACL
// The access-mask bit the ACL tables may return beside READ, WRITE, ALTER and CONTROL: the member's ACLs are
// not deleted with it.
constexpr int32_t HP_AM_ACLTAB = 0x40;

// hpfryoe flags.
constexpr uint32_t HP_FR_DISCARD = 0x1;         // delete instead of keep
constexpr uint32_t HP_FR_KEEPREC = 0x40000000;  // release everything but the ID, the list place and the memory
// hpstopdp flags.
constexpr uint32_t HP_SD_CLOSESOCK = 0x1, HP_SD_RAISE = 0x2;

// An object released through its own operation (the column transfer service, a sort object, a WHERE
// evaluation or its descriptor).
struct hp_relobj_t {
  void (*release)(hp_relobj_t *self);
  uint32_t flags;
};
constexpr uint32_t HP_WHDESC_OWNED = 0x100000;  // a WHERE evaluation's descriptor released with it

// The WHERE clause context of an open table: a buffer, the index key holder, per-thread evaluation items,
// per-thread WHERE evaluations and per-thread index scans.
struct hp_whitem_t {
  ix_rowset_t *rows;   // its row-id set
  wh_plan_t *local;    // its local WHERE state
};
struct hp_wheval_t {
  void (*end)(hp_wheval_t *e);      // its end callback
  hp_relobj_t *eval;                // its evaluation object
  hp_relobj_t *desc;                // the evaluation's descriptor (released when its flags hold 0x100000)
  void (*release)(hp_wheval_t *e);  // the evaluation's own release
  void *buf;                        // process pool
};
struct hp_whscan_t {
  ix_file_t *ix;
  void *buf;
};
// The contexts form an array with one element per member of the table (hp_yoehdl_t::wh_members; a plain
// table has one): each element's plan and strategy state for its member, and in element 0 the parts of
// the delivery (buffer, key holder, items, evaluations, scans).
struct hp_whctx_t {
  void *buf;
  wh_pkhold_t *keys;
  int32_t nitems, nevals, nscans;
  hp_whitem_t *items;
  hp_wheval_t *evals;
  hp_whscan_t *scans;
  // The member's part of the observation range (rows counted within the member from 1; 0 when outside),
  // its delivery units, its WHERE status word and plan (released with vnwhfree), its table object.
  int64_t first_obs, last_obs;
  int32_t first_unit, last_unit;
  uint32_t wh_status;
  wh_plan_t *where_handle;
  void *member;
  int32_t workkind;
  void *unitdriver;
  int32_t cursormode;
  int32_t member_no, next_unit, unit_count, nextblock, block_info, batchstate;
  ix_rowset_t *seglist;  // the plan's segment list (owned by the plan)
  ix_rowset_t *rowset;   // the rows of an EVAL4 plan (owned; ixslfree)
  void *rowemitter;
  int32_t rowtreeflags;
  // Delivery's fixed hand-out of a member with a segment list: its units lie at units_at .. units_at +
  // units_n - 1 of the handle's delivery unit list (dlv_units) when units_listed is set; units_next, the
  // next of them to hand out, and next_unit of a member without a list move by atomic increments, so a
  // worker takes the next unit of its member without the unit mutex.
  uint8_t units_listed;
  int32_t units_at, units_n, units_next;
  wh_exclidx_t *ix_names;  // candidate index names (hsmemget), ix_name_count entries
  int32_t ix_name_count;
  // A grid member, reached through its engine: its engine member handle (the cluster's; null for any other
  // member). Element 0 keeps the clause the planning handed those members (unpacked, whfree), since each
  // member remembers it until the contexts go.
  xo_member_t *xmember;
  wh_node_t *xtree;
};

// The BY clause context: one zeroed allocation for n key columns, the head, then the n keys, then n 32-bit
// slots. The head starts with the order itself: the key column numbers (from 1, negative descending), the
// sum of their lengths, the sort key and sorted entry lengths and the sort method (57 quick sort); then its
// sort object, sorted delivery units (merge state, buffer, a unit table of 16-byte entries), its index and
// its release callback.
struct hp_byunit_t {
  void *unit;          // hp_sunit_t member stream when `byengine`, else a worker's sorter (sor_ctx_t)
  int64_t rows;
};
struct hp_byctx_t {
  int32_t key_count;
  int32_t *keys;       // right after the head
  int32_t *key_aux;    // n slots after the keys, zero here; sorted delivery's
  int32_t key_bytes;
  int32_t sort_key_len;    // key_bytes + 8 (the row number keeps equal keys in table order), or key_bytes
  int32_t sort_entry_len;  // the delivered row length, + 8 with the row number kept
  int32_t sort_method;
  hp_relobj_t *sort;
  int32_t byengine;    // built by the delivery engine: units are its units
  sor_merge_t *merge;
  void *buf;
  int32_t nunits;
  hp_byunit_t *units;
  ix_file_t *ix;
  void (*release)(hp_byctx_t *c);
  // Delivery in BY order (the delivery's working state, released with the sources by hpfrbyc): the entry
  // descriptor (key of the delivered row, its row number and the row; hsmemget), the sorters' request, the
  // delivery mode (2 sort, 3 an index gives the order), the open flags handed to the index choice, the index
  // descriptor and matched columns of the index in `ix`, and the member order of a partitioned cluster.
  hs_keybld_t *entry;      // the column transfer record of `entryunit`
  hp_dlvunit_t *entryunit;  // the delivery unit of the BY columns (hpthrnls; hsmemget, its columns behind it)
  sor_req_t *req;
  int32_t dlv_mode;
  uint32_t ix_oflags;
  const da_icbpub_t *ixdesc;
  int32_t ixmatch;
  ppsbyclu_t *order;
};

// The index point context (one per open table at most): the index open for pointer retrieval, its name and
// description, the state of the key range (0 rows may follow, HP_IX_RANGEDONE the range is used up, else the
// status of the last range start) and the two bounds. The key areas lie behind the record, `keycap` bytes
// each (the index's key length): a bound longer than that is refused, never copied.
constexpr int32_t HP_IX_RANGEDONE = 0x504;
struct hp_ixctx_t {
  ix_file_t *ix;            // first: the operator console reads it through the context pointer
  int16_t namelen;
  char name[32];
  struct da_icbpub_t *desc;
  int32_t status;
  int32_t lokind, lolen;
  uint8_t *lokey;
  int32_t hikind, hilen;
  uint8_t *hikey;
  int32_t keycap;
};

// The group-by context of an open table: its flag word (HP_GC_WHPLAN while a WHERE clause is being planned
// on the table), the transfer block of result records (bytes, records per block, record length) and the
// group-by state the WHERE threads fill (released with whgsfree).
constexpr uint32_t HP_GC_WHPLAN = 0x1;
struct hp_grpctx_t {
  uint32_t flags;
  int32_t block_bytes;
  int32_t recs_per_block;
  int32_t reclen;
  whgs_t *state;
};

// Closes and frees an open table (flags HP_FR_*): the DACLOSE status, or the failing delete, rename or ACL
// delete of the table's fate.
hs_rc_t hpfryoe(hp_yoehdl_t *t, uint32_t flags);
// Frees a library with its open tables and utility files; the first failure.
hs_rc_t hpfryhe(hp_yhehdl_t *l);
// Puts an open utility file written under its temporary name (HP_CE_RENAME) in place under its final name:
// an existing file of that name moves aside, the new one takes the name, then the old one is deleted; a
// failure puts the old one back. Clears the flag on success.
hs_rc_t hpceplace(hp_ycehdl_t *f);
// Closes and frees a utility file; flag 1 deletes it.
hs_rc_t hpfryce(hp_ycehdl_t *f, uint32_t flags);
// The member-lock method's process list of explicit member locks (record-level proxy mode), changed only
// under the mutex of the process list of connection blocks.
struct hp_mlkent_t {
  hp_mlkent_t *next;
  void *dalib;   // the library storage object
  HPDGCB *gcb;   // the connection that holds the lock
  // The member (name without regard to case, type) and the holder's client identifier; locks of different
  // connections meet through the real path of the library's directory (`rllibident`).
  int16_t namelen;
  char name[32];
  char type[8];
  char clientid[8];
  char *libpath;  // hsmemget
};
using hp_mbrlock_t = hp_mlkent_t;
extern hp_mlkent_t *hp_mlklist;
// Guards hp_mlklist. It is the innermost lock of the server's own: a caller may hold the connection list's
// mutex, a connection's library mutex or a domain's table-list lock when it takes it, and nothing is taken
// under it but the library's member lock (a table open or repair holds it from its look at the list until
// its member lock is taken). A record lives no longer than its holder's domain handle, so its connection
// block stays while the record is listed.
extern std::mutex hp_mlkmutex;
// Drops the connection's explicit member locks on the library (record-level proxy mode only).
void hpmlkdrop(hp_yhehdl_t *l);

// The sub-context frees: each releases one part of the open table and clears its pointer.
hs_rc_t hpfrwhc(hp_yoehdl_t *t);
hs_rc_t hpfrrbuf(hp_yoehdl_t *t);
hs_rc_t hpfrbyc(hp_yoehdl_t *t);
// Frees the BY context's merge state and sources (sorters or member streams) only.
hs_rc_t hpfrbysrc(hp_byctx_t *c);
hs_rc_t hpclsbyc(hp_yoehdl_t *t);
hs_rc_t hpfrixc(hp_yoehdl_t *t);
hs_rc_t hpfrgrp(hp_yoehdl_t *t);
hs_rc_t hpfrkeep(hp_yoehdl_t *t);
hs_rc_t hpstopdp(hp_yoehdl_t *t, uint32_t flags);

// The table layer's member delete and rename as the teardown calls them (tests put failing ones in).
struct hp_daops_t {
  hs_rc_t (*del)(void *lib, const char *name, int32_t len, const char type[8], void *enc);
  hs_rc_t (*ren)(void *lib, const char *from, int32_t fromlen, const char type[8], const char *to, int32_t tolen,
                 void *enc);
  hs_rc_t (*exists)(void *lib, const char *name, int32_t len, const char type[8]);
};
extern hp_daops_t hp_daops;
// Puts member `from` in place of member `name` so that the name never lacks a whole member: an existing
// member `name` moves aside under a "$" name (hpasidenm), `from` takes the name, and only then the old one
// is deleted. A failure before `from` has the name puts the old member back. *placed tells whether `from` now carries the
// name; 0, or the first failure (with *placed set, the delete of the old copy, which stays under its "$" name).
hs_rc_t hpmbrplace(void *lib, const char *name, int32_t len, const char type[8], const char *from, int32_t fromlen,
                   void *enc, bool *placed);
