// The modify method of dynamic clusters (YMODCL): the cluster is taken apart into its member tables, the
// listed columns start keeping their minimum and maximum in every member, readers fill them with one pass
// over each member (at most MAXWHTHREADS at once), and the cluster is made again from the same members with
// its slot limit and options. A failure once the cluster is taken apart takes the new marks back and makes
// the cluster again as it was, so that the client never loses it.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "acstore.h"
#include "dacdf.h"
#include "dafidops.h"
#include "daiocb.h"
#include "daiom.h"
#include "daliom.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hpcrtcl.h"
#include "hphdl.h"
#include "hpmemq.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsmempool.h"
#include "rllwrap.h"

std::atomic<int32_t> hpmodcl_readers_now{0}, hpmodcl_readers_peak{0};
hs_rc_t (*hpmodcl_readhook)(const hp_clname_t &member) = nullptr;

namespace {

constexpr hs_rc_t kEnd = 518;


// One member read from end to end with a buffer sized from its header, so that the table layer widens the
// minimum and maximum of its ranged columns; then the read-widening mark goes and the header is written.
hs_rc_t readmember(da_cluent_t *e, int32_t maxobsbuf) {
  da_fid_t *fid = e->fid;
  const da_dshdr_t &h = *fid->hdr;
  int64_t alloc = 0, s = 0;
  if (h.flags & 0x1000) {
    s = static_cast<uint32_t>(h.valJ);
    alloc = (s + 7) / 8 * 8;
  } else {
    // The cursor's row length is never less than the table's own (the buffer must take whole rows).
    const int64_t r = std::max<int64_t>(h.rowlen2, h.rowlen);
    const int64_t k = std::max<int64_t>(h.rowsperblock, 1);
    const int64_t x = h.deleted;
    const int64_t f = (h.flags & 0x100003) ? 2 : 1;
    const int64_t per = (x > 0 ? r + 8 : r) * f;
    int64_t q = per > 0 ? maxobsbuf / per / k : 1;
    q = std::max<int64_t>(q, 1);
    const int64_t rows = std::min<int64_t>(k * q, h.rows);
    s = r * rows;
    const int64_t body = x > 0 ? (s + 7) / 8 * 8 + 8 * rows : s;
    alloc = (f * body + 7) / 8 * 8;
  }
  if (alloc <= 0) return 0;
  void *buf = hsmemget(static_cast<size_t>(alloc));
  if (buf == nullptr) return HP_RC_NOMEMH;
  da_iocb_t *cb = nullptr;
  hs_rc_t rc = DAGETIOCB(fid, 21, &cb);
  if (rc == 0) {
    da_iovec_t v;
    v.buf = buf;
    v.pos = 1;
    rc = DASETBUF(cb, &v, static_cast<int32_t>(std::min<int64_t>(s, INT32_MAX)));
    while (rc == 0) rc = DAREADV(cb, 1);
    if (rc == kEnd || rc > 0) rc = 0;
    (void)DAFREEIOCB(cb);
  }
  if (rc == 0) {
    fid->hdr->flags &= ~DA_HF_MINMAXRD;
    rc = DAFLUSH(fid, 1);
  }
  hsmemfre(buf);
  return rc;
}

// The readers of all members: at most `width` at once, the next member started as soon as any reader ends;
// once a reader fails no further member is started. The first failure (or a thread that cannot be made).
hs_rc_t scanmembers(da_cluent_t *ents, int32_t count, int32_t width, int32_t maxobsbuf) {
  std::vector<hs_rc_t> result(static_cast<size_t>(count), 0);
  std::mutex mtx;
  std::condition_variable cv;
  int32_t next = 0, running = 0;
  bool failed = false;  // a reader failed: the scan's outcome is known, no further member is started
  hs_rc_t made = 0;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(count));
  auto reader = [&](int32_t i) {
    const int32_t n = hpmodcl_readers_now.fetch_add(1) + 1;
    int32_t p = hpmodcl_readers_peak.load();
    while (n > p && !hpmodcl_readers_peak.compare_exchange_weak(p, n)) {
    }
    hs_rc_t rc = 0;
    if (hpmodcl_readhook != nullptr) {
      hp_clname_t m;
      m.len = std::min<uint16_t>(ents[i].req.namelen, 32);
      std::memcpy(m.name, ents[i].req.name, m.len);
      rc = hpmodcl_readhook(m);
    }
    if (rc == 0) rc = readmember(&ents[i], maxobsbuf);
    hpmodcl_readers_now.fetch_sub(1);
    std::lock_guard<std::mutex> g(mtx);
    result[static_cast<size_t>(i)] = rc;
    if (rc != 0) failed = true;
    --running;
    cv.notify_all();
  };
  {
    std::unique_lock<std::mutex> g(mtx);
    while (next < count && made == 0 && !failed) {
      cv.wait(g, [&] { return running < width; });
      if (failed) break;
      const int32_t i = next++;
      ++running;
      try {
        threads.emplace_back(reader, i);
      } catch (const std::system_error &x) {
        --running;
        made = hs_rc(0x80000407);
        hslog("hpmodcl:Scanmembers: thr_create failed on %.*s: Reason=%s\n", static_cast<int>(ents[i].req.namelen),
              ents[i].req.name, x.what());
      }
    }
  }
  for (std::thread &t : threads) t.join();
  hs_rc_t kept = made;
  for (int32_t i = 0; i < count; ++i) {
    const hs_rc_t rc = result[static_cast<size_t>(i)];
    if (rc == 0) continue;
    hslog("hpmodcl:Scanmembers: Readmember thread failed on %.*s: Reason=%s\n", static_cast<int>(ents[i].req.namelen),
          ents[i].req.name, hserrtxt(rc));
    if (kept == 0) kept = rc;
  }
  return kept;
}

bool same_upper(const char *a, int alen, const char *b, int blen) {
  if (alen != blen) return false;
  for (int i = 0; i < alen; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The number of the column named `n` in the table, 0 when none; `ranged` tells whether it keeps its range.
int32_t column(da_fid_t *fid, const hp_clname_t &n, bool *ranged) {
  for (int32_t i = 0; i < static_cast<int32_t>(fid->hdr->ncols); ++i) {
    const da_namestr_t &v = fid->vars[i];
    if (v.name != nullptr && same_upper(v.name, v.namelen, n.name, n.len)) {
      *ranged = (v.flags & DA_VF_MINMAX) != 0;
      return v.nvar0;
    }
  }
  return 0;
}

}  // namespace

void hpmodcl(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 44, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char field[32];
  body.fixed(field, 32);
  const uint32_t opts = static_cast<uint32_t>(body.i32());
  const int32_t listlen = body.i32();
  const char *list = listlen > 0 ? body.bytes(listlen) : nullptr;
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_clname_t cl;
  cl.len = static_cast<uint16_t>(hptrim(field, 32));
  std::memcpy(cl.name, field, cl.len);
  hp_yhehdl_t *h = nullptr;
  void *lock = nullptr;
  if (!hpclopen(call, id, cl, "hp/src/hpmodcl", __LINE__, HP_AUD_CONTROL, HP_RC_CLNOCTL, 1, 4, &h, &lock)) return;
  da_lib_t *lib = static_cast<da_lib_t *>(h->lib);
  da_memname_t *names = nullptr;
  int32_t count = 0, capacity = 0;
  uint32_t cflags = 0;
  hs_rc_t rc = daclist(lib, &cl, &names, &count, &capacity, &cflags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc < 0) {
    hslog("hpmodcl: daclist failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
    (void)rlunlkmem(h->lib, lock, 4, 0xFFFFFFFFu);
    call->status = rc;
    return;
  }
  // Members of the cluster in slot order (free slots left out).
  std::vector<hp_clname_t> members;
  for (int32_t i = 0; i < count; ++i)
    if (names[i].len > 0 && names[i].name[0] != ' ') members.push_back(names[i]);
  hsfree(names);
  rc = dacundo(lib, &cl);
  (void)rlunlkmem(h->lib, lock, 4, 0xFFFFFFFFu);
  lock = nullptr;
  if (rc < 0) {
    hslog("hpmodcl: dacundo failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
    call->status = rc;
    return;
  }
  // From here the cluster exists only as its members: every way out makes it again.
  const int32_t n = static_cast<int32_t>(members.size());
  std::vector<da_cluent_t> ents(static_cast<size_t>(n));
  std::vector<bool> open(static_cast<size_t>(n), false);
  std::vector<std::vector<int32_t>> marked(static_cast<size_t>(n));  // columns Setminmax marked, per member
  auto open_all = [&]() -> hs_rc_t {
    for (int32_t i = 0; i < n; ++i) {
      da_cluent_t &e = ents[static_cast<size_t>(i)];
      if (open[static_cast<size_t>(i)] && e.fid != nullptr) continue;
      // An entry whose table a failed create took over only holds its lock: it is opened again.
      if (open[static_cast<size_t>(i)]) (void)dacluclose(&e);
      open[static_cast<size_t>(i)] = false;
      hs_rc_t r = dacluopen(lib, &members[static_cast<size_t>(i)], &ents[static_cast<size_t>(i)], nullptr);
      if (r != 0) {
        hslog("hpmodcl: dacluopen failed on %.*s: Reason=%s\n", static_cast<int>(members[static_cast<size_t>(i)].len),
              members[static_cast<size_t>(i)].name, hserrtxt(r));
        return r;
      }
      open[static_cast<size_t>(i)] = true;
    }
    return 0;
  };
  auto close_all = [&] {
    for (int32_t i = 0; i < n; ++i)
      if (open[static_cast<size_t>(i)]) {
        (void)dacluclose(&ents[static_cast<size_t>(i)]);
        open[static_cast<size_t>(i)] = false;
      }
  };
  // Makes the cluster of the open members with the old slot limit and options; 0 or the failure.
  auto create = [&]() -> hs_rc_t {
    da_openreq_t req;
    hpclcrreq(gcb, h, cl, capacity, 0x1080000, &req);
    hpclattrs(*ents[0].fid->hdr, &req);
    if (cflags & 0x400) req.options |= 0x80000000u;
    if (cflags & 0x4000) req.options |= 0x10;
    void *lk = nullptr;
    if (!hpcllock(call, h, cl, 1, 1, 0xFFFFFFFFu, &lk)) {
      hs_rc_t r = call->status;
      call->status = 0;
      return r;
    }
    da_fid_t *cfid = nullptr;
    hs_rc_t r = daccreate(lib, &req, ents.data(), n, &cfid);
    if (r < 0)
      hslog("hpmodcl: daccreate failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(r));
    else {
      r = 0;
      // The cluster owns the members' tables now.
      for (da_cluent_t &e : ents) e.fid = nullptr;
      if (hs_rc_t c = DACLOSE(cfid); c < 0) {
        hslog("hpmodcl: CLOSE failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(c));
        r = c;
      }
    }
    if (hs_rc_t u = rlunlkmem(h->lib, lk, 1, 0xFFFFFFFFu); u != 0)
      hslog("hpmodcl: DAUNLOCKMEM failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(u));
    return r;
  };
  rc = n > 0 ? open_all() : HP_RC_CLNOLIST;
  bool scan = false;
  if (rc == 0 && (opts & 0x2)) {
    hp_clname_t *cols = nullptr;
    int32_t ncols = 0;
    rc = hpclnames(list, listlen, &cols, &ncols);
    for (int32_t k = 0; rc == 0 && k < ncols; ++k) {
      bool ranged = false;
      if (column(ents[0].fid, cols[k], &ranged) == 0) rc = HP_RC_CLNOCOL;
      else if (ranged) rc = HP_RC_CLSAMENAME;
    }
    for (int32_t i = 0; rc == 0 && i < n && ncols > 0; ++i) {
      std::vector<int32_t> nums;
      for (int32_t k = 0; k < ncols; ++k) {
        bool ranged = false;
        if (int32_t c = column(ents[static_cast<size_t>(i)].fid, cols[k], &ranged); c > 0) nums.push_back(c);
      }
      int32_t grew = 0;
      rc = daaddranges(ents[static_cast<size_t>(i)].fid, static_cast<int32_t>(nums.size()), nums.data(), &grew);
      if (rc == 0) {
        marked[static_cast<size_t>(i)] = nums;
        scan = true;
      }
    }
    hsmemfre(cols);
    if (rc < 0) hslog("hpmodcl: Setminmax failed: Reason=%s\n", hserrtxt(rc));
  }
  if (rc == 0 && scan) {
    // Fresh opens, so that nothing holds pointers into a string pool that moved.
    close_all();
    rc = open_all();
    if (rc == 0) {
      const int32_t width = std::max<int32_t>(1, std::min<int32_t>(gcb->maxwhthreads > 0 ? gcb->maxwhthreads : 1, n));
      rc = scanmembers(ents.data(), n, width, gcb->maxobsbuf > 0 ? gcb->maxobsbuf : 1048576);
      if (rc < 0) hslog("hpmodcl: Scanmembers failed: Reason=%s\n", hserrtxt(rc));
    }
  }
  if (rc == 0) rc = create();
  if (rc != 0) {
    // Back as it was: the new marks go from every member that took them, and the cluster is made again.
    hs_rc_t r = open_all();
    for (int32_t i = 0; r == 0 && i < n; ++i) {
      std::vector<int32_t> &m = marked[static_cast<size_t>(i)];
      if (m.empty()) continue;
      if (hs_rc_t d = dadelranges(ents[static_cast<size_t>(i)].fid, static_cast<int32_t>(m.size()), m.data()); d != 0)
        hslog("hpmodcl: dadelranges failed on %.*s: Reason=%s\n", static_cast<int>(members[static_cast<size_t>(i)].len),
              members[static_cast<size_t>(i)].name, hserrtxt(d));
    }
    if (r == 0 && n > 0) r = create();
    if (r != 0)
      hslog("hpmodcl: cluster %.*s could not be made again, its members stay plain tables: Reason=%s\n",
            static_cast<int>(cl.len), cl.name, hserrtxt(r));
  }
  close_all();
  if (rc != 0) {
    if (call->status == 0) call->status = rc;
    return;
  }
  if (hs_rc_t s = hprplymsg(gcb, 113, 0, false, nullptr, 0); s != 0) call->status = s;
}
