// The registry: entries made from libname records, inserted into the plain list or a group's list of the
// server's kind with the duplicate check, dropped per server, found by lookups through an index over
// (kind, group, libname), and the server list with its snapshot and watched sockets.
#include "nsreg.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "hslog.h"
#include "hsthread.h"

namespace {

// The count lets nsrvlockrelease undo exactly the shared holds of the calling thread. It is one
// count per thread, not per control block.
thread_local int t_shared = 0;  // shared holds of the registry lock by this thread

// FNV-1a over the key: kind, group length and bytes, libname bytes.
size_t keyhash(int32_t kind, const char *group, int32_t grouplen, const char *lib, int32_t libnamelen) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ull;
  };
  mix(&kind, sizeof kind);
  // The group length is part of the key's bytes so that group "AB" with libname "C" and group "A"
  // with libname "BC" hash different sequences.
  mix(&grouplen, sizeof grouplen);
  mix(group, static_cast<size_t>(grouplen));
  mix(lib, static_cast<size_t>(libnamelen));
  // The bucket index uses only the low bits of the hash, so the high bits are folded into them.
  return static_cast<size_t>(h ^ (h >> 29));
}

size_t entryhash(const nslib_t *e) { return keyhash(e->kind, e->group, e->grouplen, e->libname, e->libnamelen); }

bool samekey(const nslib_t *e, int32_t kind, const char *group, int32_t grouplen, const char *lib, int32_t libnamelen) {
  // The lengths are compared first, so both memcmp calls stay inside the stored names.
  return e->kind == kind && e->grouplen == grouplen && e->libnamelen == libnamelen &&
         std::memcmp(e->group, group, static_cast<size_t>(grouplen)) == 0 &&
         std::memcmp(e->libname, lib, static_cast<size_t>(libnamelen)) == 0;
}

void indexadd(nsrv_gcb_t *g, nslib_t *e) {
  // The table grows when entries would outnumber buckets: with 1024 buckets the 1025th entry makes
  // it 2048. Doubling keeps the size a power of two, which the masking with size - 1 needs. The
  // new table is allocated before any chain is touched.
  if (g->nentries + 1 > g->buckets.size()) {
    std::vector<nslib_t *> nb(g->buckets.size() * 2, nullptr);
    for (nslib_t *b : g->buckets) {
      while (b != nullptr) {
        // The successor must be saved first, because hnext is overwritten when the entry joins its
        // new chain. Entries are relinked, not copied, so pointers to them stay valid.
        nslib_t *n = b->hnext;
        nslib_t *&head = nb[entryhash(b) & (nb.size() - 1)];
        b->hnext = head;
        head = b;
        b = n;
      }
    }
    g->buckets.swap(nb);
  }
  nslib_t *&head = g->buckets[entryhash(e) & (g->buckets.size() - 1)];
  e->hnext = head;
  head = e;
  g->nentries++;
}

void indexdel(nsrv_gcb_t *g, nslib_t *e) {
  // The bucket is found by hashing the entry again, so its kind, group and libname must not change
  // while it is indexed, and it must be removed before it is freed.
  for (nslib_t **p = &g->buckets[entryhash(e) & (g->buckets.size() - 1)]; *p != nullptr; p = &(*p)->hnext) {
    if (*p == e) {
      *p = e->hnext;
      g->nentries--;
      return;
    }
  }
}

// A copy of n bytes with a terminating zero, or null when it cannot be allocated.
char *copytext(const ns_text_t &t) {
  auto *c = static_cast<char *>(std::malloc(static_cast<size_t>(t.n) + 1));
  if (c == nullptr) return nullptr;
  if (t.n > 0) std::memcpy(c, t.p, static_cast<size_t>(t.n));
  c[t.n] = 0;
  return c;
}

void nomem(const char *tag, int line) { hslog("Unable to allocate memory: Tag=%s Line=%d\n", tag, line); }

nsrv_group_t **grouplist(nsrv_gcb_t *g, int32_t kind) { return kind == 1 ? &g->groups1 : &g->groups0; }
nslib_t **plainlist(nsrv_gcb_t *g, int32_t kind) { return kind == 1 ? &g->plain1 : &g->plain0; }
nslib_t **entrylist(nsrv_group_t *grp, int32_t kind) { return kind == 1 ? &grp->entries1 : &grp->entries0; }

// Unlinks every entry of server `id` in one list into *out.
void unlinklist(nsrv_gcb_t *g, nslib_t **list, int32_t id, std::vector<nslib_t *> *out) {
  // p moves on only past an entry that stays; after a removal *p already is the next entry to
  // test. The removed entry leaves the index too, but is not freed: it passes to *out.
  for (nslib_t **p = list; *p != nullptr;) {
    nslib_t *e = *p;
    if (e->serverid != id) {
      p = &e->next;
      continue;
    }
    *p = e->next;
    indexdel(g, e);
    out->push_back(e);
  }
}

nsrv_group_t *findgroup(nsrv_group_t *grp, const char *name, int32_t len) {
  while (grp != nullptr && (grp->namelen != len || std::memcmp(grp->name, name, static_cast<size_t>(len)) != 0))
    grp = grp->next;
  return grp;
}

}  // namespace

nsrv_gcb_t *nsrvgcbnew() {
  auto *g = new nsrv_gcb_t{};
  g->buckets.assign(1024, nullptr);
  // Non-blocking, so that reading the descriptor cannot stall the main loop. A failure leaves a
  // negative wakefd, which the caller has to check.
  g->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return g;
}

void nsrvwlock(nsrv_gcb_t *g) {
  g->wlock.lock();
  g->wowner.store(hsthrid());
}

void nsrvwunlock(nsrv_gcb_t *g) {
  // The owner is cleared while the lock is still held; cleared after the unlock, it could wipe out
  // the id the next holder has just stored.
  g->wowner.store(nullptr);
  g->wlock.unlock();
}

void nsrvxlock(nsrv_gcb_t *g) {
  g->lock.lock();
  g->lockowner.store(hsthrid());
}

void nsrvxunlock(nsrv_gcb_t *g) {
  g->lockowner.store(nullptr);
  g->lock.unlock();
}

void nsrvlock(nsrv_gcb_t *g) {
  // The change lock comes first and the registry lock second, the order the main loop's supervisor
  // handling also follows. Taking them the other way round elsewhere could deadlock.
  nsrvwlock(g);
  nsrvxlock(g);
}

void nsrvunlock(nsrv_gcb_t *g) {
  nsrvxunlock(g);
  nsrvwunlock(g);
}

void nsrvlockshared(nsrv_gcb_t *g) {
  g->lock.lock_shared();
  t_shared++;
}

void nsrvunlockshared(nsrv_gcb_t *g) {
  t_shared--;
  g->lock.unlock_shared();
}

void nsrvlockrelease(nsrv_gcb_t *g) {
  // Gives back whatever the calling thread still holds, for a thread that ends part-way. A lock
  // owned by another thread does not match the id and is left alone.
  if (g->lockowner.load() == hsthrid()) nsrvxunlock(g);
  if (g->wowner.load() == hsthrid()) nsrvwunlock(g);
  while (t_shared > 0) nsrvunlockshared(g);
}

void nsrvlibfree(nslib_t *e) {
  if (e == nullptr) return;
  // Works on a partly built entry as well, since calloc left the texts not yet copied null. The
  // entry must already be out of its list and the index.
  std::free(e->path);
  std::free(e->options);
  std::free(e->roptions);
  for (char *t : e->hadooptext) std::free(t);
  std::free(e);
}

nslib_t *nslibmake(const nsrv_server_t *s, const ns_librec_t &r, bool refresh, bool *toolong) {
  *toolong = false;
  // Both this refusal and a failed allocation return null; *toolong is what tells the caller which
  // one it was.
  if (r.libname.n > NS_MAXNAME || r.group.n > NS_MAXNAME) {
    *toolong = true;
    return nullptr;
  }
  // The zero fill supplies the terminating zeros of libname, group and node, and the null pointers
  // that nsrvlibfree relies on when a later copy fails.
  auto *e = static_cast<nslib_t *>(std::calloc(1, sizeof(nslib_t)));
  if (e == nullptr) {
    if (refresh)
      nomem("LIBMET", __LINE__);
    else
      hslog("Unable to get memory for LIBMET\n");
    return nullptr;
  }
  std::memcpy(e->tag, "LIBN", 4);
  // The path is copied even when empty, so it is non-null in a finished entry. Empty options,
  // roptions and hadoop texts stay null instead, and nsrvfound tests for that.
  if ((e->path = copytext(r.path)) == nullptr) {
    nomem("PATH", __LINE__);
    nsrvlibfree(e);
    return nullptr;
  }
  e->pathlen = r.path.n;
  if (r.options.n > 0 && (e->options = copytext(r.options)) == nullptr) {
    nomem("OPTION", __LINE__);
    nsrvlibfree(e);
    return nullptr;
  }
  e->optionslen = r.options.n;
  if (r.roptions.n > 0 && (e->roptions = copytext(r.roptions)) == nullptr) {
    nomem("ROPTION", __LINE__);
    nsrvlibfree(e);
    return nullptr;
  }
  e->roptionslen = r.roptions.n;
  std::memcpy(e->libname, r.libname.p, static_cast<size_t>(r.libname.n));
  e->libnamelen = r.libname.n;
  std::memcpy(e->group, r.group.p, static_cast<size_t>(r.group.n));
  e->grouplen = r.group.n;
  // The server's details are copied into the entry, so a lookup can be answered from the entry
  // alone. A later change to the server record does not reach entries already made.
  std::memcpy(e->node, s->nodecopy, static_cast<size_t>(s->nodecopylen));
  e->nodelen = s->nodecopylen;
  e->listenport = s->listenport;
  e->sock = s->sock;
  // This id is what ties the entry to its server: unlinklist selects by it.
  e->serverid = s->id;
  e->nonce = s->nonce;
  e->operport = s->operport;
  std::memcpy(e->owner, r.owner, 8);
  e->backup = r.backup;
  e->libflags = r.libflags;
  e->hadoop = r.hadoop;
  e->kerberos = r.kerberos;
  e->kind = s->kind;
  static const char *const tags[6] = {"HADOOPCFG", "HADOOPJAR", "HADOOPUSER", "HADOOPREALM", "HADOOPKEYTAB",
                                      "HADOOPACLPATH"};
  for (int i = 0; i < 6; i++) {
    if (r.hadooptext[i].n <= 0) continue;
    if ((e->hadooptext[i] = copytext(r.hadooptext[i])) == nullptr) {
      nomem(tags[i], __LINE__);
      nsrvlibfree(e);
      return nullptr;
    }
    e->hadooplen[i] = r.hadooptext[i].n;
  }
  return e;
}

int nslibinsert(nsrv_gcb_t *g, nslib_t *e) {
  // The function takes over e in every case: 0 means linked, 1 a duplicate and -1 no memory, and
  // after the last two e has been freed and must not be touched.
  if (nsrvfind(g, e->kind, e->libname, e->libnamelen, e->group, e->grouplen) != nullptr) {
    nsrvlibfree(e);
    return 1;
  }
  nslib_t **list;
  if (e->grouplen > 0) {
    nsrv_group_t *grp = findgroup(*grouplist(g, e->kind), e->group, e->grouplen);
    if (grp == nullptr) {
      grp = static_cast<nsrv_group_t *>(std::calloc(1, sizeof(nsrv_group_t)));
      if (grp == nullptr) {
        nomem("GRP", __LINE__);
        nsrvlibfree(e);
        return -1;
      }
      std::memcpy(grp->tag, "GRPN", 4);
      std::memcpy(grp->name, e->group, static_cast<size_t>(e->grouplen));
      grp->namelen = e->grouplen;
      // The group stays linked when its entries are later removed by nsrvlibunlink, so findgroup
      // meets it again on the next insertion.
      grp->next = *grouplist(g, e->kind);
      *grouplist(g, e->kind) = grp;
    }
    list = entrylist(grp, e->kind);
  } else {
    list = plainlist(g, e->kind);
  }
  e->next = *list;
  *list = e;
  indexadd(g, e);
  return 0;
}

void nsrvliblogadded(const nsrv_server_t *s, const nslib_t *e) {
  hslog("Libname %s successfully added by VORNSERV at node %.*s\n", e->libname, static_cast<int>(s->nodecopylen),
        s->nodecopy);
}

void nsrvlibunlink(nsrv_gcb_t *g, const nsrv_server_t *s, std::vector<nslib_t *> *out) {
  // Only lists of the server's own kind are walked, because nslibmake gives every entry the kind
  // of its server.
  for (nsrv_group_t *grp = *grouplist(g, s->kind); grp != nullptr; grp = grp->next)
    unlinklist(g, entrylist(grp, s->kind), s->id, out);
  unlinklist(g, plainlist(g, s->kind), s->id, out);
}

void nsrvlibgone(const std::vector<nslib_t *> &v, int reason) {
  // The entries are freed here, so they must be unlinked already and no lookup may still be using
  // one. The logging needs no registry lock, which lets callers release it first.
  for (nslib_t *e : v) {
    if (reason == 0)
      hslog("Libname %s removed because server at node %s terminated\n", e->libname, e->node);
    else if (reason == 1)
      hslog("Libname %s removed because server at node %s requested a refresh\n", e->libname, e->node);
    else
      hslog("Libname %s removed due to vorndnsrv error\n", e->libname);
    nsrvlibfree(e);
  }
}

void nsrvlibdrop(nsrv_gcb_t *g, const nsrv_server_t *s, int reason) {
  std::vector<nslib_t *> gone;
  nsrvlibunlink(g, s, &gone);
  nsrvlibgone(gone, reason);
}

int nsrvbatchadd(nsrv_gcb_t *g, const nsrv_server_t *s, nsrv_batch_t *b, nslib_t *e) {
  const nslib_t *live = nsrvfind(g, e->kind, e->libname, e->libnamelen, e->group, e->grouplen);
  // An entry of the same server is no duplicate, since nsrvbatchswap removes it before the new one
  // goes in. A match from another server is, and so is an earlier one in this batch. As in
  // nslibinsert, e is freed whenever the result is not 0.
  bool dup = live != nullptr && live->serverid != s->id;
  const size_t h = entryhash(e);
  if (!dup && !b->buckets.empty()) {
    // The batch chains its entries through hnext, the field the live index also uses, so an entry
    // can be in only one of the two at a time.
    for (const nslib_t *x = b->buckets[h & (b->buckets.size() - 1)]; x != nullptr && !dup; x = x->hnext)
      dup = samekey(x, e->kind, e->group, e->grouplen, e->libname, e->libnamelen);
  }
  if (dup) {
    nsrvlibfree(e);
    return 1;
  }
  nsrv_group_t *grp = nullptr;
  if (e->grouplen > 0) {
    // Live groups are searched first, then those this batch has created. A new group is kept in
    // the batch, unseen by lookups, until the swap links it.
    grp = findgroup(*grouplist(g, e->kind), e->group, e->grouplen);
    for (size_t i = 0; grp == nullptr && i < b->groups.size(); i++)
      if (b->groups[i]->namelen == e->grouplen &&
          std::memcmp(b->groups[i]->name, e->group, static_cast<size_t>(e->grouplen)) == 0)
        grp = b->groups[i];
    if (grp == nullptr) {
      grp = static_cast<nsrv_group_t *>(std::calloc(1, sizeof(nsrv_group_t)));
      if (grp == nullptr) {
        nomem("GRP", __LINE__);
        nsrvlibfree(e);
        return -1;
      }
      std::memcpy(grp->tag, "GRPN", 4);
      std::memcpy(grp->name, e->group, static_cast<size_t>(e->grouplen));
      grp->namelen = e->grouplen;
      b->groups.push_back(grp);
    }
  }
  // An empty batch has no buckets, so the first entry creates 1024; the 1025th doubles them. The
  // chains are rebuilt from the entries vector, so the old links need no saving.
  if (b->n + 1 > b->buckets.size()) {
    std::vector<nslib_t *> nb(b->buckets.empty() ? 1024 : b->buckets.size() * 2, nullptr);
    for (nslib_t *x : b->entries) {
      nslib_t *&head = nb[entryhash(x) & (nb.size() - 1)];
      x->hnext = head;
      head = x;
    }
    b->buckets.swap(nb);
  }
  // The stored hash is masked again here because the table may just have grown.
  nslib_t *&head = b->buckets[h & (b->buckets.size() - 1)];
  e->hnext = head;
  head = e;
  b->n++;
  b->entries.push_back(e);
  // Runs parallel to entries: grp[i] is the group of entries[i], null for one without a group.
  b->grp.push_back(grp);
  return 0;
}

void nsrvbatchswap(nsrv_gcb_t *g, const nsrv_server_t *s, nsrv_batch_t *b, bool entries,
                   std::vector<nslib_t *> *old) {
  // The old entries leave first, so the index does not hold two entries for one key. They are
  // handed back unfreed, which lets the caller log and free them after releasing the exclusive
  // lock it needs for this call.
  nsrvlibunlink(g, s, old);
  // New groups are linked even when the entries are not wanted, so they belong to the registry
  // from here on. With entries false, the batch's entries stay out of the registry and are still
  // the caller's to free.
  for (nsrv_group_t *grp : b->groups) {
    grp->next = *grouplist(g, s->kind);
    *grouplist(g, s->kind) = grp;
  }
  if (!entries) return;
  for (size_t i = 0; i < b->entries.size(); i++) {
    nslib_t *e = b->entries[i];
    nslib_t **list = b->grp[i] != nullptr ? entrylist(b->grp[i], s->kind) : plainlist(g, s->kind);
    e->next = *list;
    *list = e;
    // This overwrites hnext, so the batch's own buckets must not be searched afterwards.
    indexadd(g, e);
  }
}

const nslib_t *nsrvfind(const nsrv_gcb_t *g, int32_t kind, const char *libname, int32_t libnamelen,
                        const char *group, int32_t grouplen) {
  // Lengths are checked before anything is hashed, as a negative one would become a huge size_t.
  // The entry returned is only borrowed and stays valid while the caller's lock keeps it from
  // being removed.
  if (libnamelen < 0 || libnamelen > NS_MAXNAME || grouplen < 0 || grouplen > NS_MAXNAME) return nullptr;
  const size_t h = keyhash(kind, group, grouplen, libname, libnamelen);
  for (const nslib_t *e = g->buckets[h & (g->buckets.size() - 1)]; e != nullptr; e = e->hnext)
    if (samekey(e, kind, group, grouplen, libname, libnamelen)) return e;
  return nullptr;
}

ns_found_t nsrvfound(const nslib_t *e) {
  // The texts point into the entry, so the result must be used before the entry can be freed.
  // Those that are null in the entry stay empty from this zero initialisation.
  ns_found_t f{};
  f.path = {e->path, e->pathlen};
  f.node = {e->node, e->nodelen};
  f.listenport = e->listenport;
  if (e->options != nullptr) f.options = {e->options, e->optionslen};
  if (e->roptions != nullptr) f.roptions = {e->roptions, e->roptionslen};
  f.nonce = e->nonce;
  std::memcpy(f.owner, e->owner, 8);
  f.operport = e->operport;
  f.backup = e->backup;
  f.libflags = e->libflags;
  f.hadoop = e->hadoop;
  f.kerberos = e->kerberos;
  for (int i = 0; i < 6; i++)
    if (e->hadooptext[i] != nullptr) f.hadooptext[i] = {e->hadooptext[i], e->hadooplen[i]};
  return f;
}

void nsrvsnapshot(const nsrv_gcb_t *g, std::vector<ns_serverinfo_t> *out) {
  out->clear();
  for (const nsrv_server_t *s = g->servers; s != nullptr; s = s->next) {
    ns_serverinfo_t i{};
    i.id = s->id;
    i.listenport = s->listenport;
    i.operport = s->operport;
    i.loggerport = s->loggerport;
    i.access = s->access;
    std::memcpy(i.node, s->node, sizeof i.node);
    i.nodelen = s->nodelen;
    i.nonce = s->nonce;
    out->push_back(i);
  }
}

bool nsrvwatchadd(nsrv_gcb_t *g, int sock) {
  // A socket already watched counts as success and is not added twice.
  for (uint32_t i = 0; i < g->nwatch; i++)
    if (g->watch[i] == sock) return true;
  if (g->nwatch >= NS_MAXWATCH - 1) return false;  // one place is the listen socket's
  g->watch[g->nwatch++] = sock;
  return true;
}

void nsrvwatchdel(nsrv_gcb_t *g, int sock) {
  for (uint32_t i = 0; i < g->nwatch; i++) {
    if (g->watch[i] != sock) continue;
    // Closing the gap keeps the order of the rest: with 4 sockets and i = 1, the last 2 move down
    // one place.
    std::memmove(&g->watch[i], &g->watch[i + 1], (g->nwatch - i - 1) * sizeof g->watch[0]);
    g->nwatch--;
    return;
  }
}

void nsrvwake(nsrv_gcb_t *g) {
  // The write makes the loop's poll return, and its next pass rebuilds the descriptor set from
  // watch. Several wake-ups before the loop reads add up in the counter and are cleared by one
  // read. The result can be ignored: a full counter is already readable.
  if (g->wakefd < 0) return;
  const uint64_t one = 1;
  (void)!write(g->wakefd, &one, sizeof one);
}

void nsrvserverdel(nsrv_gcb_t *g, nsrv_server_t *s) {
  // Finds nothing when the caller has already unlinked the entries, as the main loop does to log
  // its own reason; otherwise they go here as an error. It must run while s is still valid, since
  // it reads its id and kind.
  nsrvlibdrop(g, s, -1);
  for (nsrv_server_t **p = &g->servers; *p != nullptr; p = &(*p)->next) {
    if (*p == s) {
      *p = s->next;
      break;
    }
  }
  // The socket leaves the watch list before it is closed, because the system may give the same
  // number to a new connection at once.
  nsrvwatchdel(g, s->sock);
  if (s->sock >= 0) close(s->sock);
  std::free(s);
}
