// The temporary B-tree index: its work file, the page operations the B-tree reads and writes through, and
// the keyed insert, lookup and scans over the tree.
#include "xci.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dapub.h"
#include "hslog.h"
#include "hsopt.h"
#include "hsutil.h"

namespace {

// Shared by every open in the process, so handles opened at the same time try different file
// names.
std::atomic<int32_t> g_seq{0};

// The page operations receive the address of h->file and cast it back to the handle, so file must
// stay the first member of xci_t.
xci_t *of(da_ixh_t *f) { return reinterpret_cast<xci_t *>(f); }

hs_rc_t page_read(da_ixh_t *f, void *buf, int32_t len, int64_t off, int32_t *count) {
  xci_t *h = of(f);
  // Bounded by the high-water mark, not the file's real size: with hwm 8192, reading 8192 bytes at
  // offset 8192 is refused. After xcitrnc this keeps old pages unreadable.
  if (off < 0 || len < 0 || off + len > h->hwm) return XCI_RC_NOTINFILE;
  int64_t done = 0;
  while (done < len) {
    ssize_t n = pread(h->fd, static_cast<uint8_t *>(buf) + done, static_cast<size_t>(len - done), off + done);
    if (n < 0 && errno == EINTR) continue;
    // A short read goes on with the rest; end of file before len bytes is a failure, so a page is
    // delivered whole or not at all.
    if (n <= 0) return XCI_RC_NOTINFILE;
    done += n;
  }
  if (count != nullptr) *count = len;
  return 0;
}

hs_rc_t page_write(da_ixh_t *f, const void *buf, int32_t len, int64_t off, int32_t *count) {
  xci_t *h = of(f);
  int64_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(h->fd, static_cast<const uint8_t *>(buf) + done, static_cast<size_t>(len - done), off + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return hs_rc(0x80000232);
    done += n;
  }
  // The mark rises only after the whole write succeeded, and rewriting an earlier page leaves it
  // unchanged.
  if (off + len > h->hwm) h->hwm = off + len;
  if (count != nullptr) *count = len;
  return 0;
}

hs_rc_t refuse_read(da_ixh_t *, void *, int32_t, int64_t, int32_t *) { return XCI_RC_REFUSED; }
hs_rc_t refuse_write(da_ixh_t *, const void *, int32_t, int64_t, int32_t *) { return XCI_RC_REFUSED; }

// The format must take the file name as %s and then the code as %d, in that order.
void note(const char *fmt, const xci_t *h, hs_rc_t rc) { hslog(fmt, h->name.c_str(), static_cast<int>(rc)); }

// Builds the tree in its two phases; the failure messages carry the routine's name.
hs_rc_t make_tree(xci_t *h, const char *who) {
  hs_rc_t rc = btopen(&h->file, BT_OPEN_CREATE, &h->opts, &h->prefix, &h->bt, 0);
  if (rc != 0) {
    hslog("%s: bt_open1 failed on %s. error=%d\n", who, h->name.c_str(), static_cast<int>(rc));
    return XCI_RC_BTREE;
  }
  rc = btopen(&h->file, BT_OPEN_CREATE, &h->opts, &h->prefix, &h->bt, 1);
  if (rc != 0) {
    hslog("%s: bt_open2 failed on %s. error=%d\n", who, h->name.c_str(), static_cast<int>(rc));
    // Clearing the pointer keeps undo and xciclose from passing it to btfree after a failed second
    // phase.
    h->bt = nullptr;
    return XCI_RC_BTREE;
  }
  return 0;
}

// The work directories: WORKPATH when set, else the system's temporary directory.
hs_rc_t workpaths(da_pathl_t *paths, bool *hasopts) {
  std::string dirs;
  const hs_opttab_t *t = hsopttab();
  *hasopts = t != nullptr;
  if (t != nullptr) {
    std::vector<char> buf(32768);
    int32_t n = 0;
    if (hsoptget(t, "WORKPATH", buf.data(), &n) == 0 && n > 0) dirs.assign(buf.data(), static_cast<size_t>(n));
    while (!dirs.empty() && dirs.back() == ' ') dirs.pop_back();
  }
  // Reached when there is no option table, when WORKPATH cannot be read, and when it is empty or
  // all blanks.
  if (dirs.empty()) {
    char buf[1025] = {};
    hstmppath(1024, buf);
    dirs = buf;
  }
  return daparsepathl(static_cast<int>(dirs.size()), dirs.data(), false, paths);
}

// Creates "vornxcix_<pid>.<n>" exclusively with mode 0600 in the first usable directory, taking the next n
// while the name is taken, and unlinks it at once: the file lives only as long as its descriptor.
hs_rc_t create_file(xci_t *h, const da_pathl_t &paths) {
  // The answer when every directory is skipped for a negative status.
  hs_rc_t last = hs_rc(0x8000021C);
  for (const da_path_t &p : paths) {
    if (p.status < 0) continue;
    for (int tries = 0; tries < 100000; ++tries) {
      char name[64];
      std::snprintf(name, sizeof name, "vornxcix_%d.%d", static_cast<int>(getpid()), ++g_seq);
      const std::string full = p.text + name;
      const int fd = open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      // Any error but a taken name gives up this directory and tries the next one.
      if (fd < 0) {
        last = hs_rc(0x80000232);
        break;
      }
      unlink(full.c_str());
      h->fd = fd;
      h->name = full;
      return 0;
    }
  }
  return last;
}

// Releases a handle at whatever stage xciopen failed, so fd must start out negative. The tree goes
// before the descriptor because freeing it may still write pages.
void undo(xci_t *h) {
  if (h->bt != nullptr) btfree(h->bt);
  if (h->fd >= 0) close(h->fd);
  std::free(h->keys);
  delete h;
}

// Clears *ok both without an option table and when the option cannot be read; callers then put in
// their own default.
int32_t option_int(const char *name, bool *ok) {
  const hs_opttab_t *t = hsopttab();
  int32_t v = 0, n = 0;
  *ok = t != nullptr && hsoptget(t, name, &v, &n) == 0;
  return v;
}

}  // namespace

hs_rc_t xciopen(int32_t *pagesize, int32_t mode, int32_t keylen, uint32_t flags, int32_t vallen, xci_t **out) {
  if (out == nullptr) return XCI_RC_NOHANDLE;
  *out = nullptr;
  // A zero vallen is accepted, for an index of keys alone, but a key needs at least one byte.
  if (mode != 2 || !(flags & XCI_F_REQUIRED) || (flags & XCI_F_REFUSED) || keylen < 1 || vallen < 0)
    return XCI_RC_BADARG;
  auto *h = new (std::nothrow) xci_t();
  if (h == nullptr) return XCI_RC_NOMEM;
  h->flags = flags;
  h->keylen = keylen;
  h->vallen = vallen;
  da_pathl_t paths;
  bool hasopts = false;
  hs_rc_t rc = workpaths(&paths, &hasopts);
  if (rc >= 0) rc = create_file(h, paths);
  // Freed before rc is tested, so success and failure both release the list.
  dafrpathl(&paths);
  if (rc < 0) {
    undo(h);
    return rc;
  }
  h->keys = static_cast<uint8_t *>(std::calloc(3, static_cast<size_t>(keylen)));
  if (h->keys == nullptr) {
    undo(h);
    return XCI_RC_NOMEM;
  }
  bool ok = false;
  int32_t pg = option_int("BTREE_PAGESIZE", &ok);
  if (!ok || pg <= 0) pg = 8192;
  int32_t mem = option_int("XCI_MAXMEMORY", &ok);
  if (!ok) mem = 0;
  h->file.ops.read = page_read;
  h->file.ops.write = page_write;
  // The tree sees the file size through this pointer, so page_write growing hwm and xcitrnc
  // zeroing it take effect at once. It points into the handle, as keybld does, so an xci_t must
  // not be moved or copied.
  h->file.psize = &h->hwm;
  hsiterinit(&h->kb, keylen, keylen);
  h->file.keybld = &h->kb;
  h->opts.memory = static_cast<uint32_t>(mem);
  h->opts.pgsize = static_cast<uint32_t>(pg);
  h->opts.options = BT_O_BUILD;
  h->opts.unique = 1;
  h->opts.memflag = hasopts ? 1 : 0;
  h->opts.vallen = static_cast<uint32_t>(vallen);
  h->opts.rowsper = static_cast<uint64_t>(INT64_MAX);
  h->prefix = ix_prefix_t{1000, IX_KIND_BTREE, 0, static_cast<uint32_t>(keylen), 0};
  rc = make_tree(h, "xciopen");
  if (rc != 0) {
    undo(h);
    return rc;
  }
  // Reports the page size held by the opened tree, not the option value that was asked for.
  if (pagesize != nullptr) *pagesize = static_cast<int32_t>(h->bt->st->pgsize);
  *out = h;
  return 0;
}

hs_rc_t xciclose(xci_t *h) {
  if (h == nullptr) return XCI_RC_NOHANDLE;
  if (h->bt != nullptr) btfree(h->bt);
  // The file was unlinked at creation, so this close also gives back its disk space. A failure is
  // reported, but the handle is freed regardless.
  const hs_rc_t rc = close(h->fd) == 0 ? 0 : hs_rc(0x80000232);
  std::free(h->keys);
  delete h;
  return rc;
}

hs_rc_t xcitrnc(xci_t *h) {
  if (h == nullptr) return XCI_RC_NOHANDLE;
  // Nothing of the old tree may reach the file while it is dropped.
  h->file.ops.read = refuse_read;
  h->file.ops.write = refuse_write;
  hs_rc_t rc = h->bt != nullptr ? btfree(h->bt) : 0;
  h->bt = nullptr;
  // Restored before rc is tested, so the refusing operations never outlast the drop.
  h->file.ops.read = page_read;
  h->file.ops.write = page_write;
  if (rc != 0) {
    note("xcitrnc: bt_abort failed on %s. error=%d\n", h, rc);
    return XCI_RC_BTREE;
  }
  // The descriptor and its old bytes remain; a zero mark makes the file count as empty for the new
  // tree.
  h->hwm = 0;
  h->scanall = h->scankey = h->started = false;
  return make_tree(h, "xcitrnc");
}

// Selects what xcigetn does next. No bounds scan the whole tree, lo alone scans from that key, and
// two identical bounds of kind 'E' ask for one exact key. Real ranges are refused. The lengths
// must agree even when hi is null.
hs_rc_t xcikey(xci_t *h, const void *lo, int32_t lolen, int32_t lokind, const void *hi, int32_t hilen,
               int32_t hikind) {
  if (h == nullptr) return XCI_RC_NOHANDLE;
  h->scankey = h->started = false;
  if (lolen != hilen || lolen > h->keylen || lolen < 0) {
    h->scanall = false;
    return XCI_RC_BADARG;
  }
  if (hi == nullptr) {
    h->scanall = lo == nullptr;
    h->scankey = lo != nullptr;
  } else {
    if (lo == nullptr || std::memcmp(lo, hi, static_cast<size_t>(lolen)) != 0 || lokind != 'E' || hikind != 'E') {
      h->scanall = false;
      return XCI_RC_BADARG;
    }
    h->scanall = false;
  }
  if (lo != nullptr) {
    // A short key is padded with zeros: with keylen 8 and lolen 3, bytes 3 to 7 are zero, and the
    // search uses all 8.
    std::memset(h->keys, 0, static_cast<size_t>(h->keylen));
    std::memcpy(h->keys, lo, static_cast<size_t>(lolen));
  }
  h->searchlen = lolen;
  return 0;
}

hs_rc_t xcigetn(xci_t *h, void *key, int32_t *keylen, void *value) {
  if (h == nullptr) return XCI_RC_NOHANDLE;
  bt_dbt_t k{h->keys, static_cast<uint32_t>(h->keylen)}, v{};
  hs_rc_t rc;
  // With neither scan flag set this is an exact lookup of h->keys, and repeating the call looks up
  // the same key again.
  if (!h->scanall && !h->scankey) {
    rc = btget(h->bt, &k, &v, 0);
  } else {
    int32_t exact = 0;
    // The first call of a scan positions it and later ones continue: after xcikey with lo alone,
    // successive calls pass 1, 7, 7. Only xcikey or xcitrnc clears started and so restarts the
    // scan.
    const int32_t op = h->started ? 7 : (h->scanall ? 3 : 1);
    rc = btseq(h->bt, &k, &v, op, &exact);
    h->started = true;
  }
  // A positive status means no such key or the end of the scan; it is an ordinary answer and is
  // not logged, unlike a negative one.
  if (rc > 0) return XCI_RC_MORE;
  if (rc < 0) {
    note("xcigetn: bt_get failed on %s. error=%d\n", h, rc);
    return XCI_RC_BTREE;
  }
  std::memcpy(value, v.data, static_cast<size_t>(h->vallen));
  // The caller's buffer needs room for the full keylen bytes, although *keylen reports the length
  // given to xcikey.
  if (key != nullptr) std::memcpy(key, k.data, static_cast<size_t>(h->keylen));
  if (keylen != nullptr) *keylen = h->searchlen;
  return 0;
}

hs_rc_t xciinsv(xci_t *h, const void *key, int32_t keylen, const void *value) {
  if (h == nullptr) return XCI_RC_NOHANDLE;
  if (keylen != h->keylen) return XCI_RC_BADARG;
  bt_dbt_t k{const_cast<void *>(key), static_cast<uint32_t>(keylen)}, v{};
  // Looking first lets a duplicate answer XCI_RC_PRESENT with the stored value untouched. Only
  // status 1, key absent, goes on to the insert.
  hs_rc_t rc = btget(h->bt, &k, &v, 0);
  if (rc == 0) return XCI_RC_PRESENT;
  if (rc != 1) {
    note("xciinsv: bt_get failed on %s. error=%d\n", h, rc);
    return XCI_RC_BTREE;
  }
  // The value carries no length of its own: vallen bytes, fixed at open, are taken from the
  // caller's pointer.
  bt_dbt_t val{const_cast<void *>(value), static_cast<uint32_t>(h->vallen)};
  rc = btput(h->bt, &k, &val, 0);
  if (rc != 0) {
    note("xciinsv: bt_put failed on %s. error=%d\n", h, rc);
    return XCI_RC_BTREE;
  }
  return 0;
}
