// The record-level lock layer of the proxy: libraries and members that many connections open are opened
// once in table storage and shared; every connection gets a wrapper with the storage object's operation
// layout, whose operations take the member's access lock; member locks are granted between (thread,
// connection) owners inside the process; indexes and utility files are shared the same way.
#pragma once

#include <atomic>
#include <cstdint>

#include "dafidops.h"
#include "damember.h"
#include "damlock.h"
#include "dapub.h"
#include "dariom.h"
#include "datemp.h"
#include "hsrc.h"
#include "hsthread.h"
#include "ixfile.h"

struct rl_shrlib_t;
struct rl_shrfid_t;
struct rl_fdwrap_t;
struct rl_memlock_t;
struct rl_shrutl_t;
struct rl_shridx_t;
struct da_layent_t;

// Statuses of the layer.
constexpr hs_rc_t RL_RC_INUSE = hs_rc(0x80000202);       // the member or file is open elsewhere
constexpr hs_rc_t RL_RC_INUSE_WARN = 0x202;              // a utility file another caller has open
constexpr hs_rc_t RL_RC_NOMEM = hs_rc(0x80000227);
constexpr hs_rc_t RL_RC_BADARG = hs_rc(0x80000220);
constexpr hs_rc_t RL_RC_UNSUPP = hs_rc(0x8000022E);
constexpr hs_rc_t RL_RC_NOTFOUND = hs_rc(0x80000225);
constexpr hs_rc_t RL_RC_REFUSED = hs_rc(0x80000251);
constexpr hs_rc_t RL_RC_NOSTATE = hs_rc(0x80000407);
constexpr hs_rc_t RL_RC_IXNOMEM = hs_rc(0x8000051E);
constexpr hs_rc_t RL_RC_IXUNSUPP = hs_rc(0x80000520);
// Member lock refusals.
constexpr hs_rc_t HPE_SHRSELF = hs_rc(0x8000023E);
constexpr hs_rc_t HPE_SHROTHER = hs_rc(0x80000248);
constexpr hs_rc_t RL_RC_INPUTSELF = hs_rc(0x80000231);
constexpr hs_rc_t RL_RC_INPUTOTHER = hs_rc(0x80000247);
constexpr hs_rc_t RL_RC_BADMODE = hs_rc(0x80000216);
constexpr hs_rc_t RL_RC_RECONVERT = hs_rc(0x8000021D);

// The library operations of a shared library, in the slot order of a storage library's operations.
struct rl_libops_t {
  hs_rc_t (*daopen)(rl_shrlib_t *lib, da_openreq_t *req, const mdf_encparms *key, da_fid_t **out);
  hs_rc_t (*frlib)(rl_shrlib_t *lib);
  hs_rc_t (*diropen)(rl_shrlib_t *lib, uint32_t flags, da_dirlist_t **out);
  hs_rc_t (*dirnext)(rl_shrlib_t *lib, da_dirlist_t *list, da_memname_t *name, char type[8], char *owner,
                     int32_t *ownerlen, uint32_t *info, int32_t *level);
  hs_rc_t (*dirclose)(rl_shrlib_t *lib, da_dirlist_t *list);
  hs_rc_t (*memqry)(rl_shrlib_t *lib, const da_memname_t *name, const char type[8], uint32_t flags, char *owner,
                    int32_t *ownerlen, int32_t *level, mdf_encparms *access, uint32_t *info, char *acctext,
                    int32_t *acclen);
  hs_rc_t (*mdfren)(rl_shrlib_t *lib, const da_memname_t *oldname, const char oldtype[8],
                    const da_memname_t *newname, const char newtype[8], mdf_encparms *access);
  hs_rc_t (*mdfdel)(rl_shrlib_t *lib, const da_memname_t *name, const char type[8], mdf_encparms *access);
  hs_rc_t (*lkmem)(rl_shrlib_t *lib, const void *name, const char *type, int level, int mode, uint32_t connid,
                   uint32_t unused, rl_memlock_t **out, int *conflict, const mdf_encparms *extra);
  hs_rc_t (*unlkmem)(rl_shrlib_t *lib, rl_memlock_t *rec, int32_t unused, int mode, uint32_t connid);
  hs_rc_t (*optemp)(rl_shrlib_t *lib, uint32_t flags, da_fd_t **out);
  hs_rc_t (*relkmem)(rl_shrlib_t *lib, rl_memlock_t *rec, int level, int oldmode, int newmode, uint32_t connid,
                     const mdf_encparms *unused, int *conflict);
  hs_rc_t (*oputil)(rl_shrlib_t *lib, void *name, const char *member8, da_owner_t *owner, uint32_t flags,
                    da_util_t **out);
};
static_assert(sizeof(rl_libops_t) == sizeof(da_libops_t), "one slot per storage library slot");

// A library shared by every connection that assigned its path.
struct rl_shrlib_t {
  rl_libops_t ops;
  rl_shrlib_t *next, *prev;
  char *path;          // the storage library's normalised path
  int32_t pathlen;
  char *ident;         // the directory's real path (links resolved) for a local library, else `path`
  hs_holder_t lock;    // the library lock
  da_lib_t *store;
  rl_memlock_t *memlocks;
  rl_shrfid_t *members;
  rl_shrutl_t *utils;
  int32_t refcnt;
};

// A member shared by every opener.
struct rl_shrfid_t {
  rl_shrfid_t *next, *prev;
  hs_holder_t mutex;        // the member mutex: the shared index list and the layouts
  da_openreq_t *req;        // the first open's request, copied whole (the share word may change)
  int32_t shmode;           // the mode the storage handle is open in: 1, 2 or 4
  rl_shrlib_t *lib;
  int32_t opencnt;
  da_fid_t *fid;
  rl_shridx_t *indexes;
  std::atomic<int32_t> appendword;  // shared by every index append on the member
  hs_rc_t firstrc;
  int32_t inputmark;        // 1 while the storage handle is open only for input openers
  hs_holder_t access;       // the access lock (shared/exclusive)
};

// A thread's hold of the access lock through a wrapper (a sharing lock).
struct rl_shrhold_t {
  rl_shrhold_t *next, *prev;
  void *thread;
  int32_t mode;  // 1 read, 2 update
};

// Wrapper kinds.
constexpr uint32_t RL_KIND_CLUSTER = 1, RL_KIND_PLAIN = 2, RL_KIND_VIEW = 4;

// One opener's handle of a shared member: a table handle whose operations are the layer's.
struct rl_fdwrap_t : da_fid_t {
  uint32_t kind = 0;
  int32_t cmode = 0;              // the open mode as the caller asked it
  rl_shrfid_t *shr = nullptr;
  da_fid_t *store = nullptr;
  da_layent_t *mylayout = nullptr;
  uint8_t *privhdr = nullptr;     // the caller's own header block (input mode)
  hs_holder_t wlock = nullptr;    // the wrapper lock: the holder list
  rl_shrhold_t *holders = nullptr, *freeholders = nullptr;
  int32_t nviews = 0;
  rl_fdwrap_t **views = nullptr;  // cluster: one member view per member, plus one
  rl_fdwrap_t *cluster = nullptr; // a member view: its cluster wrapper
};

// A member lock record: the grants of one member of a library.
struct rl_lockholder_t {
  int64_t thread;
  uint32_t connid;
  int32_t count;
};
static_assert(sizeof(rl_lockholder_t) == 16);
struct rl_holderlist_t {
  int32_t cap, count;
  rl_lockholder_t *ent;
};
struct rl_memlock_t {
  rl_memlock_t *next, *prev;
  uint16_t namelen;
  char name[32];
  char type[8];
  rl_shrlib_t *lib;
  int32_t stmode;       // the mode the lock file was taken in
  da_lock_t *sthandle;
  int32_t stword;
  int32_t usecount;
  int64_t exthread;     // the exclusive owner (0 none)
  uint32_t exconn;
  uint32_t state;       // 1 input holders, 2 update holders, 4 mode 1 held, 8 mode 4 held
  rl_holderlist_t upd, inp;
};

// A shared index update handle of a member.
struct rl_shridx_t {
  rl_shridx_t *next, *prev;
  uint16_t namelen;
  char name[32];
  int32_t refcnt;
  da_icbpub_t *icb;
  ix_upd_t *upd;
  rl_shrfid_t *shr;
  hs_holder_t serial;   // one update call at a time on the shared handle
};

// One caller's index update handle: the update handle layout, then the layer's fields.
struct rl_ixupd_t : ix_upd_t {
  rl_fdwrap_t *table = nullptr;
  rl_shridx_t *entry = nullptr;
  ix_upd_t *shared = nullptr;
  int32_t ncopies = 0;
  rl_ixupd_t **copies = nullptr;
  rl_ixupd_t *parent = nullptr;  // a member copy: the wrapper it belongs to
};

// One caller's index read handle: its own read handle on the shared storage handle.
struct rl_ixwrap_t : ix_file_t {
  rl_fdwrap_t *table = nullptr;
  ix_file_t *own = nullptr;
};

// A utility file shared by every opener in a library.
struct rl_shrutl_t {
  rl_shrutl_t *next, *prev;
  rl_shrlib_t *lib;
  da_util_t *util;
  hs_holder_t lock;       // the utility-file lock (shared/exclusive)
  uint32_t flags;
  da_owner_t desc;        // the description block of the first open
  uint16_t namelen;
  char name[32];
  char type[8];
  int32_t usecount;
  int32_t closeflag;
  int32_t stlock;         // 2 once locked in storage
  da_lock_t *memlock;     // the storage member lock the layer took (or null)
  int32_t memlockmode;
};

// One caller's utility file: the utility-file layout, then the layer's fields.
struct rl_utlwrap_t : da_util_t {
  rl_shrutl_t *shr = nullptr;
  uint32_t cflags = 0;
  int32_t lockstate = 0;  // 0 none, 1 shared, 2 exclusive
};

// The storage library behind a library object: a shared library's own, or the object itself.
da_lib_t *rlstorelib(void *lib);
// The text that names a library object's directory whatever path spelled it: a shared library's real path
// (made at its open), else the storage library's primary path.
const char *rllibident(void *lib);

// The member operations of a library object, as the request methods reach them: through a shared library's
// slots (so that its library lock and its refusals apply), or straight to table storage for a library of
// its own.
hs_rc_t rldiropen(void *lib, uint32_t flags, da_dirlist_t **out);
hs_rc_t rldirnext(void *lib, da_dirlist_t *list, da_memname_t *name, char type[8], char *owner, int32_t *ownerlen,
                  uint32_t *info, int32_t *level);
hs_rc_t rldirclose(void *lib, da_dirlist_t *list);
hs_rc_t rlmdfren(void *lib, const da_memname_t *oldname, const char oldtype[8], const da_memname_t *newname,
                 const char newtype[8], mdf_encparms *access);
hs_rc_t rlmdfdel(void *lib, const da_memname_t *name, const char type[8], mdf_encparms *access);
hs_rc_t rlmemqry(void *lib, const da_memname_t *name, const char type[8], uint32_t flags, char *owner,
                 int32_t *ownerlen, int32_t *level, mdf_encparms *access, uint32_t *info, char *acctext,
                 int32_t *acclen);
// Utility files of a library object: a shared library's named utility-file open (one storage open per name
// and type for every caller), or table storage's for a library of its own.
hs_rc_t rloputil(void *lib, void *name, const char *type8, da_owner_t *owner, uint32_t flags, da_util_t **out);

// Member locks of a library object, asked in table storage's terms (open kind, lock kind 0 read, 1 output,
// 2 update, 4 exclusive; the owner task; lock flags). A library of its own takes them in table storage,
// whose locks are per process. A shared library grants them through its lock slots between the owners of
// the proxy process, each the calling thread with `task`, by the layer's rule: an update lock keeps every
// other user out unless `flags` has DA_LKF_SHARE (then update holders share the member with each other and
// with readers, as storage's share-mode locks do), and a read lock is kept out only by an exclusive user.
// A refused lock gives its holder in *holder: for a shared library the connection identifier of the
// holder's thread (a connection's client thread is its identifier), for table storage what it reports.
// The lock handed out is the library's own kind of record; it goes back to the same library object.
hs_rc_t rllkmem(void *lib, const void *name, const char type[8], int openkind, int kind, uint32_t task,
                uint32_t flags, void **out, int *holder, const mdf_encparms *enc);
hs_rc_t rlunlkmem(void *lib, void *lock, int kind, uint32_t task);
hs_rc_t rlrelkmem(void *lib, void *lock, int openkind, int oldkind, int newkind, uint32_t task, uint32_t flags,
                  int *holder);
// Table storage's lock record behind a lock of rllkmem, or null for a shared library's (whose lock file the
// layer holds for the whole process).
da_lock_t *rlstorelock(void *lib, void *lock);

// Layer state.
hs_rc_t rlinit(const int32_t config[2]);
extern const da_ixdisp_t rl_ixhooks;

// Libraries.
hs_rc_t rllibopen(da_libparm_t *req, rl_shrlib_t **out);
hs_rc_t rllibclose(rl_shrlib_t *lib);

// Members.
hs_rc_t rlopenfid(rl_shrlib_t *lib, da_openreq_t *req, const mdf_encparms *key, da_fid_t **out);
hs_rc_t rlclosefid(da_fid_t *wrapper);
hs_rc_t rlreopen(da_fid_t *wrapper, da_openreq_t *req);
hs_rc_t rlsetshare(da_fid_t *wrapper, int mode);

// Member locks.
hs_rc_t rllockmem(rl_shrlib_t *lib, const void *name, const char *type, int level, int mode, uint32_t connid,
                  uint32_t unused, rl_memlock_t **out, int *conflict, const mdf_encparms *extra);
hs_rc_t rlunlockmem(rl_shrlib_t *lib, rl_memlock_t *rec, int32_t unused, int mode, uint32_t connid);
hs_rc_t rlrelockmem(rl_shrlib_t *lib, rl_memlock_t *rec, int level, int oldmode, int newmode, uint32_t connid,
                    const mdf_encparms *unused, int *conflict);
hs_rc_t rllockchk(rl_memlock_t *rec, int mode, int level, uint32_t connid, int64_t *holder);

// Index hooks and utility files.
hs_rc_t rlixcreat(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols,
                  const uint8_t *xlate, const std::atomic<int32_t> *cancel, int32_t batch, ix_upd_t **out);
hs_rc_t rlixopen(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t workers, hs_nlsenc_t *ctx,
                 ix_file_t **out);
hs_rc_t rlixappnd(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, const std::atomic<int32_t> *cancel,
                  int32_t batch, ix_upd_t **out);
hs_rc_t rlutlopen(rl_shrlib_t *lib, void *name, const char *type8, da_owner_t *desc, uint32_t flags,
                  da_util_t **out);
hs_rc_t hpstrpset(da_fid_t *wrapper, const char *text, int32_t length);

// Finishes the shared index update handles still open when a member's last opener closes it.
void rlixcloseall(rl_shrfid_t *m);
// The thread count given to rlinit, passed to every index append opened through the layer.
int32_t rlthreads(void);

// The operations of a table wrapper (the layer's da_fid_t operations).
extern const da_fidops_t rl_fidops;
// Whether the calling thread holds a sharing lock through the wrapper (then it holds the access lock).
bool rlholds(rl_fdwrap_t *w);
// The access-lock rule of wrapper operations: take the member's access lock (exclusive or shared) unless
// the calling thread holds it through a sharing lock; the matching release.
bool rlaccess(rl_fdwrap_t *w, bool exclusive);
void rlrelease(rl_fdwrap_t *w, bool taken);
