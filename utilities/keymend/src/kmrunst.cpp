// Run statistics: the rows of a hybrid index read value by value in key order, the longest runs of
// consecutive row numbers kept, and the result stored in the run statistics file of the table and index.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hslog.h"
#include "hsmem.h"
#include "ixfile.h"
#include "ixhyupd.h"
#include "km.h"
#include "kmwalk.h"

namespace {

constexpr int32_t KM_STATS_VERSION = 256, KM_STATS_HDR = 168;
constexpr uint32_t KM_RUNS_TAG = 0x01000001u;

// The kept runs and the run being gathered.
struct runs_t {
  ix_runstats_t rec;
  int64_t runfirst = 0, prev = 0;
  int32_t runlen = 0;
  std::vector<ix_slent_t> ents;  // the entries of one block, kept from value to value
  explicit runs_t(int32_t maxruns) {
    std::memset(&rec, 0, sizeof rec);
    rec.tag = KM_RUNS_TAG;
    rec.size = static_cast<int32_t>(sizeof rec);
    rec.maxruns = maxruns;
    for (int32_t i = 0; i < maxruns; i++) rec.slots[i].len = -1;
  }
  void offer(int64_t first, int32_t len) {
    ix_runstats_t &r = rec;
    if (r.nruns < r.maxruns) {
      for (int32_t i = 0; i < r.maxruns; i++) {
        if (r.slots[i].len != -1) continue;
        r.slots[i].first = first;
        r.slots[i].len = len;
        break;
      }
      r.nruns++;
      if (len > r.maxrun) r.maxrun = len;
      if (r.minrun == 0 || r.minrun > len) r.minrun = len;
      return;
    }
    if (len <= r.minrun) return;
    for (int32_t i = 0; i < r.maxruns; i++) {
      if (r.slots[i].len != r.minrun) continue;
      r.slots[i].first = first;
      r.slots[i].len = len;
      break;
    }
    int32_t mn = len;
    for (int32_t i = 0; i < r.maxruns; i++)
      if (r.slots[i].len >= 0 && r.slots[i].len < mn) mn = r.slots[i].len;
    r.minrun = mn;
    if (len > r.maxrun) r.maxrun = len;
  }
  void row(int64_t x) {
    if (runlen > 0 && x == prev + 1) {
      runlen++;
    } else {
      if (runlen > 0) offer(runfirst, runlen);
      runfirst = x;
      runlen = 1;
    }
    prev = x;
  }
};

// Feeds the rows of one value to the runs: 0, or the status (0x80000526 when the bitmaps hold more or fewer
// rows than the value counts).
hs_rc_t gather(ix_hyrd_t *rd, const ix_hyval_t &v, runs_t *runs) {
  const int64_t S = rd->hdr.prefix.segsize;
  const int64_t nobs = km_single(v) ? 1 : static_cast<int64_t>(v.rows);
  int64_t got = 0;
  auto take = [&](int64_t row) {
    if (++got <= nobs) runs->row(row);
  };
  auto bitmap = [&](ix_segnode_t *n) -> hs_rc_t {
    const hs_rc_t rc = km_segbitmap(rd, n);
    if (rc == 0) km_rows(n->bitmap, n->bytes, n->start, take);
    hsfree(n->bitmap);
    n->bitmap = nullptr;
    return rc;
  };
  if (km_single(v)) {
    take(static_cast<int64_t>(v.rows));
  } else if (v.word & IX_HY_INLINE) {
    ix_segnode_t n;
    n.offset = static_cast<int64_t>(v.off);
    n.length = v.nent;
    n.kind = ixhykindof(v.word);
    n.start = ixhysegof(v.word) * S + 1;
    if (hs_rc_t rc = bitmap(&n); rc != 0) return rc;
  } else {
    const ix_hyshape_t shape = ixhyrdshape(rd);
    std::vector<ix_slent_t> &ents = runs->ents;
    for (int64_t at = static_cast<int64_t>(v.off); at != 0;) {
      ix_slblk_t b;
      int64_t eo = 0;
      hs_rc_t rc = ixhyslblk(rd->hyfile, &shape, at, &b, &eo, nullptr);
      if (rc != 0 || b.count == 0) return rc == KM_RC_DAMAGED ? rc : KM_RC_SHORT;
      try {
        ents.resize(b.count);
      } catch (...) {
        return KM_RC_NOMEM;
      }
      const int32_t want = static_cast<int32_t>(b.count * sizeof(ix_slent_t));
      if (ixfread(rd->hyfile, ents.data(), want, eo) != want) {
        hslog("keymend: short read of the segment-list entries at offset %lld\n", static_cast<long long>(eo));
        return HSTRACE(KM_RC_SHORT);
      }
      for (const ix_slent_t &e : ents) {
        if (ixhykindof(e.word) == IX_SEG_ONE) {
          take(static_cast<int64_t>(e.len));
          continue;
        }
        ix_segnode_t n;
        ixhyslent(S, &e, &n);
        if ((rc = bitmap(&n)) != 0) return rc;
      }
      at = static_cast<int64_t>(b.link);
    }
  }
  if (got != nobs) {
    std::printf("CONSISTENCY ERROR: n_obs from seglist bitmaps (%d) NE expected n_obs (%.0f)\n", static_cast<int>(got),
                static_cast<double>(nobs));
    return KM_RC_DAMAGED;
  }
  runs->rec.totalobs += nobs;
  return 0;
}

}  // namespace

hs_rc_t ix_open_stats(const da_openreq_t *req, const da_idxname_t *name, const char *path, int32_t pathlen,
                      uint32_t flags, int *fd) {
  *fd = -1;
  std::string p(path, static_cast<size_t>(pathlen));
  if (p.empty() || p.back() != '/') p += '/';
  p += ".vornstats.";
  auto lower = [&](const char *s, int n) {
    while (n > 0 && s[n - 1] == ' ') n--;
    for (int i = 0; i < n; i++) p += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  };
  lower(req->name, req->namelen);
  lower(name->name, name->len);
  if (p.size() > 256) return hs_rc(0x80000225);
  // 0x21: read and write under an exclusive lock; 0x1024: created or truncated. Never through a link.
  const int oflags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | ((flags & 0x1000) ? (O_CREAT | O_TRUNC) : 0);
  const int f = open(p.c_str(), oflags, 0644);
  if (f < 0) return errno == ENOENT ? hs_rc(0x80000225) : hs_rc(0x80000222);
  if (flock(f, LOCK_EX | LOCK_NB) != 0) {
    close(f);
    return hs_rc(0x80000230);
  }
  *fd = f;
  return 0;
}

hs_rc_t km_runstats(da_fid_t *, ix_file_t *ix, const char *, const da_idxname_t *name, const char *path,
                    int32_t pathlen, const da_openreq_t *req, int32_t maxruns) {
  std::printf("\nCompute run statistics for Index %.*s\n", name->len, name->name);
  int fd = -1;
  hs_rc_t rc = ix_open_stats(req, name, path, pathlen, 0x21, &fd);
  bool created = false;
  if (rc == hs_rc(0x80000225)) {
    rc = ix_open_stats(req, name, path, pathlen, 0x1024, &fd);
    created = rc == 0;
  }
  if (rc != 0) {
    std::printf("ix_open_stats file failed, rc = %d\n", static_cast<int>(rc));
    return rc;
  }
  auto done = [&](hs_rc_t status) {
    close(fd);
    return status;
  };
  km_statshdr_t hdr;
  if (!created) {
    const ssize_t n = pread(fd, &hdr, sizeof hdr, 0);
    if (n != static_cast<ssize_t>(sizeof hdr)) {
      std::printf("bad statshdr size read = %d\n", static_cast<int>(n));
      return done(KM_RC_SHORT);
    }
    if (hdr.version != KM_STATS_VERSION) {
      std::printf("bad statshdr version = %d\n", static_cast<int>(hdr.version));
      return done(KM_RC_BADVER);
    }
    // A record offset outside the file would write the record anywhere: refused like a bad version.
    struct stat st;
    if (fstat(fd, &st) != 0 || hdr.recoff < KM_STATS_HDR || hdr.recoff > st.st_size) {
      std::printf("bad statshdr record offset = %lld\n", static_cast<long long>(hdr.recoff));
      return done(KM_RC_BADVER);
    }
  } else {
    hdr.version = KM_STATS_VERSION;
    hdr.hdrsize = KM_STATS_HDR;
    hdr.recoff = KM_STATS_HDR;
    for (int64_t &w : hdr.reserved) w = -1;
    const ssize_t n = pwrite(fd, &hdr, sizeof hdr, 0);
    if (n != static_cast<ssize_t>(sizeof hdr)) {
      std::printf("bad statshdr size write = %d\n", static_cast<int>(n));
      return done(KM_RC_WRITE);
    }
  }

  runs_t runs(maxruns);
  {
    km_walk_t w;
    if ((rc = w.open(ix, false)) != 0) return done(rc);
    for (rc = w.first(); rc == 0; rc = w.next())
      if (hs_rc_t g = gather(w.rd, w.val(), &runs); g != 0) return done(g);
  }
  if (rc == KM_RC_WALK) {
    std::printf("ixhy_seq failed, rc = %d\n", static_cast<int>(rc));
    return done(rc);
  }
  if (runs.runlen > 0) runs.offer(runs.runfirst, runs.runlen);
  ix_runstats_t &r = runs.rec;
  for (int32_t i = 0; i < r.maxruns; i++) {
    if (r.slots[i].len < 0) continue;
    r.numobs += r.slots[i].len;
    std::printf("saved firstob = %d, saved runlen = %d\n", static_cast<int>(r.slots[i].first), r.slots[i].len);
  }
  r.runpercent = r.totalobs > 0 ? static_cast<int32_t>(r.numobs * 100 / r.totalobs) : 0;
  std::printf("totalobs = %d, numobs = %d, maxrun = %d, minrun = %d, runpercent = %d\n", static_cast<int>(r.totalobs),
              static_cast<int>(r.numobs), r.maxrun, r.minrun, r.runpercent);
  const ssize_t n = pwrite(fd, &r, sizeof r, hdr.recoff);
  if (n != static_cast<ssize_t>(sizeof r)) {
    std::printf("bad ix_runstats size write = %d\n", static_cast<int>(n));
    return done(KM_RC_WRITE);
  }
  close(fd);
  std::printf("Run statistics completed successfully for Index %.*s\n", name->len, name->name);
  return 0;
}
