// The lock member table of an open table: its handle of the process lock manager, the records the open
// table has locked, and the four callbacks the request methods lock, unlock and ask through.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "hsthread.h"

struct hp_yoehdl_t;
struct plm_handle_t;

constexpr hs_rc_t HP_RC_LMTNOMEM = hs_rc(0x8000034C);
constexpr hs_rc_t HP_RC_LMTFULL = hs_rc(0x8000032C);
constexpr hs_rc_t HP_RC_NOTLOCKED = hs_rc(0x80000371);

struct hp_lmt_t {
  hs_rc_t (*lock)(hp_yoehdl_t *table, int64_t record);
  hs_rc_t (*unlock)(hp_yoehdl_t *table, int64_t record);
  hs_rc_t (*unlockset)(hp_yoehdl_t *table);
  int (*query)(hp_yoehdl_t *table, int64_t record);
  hs_holder_t mutex;    // the lock member table lock: guards the list
  plm_handle_t *plm;    // null: the open table has no lock member table
  int32_t cap, count;
  int64_t *list;        // record numbers in the order they were locked
  // The last record skipped because another open table held it, and that holder's connection words: its
  // client thread handle, the first 8 bytes of its operating-system user name, its user name.
  int64_t skiprec;
  int64_t skipconn;
  char skiposuser[8];
  char skipuser[8];
  // The last row the client appended and locked (a row update's append, row -1); 0 once the whole set is
  // unlocked, that row's lock with it.
  int64_t lastadded;
};

hs_rc_t hpoplmt(hp_yoehdl_t *table);
hs_rc_t hpcllmt(hp_yoehdl_t *table);
hs_rc_t lmtlock(hp_yoehdl_t *table, int64_t record);
hs_rc_t lmtunlock(hp_yoehdl_t *table, int64_t record);
hs_rc_t lmtunlockset(hp_yoehdl_t *table);
int lmtquery(hp_yoehdl_t *table, int64_t record);
// Whether another open table holds `record`; when one does, its connection words are left in the skip
// fields, as a lock that met it leaves them.
bool lmtheld(hp_yoehdl_t *table, int64_t record);
