// A run-time kernel of the grid tests' own for the grid layer: extensions by name (any of them can be made
// missing), journals that keep their texts, a pool whose blocks are counted and go with it, timers on the
// monotonic clock, and a grid handle and link that record what they are asked.
#pragma once

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "mesgridc.h"

namespace gridkern {

struct Kernel;
inline Kernel *&current() {
  static Kernel *k = nullptr;
  return k;
}

struct Journal : mgjournal_t {
  std::string name;
  std::vector<std::string> texts;
  int64_t options = 0;
};

struct Pool : mgpool_t {
  std::set<void *> blocks;
};

struct Ext : mgext_t {
  std::string name;
  mgjournal_t *journal = nullptr;
};

struct Grid : mggrid_t {
  Grid();
  std::vector<unsigned char> written;
  int32_t pushes = 0, stops = 0, releases = 0;
  hs_rc_t failwrite = 0;
};

struct Link : mglink_t {
  Link();
  int32_t waits = 0, destroys = 0;
};

struct Nls : mgnls_t {
  Nls();
  int32_t releases = 0;
};

struct Kernel : mgroot_t {
  std::set<std::string> missing;  // extensions the kernel does not have
  std::vector<std::string> loaded, destroyed;
  std::vector<Journal *> journals;
  std::vector<Pool *> pools;
  int32_t pooldestroys = 0;
  bool nojournal = false, nopool = false;
  Kernel();
  ~Kernel() {
    for (auto *j : journals) delete j;
    for (auto *p : pools) {
      for (void *b : p->blocks) std::free(b);
      delete p;
    }
    if (current() == this) current() = nullptr;
  }
  int64_t liveblocks() const {
    int64_t n = 0;
    for (auto *p : pools) n += static_cast<int64_t>(p->blocks.size());
    return n;
  }
};

inline std::string narrow(const char16_t *s, int32_t n) {
  std::string out;
  for (int32_t i = 0; i < n; ++i) out += static_cast<char>(s[i]);
  return out;
}

inline void jwrite(mgjournal_t *j, int32_t, const char16_t *text, int64_t units) {
  static_cast<Journal *>(j)->texts.push_back(narrow(text, static_cast<int32_t>(units)));
}
inline void jtake(mgjournal_t *, mgjournal_t *, int32_t) {}
const mgjournal_ops kJournalOps = {jwrite, jtake};

inline void *palloc(mgpool_t *p, size_t n, int32_t flags) {
  void *b = (flags & MG_POOL_ZERO) != 0 ? std::calloc(1, n) : std::malloc(n);
  if (b != nullptr) static_cast<Pool *>(p)->blocks.insert(b);
  return b;
}
inline void pfree(mgpool_t *p, void *b) {
  auto *pool = static_cast<Pool *>(p);
  if (pool->blocks.erase(b) != 0) std::free(b);
}
inline void pdestroy(mgpool_t *p) {
  auto *pool = static_cast<Pool *>(p);
  for (void *b : pool->blocks) std::free(b);
  pool->blocks.clear();
  ++current()->pooldestroys;
}
const mgpool_ops kPoolOps = {palloc, pfree, pdestroy};

inline hs_rc_t pmark(mgext_t *, mgtimer_t *t) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  t->w[0] = ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
  return 0;
}
inline hs_rc_t pelapsed(mgext_t *, const mgtimer_t *a, const mgtimer_t *b, mgtimer_t *r) {
  r->w[2] = b->w[0] - a->w[0];
  return 0;
}
inline void padd(mgext_t *, const mgtimer_t *e, mgtimer_t *c, mgtimer_t *) { c->w[2] += e->w[2]; }
const mgperf_ops kPerfOps = {pmark, pelapsed, padd};
const int kNoOps = 0;

inline void edestroy(mgext_t *e) {
  auto *x = static_cast<Ext *>(e);
  current()->destroyed.push_back(x->name);
  delete x;
}

inline mgext_t *extload(mgroot_t *root, const char16_t *name, int32_t units, mgjournal_t *journal) {
  auto *k = static_cast<Kernel *>(root);
  const std::string n = narrow(name, units);
  if (k->missing.count(n) != 0) return nullptr;
  auto *e = new Ext;
  e->ops = n == "qvperf" ? static_cast<const void *>(&kPerfOps) : &kNoOps;
  e->destroy = edestroy;
  e->name = n;
  e->journal = journal;
  k->loaded.push_back(n);
  return e;
}
inline mgjournal_t *journal(mgroot_t *root, const int64_t *options, const char *name) {
  auto *k = static_cast<Kernel *>(root);
  if (k->nojournal) return nullptr;
  auto *j = new Journal;
  j->ops = &kJournalOps;
  j->name = name;
  j->options = options[0];
  k->journals.push_back(j);
  return j;
}
inline mgpool_t *pool(mgroot_t *root, const int64_t *, const char *) {
  auto *k = static_cast<Kernel *>(root);
  if (k->nopool) return nullptr;
  auto *p = new Pool;
  p->ops = &kPoolOps;
  k->pools.push_back(p);
  return p;
}
inline mgnls_t *noencoding(mgroot_t *, int32_t, int32_t, mgjournal_t *) { return nullptr; }
inline mgnls_t *notranscoder(mgroot_t *, int32_t, int32_t, int32_t, mgjournal_t *) { return nullptr; }
const mgroot_ops kRootOps = {extload, journal, pool, noencoding, notranscoder};

inline Kernel::Kernel() {
  ops = &kRootOps;
  current() = this;
}

// The grid handle and link: what was written, pushes, waits, stop and release.
inline void gsetstdout(mggrid_t *, int32_t, mgjournal_t *) {}
inline void gsetmachines(mggrid_t *, char16_t **, int32_t) {}
inline hs_rc_t gload(mggrid_t *, const char16_t *, int32_t, int32_t, int32_t) { return 0; }
inline hs_rc_t gwrite(mggrid_t *g, const void *b, int64_t n) {
  auto *grid = static_cast<Grid *>(g);
  if (grid->failwrite != 0) return grid->failwrite;
  const auto *p = static_cast<const unsigned char *>(b);
  grid->written.insert(grid->written.end(), p, p + n);
  return 0;
}
inline hs_rc_t gpush(mggrid_t *g) {
  ++static_cast<Grid *>(g)->pushes;
  return 0;
}
inline hs_rc_t gread(mggrid_t *, void *, int64_t, const void *) { return 0; }
inline hs_rc_t gwritenum(mggrid_t *g, int32_t v, int32_t w) { return gwrite(g, &v, w); }
inline void gstop(mggrid_t *g) { ++static_cast<Grid *>(g)->stops; }
inline void grelease(mggrid_t *g) { ++static_cast<Grid *>(g)->releases; }
const mggrid_ops kGridOps = {gsetstdout, gsetmachines, gload, gwrite, gpush, gread, gwritenum, gstop, grelease};
inline Grid::Grid() { ops = &kGridOps; }

inline hs_rc_t lwait(mglink_t *l) {
  ++static_cast<Link *>(l)->waits;
  return 0;
}
inline hs_rc_t lphase2(mglink_t *, const void *) { return 0; }
inline void ldestroy(mglink_t *l) { ++static_cast<Link *>(l)->destroys; }
const mglink_ops kLinkOps = {lwait, lphase2, ldestroy};
inline Link::Link() { ops = &kLinkOps; }

inline hs_rc_t nconvert(mgnls_t *, const void *, int64_t, void *, int64_t, int64_t *, int32_t) { return 0; }
inline void nrelease(mgnls_t *n) { ++static_cast<Nls *>(n)->releases; }
const mgnls_ops kNlsOps = {nconvert, nrelease};
inline Nls::Nls() { ops = &kNlsOps; }

}  // namespace gridkern
