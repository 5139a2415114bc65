// The name server's registry and global record: the registered supervisors (`nsrv_server_t`), their
// libname entries (`nslib_t`) in a plain list and group records (`nsrv_group_t`) per server kind, the
// registry lock, the watched sockets of the main loop, and the operations on them: making and inserting an
// entry, dropping a server's entries, the lookup search and the server-list snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "nsproto.h"

struct nslib_t;

// One registered supervisor, in the server list (most recent first).
struct nsrv_server_t {
  nsrv_server_t *next;
  int32_t id;
  int32_t sock;
  char node[40];
  int32_t nodelen;
  int32_t operport;
  int32_t access;
  int32_t loggerport;
  int32_t listenport;
  int32_t nonce;
  int32_t reserved;
  char nodecopy[100];
  int32_t nodecopylen;
  int32_t kind;
};

// One registered libname.
struct nslib_t {
  char tag[4];  // "LIBN"
  nslib_t *next;
  char group[100];
  int32_t grouplen;
  char libname[100];
  int32_t libnamelen;
  char *path;  // always allocated, zero-terminated
  int32_t pathlen;
  char node[100];
  int32_t listenport;
  char *options;  // allocated when not empty
  int32_t optionslen;
  char *roptions;
  int32_t roptionslen;
  int32_t sock;
  int32_t serverid;
  int32_t nonce;
  unsigned char owner[8];
  int32_t operport;
  int32_t reserved;
  int32_t backup;
  int32_t libflags;
  int32_t hadoop;
  int32_t kerberos;
  char *hadooptext[6];  // allocated when the length is above 0
  int32_t hadooplen[6];
  // The registry's own links: the kind of the owning server and the next entry in the same bucket of the
  // lookup index.
  int32_t kind;
  int32_t nodelen;
  nslib_t *hnext;
};

// One group name of one kind; created on first use, never removed.
struct nsrv_group_t {
  char tag[4];  // "GRPN"
  nsrv_group_t *next;
  char name[104];
  nslib_t *entries1;
  nslib_t *entries0;
  int32_t namelen;
};

// The most sockets the main loop watches: the listen socket and 255 supervisors.
constexpr int NS_MAXWATCH = 256;

// The name server's global record.
struct nsrv_gcb_t {
  char tag[4];  // "SGCB" once the listen socket is open
  nsrv_group_t *groups1;
  nslib_t *plain1;
  nsrv_group_t *groups0;
  nslib_t *plain0;
  int32_t listensock = -1;
  int32_t listenport = 0;
  // The sockets the main loop waits on besides the listen socket; `pending` counts registrations that hold a
  // place in it while their dialogue runs.
  uint32_t nwatch = 0;
  int32_t watch[NS_MAXWATCH];
  int32_t pending = 0;
  unsigned char *shared = nullptr;  // the main loop's message buffer
  int32_t sharedcap = 0;
  std::shared_mutex lock;  // the registry lock: lists, groups, servers, counter, watched sockets
  // Held by every thread that changes the registry, from before it decides a change until the change and its
  // log lines are done; the registry lock is taken exclusively inside it only to put a change in place.
  std::mutex wlock;
  std::atomic<void *> wowner{nullptr};
  int32_t servercount = 0;
  void *mainthread = nullptr;
  nsrv_server_t *servers = nullptr;
  std::atomic<void *> lockowner{nullptr};  // the thread holding the lock exclusively
  // Lookup index over every entry: (kind, group, libname) to the one entry with that key.
  std::vector<nslib_t *> buckets;
  size_t nentries = 0;
  // Written to wake the main loop when a socket is added to the watched set.
  int wakefd = -1;
  // Seconds a peer may take for a complete request, and the main loop for the rest of a refresh.
  int32_t waitsec = 30;
};

// A zero-filled record with its lock and an empty index (the main loop's buffer not yet allocated).
nsrv_gcb_t *nsrvgcbnew();

// The registry lock. nsrvlock takes the change lock and then the registry lock exclusively (both recorded
// with their owner); nsrvwlock the change lock alone, so that lookups go on while a change is being read,
// and nsrvxlock, inside it, the registry lock exclusively for putting the change in place.
void nsrvlock(nsrv_gcb_t *g);
void nsrvunlock(nsrv_gcb_t *g);
void nsrvwlock(nsrv_gcb_t *g);
void nsrvwunlock(nsrv_gcb_t *g);
void nsrvxlock(nsrv_gcb_t *g);
void nsrvxunlock(nsrv_gcb_t *g);
void nsrvlockshared(nsrv_gcb_t *g);
void nsrvunlockshared(nsrv_gcb_t *g);
// Releases what the calling thread holds of the lock (for a thread that is being ended).
void nsrvlockrelease(nsrv_gcb_t *g);

// Makes an entry from a decoded libname record for server s; texts longer than their fields, and
// allocation failures, give null (`refresh` chooses the failure line of the entry's own allocation). An
// over-long libname or group gives null with *toolong set: the record is refused, the series goes on.
nslib_t *nslibmake(const nsrv_server_t *s, const ns_librec_t &rec, bool refresh, bool *toolong);
// Inserts the entry, the lock held exclusively: 0 added (its line is the caller's, nsrvliblogadded), 1
// refused as a duplicate (the entry is freed), -1 when a group record could not be allocated (freed as well).
int nslibinsert(nsrv_gcb_t *g, nslib_t *e);
// Frees an entry and its texts.
void nsrvlibfree(nslib_t *e);
// The line of an added entry.
void nsrvliblogadded(const nsrv_server_t *s, const nslib_t *e);

// A refresh's new entries, gathered aside while the server's old entries stay what lookups find, then put in
// their place under one short exclusive hold, so that a lookup finds either the old or the new entries.
struct nsrv_batch_t {
  std::vector<nslib_t *> entries;      // in the order they arrived
  std::vector<nsrv_group_t *> grp;     // each entry's group record, null for the plain list
  std::vector<nsrv_group_t *> groups;  // group records made for the batch, in the order they were made
  std::vector<nslib_t *> buckets;      // the batch's own index by key, to refuse duplicates within it
  size_t n = 0;
};
// Adds an entry to server s's batch, the change lock held: 0 added, 1 refused as a duplicate of an entry of
// the batch or of another server (the entry is freed), -1 when a group record could not be allocated
// (logged, the entry freed). The server's old entries are not duplicates: the batch replaces them.
int nsrvbatchadd(nsrv_gcb_t *g, const nsrv_server_t *s, nsrv_batch_t *b, nslib_t *e);
// Puts the batch in place, the registry lock held exclusively: the server's old entries are unlinked into
// *old (in the order of their drop lines), the batch's group records linked, and its entries linked when
// `entries` is set. The batch's vectors are left as they were.
void nsrvbatchswap(nsrv_gcb_t *g, const nsrv_server_t *s, nsrv_batch_t *b, bool entries,
                   std::vector<nslib_t *> *old);
// Unlinks every entry of server s (registry lock held exclusively) into *out, in the order of drop lines.
void nsrvlibunlink(nsrv_gcb_t *g, const nsrv_server_t *s, std::vector<nslib_t *> *out);
// Writes the drop line of each entry for `reason` (as nsrvlibdrop) and frees it.
void nsrvlibgone(const std::vector<nslib_t *> &v, int reason);
// Removes every entry of server s, each logged by `reason` (0 its connection ended, 1 a refresh, other an
// error). The lock is held exclusively.
void nsrvlibdrop(nsrv_gcb_t *g, const nsrv_server_t *s, int reason);
// The entry a lookup finds (kind 1 for NS_LIBLOOKUP, 0 for NS_LIBLOOKUP2), null when none. The lock is held.
const nslib_t *nsrvfind(const nsrv_gcb_t *g, int32_t kind, const char *libname, int32_t libnamelen,
                        const char *group, int32_t grouplen);
// The reply fields of an entry (pointing into it: used while the lock is held).
ns_found_t nsrvfound(const nslib_t *e);
// The server-list snapshot, the lock held: one SERVER_INFO record per server, most recent first.
void nsrvsnapshot(const nsrv_gcb_t *g, std::vector<ns_serverinfo_t> *out);

// Watched sockets, the lock held exclusively: add (false when the set is full), remove.
bool nsrvwatchadd(nsrv_gcb_t *g, int sock);
void nsrvwatchdel(nsrv_gcb_t *g, int sock);
// Wakes the main loop so that it watches a socket added while it waits.
void nsrvwake(nsrv_gcb_t *g);
// Removes server s: its entries (reason -1), its record and its socket. The lock is held exclusively and
// stays held.
void nsrvserverdel(nsrv_gcb_t *g, nsrv_server_t *s);
