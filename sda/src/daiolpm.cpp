// Partitioned data files: placement of new partitions over the data paths, reads and writes across
// partition boundaries, continuing in another directory when one is full, truncation, and the block lock
// with its change stamp through which processes share a file's partition list.
#include <algorithm>
#include <mutex>
#include <atomic>
#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "daio.h"
#include "dafprim.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {
uint32_t blkflags(const da_node_t *n) { return dale_get32(&n->block[FIB_FLAGS]); }
int32_t get32s(const std::vector<uint8_t> &b, int off) { return static_cast<int32_t>(dale_get32(&b[off])); }
int last_of(const da_node_t *n) { return static_cast<int>(n->parts.size()) - 1; }

std::string part_path(da_fd_t *fd, int index) {
  std::string p;
  if (index < 0 || index >= dafib_npart(fd->node->block)) index = 0;
  if (dafib_npart(fd->node->block) > 0) dapartpath(fd, fd->node->block, index, &p);
  return p;
}

hs_rc_t log_fail(da_fd_t *fd, const char *what, int index, hs_rc_t rc, int err) {
  hslog("%s: File=%s Reason=%s errno=%d\n", what, part_path(fd, index).c_str(), hserrtxt(rc), err);
  return HSTRACE(rc);
}

// The current partition only tells where the last access ended, a hint for the next lookup. Readers of one
// table share its descriptors while they hold the row-I/O lock shared, so reads load and store the hint
// atomically (any value found is clamped); writers move it under the exclusive lock.
int cur_part(da_fd_t *fd) { return std::atomic_ref<int>(fd->curpart).load(std::memory_order_relaxed); }
// The hint is stored only when it changes: readers of one partition on several threads then share its
// cache line instead of taking it from each other on every read.
void set_cur_part(da_fd_t *fd, int k) {
  std::atomic_ref<int> cur(fd->curpart);
  if (cur.load(std::memory_order_relaxed) != k) cur.store(k, std::memory_order_relaxed);
}

// A partition's end and the node's size grow under a writing descriptor while readers of other threads (the
// handles of one index file) look at them: they are stored whole and read whole by the read paths.
int64_t load64(const int64_t &v) {
  return std::atomic_ref<int64_t>(const_cast<int64_t &>(v)).load(std::memory_order_acquire);
}
void store64(int64_t &v, int64_t x) { std::atomic_ref<int64_t>(v).store(x, std::memory_order_release); }

// The partition holding `pos`, walking from the descriptor's current partition; -1 when before all.
int find_part(da_fd_t *fd, int64_t pos) {
  const da_node_t *n = fd->node;
  int k = std::clamp(cur_part(fd), 0, last_of(n));
  while (k > 0 && pos < n->parts[k].start) --k;
  if (pos < n->parts[k].start) return -1;
  while (k < last_of(n) && pos > load64(n->parts[k].end)) ++k;
  return k;
}

// Where the block's 4 lock bytes lie: the metadata-file partition holding the block's first copy.
void lock_target(da_fd_t *fd, int *pfd, int64_t *off) {
  da_node_t *m = fd->mdf->node;
  int64_t pos = fd->node->blkoff + FIB_LOCKBYTES;
  int k = static_cast<int>(m->parts.size()) - 1;
  while (k > 0 && m->parts[k].start > pos) --k;
  *pfd = m->parts[k].fd;
  *off = pos - m->parts[k].start;
}

// Releases the 4 lock bytes at `off`. A partition a whole-file delete has closed (descriptor -1) holds no
// locks any more: closing it released every lock the process had on the file, so there is nothing to release.
hs_rc_t release_bytes(int lfd, int64_t off) { return lfd < 0 ? 0 : dafp_unlockr(lfd, off, 4); }

hs_rc_t gap_fill(da_fd_t *fd, int64_t target);

// Sets the bytes of the block lock to the strongest mode the descriptors of the node hold: exclusive
// while any holds it exclusively, else shared while any holds it, else none. A stronger mode waits for
// other processes; a weaker one never does.
hs_rc_t block_bytes(da_fd_t *fd) {
  da_node_t *n = fd->node;
  const int want = n->blkex > 0 ? 32 : n->blksh > 0 ? 16 : 0;
  if (want == n->blkheld) return 0;
  int lfd;
  int64_t loff;
  lock_target(fd, &lfd, &loff);
  hs_rc_t rc = want == 0 ? release_bytes(lfd, loff)
                         : dafp_lockr(lfd, (want == 32 ? DA_LOCK_EXCL : DA_LOCK_SHARED) | DA_LOCK_WAIT, loff, 4);
  if (rc != 0) return rc;
  n->blkheld = want;
  return 0;
}

// Counts the descriptor's block lock out of the node and gives the bytes the mode the others still hold.
// Takes the node's stamp over into the descriptor; true when it differs from the one the descriptor saw.
bool take_stamp(da_fd_t *fd) {
  const da_node_t *n = fd->node;
  uint8_t now[8];
  std::memcpy(now, &n->block[FIB_STAMPTIME], 4);
  std::memcpy(now + 4, &n->block[FIB_STAMPSEQ], 4);
  const bool moved = std::memcmp(now, fd->seen, 8) != 0;
  std::memcpy(fd->seen, now, 8);
  return moved;
}

void block_drop(da_fd_t *fd) {
  da_node_t *n = fd->node;
  if (fd->blktaken) {
    if (fd->blklock == 32) --n->blkex;
    else if (fd->blklock == 16) --n->blksh;
    block_bytes(fd);
  }
  fd->blklock = 0;
  fd->blktaken = false;
}
}  // namespace

// ---- placement -----------------------------------------------------------------------------------------

hs_rc_t dafnewp(da_fd_t *fd, int write_block, int mode) {
  da_node_t *n = fd->node;
  int32_t partno = static_cast<int32_t>(n->parts.size());
  uint32_t bf = blkflags(n);
  std::string name;
  dafdname(&name, bf, n->basename, get32s(n->block, FIB_REVISION), fd->mdf->tag, partno);
  int npaths = static_cast<int>(fd->paths.size());
  if (npaths == 0) return HSTRACE(DA_RC_BADARG);
  int newest = std::clamp(get32s(n->block, FIB_NEWPATH), 0, npaths - 1);
  int first;
  bool wrap;
  if (partno == 0 && (bf & DAF_STARTPATH)) {
    first = std::clamp(fd->startpath, 0, npaths - 1);
    wrap = true;
  } else {
    first = newest + (mode != 0 ? 1 : 0);
    wrap = mode == 1;
  }
  bool forced = partno == 0 && (bf & DAF_FIRSTPATH);
  int attempts = wrap ? npaths : npaths - first;
  for (int t = 0; t < attempts; ++t) {
    int pi = wrap ? (first + t) % npaths : first + t;
    const da_path_t &path = fd->paths[pi];
    int64_t freesp = 0;
    uint64_t fsid = 0;
    hs_rc_t rc = dafp_statfs(path.text.c_str(), &freesp, &fsid, fd->hconn);
    if (rc != 0) {
      hslog("dafnewp: Unable to obtain VFS status %s: Reason=%s\n", path.text.c_str(), hserrtxt(rc));
      return HSTRACE(rc);
    }
    if (freesp < fd->minfree) {
      if (forced) {
        hslog("dafnewp: Low space in initial path %s: Reason=%s\n", path.text.c_str(), hserrtxt(DA_RC_NOSPACE));
        return HSTRACE(DA_RC_NOSPACE);
      }
      continue;
    }
    std::string full = dafp_pathcat(path.text, name);
    int pfd = -1;
    // A request's own mode (an owner-only work file); otherwise the file layer's (0666 less the umask).
    rc = dafp_open(full.c_str(), DA_OPEN_CREATE, fd->fmode != 0 ? fd->fmode : 0666, &pfd, fd->hconn);
    if (rc == DA_RC_NOSPACE) {
      if (forced) {
        hslog("dafnewp: Unable to force initial partition %s: Reason=%s\n", full.c_str(), hserrtxt(rc));
        return HSTRACE(rc);
      }
      continue;
    }
    if (rc == DA_RC_EXISTS || rc == hs_rc(0x80000340)) {
      // A later partition whose name is taken in this directory (a file left by a writer that ended before
      // the block listed it) goes to the next directory: the block names each partition by its full path.
      if (rc == DA_RC_EXISTS && partno > 0 && wrap && t + 1 < attempts) {
        hslog("dafnewp: Partition %s exists outside the file, trying the next path\n", full.c_str());
        continue;
      }
      if (!((bf & DAF_OWNBLOCK) && partno == 0))
        hslog("dafnewp: Unable to create partition %s: Reason=%s\n", full.c_str(), hserrtxt(DA_RC_EXISTS));
      return HSTRACE(DA_RC_EXISTS);
    }
    if (rc != 0) {
      hslog("dafnewp: Unable to create partition %s: Reason=%s\n", full.c_str(), hserrtxt(rc));
      return HSTRACE(rc);
    }
    if (fd->oflags & DAF_DELCLOSE) dafp_workfile(pfd);
    int idx = -1;
    rc = dafibadd(fd, full, &n->block, &idx);
    if (rc == 0) {
      dale_put32(&n->block[FIB_NEWPATH], static_cast<uint32_t>(pi));
      da_part_t p;
      p.start = n->size;
      store64(p.end, n->size - 1);
      p.index = partno;
      p.fd = pfd;
      n->parts.push_back(p);
      if (write_block) {
        rc = dafibwrite(fd->mdf, n->block, n->blkoff);
        if (rc != 0) n->parts.pop_back();
      }
    }
    if (rc != 0) {
      dafp_close(pfd);
      dafp_delete(full.c_str(), fd->hconn);
      if (idx >= 0) dafibdrop(&n->block, idx);
      return rc;
    }
    fd->curpart = partno;
    if (partno > 0) fd->ops.read = dareadp;
    return 0;
  }
  return HSTRACE(DA_RC_NOSPACE);
}

// ---- reading -------------------------------------------------------------------------------------------

hs_rc_t dareadp(da_fd_t *fd, void *buf, int32_t len, int64_t pos, int32_t *count) {
  *count = 0;
  da_node_t *n = fd->node;
  if (len < 0 || n->parts.empty()) return HSTRACE(DA_RC_BADARG);
  if (pos < 0) return HSTRACE(DA_RC_NOTINFILE);
  if (pos > load64(n->parts[last_of(n)].end)) return (fd->oflags & DAF_EOFERR) ? DA_RC_EOFERR : DA_RC_EOF;
  int k = find_part(fd, pos);
  if (k < 0) return HSTRACE(DA_RC_NOTINFILE);
  uint8_t *out = static_cast<uint8_t *>(buf);
  int64_t done = 0;
  while (done < len) {
    da_part_t &p = n->parts[k];
    int64_t avail = load64(p.end) - pos + 1;
    int64_t piece = len - done;
    if (avail <= 0x7ffffffe && piece > avail) piece = avail;
    if (piece > 0) {
      ssize_t r = dafp_pread(p.fd, out + done, static_cast<size_t>(piece), pos - p.start);
      if (r < 0) {
        int e = errno;
        *count = static_cast<int32_t>(done);
        set_cur_part(fd, k);
        return log_fail(fd, "dareadp: Read failed", k, DA_RC_READ, e);
      }
      done += r;
      pos += r;
      if (r < piece) {
        *count = static_cast<int32_t>(done);
        set_cur_part(fd, k);
        return HSTRACE(DA_RC_SHORTREAD);
      }
    }
    if (done < len) {
      if (k == last_of(n)) break;
      ++k;
    }
  }
  set_cur_part(fd, k);
  *count = static_cast<int32_t>(done);
  if (done < len && (fd->oflags & DAF_SHORTERR)) return HSTRACE(DA_RC_SHORTREAD);
  return 0;
}

hs_rc_t daread1(da_fd_t *fd, void *buf, int32_t len, int64_t pos, int32_t *count) {
  *count = 0;
  da_node_t *n = fd->node;
  if (len < 0 || n->parts.empty()) return HSTRACE(DA_RC_BADARG);
  if (pos < 0) return HSTRACE(DA_RC_NOTINFILE);
  da_part_t &p = n->parts[0];
  const int64_t end = load64(p.end);
  if (pos > end) return (fd->oflags & DAF_EOFERR) ? DA_RC_EOFERR : DA_RC_EOF;
  int64_t piece = std::min<int64_t>(len, end - pos + 1);
  ssize_t r = dafp_pread(p.fd, buf, static_cast<size_t>(piece), pos - p.start);
  if (r < 0) return log_fail(fd, "daread1: Read failed", 0, DA_RC_READ, errno);
  *count = static_cast<int32_t>(r);
  if (r < piece) return HSTRACE(DA_RC_SHORTREAD);
  if (r < len && (fd->oflags & DAF_SHORTERR)) return HSTRACE(DA_RC_SHORTREAD);
  return 0;
}

hs_rc_t dareadsv(da_fd_t *fd, const struct iovec *iov, int iovcnt, int64_t pos, int32_t *count) {
  *count = 0;
  da_node_t *n = fd->node;
  if (fd->ops.read != dareadp && fd->ops.read != daread1) return DA_RC_UNSUPP;
  if (iov == nullptr || iovcnt < 1 || iovcnt > IOV_MAX || n->parts.empty()) return HSTRACE(DA_RC_BADARG);
  int64_t len = 0;
  for (int i = 0; i < iovcnt; ++i) len += static_cast<int64_t>(iov[i].iov_len);
  if (len > INT32_MAX) return HSTRACE(DA_RC_BADARG);
  if (pos < 0 || pos > load64(n->parts[last_of(n)].end)) return DA_RC_UNSUPP;
  const int k = fd->ops.read == daread1 ? 0 : find_part(fd, pos);
  if (k < 0) return DA_RC_UNSUPP;
  const da_part_t &p = n->parts[k];
  if (pos < p.start || pos + len - 1 > load64(p.end)) return DA_RC_UNSUPP;
  ssize_t r = dafp_preadv(p.fd, iov, iovcnt, pos - p.start);
  if (r < 0) return log_fail(fd, "dareadsv: Read failed", k, DA_RC_READ, errno);
  set_cur_part(fd, k);
  *count = static_cast<int32_t>(r);
  if (r < len) return HSTRACE(DA_RC_SHORTREAD);
  return 0;
}

// ---- writing -------------------------------------------------------------------------------------------

hs_rc_t dawritp(da_fd_t *fd, const void *buf, int32_t len, int64_t *pos) {
  da_node_t *n = fd->node;
  if (len < 0 || buf == nullptr) return HSTRACE(DA_RC_BADARG);
  // Writers of one file are serialised here as well as by the table's locks: the metadata file takes writes
  // from several threads of one open (each index build records its own index's size in it).
  std::lock_guard<std::mutex> g(n->wrlock);
  if (n->parts.empty()) return HSTRACE(DA_RC_INTERNAL);
  int64_t at = *pos;
  if (at < 0 || at == n->size) {
    at = n->size;
  } else if (at > n->size) {
    if (!(fd->oflags & DAF_GAPFILL)) return HSTRACE(DA_RC_NOTINFILE);
    hs_rc_t rc = gap_fill(fd, at);
    if (rc != 0) return rc;
  }
  const int64_t startpos = at;
  int k = (at >= n->size) ? last_of(n) : find_part(fd, at);
  if (k < 0) return HSTRACE(DA_RC_NOTINFILE);
  const uint8_t *in = static_cast<const uint8_t *>(buf);
  int64_t done = 0;
  int ntry = 0;
  const int npaths = static_cast<int>(fd->paths.size());
  while (done < len) {
    da_part_t *p = &n->parts[k];
    bool inside = at < n->size;
    int64_t piece = len - done;
    if (inside) {
      int64_t limit = (k == last_of(n)) ? n->size - 1 : p->end;
      piece = std::min(piece, limit - at + 1);
    }
    int64_t poff = at - p->start;
    errno = 0;
    ssize_t w = dafp_pwrite(p->fd, in + done, static_cast<size_t>(piece), poff);
    if (w == piece) {
      store64(p->end, std::max(p->end, at + piece - 1));
      at += piece;
      done += piece;
      store64(n->size, std::max(n->size, at));
      if (done < len && at > p->end && k < last_of(n)) ++k;
      continue;
    }
    int err = errno;
    bool removed = false;
    if (w >= 0) {
      if (inside) return log_fail(fd, "dawritp: Write failed", k, DA_RC_INTERNAL, err);
      dafp_truncate(p->fd, poff);
    } else if (err == EINVAL || err == EFBIG) {
      // EINVAL is a full partition at the size limit, and at the 2 MiB mark of a Hadoop index file.
      if (err == EINVAL && poff + piece <= dafilemax() && !dafp_hpartmark(p->fd))
        return log_fail(fd, "dawritp: Write failed", k, DA_RC_WRITE, err);
      // A write refused at the size limit may have stored part of the piece: the partition is cut back, so
      // that the bytes of the piece are counted once, in the next partition.
      dafp_truncate(p->fd, poff);
    } else if (err == ENOSPC) {
      dafp_truncate(p->fd, poff);
      ++ntry;
    } else {
      return log_fail(fd, "dawritp: Write failed", k, DA_RC_WRITE, err);
    }
    if (p->end < p->start) {
      // A partition that could not take a byte of the piece counts as a path tried (a disk found full was
      // counted above): a piece that no partition can hold, past the file size limit, ends in the path loop
      // instead of making and removing empty partitions for ever.
      if (w >= 0 || err != ENOSPC) ++ntry;
      hs_rc_t rc = dapartdel(fd, k, true);
      if (rc != 0) return log_fail(fd, "dawritp: Write failed", k, rc, err);
      removed = true;
    }
    // The partition is full: continue in a new one.
    fd->minfree = static_cast<int32_t>(std::max<int64_t>(fd->minfree, piece));
    if (ntry >= npaths) {
      hslog("dawritp: PATH LOOP: ntry=%d numpath=%d filemax=%" PRId64 " filesize=%" PRId64 " offset=%" PRId64
            " size=%d paroff=%ld wsize=%ld\n",
            ntry, npaths, dafilemax(), n->size, at, static_cast<int>(len), static_cast<long>(poff), static_cast<long>(piece));
      return log_fail(fd, "dawritp: Write failed", k, DA_RC_NOSPACE, err);
    }
    int m = (blkflags(n) & (DAF_PARTSIZE | DAF_STARTPATH)) ? 1 : removed ? 2 : 0;
    hs_rc_t rc = dafnewp(fd, 1, m);
    if (rc != 0) return log_fail(fd, "dawritp: Write failed", last_of(n), rc, err);
    k = last_of(n);
  }
  if (*pos < 0) *pos = startpos;
  set_cur_part(fd, k);
  return 0;
}

hs_rc_t dawrit1(da_fd_t *fd, const void *buf, int32_t len, int64_t *pos) {
  da_node_t *n = fd->node;
  if (len < 0 || n->parts.empty()) return HSTRACE(DA_RC_BADARG);
  int64_t at = *pos < 0 ? n->size : *pos;
  if (at > n->size) {
    if (!(fd->oflags & DAF_GAPFILL)) return HSTRACE(DA_RC_NOTINFILE);
    hs_rc_t rc = gap_fill(fd, at);
    if (rc != 0) return rc;
  }
  int k = last_of(n);
  da_part_t &p = n->parts[k];
  errno = 0;
  ssize_t w = dafp_pwrite(p.fd, buf, static_cast<size_t>(len), at - p.start);
  if (w == len) {
    store64(p.end, std::max(p.end, at + len - 1));
    store64(n->size, std::max(n->size, at + len));
    if (*pos < 0) *pos = at;
    return 0;
  }
  int err = errno;
  if (w < 0) {
    hs_rc_t rc = (err == EINVAL || err == EFBIG || err == ENOSPC) ? DA_RC_NOSPACE : DA_RC_WRITE;
    return log_fail(fd, "dawrit1: Write failed", k, rc, err);
  }
  if (dafp_truncate(p.fd, at - p.start) != 0) return log_fail(fd, "dawrit1: Write failed", k, DA_RC_WRITE, errno);
  return log_fail(fd, "dawrit1: Write failed", k, DA_RC_NOSPACE, err);
}

namespace {
hs_rc_t gap_fill(da_fd_t *fd, int64_t target) {
  da_node_t *n = fd->node;
  static const uint8_t zero = 0;
  while (n->size < target) {
    da_part_t &p = n->parts[last_of(n)];
    int64_t room = std::min(target - p.start, dafilemax());
    bool wrote = false;
    while (p.start + room > n->size) {
      errno = 0;
      ssize_t w = dafp_pwrite(p.fd, &zero, 1, room - 1);
      if (w == 1) {
        store64(p.end, p.start + room - 1);
        store64(n->size, p.end + 1);
        wrote = true;
        break;
      }
      int e = errno;
      if (e != EINVAL && e != ENOSPC && e != EFBIG) return log_fail(fd, "dawritp: Write failed", last_of(n), DA_RC_WRITE, e);
      if (room < 8192) break;
      room = room / 8192 * 8192 - 8192;
    }
    (void)wrote;
    if (n->size >= target) break;
    bool removed = false;
    if (p.end < p.start) {
      hs_rc_t rc = dapartdel(fd, last_of(n), true);
      if (rc != 0) return rc;
      removed = true;
    }
    int m = (blkflags(n) & (DAF_PARTSIZE | DAF_STARTPATH)) ? 1 : removed ? 2 : 0;
    hs_rc_t rc = dafnewp(fd, 1, m);
    if (rc != 0) return rc;
    if (n->parts[last_of(n)].start != n->size) hslog("Assertion failed: %s/%d\n", "daiolpm", 315);
  }
  return 0;
}
}  // namespace

// ---- truncation and information ------------------------------------------------------------------------

hs_rc_t datruncp(da_fd_t *fd, int64_t len) {
  da_node_t *n = fd->node;
  if (len < 0 || len > n->size || n->parts.empty()) return HSTRACE(DA_RC_NOTINFILE);
  int r = 0;
  while (r < last_of(n) && len > n->parts[r].end + 1) ++r;
  // The mappings of the partitions cut or removed go first, while no read and no view is in them: a page
  // past the new end of a file would fault when touched. Retired mappings go whole.
  std::unique_lock<std::shared_mutex> viewguard(n->pviewmu);
  std::lock_guard<std::mutex> mapguard(n->pmapmu);
  for (size_t k = static_cast<size_t>(r); k < n->pmaps.size(); ++k) {
    auto &m = n->pmaps[k];
    if (m.addr != nullptr) (void)dafp_unmap(m.addr, static_cast<size_t>(m.len));
    m = {};
  }
  for (auto &m : n->retired) (void)dafp_unmap(m.addr, static_cast<size_t>(m.len));
  n->retired.clear();
  for (int k = last_of(n); k > r; --k) {
    std::string path;
    dapartpath(fd, n->block, k, &path);
    dafp_close(n->parts[k].fd);
    n->parts[k].fd = -1;
    hs_rc_t rc = dafp_delete(path.c_str(), fd->hconn);
    if (rc != 0 && rc != DA_RC_NOTFOUND) {
      n->parts.resize(static_cast<size_t>(k));
      dafibdrop(&n->block, k);
      return rc;
    }
    dafibdrop(&n->block, k);
    n->parts.pop_back();
  }
  da_part_t &p = n->parts[r];
  if (dafp_truncate(p.fd, len - p.start) != 0) return HSTRACE(DA_RC_WRITE);
  store64(p.end, len - 1);
  store64(n->size, len);
  set_cur_part(fd, std::min(cur_part(fd), r));
  dale_put64(&n->block[FIB_SIZE], static_cast<uint64_t>(len));
  return dafibwrite(fd->mdf, n->block, n->blkoff);
}

hs_rc_t dapunchp(da_fd_t *fd, int64_t pos, int64_t len) {
  da_node_t *n = fd->node;
  if (pos < 0 || len < 0 || n->parts.empty()) return HSTRACE(DA_RC_BADARG);
  if (fd->ops.read != dareadp && fd->ops.read != daread1) return DA_RC_UNSUPP;
  static const int64_t page = std::max<int64_t>(4096, sysconf(_SC_PAGESIZE));
  const int64_t end = pos + len;
  for (int k = find_part(fd, pos); k >= 0 && k <= last_of(n) && n->parts[k].start < end; ++k) {
    const da_part_t &p = n->parts[k];
    // Whole pages of the partition's file: a partial page would be written with zeros, not given back.
    const int64_t lo = (std::max(pos, p.start) - p.start + page - 1) / page * page;
    const int64_t hi = (std::min(end, load64(p.end) + 1) - p.start) / page * page;
    if (hi <= lo) continue;
    if (dafp_punch(p.fd, lo, hi - lo) != 0)
      return errno == EOPNOTSUPP || errno == ENOSYS ? DA_RC_UNSUPP : log_fail(fd, "dapunchp: Punch failed", k, DA_RC_WRITE, errno);
  }
  return 0;
}

hs_rc_t dapartinfo(da_fd_t *fd, int number, da_partinfo_t *out) {
  da_node_t *n = fd->node;
  if (number < 0 || number >= static_cast<int>(n->parts.size())) return HSTRACE(DA_RC_BADARG);
  const da_part_t &p = n->parts[number];
  out->start = p.start;
  out->end = load64(p.end);
  out->size = out->end - p.start + 1;
  out->namelen = static_cast<int32_t>(dale_get32(&n->block[FIB_HDR + 8 * number]));
  out->name = reinterpret_cast<const char *>(&n->block[dale_get32(&n->block[FIB_HDR + 8 * number + 4])]);
  return 0;
}

// ---- read-only mappings ---------------------------------------------------------------------------------

namespace {
int64_t page_size() {
  static const int64_t pg = [] {
    long v = sysconf(_SC_PAGESIZE);
    return static_cast<int64_t>(v > 0 ? v : 4096);
  }();
  return pg;
}
}  // namespace

hs_rc_t damapp(da_fd_t *fd, int64_t pos, int64_t len, void **addr) {
  *addr = nullptr;
  if (fd->ops.read != dareadp && fd->ops.read != daread1) return HSTRACE(DA_RC_UNSUPP);
  da_node_t *n = fd->node;
  if (n == nullptr || n->parts.empty() || pos < 0 || len < 1) return HSTRACE(DA_RC_INTERNAL);
  const int k = fd->ops.read == daread1 ? 0 : find_part(fd, pos);
  if (k < 0) return HSTRACE(DA_RC_INTERNAL);
  const da_part_t &p = n->parts[k];
  if (pos < p.start || len - 1 > load64(p.end) - pos) return HSTRACE(DA_RC_INTERNAL);
  // Pages past the end of the file would fault when touched: the range must be held by the file itself.
  const int64_t off = pos - p.start, fsize = dafp_size(p.fd);
  if (fsize < 0 || len > fsize - off) return HSTRACE(DA_RC_INTERNAL);
  const int64_t delta = off % page_size();
  if (static_cast<uint64_t>(len + delta) > SIZE_MAX) return HSTRACE(DA_RC_NOMEM);
  void *m = dafp_map(p.fd, static_cast<size_t>(len + delta), off - delta);
  if (m == nullptr) {
    const int e = errno;
    return log_fail(fd, "damapp: Map failed", k, e == ENOMEM ? DA_RC_NOMEM : DA_RC_READ, e);
  }
  *addr = static_cast<uint8_t *>(m) + delta;
  return 0;
}

da_node_t::~da_node_t() {
  for (auto &m : pmaps)
    if (m.addr != nullptr) (void)dafp_unmap(m.addr, static_cast<size_t>(m.len));
  for (auto &m : retired) (void)dafp_unmap(m.addr, static_cast<size_t>(m.len));
}

namespace {

// The kept mapping of the partition that holds [pos, pos + want) (want >= 1), made or widened on need, with
// n->pmapmu held by the caller: 0 with *at = the byte at pos and *have = the bytes of the range the mapping
// holds (all of them unless `part` allows fewer: then at least 1), or DA_RC_UNSUPP. A mapping a widening
// replaces is retired, not unmapped: a view may still be reading it.
hs_rc_t mapped_at(da_fd_t *fd, int64_t pos, int64_t want, int64_t bound, bool part, const uint8_t **at,
                  int64_t *have) {
  da_node_t *n = fd->node;
  if (n->pmapoff) return DA_RC_UNSUPP;
  const int k = fd->ops.read == daread1 ? 0 : find_part(fd, pos);
  if (k < 0) return DA_RC_UNSUPP;
  const da_part_t &p = n->parts[k];
  const int64_t end = load64(p.end);
  if (pos < p.start || pos > end) return DA_RC_UNSUPP;
  // A view ends where the partition or the caller's bound does; a read must fit whole.
  int64_t len = want;
  if (part) len = std::min({want, end + 1 - pos, bound - pos});
  if (len < 1 || pos + len - 1 > end) return DA_RC_UNSUPP;
  const int64_t off = pos - p.start;
  if (n->pmaps.size() < n->parts.size()) n->pmaps.resize(n->parts.size());
  auto &m = n->pmaps[static_cast<size_t>(k)];
  if (off + len > m.len) {
    // A partition is mapped at its 16th short read: a file opened for a few reads (a point query
    // through a table opened for it alone) is read through the descriptor, since mapping it, touching its
    // pages afresh and unmapping it at the close costs more than those reads. A large partition waits
    // until its reads have covered a 64th of it, or for 4096 reads: the rows of a lookup through an index
    // (a few hundred scattered rows of a file of millions) are read through the descriptor as well.
    constexpr int32_t kMapAfter = 16, kMapAfterMost = 4096;
    if (m.addr == nullptr) {
      ++m.reads;
      m.bytes += len;
      if (m.reads < kMapAfter) return DA_RC_UNSUPP;
    }
    // Mapped are the partition's bytes up to the caller's bound, its end and the file's size, whichever
    // comes first. A mapping is widened only when that adds a quarter of it or 1 MiB: rows appended one by
    // one and read back are read through the descriptor until then, not mapped anew each time.
    const int64_t fsize = dafp_size(p.fd);
    const int64_t reach = std::min({fsize, end + 1 - p.start, bound - p.start});
    if (m.addr == nullptr && m.reads < kMapAfterMost && m.bytes < reach / 64) return DA_RC_UNSUPP;
    const bool widen = reach >= off + len && (m.addr == nullptr || reach - m.len >= std::max<int64_t>(m.len / 4, int64_t{1} << 20)) &&
                       static_cast<uint64_t>(reach) <= SIZE_MAX;
    if (widen) {
      void *a = dafp_map(p.fd, static_cast<size_t>(reach), 0);
      if (a == nullptr) {
        if (errno == ENOTSUP) n->pmapoff = true;
        return DA_RC_UNSUPP;
      }
      if (m.addr != nullptr) n->retired.push_back({m.addr, m.len, 0});
      m.addr = static_cast<uint8_t *>(a);
      m.len = reach;
    } else if (!part || m.addr == nullptr || off >= m.len) {
      return DA_RC_UNSUPP;
    } else {
      len = m.len - off;  // a view of what the mapping holds
    }
  }
  *at = m.addr + off;
  *have = len;
  set_cur_part(fd, k);
  return 0;
}

bool mappable(const da_fd_t *fd, int64_t len, int64_t pos, int64_t bound) {
  if (fd->ops.read != dareadp && fd->ops.read != daread1) return false;
  const da_node_t *n = fd->node;
  return n != nullptr && !n->parts.empty() && len >= 1 && pos >= 0 && pos < bound;
}

}  // namespace

hs_rc_t damapread(da_fd_t *fd, void *buf, int32_t len, int64_t pos, int64_t bound, int32_t *count) {
  *count = 0;
  if (!mappable(fd, len, pos, bound) || pos + len > bound) return DA_RC_UNSUPP;
  da_node_t *n = fd->node;
  std::lock_guard<std::mutex> guard(n->pmapmu);
  const uint8_t *at = nullptr;
  int64_t have = 0;
  if (const hs_rc_t rc = mapped_at(fd, pos, len, bound, false, &at, &have); rc != 0) return rc;
  std::memcpy(buf, at, static_cast<size_t>(len));
  *count = len;
  return 0;
}

hs_rc_t damapview(da_fd_t *fd, int64_t pos, int64_t len, int64_t bound, const uint8_t **addr, int64_t *count) {
  *addr = nullptr;
  *count = 0;
  if (!mappable(fd, len, pos, bound)) return DA_RC_UNSUPP;
  da_node_t *n = fd->node;
  n->pviewmu.lock_shared();
  hs_rc_t rc;
  {
    std::lock_guard<std::mutex> guard(n->pmapmu);
    rc = mapped_at(fd, pos, len, bound, true, addr, count);
  }
  if (rc != 0) {
    n->pviewmu.unlock_shared();
    *addr = nullptr;
    *count = 0;
  }
  return rc;
}

void damapviewend(da_fd_t *fd) { fd->node->pviewmu.unlock_shared(); }

hs_rc_t daunmapp(da_fd_t *, void *addr, int64_t pos, int64_t len) {
  if (addr == nullptr || pos < 0 || len < 1) return HSTRACE(DA_RC_BADARG);
  // The mapping began at the page holding pos: the address lies that far into its first page.
  const int64_t delta = static_cast<int64_t>(reinterpret_cast<uintptr_t>(addr) % static_cast<uint64_t>(page_size()));
  if (dafp_unmap(static_cast<uint8_t *>(addr) - delta, static_cast<size_t>(len + delta)) != 0) return HSTRACE(DA_RC_IOERR);
  return 0;
}

// ---- the block lock and access lock --------------------------------------------------------------------

hs_rc_t dafiblock(da_fd_t *fd, int mode) {
  da_node_t *n = fd->node;
  if (fd->blklock == mode) return 0;
  if (mode != 16 && mode != 32) return HSTRACE(DA_RC_BADARG);
  if (n->acclock != 0) {
    if ((n->acclock == 0x10 && mode != 16) || (n->acclock == 0x20 && mode != 32)) {
      hslog("Assertion failed: %s/%d\n", "daiolpm", 523);
      return HSTRACE(DA_RC_INTERNAL);
    }
    // The access lock holds the bytes: this descriptor no longer counts among the block lock's holders.
    if (fd->blktaken) {
      if (fd->blklock == 32) --n->blkex;
      else if (fd->blklock == 16) --n->blksh;
    }
    fd->blktaken = false;
  } else {
    // This descriptor's mode replaces the one it held; the bytes follow the strongest mode of the node.
    const int oldsh = n->blksh, oldex = n->blkex;
    if (fd->blktaken) {
      if (fd->blklock == 32) --n->blkex;
      else if (fd->blklock == 16) --n->blksh;
    }
    if (mode == 32) ++n->blkex;
    else ++n->blksh;
    if (block_bytes(fd) != 0) {
      n->blksh = oldsh;
      n->blkex = oldex;
      return HSTRACE(DA_RC_LOCK);
    }
    fd->blktaken = true;
  }
  fd->blklock = mode;
  auto undo = [&](hs_rc_t rc) {
    block_drop(fd);
    return rc;
  };
  bool own = (blkflags(n) & DAF_OWNBLOCK) != 0;
  std::vector<uint8_t> stored;
  // The whole current block is read only when the header shows a change.
  uint8_t hdr[FIB_HDR];
  int64_t cur = n->blkoff;
  if (dafib_rawio(fd->mdf, hdr, FIB_HDR, cur, false) != FIB_HDR) return undo(HSTRACE(DA_RC_READ));
  for (int hops = 0; !own; ++hops) {
    int64_t link = static_cast<int64_t>(dale_get64(hdr + FIB_RELOC));
    if (link <= 0) break;
    if (link <= cur || hops >= 64) return undo(HSTRACE(DA_RC_BADFMT));
    if (dafib_rawio(fd->mdf, hdr, FIB_HDR, link, false) != FIB_HDR) return undo(HSTRACE(DA_RC_READ));
    cur = link;
  }
  if (std::memcmp(hdr + FIB_STAMPTIME, &n->block[FIB_STAMPTIME], 4) == 0 &&
      std::memcmp(hdr + FIB_STAMPSEQ, &n->block[FIB_STAMPSEQ], 4) == 0) {
    // Another descriptor of the node may have taken the change over already.
    fd->changed = take_stamp(fd);
    return 0;
  }
  int32_t np = static_cast<int32_t>(dale_get32(hdr + FIB_NPART));
  int32_t cap = static_cast<int32_t>(dale_get32(hdr + FIB_CAPACITY));
  if (np != dafib_npart(n->block) || static_cast<size_t>(cap) + FIB_HDR != n->block.size()) {
    // The directory changed (perhaps in a block another process grew): take the stored block whole, at
    // its stored capacity.
    std::vector<uint8_t> b;
    hs_rc_t rc = dafib_read(fd->mdf, n->blkoff, own, &b, nullptr);
    if (rc != 0) return undo(rc == DA_RC_SHORTREAD ? HSTRACE(DA_RC_READ) : rc);
    if (own) std::memcpy(&b[FIB_LOCKBYTES], &n->block[FIB_LOCKBYTES], 4);
    n->block.swap(b);
    np = dafib_npart(n->block);
    if (np < 1) return undo(HSTRACE(DA_RC_BADFMT));
    while (static_cast<int32_t>(n->parts.size()) > np) {
      dafp_close(n->parts.back().fd);
      n->parts.pop_back();
    }
    for (int32_t i = static_cast<int32_t>(n->parts.size()); i < np; ++i) {
      std::string path;
      dapartpath(fd, n->block, i, &path);
      da_part_t p;
      p.index = i;
      hs_rc_t orc = dafp_open(path.c_str(), n->access == 2 ? DA_OPEN_READ : DA_OPEN_UPDATE, 0, &p.fd, fd->hconn);
      if (orc != 0) return undo(orc);
      n->parts.push_back(p);
    }
    if (np > 1) fd->ops.read = dareadp;
  } else {
    std::memcpy(n->block.data(), hdr, own ? FIB_LOCKBYTES : FIB_HDR);
  }
  int64_t at = 0;
  for (da_part_t &p : n->parts) {
    int64_t s = dafp_size(p.fd);
    if (s < 0) return undo(HSTRACE(DA_RC_READ));
    p.start = at;
    store64(p.end, at + s - 1);
    at += s;
  }
  store64(n->size, at);
  if (get32s(n->block, FIB_REVISION) != fd->revision) n->flags |= 8;
  n->flags |= 2;
  take_stamp(fd);
  fd->changed = true;
  return 0;
}

namespace {
hs_rc_t release_block(da_fd_t *fd, bool write_back) {
  da_node_t *n = fd->node;
  hs_rc_t rc = 0;
  if (write_back && fd->blklock == 32) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    uint32_t t = dale_get32(&n->block[FIB_STAMPTIME]);
    if (t == now) {
      dale_put32(&n->block[FIB_STAMPSEQ], dale_get32(&n->block[FIB_STAMPSEQ]) + 1);
    } else {
      dale_put32(&n->block[FIB_STAMPTIME], now);
      dale_put32(&n->block[FIB_STAMPSEQ], 0);
    }
    dale_put64(&n->block[FIB_SIZE], static_cast<uint64_t>(n->size));
    bool own = (blkflags(n) & DAF_OWNBLOCK) != 0;
    int64_t cur = n->blkoff;
    uint8_t link[8];
    if (!own && dafib_rawio(fd->mdf, link, 8, n->blkoff + FIB_RELOC, false) == 8 &&
        static_cast<int64_t>(dale_get64(link)) > cur)
      cur = static_cast<int64_t>(dale_get64(link));
    // The header goes to the block's current copy; a first copy keeps its link to it.
    std::vector<uint8_t> hdr(n->block.begin(), n->block.begin() + FIB_HDR);
    dale_put64(&hdr[FIB_RELOC], 0);
    size_t wlen = own ? FIB_LOCKBYTES : FIB_HDR;
    if (dafib_rawio(fd->mdf, hdr.data(), wlen, cur, true) != static_cast<ssize_t>(wlen)) rc = HSTRACE(DA_RC_WRITE);
    // The writer knows its own change; the other descriptors of the node still see the stamp move.
    take_stamp(fd);
  }
  block_drop(fd);
  fd->changed = false;
  n->flags &= ~2u;
  return rc;
}
}  // namespace

hs_rc_t dafdlkmode(da_fd_t *fd, int mode, int *holder) {
  da_node_t *n = fd->node;
  if (mode != 0x10 && mode != 0x20) mode = 0;
  int old = fd->acclock;
  if (mode == old) return 0;
  int sh = n->shholders - (old == 0x10) + (mode == 0x10);
  int ex = n->exholders - (old == 0x20) + (mode == 0x20);
  int want = ex > 0 ? 0x20 : sh > 0 ? 0x10 : 0;
  if (want != n->acclock) {
    int lfd;
    int64_t loff;
    lock_target(fd, &lfd, &loff);
    hs_rc_t rc;
    if (want == 0) {
      rc = release_bytes(lfd, loff);
    } else {
      rc = dafp_lockr(lfd, want == 0x20 ? DA_LOCK_EXCL : DA_LOCK_SHARED, loff, 4);
      if (rc != 0 && holder != nullptr && (rc == DA_RC_LOCKEX || rc == DA_RC_LOCKSH))
        dafp_testr(lfd, want == 0x20 ? DA_LOCK_EXCL : DA_LOCK_SHARED, loff, 4, holder);
    }
    // A refused change leaves the lock held before in place (a refused byte-range request changes nothing).
    if (rc != 0) return rc;
    n->acclock = want;
  }
  n->shholders = sh;
  n->exholders = ex;
  fd->acclock = mode;
  return 0;
}

hs_rc_t dapartreopen(da_fd_t *fd, int mode, int *holder) {
  da_node_t *n = fd->node;
  if (!(mode & 1) || n->access != 2) return 0;
  std::vector<int> fresh;
  for (size_t i = 0; i < n->parts.size(); ++i) {
    std::string path;
    dapartpath(fd, n->block, static_cast<int>(i), &path);
    int nfd;
    hs_rc_t rc = dafp_open(path.c_str(), DA_OPEN_UPDATE, 0, &nfd, fd->hconn);
    if (rc == 0 && i == 0 && n->acclock != 0 && fd->mdf == fd) {
      rc = dafp_lockr(nfd, n->acclock == 0x20 ? DA_LOCK_EXCL : DA_LOCK_SHARED, FIB_LOCKBYTES, 4);
      if (rc != 0 && holder != nullptr) dafp_testr(nfd, DA_LOCK_EXCL, FIB_LOCKBYTES, 4, holder);
      if (rc != 0) dafp_close(nfd);
    } else if (rc == 0 && i == 0 && n->blkheld != 0 && fd->mdf == fd) {
      // The block lock a descriptor of the node holds (a share-mode read through another library's handle;
      // a read-only file cannot be locked exclusively) ends with the old descriptor: the new one takes it
      // before the old one is closed.
      rc = dafp_lockr(nfd, DA_LOCK_SHARED, FIB_LOCKBYTES, 4);
      if (rc != 0) dafp_close(nfd);
    }
    if (rc != 0) {
      // Nothing was given up yet: the old descriptors stay in place.
      for (int f : fresh) dafp_close(f);
      return rc;
    }
    fresh.push_back(nfd);
  }
  // Other handles of the node may be reading through the old descriptors in other threads: each number stays
  // open and is switched to the new file in place. Only descriptors that cannot be switched so are closed
  // and replaced by the new numbers.
  for (size_t i = 0; i < n->parts.size(); ++i) {
    if (dafp_replace(n->parts[i].fd, fresh[i]) == 0) continue;
    dafp_close(n->parts[i].fd);
    n->parts[i].fd = fresh[i];
  }
  n->access = 1;
  return 0;
}

// ---- DAFDCNTL ------------------------------------------------------------------------------------------

hs_rc_t dafdcntlp(da_fd_t *fd, int cmd, void *arg) {
  int32_t *words = static_cast<int32_t *>(arg);
  da_node_t *n = fd->node;
  switch (cmd) {
    case 3:
    case 4:
    case 5: {
      int want = cmd == 3 ? 0x10 : cmd == 4 ? 0x20 : 0;
      if (static_cast<int>(fd->oflags & 0x30) != want) {
        int holder = 0;
        hs_rc_t rc = dafdlkmode(fd, want, &holder);
        if (words != nullptr) words[1] = holder;
        if (rc != 0) return rc;
        fd->oflags = (fd->oflags & ~0x30u) | static_cast<uint32_t>(want);
      }
      return 0;
    }
    case 6:
    case 7: {
      hs_rc_t rc = dafiblock(fd, cmd == 6 ? 32 : 16);
      if (rc == 0 && words != nullptr) words[1] = fd->changed ? 1 : 0;
      return rc;
    }
    case 8:
      return release_block(fd, arg == nullptr);
    case 9: {
      // The block is read again under the block lock in the mode of an access lock the node holds (an
      // update open's exclusive one), which the block lock then only takes over; nothing is written back.
      std::memset(&n->block[FIB_STAMPTIME], 0, 4);
      hs_rc_t rc = dafiblock(fd, n->acclock == 0x20 ? 32 : 16);
      if (rc != 0) return rc;
      if (words != nullptr) words[1] = 1;
      return release_block(fd, false);
    }
    case 10: {
      if (words == nullptr) return HSTRACE(DA_RC_BADARG);
      uint32_t want = static_cast<uint32_t>(words[0]);
      if ((want & 1) && !fd->reopened) {
        hs_rc_t rc = dapartreopen(fd, 1, nullptr);
        if (rc != 0) return rc;
        fd->reopened = true;
      }
      if ((want & 0x30) != (fd->oflags & 0x30)) {
        hs_rc_t rc = dafdlkmode(fd, static_cast<int>(want & 0x30), nullptr);
        if (rc != 0) return rc;
      }
      if ((want & 3) != (fd->oflags & 3)) {
        fd->oflags = (fd->oflags & ~0x3u) | (want & 3);
        fd->access = (want & 2) ? 2 : 1;
        dafdsetops(fd, fd->oflags);
      }
      fd->oflags = (fd->oflags & ~0x30u) | (want & 0x30);
      return 0;
    }
    case 11: {
      hs_rc_t rc = dafnewp(fd, 1, 1);
      if (rc != 0) return rc;
      fd->ops.read = dareadp;
      fd->ops.write = dawritp;
      return 0;
    }
    case 12: {
      if (arg == nullptr) return HSTRACE(DA_RC_BADARG);
      int64_t target = *static_cast<int64_t *>(arg);
      if (target <= n->size) return 0;
      return gap_fill(fd, target);
    }
    case 13: {
      if (!(n->flags & 8)) return 0;
      n->flags &= ~8u;
      if (fd->mdf != fd) return HSTRACE(DA_RC_BADARG);
      uint8_t hdr[FIB_HDR];
      if (dafp_pread(n->parts[0].fd, hdr, FIB_HDR, 0) != FIB_HDR) return HSTRACE(DA_RC_READ);
      std::memcpy(&n->block[FIB_REVISION], hdr + FIB_REVISION, 4);
      fd->revision = static_cast<int32_t>(dale_get32(hdr + FIB_REVISION));
      return 0;
    }
    default:
      return DA_RC_UNSUPP;
  }
}
