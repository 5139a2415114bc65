// whixkeep: the index read handles a table object keeps between the WHERE plans made on it.
#include "whixkeep.h"

#include <strings.h>

#include <mutex>
#include <new>
#include <vector>

#include "daidx.h"
#include "hslog.h"
#include "dariom.h"
#include "ixfile.h"
#include "whnode.h"

struct wh_ixkeep_t {
  struct entry_t {
    ix_file_t *file;
    da_idxname_t name;
    uint32_t mode;
    int32_t workers;
    hs_nlsenc_t *enc;
    da_idxstamp_t stamp;  // the index as it was when the handle was opened
    bool held;            // a plan holds the handle
  };
  std::mutex mtx;
  std::vector<entry_t> entries;
};

namespace {

bool samename(const da_idxname_t &a, const char *name, int32_t len) {
  return a.len == len && strncasecmp(a.name, name, static_cast<size_t>(len)) == 0;
}

// Closes the entries `pick` selects, outside the keeper's lock (a close reaches the table's locks).
template <class Pick>
void closeif(wh_ixkeep_t *k, Pick pick) {
  std::vector<ix_file_t *> gone;
  {
    std::lock_guard<std::mutex> g(k->mtx);
    for (size_t i = 0; i < k->entries.size();) {
      if (pick(k->entries[i])) {
        gone.push_back(k->entries[i].file);
        k->entries.erase(k->entries.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  for (ix_file_t *f : gone) ixclose(f);
}

}  // namespace

hs_rc_t whixkeepon(da_fid_t *table) {
  if (table == nullptr) return HSTRACE(WH_RC_BADARGS);
  if (table->ixkeep != nullptr) return 0;
  table->ixkeep = new (std::nothrow) wh_ixkeep_t;
  return table->ixkeep != nullptr ? 0 : HSTRACE(WH_RC_NOMEM);
}

hs_rc_t whixkeeptake(da_fid_t *table, const da_idxname_t *name, uint32_t mode, int32_t workers, hs_nlsenc_t *enc,
                     ix_file_t **out, bool *kept) {
  *out = nullptr;
  *kept = false;
  if (workers < 1) workers = 1;
  wh_ixkeep_t *k = table != nullptr ? table->ixkeep : nullptr;
  // The index as it is now: a kept handle opened before a write since is opened again. Indexes that other
  // processes may write are opened for every plan.
  da_idxstamp_t now;
  if (k == nullptr || daidxstamp(table, name->name, name->len, &now) != 0)
    return ixopen(table, name, mode, workers, enc, out);
  // Idle handles of the index opened before its last change are closed (they never serve again), as is one
  // with too few workers that the new handle replaces.
  std::vector<ix_file_t *> gone;
  {
    std::lock_guard<std::mutex> g(k->mtx);
    auto mine = [&](const wh_ixkeep_t::entry_t &e) {
      return !e.held && e.mode == mode && e.enc == enc && samename(e.name, name->name, name->len);
    };
    auto drop = [&](size_t i) {
      gone.push_back(k->entries[i].file);
      k->entries.erase(k->entries.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (size_t i = 0; i < k->entries.size();) {
      if (mine(k->entries[i]) && !(k->entries[i].stamp == now)) drop(i);
      else ++i;
    }
    for (wh_ixkeep_t::entry_t &e : k->entries) {
      if (mine(e) && e.workers >= workers) {
        e.held = true;
        *out = e.file;
        *kept = true;
        break;
      }
    }
    for (size_t i = 0; !*kept && i < k->entries.size(); ++i) {
      if (mine(k->entries[i])) {
        drop(i);
        break;
      }
    }
  }
  for (ix_file_t *f : gone) ixclose(f);
  if (*kept) return 0;
  ix_file_t *f = nullptr;
  const hs_rc_t rc = ixopen(table, name, mode, workers, enc, &f);
  // A handle of an index not finished cleanly (a positive status) is used by this plan alone, as before.
  if (rc != 0 || f == nullptr) {
    *out = f;
    return rc;
  }
  {
    std::lock_guard<std::mutex> g(k->mtx);
    try {
      k->entries.push_back({f, *name, mode, workers, enc, now, true});
      *kept = true;
    } catch (const std::bad_alloc &) {
      *kept = false;  // not kept: the plan owns it
    }
  }
  *out = f;
  return 0;
}

void whixkeepgive(ix_file_t *f) {
  wh_ixkeep_t *k = f != nullptr && f->fid != nullptr ? f->fid->ixkeep : nullptr;
  if (k == nullptr) return;
  std::lock_guard<std::mutex> g(k->mtx);
  for (wh_ixkeep_t::entry_t &e : k->entries) {
    if (e.file == f) {
      e.held = false;
      return;
    }
  }
}

void whixkeepidle(da_fid_t *table, const char *name, int32_t namelen) {
  wh_ixkeep_t *k = table != nullptr ? table->ixkeep : nullptr;
  if (k == nullptr) return;
  closeif(k, [&](const wh_ixkeep_t::entry_t &e) {
    return !e.held && (name == nullptr || samename(e.name, name, namelen));
  });
}

void whixkeepfree(da_fid_t *table) {
  wh_ixkeep_t *k = table != nullptr ? table->ixkeep : nullptr;
  if (k == nullptr) return;
  closeif(k, [](const wh_ixkeep_t::entry_t &) { return true; });
  table->ixkeep = nullptr;
  delete k;
}

int32_t whixkeepcount(const da_fid_t *table) {
  wh_ixkeep_t *k = table != nullptr ? table->ixkeep : nullptr;
  if (k == nullptr) return 0;
  std::lock_guard<std::mutex> g(k->mtx);
  return static_cast<int32_t>(k->entries.size());
}
