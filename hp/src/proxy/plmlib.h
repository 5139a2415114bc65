// The process lock manager of the record-level proxy: exclusive record locks between the open tables of all
// connections of the process, kept as owner slots in pages of a lock member table file per member.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "hsthread.h"

struct da_lib_t;
struct da_fd_t;

// Statuses of the lock manager.
constexpr hs_rc_t PLM_RC_CONFLICT = hs_rc(0x80000372);   // a record is held by another handle (fail at once)
constexpr hs_rc_t PLM_RC_MARKED = hs_rc(0x80000374);     // a partial lock could not be undone earlier
constexpr hs_rc_t PLM_RC_NOTOPEN = hs_rc(0x8000037B);    // flag 0x10 and nobody has the table open
constexpr hs_rc_t PLM_RC_CONDFAIL = hs_rc(0x8000038A);   // a node's condition variable failed
constexpr hs_rc_t PLM_RC_CONTWAIT = hs_rc(0x8001000B);   // the continuous-wait policy is refused
constexpr hs_rc_t PLM_RC_INTERNAL = hs_rc(0x8000032C);
constexpr hs_rc_t PLM_RC_BADARG = hs_rc(0x80000220);     // a record number below 1 or a negative count
constexpr hs_rc_t PLM_RC_NOTRACE = hs_rc(0x80000408);
constexpr hs_rc_t PLM_SKIPPED = 883;                      // some records held by others were skipped

// Open flags: the conflict policy and the open rule.
constexpr uint32_t PLM_WAIT = 0x1, PLM_CONTWAIT = 0x2, PLM_SKIP = 0x4, PLM_FAIL = 0x8, PLM_MUSTEXIST = 0x10;

constexpr int32_t PLM_PAGESIZE = 16384, PLM_SEGSIZE = 2048, PLM_BUCKETS = 37;

// What an opener gives: the key of the table (library, member name, type), its policy, the word others are
// told when this handle holds a record they want, and the identity printed in the trace lines.
struct plm_openblk_t {
  da_lib_t *lib;
  uint16_t namelen;
  char name[32];
  char type[8];
  uint32_t flags;
  int32_t zero;
  int64_t userword;  // -1: the operator's handle, which unlocks for any owner
  int32_t connid;
  char user[8];
  // The connection the handle belongs to (null: none known). A connection's requests run one at a time, so
  // while one of its handles waits none of its other handles can let a record go: a wait is judged between
  // connections, not only between handles.
  const void *conn;
};

struct plm_handle_t;
struct plm_segnode_t;

// One segment's page: where it lies in the file, how many of its records are locked.
struct plm_hte_t {
  plm_hte_t *next;
  int64_t pos;
  int32_t count;
  int64_t seg;
};

// A segment some thread works on: its lock makes one thread at a time the writer of the segment's slots,
// its condition variable lets waiters sleep until the segment changes.
struct plm_segnode_t {
  plm_segnode_t *next, *prev;
  int32_t refcnt;
  int64_t seg;
  int32_t waiters;
  hs_holder_t lock;
  hs_holder_t cond;
  void *holder;
};

// The locks of one member (one per library, member name and type in use).
struct plm_table_t {
  plm_table_t *next, *prev;
  uint16_t namelen;
  char name[32];
  char type[8];
  int32_t refcnt;
  uint32_t state;     // bit 0: a partial lock could not be undone
  da_lib_t *lib;      // the library of the first opener (read only while the table is made)
  char *libpath;      // that library's path: every library object of the same path shares the table
  da_fd_t *fd;        // the lock member table file
  hs_holder_t seglock;
  plm_segnode_t *segs;
  hs_holder_t tablock;  // shared/exclusive: the buckets, the free entries and the pages
  hs_holder_t iolock;   // one transfer at a time on the file's descriptor
  int64_t hdrpos;
  int32_t hdr[3];
  plm_hte_t *buckets[PLM_BUCKETS];
  plm_hte_t *freehte;
};

struct plm_handle_t {
  plm_table_t *table;
  uint32_t bits;        // bit 0: the handle holds the table-list lock
  int32_t nrec, caprec;
  int64_t *recs;        // record numbers this handle locked, in order, each once per lock
  plm_segnode_t *node;  // the segment node held during a call
  plm_openblk_t ob;
  // The wait graph: the handle this one waits for while it sleeps on a record, and the links in the
  // manager's list of waiting handles.
  plm_handle_t *waitfor;
  plm_handle_t *wnext, *wprev;
};

struct plm_answer_t {
  int64_t record;  // where processing stopped
  int64_t holder;  // the user word of the handle that holds that record; 0 when none
};

// A request of ModifyLockOwner.
struct plm_req_t {
  int32_t kind;            // 0 lock, other values unlock
  plm_handle_t *owner;     // the requesting handle; PLM_ANYOWNER unlocks whoever holds
  plm_handle_t *by;        // the requesting handle, named in the trace lines
  int64_t cur, last;
  int32_t asked, done;
  plm_handle_t *holder;    // the handle holding a conflicting record
  int64_t holderword;      // its user word, read while the record was seen held
};
inline plm_handle_t *const PLM_ANYOWNER = reinterpret_cast<plm_handle_t *>(-1);

hs_rc_t plminit(void);
hs_rc_t plmopen(const plm_openblk_t *ob, plm_handle_t **out);
hs_rc_t plmclose(plm_handle_t *h);
hs_rc_t plmlock(plm_handle_t *h, int64_t first, int32_t count, plm_answer_t *answer);
hs_rc_t plmunlock(plm_handle_t *h, int64_t first, int32_t count);
hs_rc_t plmunlockv(plm_handle_t *h, const int64_t *records, int32_t n);
// The user word of the holder of `record` (0 when free). Holding the table-list lock (plmgbllock) keeps
// that holder from closing while the caller uses the word.
hs_rc_t plmquery(plm_handle_t *h, int64_t record, int64_t *userword);
void plmgbllock(plm_handle_t *h, int take);
hs_rc_t ModifyLockOwner(plm_table_t *t, plm_req_t *req, uint8_t *buffer);
void plmpagefree(void *buffer);

// The name of the trace file in the current directory ("plmlib.log") and whether tracing is on.
bool plmtracing(void);
