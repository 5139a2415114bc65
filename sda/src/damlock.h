// Member locks: the lock file of a member (".vorn_lock9") whose byte ranges coordinate processes, the
// per-process lock record da_lock_t shared by the tasks of the process, and the lock operations of the
// library operation table (dalkmem, daunlkmem, darelkmem) with the dynamic lock of share-mode tables.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "daio.h"
#include "dapub.h"
#include "hsrc.h"

// Byte ranges of a lock file (each 8 bytes long).
constexpr int64_t DA_LKR_INUSE = 0, DA_LKR_MEMBER = 8, DA_LKR_SHARE = 16, DA_LKR_DYN = 24, DA_LKR_UPDATE = 32;
constexpr int64_t DA_LKR_LEN = 8;
// Holder marks: every holder of the member range also locks the one byte at base + its process id
// exclusively (base DA_LKR_PIDEX for an exclusive member range, DA_LKR_PIDSH for a shared one). A conflict
// finds a holder by testing these bytes, so the id reported is always that of a live holder (the mark dies
// with the holder's open file), or 0 when none is found.
constexpr int64_t DA_LKR_PIDSPAN = 0x400000;  // the largest process id Linux hands out, plus one
constexpr int64_t DA_LKR_PIDEX = 0x100000000LL, DA_LKR_PIDSH = DA_LKR_PIDEX + DA_LKR_PIDSPAN;

constexpr const char *DA_LOCK_SUFFIX = ".vorn_lock9";
constexpr const char *DA_LOCKDIR_SUFFIX = "_vornlock9/";
constexpr uint32_t DA_LKF_SHARE = 0x40000000;  // lock flag: share mode
constexpr uint32_t DA_LKF_NOUPD = 0x1;         // lock flag: no update range

// Record flags.
constexpr uint32_t DA_LKS_INUSE = 1, DA_LKS_MEMBER = 2, DA_LKS_SHARE = 4, DA_LKS_REOPEN = 8, DA_LKS_DYN3 = 0x10;

// Statuses of member locks.
constexpr hs_rc_t DA_RC_TASKSH = hs_rc(0x80000231);    // a read lock conflicts with another task of the process
constexpr hs_rc_t DA_RC_TASKEX = hs_rc(0x8000023E);    // a write lock conflicts with another task of the process
constexpr hs_rc_t DA_RC_SHAREMODE = hs_rc(0x8000025C); // share-mode conflict

struct da_locktask_t {
  uint32_t task = 0;
  int32_t count = 0;
};

// The per-process lock record: one per lock file, shared by every task of the process.
struct da_lock_t {
  uint32_t flags = 0;       // DA_LKS_*
  uint32_t mode = 0;        // 0 read, or the writing kind 1, 2 or 4
  int32_t refs = 0;         // lock calls holding the record
  int fd = -1;              // the lock file, or -1
  uint32_t cmode = 0666;    // creation mode of the lock file
  uint32_t oflags = 0;      // open flags of the lock file: 0x1001 read/write with create, 2 read-only
  int mkind = 0;            // member range: 16 shared, 32 exclusive
  int dynstate = 0;         // 0 none, 1 shared, 2 exclusive
  int32_t dyncount = 0;
  uint32_t ctask = 0;       // creating task
  int openkind = 0;
  uint32_t wtask = 0;       // task holding a writing kind
  std::vector<da_locktask_t> tasks;  // reading tasks
  int typeclass = 0;        // 0 for member type "DATA", 4 for any other
  std::string member, type; // lower case
  uint32_t mfstate = 0;     // member file: open flags (1 rdwr, 2 rdonly) plus 0x10 shared or 0x20 exclusive
  da_fd_t *mfd = nullptr;   // the member's own file
  da_pathl_t paths;         // the library's metadata paths, for opening the member's own file
  std::string lockpath;
  // Process-local state: the record's own mutex (held across waits, so only this member's tasks wait),
  // the number of calls using the record, the update-range holds and the holder mark held.
  std::mutex mtx;
  int pins = 0;
  bool dead = false;
  int updholds = 0;
  int64_t mark = -1;        // the byte of this process's holder mark, or -1
  bool inuse_ex = false;    // the release step won the in-use range exclusively
  // Hadoop libraries: the file system, the member's lock directory and the name of this record's lock file
  // in it (empty while the record holds none).
  qv_hconn_t *hconn = nullptr;
  std::string lockdir;
  std::string hname;
};

// File level (local libraries).
hs_rc_t SafeLock(da_lock_t *rec, int kind, int openkind, uint32_t flags, int *pid);
void SafeUnlock(da_lock_t *rec);
hs_rc_t dalkdyn(da_lock_t *rec, int request);
// The process id of a holder of the member range that conflicts with `kind` (0 read), or 0 when unknown.
int dalkholder(int fd, bool exclusive_only);

// Test hook: when set, dalkmem calls it right after it listed a new record and before the record's first
// lock, so a test can make another task find the record at that moment. Null outside tests.
extern void (*da_lkhook_listed)(da_lock_t *rec);

// Lock operations. `name` is a 16-bit length (host order) followed by the text; `type` 8 blank-padded
// characters. `enc` is handed to dafdopn when the member's own file is opened.
hs_rc_t dalkmem(da_lib_t *lib, const void *name, const char *type, int openkind, int kind, uint32_t task,
                uint32_t flags, da_lock_t **out, int *pid, const mdf_encparms *enc);
hs_rc_t daunlkmem(da_lib_t *lib, da_lock_t *rec, int32_t ignored, int kind, uint32_t task);
hs_rc_t darelkmem(da_lib_t *lib, da_lock_t *rec, int openkind, int oldkind, int newkind, uint32_t task,
                  const mdf_encparms *enc, int *pid);
hs_rc_t AddReadTask(da_lock_t *rec, uint32_t task, int kind, int openkind, int *pid);
hs_rc_t dalkadd(da_lock_t *rec, int openkind, int kind, uint32_t task, int *pid);
// Hadoop libraries: creates a lock file of the record in its lock directory (`path` empty: a new unique
// name) and keeps its name in the record.
hs_rc_t CreateLockFile(da_lock_t *rec, uint32_t oflags, int kind, const std::string &path);
// The lock-file name of a member: "member.type.vorn_lock9" (lower case), or an empty text for a bad name.
std::string dalkname(const char *member, int mlen, const char *type8);
