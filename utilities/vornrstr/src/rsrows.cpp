// Row and index loading of the restore: a table open for update with its cursors and index update handles,
// the writers of one stretch of consecutive row numbers (update, append with filler rows, delete), the end
// of an index batch, the filler rows no stretch overwrote, and the close.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "bkmsg.h"
#include "dafidops.h"
#include "daidx.h"
#include "daiocb.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hskeybld.h"
#include "ixfile.h"
#include "rs.h"
#include "srbatch.h"
#include "srfile.h"
#include "srunique.h"

namespace {

constexpr hs_rc_t kShortRead = hs_rc(0x8001000e);   // fewer current rows than the stretch asks for
constexpr hs_rc_t kIxShort = hs_rc(0x80000520);     // an index took fewer rows than it was given
constexpr hs_rc_t kFillerLeft = hs_rc(0x80010005);  // a filler stretch was never overwritten
constexpr int64_t kPiece = 8388608;                 // the most bytes one cursor call moves
constexpr int32_t kBatch = 8192;                    // the most rows one index call takes
constexpr int64_t kSorted = 1 << 20;                // the most entries one sorted add takes
constexpr int64_t kBeside = 65536;                  // rows of a stretch whose keys are gathered in threads

int64_t piece(const bk_table_t *t) { return std::max<int64_t>(1, kPiece / t->rowlen); }

hs_rc_t transfer(da_iocb_t *cb, bool write, const uint8_t *rows, int64_t n, int64_t first, int64_t *nums,
                 int32_t *got) {
  da_iovec_t el;
  el.buf = const_cast<uint8_t *>(rows);
  el.rownums = nums;
  el.count = static_cast<int32_t>(n);
  el.pos = first;
  hs_rc_t rc = DASETBUF(cb, &el, static_cast<int32_t>(n * cb->fid->hdr->rowlen));
  if (rc == 0) rc = write ? DAWRITEV(cb, 1) : DAREADV(cb, 1);
  if (got != nullptr) *got = el.count;
  if (rc == 0 && write && el.count != n) rc = kIxShort;
  return rc;
}

// Writes n rows at `first`, in pieces.
hs_rc_t put(bk_table_t *t, const uint8_t *rows, int64_t n, int64_t first) {
  const int64_t p = piece(t);
  for (int64_t done = 0; done < n; done += p) {
    const int64_t k = std::min(p, n - done);
    if (hs_rc_t rc = transfer(t->wr, true, rows + done * t->rowlen, k, first + done, nullptr, nullptr); rc != 0)
      return rc;
  }
  return 0;
}

// Reads the current rows first .. first+n-1 into the scratch buffer. With `live` only the live rows are
// wanted: *count gets how many, t->nums their numbers; otherwise every row must be there (kShortRead).
hs_rc_t current(bk_table_t *t, int64_t n, int64_t first, bool live, int64_t *count) {
  try {
    if (t->scratch.size() < static_cast<size_t>(n * t->rowlen)) t->scratch.resize(static_cast<size_t>(n * t->rowlen));
    if (t->nums.size() < static_cast<size_t>(n)) t->nums.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc &) {
    return BK_RC_NOMEM;
  }
  const int64_t p = piece(t);
  int64_t have = 0;
  // Each read starts at the row after the last one had; a reader that skips deleted rows may run past the
  // stretch, and only its rows count. have + k never passes n: have rows lie below `at`.
  for (int64_t at = first; at < first + n;) {
    const int64_t k = std::min(p, first + n - at);
    int32_t got = 0;
    hs_rc_t rc = transfer(t->rd, false, t->scratch.data() + have * t->rowlen, k, at, t->nums.data() + have, &got);
    if (rc == DA_RC_ENDTAB || (rc == 0 && got <= 0)) break;
    if (rc != 0) return rc;
    if (t->fid->hdr->deleted == 0)
      for (int32_t i = 0; i < got; ++i) t->nums[static_cast<size_t>(have + i)] = at + i;
    int32_t in = 0;
    while (in < got && t->nums[static_cast<size_t>(have + in)] < first + n) ++in;
    have += in;
    if (in < got || in == 0) break;
    at = t->nums[static_cast<size_t>(have - 1)] + 1;
  }
  if (!live) {
    if (have != n) return kShortRead;
    for (int64_t i = 0; i < n; ++i)
      if (t->nums[static_cast<size_t>(i)] != first + i) return kShortRead;
  }
  *count = have;
  return 0;
}

hs_rc_t ixerr(const bk_table_t *t, const bk_tabix_t &x, const char *what, hs_rc_t rc) {
  std::printf("%s failed on %.*s(IX=%.*s): Reason=%s\n", what, t->namelen, t->name, x.namelen, x.name, hserrtxt(rc));
  std::fflush(stdout);
  return rc;
}

const hs_keybld_t *keydesc(const bk_tabix_t &x) {
  return x.upd != nullptr && x.upd->ctx != nullptr ? x.upd->ctx->keydesc : nullptr;
}

int64_t entryrow(const hs_keybld_t *kd, const uint8_t *e) {
  const int32_t at = kd->rowidoff >= 0 ? kd->rowidoff : kd->keysum;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | e[at + i];
  return static_cast<int64_t>(u);
}

// The key entries of n rows numbered from `first` go to the end of the index's gathered entries: 0 or the
// status (not printed).
hs_rc_t gatherone(bk_tabix_t &x, int32_t rowlen, const uint8_t *rows, int64_t n, int64_t first) {
  const hs_keybld_t *kd = keydesc(x);
  const size_t need = static_cast<size_t>((x.nkeys + n) * kd->reclen);
  if (x.keys.size() < need) {
    try {
      x.keys.resize(std::max(need, x.keys.size() * 2));
    } catch (const std::bad_alloc &) {
      return BK_RC_NOMEM;
    }
  }
  const uint8_t *row = rows;
  for (int64_t i = 0; i < n; ++i, row += rowlen) {
    int miss = 0;
    if (hs_rc_t rc = kd->build(kd, row, first + i, x.keys.data(), &x.nkeys, &miss); rc != 0) return rc;
  }
  return 0;
}

// The same for every index.
hs_rc_t gather(bk_table_t *t, const uint8_t *rows, int64_t n, int64_t first) {
  for (bk_tabix_t &x : t->idx)
    if (hs_rc_t rc = gatherone(x, t->rowlen, rows, n, first); rc != 0) return ixerr(t, x, "IXADDSRT", rc);
  return 0;
}

// Writes n rows at `first` and gathers their keys: on a long stretch each index gathers in a thread of its
// own while the rows are written.
hs_rc_t putgather(bk_table_t *t, const uint8_t *rows, int64_t n, int64_t first) {
  if (n < kBeside) {
    if (hs_rc_t rc = put(t, rows, n, first); rc != 0) return rc;
    return gather(t, rows, n, first);
  }
  std::vector<hs_rc_t> rcs(t->idx.size(), 0);
  std::vector<std::thread> threads;
  size_t started = 0;
  try {
    for (; started < t->idx.size(); ++started)
      threads.emplace_back([&, started] { rcs[started] = gatherone(t->idx[started], t->rowlen, rows, n, first); });
  } catch (const std::system_error &) {
    // No thread to be had: the indexes left gather after the write.
  }
  const hs_rc_t rc = put(t, rows, n, first);
  for (std::thread &th : threads) th.join();
  if (rc != 0) return rc;
  for (size_t i = 0; i < t->idx.size(); ++i) {
    if (i >= started) rcs[i] = gatherone(t->idx[i], t->rowlen, rows, n, first);
    if (rcs[i] != 0) return ixerr(t, t->idx[i], "IXADDSRT", rcs[i]);
  }
  return 0;
}

// The filler stretches: rows from `first` on (n of them) are overwritten now.
void overwritten(bk_table_t *t, int64_t first, int64_t n) {
  const int64_t last = first + n - 1;
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto &[a, b] : t->fillers) {
    if (b < first || a > last) {
      out.emplace_back(a, b);
      continue;
    }
    if (a < first) out.emplace_back(a, first - 1);
    if (b > last) out.emplace_back(last + 1, b);
  }
  t->fillers.swap(out);
}

}  // namespace

hs_rc_t bkopentab(da_lib_t *lib, const char *name, int len, bk_table_t *t) {
  t->lib = lib;
  t->namelen = static_cast<int16_t>(len);
  std::memset(t->name, ' ', sizeof t->name);
  std::memcpy(t->name, name, static_cast<size_t>(len));
  hs_rc_t rc = bkopentab(lib, name, len, true, &t->fid);
  if (rc != 0) return rc;
  t->rowlen = static_cast<int32_t>(t->fid->hdr->rowlen);
  // The writer checks no delete map (a deleted row's image is written after its delete); the reader gives
  // live rows only, with their numbers.
  rc = DAGETIOCB(t->fid, DA_IOF_ROWPOS | DA_IOF_RANDOM | DA_IOF_NODMCHK, &t->wr);
  if (rc == 0) rc = DAGETIOCB(t->fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, &t->rd);
  for (size_t i = 0; rc == 0 && i < t->fid->fcb->idxnames.size(); ++i) {
    const da_idxname_t &n = t->fid->fcb->idxnames[i];
    bk_tabix_t x;
    x.namelen = static_cast<int16_t>(std::min<int>(n.len, 32));
    std::memcpy(x.name, n.name, static_cast<size_t>(x.namelen));
    da_icbpub_t *icb = nullptr;
    rc = DAQUERYICB(t->fid, x.name, x.namelen, &icb);
    if (rc >= 0 && icb != nullptr) {
      x.flags = icb->flags;
      x.keylen = icb->keylen;
      rc = ixappnd(t->fid, &n, 0, nullptr, kBatch, &x.upd);
      if (rc > 0) rc = 0;  // an index not finished cleanly before opens with a warning
    }
    if (rc < 0 || x.upd == nullptr) {
      if (rc >= 0) rc = kIxShort;
      (void)ixerr(t, x, "ixappnd", rc);
      break;
    }
    rc = 0;
    t->idx.push_back(x);
  }
  if (rc != 0) {
    (void)bkclosetab(t, true);
    return rc;
  }
  return 0;
}

hs_rc_t bkclosetab(bk_table_t *t, bool abort) {
  hs_rc_t result = 0;
  if (!t->fillers.empty()) {
    abort = true;
    result = kFillerLeft;
  }
  t->fillers.clear();
  if (t->wr != nullptr) (void)DAFREEIOCB(t->wr);
  if (t->rd != nullptr) (void)DAFREEIOCB(t->rd);
  t->wr = t->rd = nullptr;
  for (bk_tabix_t &x : t->idx) {
    if (x.upd == nullptr) continue;
    hs_rc_t rc;
    if (abort) {
      if ((rc = x.upd->IXABORT(x.upd)) < 0) (void)ixerr(t, x, "IXABORT", rc);
      x.upd = nullptr;
      continue;
    }
    // The finish gives the lowest and highest key, the rows and the entries: the key statistics.
    int32_t room = x.keylen;
    if (x.upd->ctx != nullptr && x.upd->ctx->keydesc != nullptr) room = std::max(room, x.upd->ctx->keydesc->reclen);
    std::vector<uint8_t> lo(static_cast<size_t>(room) + 8), hi(static_cast<size_t>(room) + 8);
    ix_stat_t st;
    st.bt.low = lo.data();
    st.bt.high = hi.data();
    rc = x.upd->IXFINISH(x.upd, t->fid->hdr->rows, &st);
    x.upd = nullptr;
    if (rc < 0) {
      (void)ixerr(t, x, "IXFINISH", rc);
      if (result == 0) result = rc;
      continue;
    }
    da_keystatrec_t ks;
    ks.low = lo.data();
    ks.high = hi.data();
    ks.statA = st.bt.rows;
    ks.statB = st.bt.entries;
    if ((rc = DASETKEYSTAT(t->fid, x.name, x.namelen, &ks)) < 0) {
      (void)ixerr(t, x, "DASETKEYSTAT", rc);
      if (result == 0) result = rc;
    }
  }
  t->idx.clear();
  if (t->fid != nullptr) {
    const hs_rc_t rc = DACLOSE(t->fid);
    if (rc < 0 && result == 0) result = rc;
  }
  t->fid = nullptr;
  return result;
}

hs_rc_t rsendbatch(bk_table_t *t) {
  for (bk_tabix_t &x : t->idx) {
    if (!x.touched) continue;
    x.touched = false;
    const uint32_t mask = x.flags & 0x228;
    if (mask == 0) continue;
    const hs_rc_t rc = x.upd->IXFLUSH(x.upd, mask);
    if (rc < 0) return ixerr(t, x, "IXFLUSH", rc);
  }
  return 0;
}

hs_rc_t rsupdate(bk_table_t *t, const uint8_t *rows, int64_t n, int64_t first) {
  if (!t->idx.empty()) {
    int64_t have = 0;
    if (hs_rc_t rc = current(t, n, first, false, &have); rc != 0) return rc;
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t *old = t->scratch.data() + i * t->rowlen, *now = rows + i * t->rowlen;
      for (bk_tabix_t &x : t->idx) {
        const hs_rc_t rc = x.upd->IXUPDATE(x.upd, old, now, first + i);
        if (rc < 0) return ixerr(t, x, "IXUPDATE", rc);
        x.touched = true;
      }
    }
    if (hs_rc_t rc = rsendbatch(t); rc != 0) return rc;
  }
  if (hs_rc_t rc = put(t, rows, n, first); rc != 0) return rc;
  return static_cast<hs_rc_t>(std::min<int64_t>(n, 0x7FFFFFFF));
}

hs_rc_t rsappend(bk_table_t *t, const uint8_t *rows, int64_t n, int64_t first) {
  const int64_t count = t->fid->hdr->rows;
  // Rows at or below the row count lie in filler stretches written before in this section: they are
  // written over and take their keys at their own numbers.
  const int64_t inside = std::clamp<int64_t>(count - first + 1, 0, n);
  if (inside > 0) {
    for (int64_t i = 0; i < inside; ++i) {
      const int64_t row = first + i;
      const bool filler = std::any_of(t->fillers.begin(), t->fillers.end(),
                                      [row](const auto &f) { return row >= f.first && row <= f.second; });
      if (!filler) return kIxShort;  // a live row of the table: not an append
    }
    if (hs_rc_t rc = put(t, rows, inside, first); rc != 0) return rc;
    overwritten(t, first, inside);
    if (t->sorted) {
      if (hs_rc_t rc = gather(t, rows, inside, first); rc != 0) return rc;
    }
    for (bk_tabix_t &x : t->idx) {
      if (t->sorted) break;
      for (int64_t i = 0; i < inside; ++i) {
        int32_t one = 1;
        const int64_t row = first + i;
        const hs_rc_t rc = x.upd->addran(x.upd, rows + i * t->rowlen, &row, &one);
        if (rc < 0) return ixerr(t, x, "IXADDRAN", rc);
        if (one != 1) return ixerr(t, x, "IXADDRAN", kIxShort);
      }
      x.touched = true;
    }
    rows += inside * t->rowlen;
    first += inside;
    n -= inside;
  }
  if (n > 0) {
    if (first > count + 1) {
      // Filler rows for the numbers the section skips: zeros with the deleted flag set.
      const int64_t gap = first - count - 1, p = std::min(piece(t), gap);
      try {
        t->scratch.assign(static_cast<size_t>(p * t->rowlen), 0);
      } catch (const std::bad_alloc &) {
        return BK_RC_NOMEM;
      }
      if (t->delflag >= 0)
        for (int64_t i = 0; i < p; ++i) t->scratch[static_cast<size_t>(i * t->rowlen + t->delflag)] = 0xFF;
      for (int64_t done = 0; done < gap; done += p)
        if (hs_rc_t rc = put(t, t->scratch.data(), std::min(p, gap - done), count + 1 + done); rc != 0) return rc;
      t->fillers.emplace_back(count + 1, first - 1);
    }
    if (hs_rc_t rc = t->sorted ? putgather(t, rows, n, first) : put(t, rows, n, first); rc != 0) return rc;
    for (bk_tabix_t &x : t->idx) {
      if (t->sorted) break;
      for (int64_t done = 0; done < n; done += kBatch) {
        int32_t k = static_cast<int32_t>(std::min<int64_t>(kBatch, n - done));
        const int32_t want = k;
        const hs_rc_t rc = x.upd->IXADD(x.upd, rows + done * t->rowlen, first + done, &k);
        if (rc < 0) return ixerr(t, x, "IXADD", rc);
        if (k != want) return ixerr(t, x, "IXADD", kIxShort);
      }
      x.touched = true;
    }
  }
  if (hs_rc_t rc = rsendbatch(t); rc != 0) return rc;
  return static_cast<hs_rc_t>(std::min<int64_t>(inside + n, 0x7FFFFFFF));
}

hs_rc_t rsdelete(bk_table_t *t, const uint8_t *rows, int64_t n, int64_t first, const uint8_t *known) {
  // The keys to take out are those of the rows as they stand: a row changed after the backup that holds its
  // image has other keys than the image.
  int64_t have = n;
  if (known != nullptr && t->sorted) {
    // Rows just appended: their entries are the last ones gathered and are taken back, so the rows never
    // reach the indexes.
    for (bk_tabix_t &x : t->idx) {
      const hs_keybld_t *kd = keydesc(x);
      if (x.nkeys < n || entryrow(kd, x.keys.data() + (x.nkeys - n) * kd->reclen) != first)
        return ixerr(t, x, "IXDELETE", kIxShort);
      x.nkeys -= n;
    }
    for (int64_t i = 0; i < n; ++i)
      if (hs_rc_t rc = DADELOBS(t->fid, first + i); rc != 0) return rc;
    if (hs_rc_t rc = put(t, rows, n, first); rc != 0) return rc;
    return static_cast<hs_rc_t>(std::min<int64_t>(n, 0x7FFFFFFF));
  }
  if (known == nullptr) {
    if (hs_rc_t rc = current(t, n, first, true, &have); rc != 0) return rc;
  }
  for (int64_t i = 0; i < have; ++i) {
    const int64_t row = known != nullptr ? first + i : t->nums[static_cast<size_t>(i)];
    const uint8_t *img = known != nullptr ? known + i * t->rowlen : t->scratch.data() + i * t->rowlen;
    if (hs_rc_t rc = DADELOBS(t->fid, row); rc != 0) return rc;
    for (bk_tabix_t &x : t->idx) {
      const hs_rc_t rc = x.upd->IXDELETE(x.upd, img, row);
      if (rc < 0) return ixerr(t, x, "IXDELETE", rc);
      x.touched = true;
    }
  }
  if (hs_rc_t rc = rsendbatch(t); rc != 0) return rc;
  if (hs_rc_t rc = put(t, rows, n, first); rc != 0) return rc;
  return static_cast<hs_rc_t>(std::min<int64_t>(n, 0x7FFFFFFF));
}

hs_rc_t rsfillers(bk_table_t *t) {
  for (const auto &[a, b] : t->fillers)
    for (int64_t row = a; row <= b; ++row)
      if (hs_rc_t rc = DADELOBS(t->fid, row); rc != 0) return rc;
  t->fillers.clear();
  return 0;
}

bool rssortload(bk_table_t *t, int64_t rows, int64_t budget) {
  t->sorted = false;
  if (t->idx.empty() || rows <= 0 || rows > budget || t->fid->hdr->rows != 0) return false;
  int64_t bytes = 0;
  for (const bk_tabix_t &x : t->idx) {
    const hs_keybld_t *kd = keydesc(x);
    if (kd == nullptr || kd->build == nullptr || kd->reclen <= 0 || x.upd->IXADDSRT == nullptr) return false;
    bytes += rows * kd->reclen;
  }
  if (bytes > budget) return false;
  try {
    for (bk_tabix_t &x : t->idx) {
      x.keys.resize(static_cast<size_t>(rows * keydesc(x)->reclen));
      x.nkeys = 0;
    }
  } catch (const std::bad_alloc &) {
    for (bk_tabix_t &x : t->idx) std::vector<uint8_t>().swap(x.keys);
    return false;
  }
  t->sorted = true;
  return true;
}

hs_rc_t rsloadkeys(bk_table_t *t) {
  if (!t->sorted) return 0;
  t->sorted = false;
  // Each index sorts and adds its own entries, the indexes side by side (they share no state of their own).
  std::vector<hs_rc_t> rcs(t->idx.size(), 0);
  std::vector<const char *> what(t->idx.size(), "IXADDSRT");
  auto load = [&](size_t i) {
    bk_tabix_t &x = t->idx[i];
    hs_keybld_t *kd = x.upd->ctx->keydesc;
    const int32_t len = kd->reclen;
    uint8_t *e = x.keys.data();
    hs_rc_t rc = 0;
    if (x.nkeys > 1) {
      // The entries carry their row number among the compared bytes.
      if (const sr_uniqfn_t u = srpickuniquein(kd, len); u != nullptr)
        rc = u(kd, e, x.nkeys, nullptr, nullptr, nullptr);
      else if (const sr_sortfn_t m = srpickmove(SOR_MODE_MOVE, kd->cmplen, len); m != nullptr)
        rc = m(kd, e, x.nkeys, nullptr, nullptr);
      else
        rc = kIxShort;
      if (rc != 0) {
        what[i] = "sort";
        rcs[i] = rc;
        return;
      }
    }
    ix_addsrt_t p;
    p.h = x.upd;
    for (int64_t done = 0; done < x.nkeys && rc >= 0; done += kSorted) {
      const int32_t k = static_cast<int32_t>(std::min<int64_t>(kSorted, x.nkeys - done));
      rc = x.upd->IXADDSRT(&p, e + done * len, done + 1, k);
    }
    rcs[i] = rc < 0 ? rc : 0;
  };
  std::vector<std::thread> threads;
  try {
    for (size_t i = 1; i < t->idx.size(); ++i) threads.emplace_back(load, i);
  } catch (const std::system_error &) {
    // No thread to be had: the indexes left go one after the other here.
    for (size_t i = threads.size() + 1; i < t->idx.size(); ++i) load(i);
  }
  load(0);
  for (std::thread &th : threads) th.join();
  for (size_t i = 0; i < t->idx.size(); ++i) {
    bk_tabix_t &x = t->idx[i];
    std::vector<uint8_t>().swap(x.keys);
    x.nkeys = 0;
    x.touched = true;
  }
  for (size_t i = 0; i < t->idx.size(); ++i)
    if (rcs[i] != 0) return ixerr(t, t->idx[i], what[i], rcs[i]);
  return rsendbatch(t);
}
