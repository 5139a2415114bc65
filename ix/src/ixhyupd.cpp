// The update object of a hybrid index pass: its allocation with the header image, the pending key records and
// their segment nodes (allocated, reused through a free list, kept in segment order, released), appending
// segment data, the header and checkpoint key input and output, the hybrid component operations, and the
// creation of a new hybrid index (header, zero checkpoint key slot, empty key tree with the translation
// table in its user page).
#include <cstdlib>
#include <cstring>
#include <new>

#include "btmpool.h"
#include "btutil2.h"
#include "daidx.h"
#include "dariom.h"
#include "hslog.h"
#include "ixhyupd.h"
#include "ixrowset.h"

namespace {

constexpr int64_t kNoLow = INT64_MAX;

int keycmp(const void *a, const void *b, void *arg) {
  return std::memcmp(a, b, *static_cast<const uint32_t *>(arg));
}

void free_node(ix_hyseg_t *s) {
  std::free(s->rows);
  std::free(s->bitmap);
  std::free(s->code);
  std::free(s);
}

void free_nodes(ix_hyseg_t *s) {
  while (s != nullptr) {
    ix_hyseg_t *n = s->next;
    free_node(s);
    s = n;
  }
}

void free_blkw(ix_hyblkw_t *w) {
  while (w != nullptr) {
    ix_hyblkw_t *n = w->next;
    std::free(w->buf);
    std::free(w);
    w = n;
  }
}

void free_record(ix_hykey_t *k) {
  free_nodes(k->first);
  free_blkw(k->blkw);
  ixhyslpendfree(k->pend);
  std::free(k);
}

// A hybrid index takes no sorted load: the operation does nothing.
hs_rc_t no_sorted_load(void *, const void *, int64_t, int32_t) { return ixnoop(); }

}  // namespace

bool ixhycrypt(const ix_hyupd_t *u) {
  const da_ixh_t *f = u->btfile != nullptr ? u->btfile : u->hyfile;
  if (f == nullptr) return false;
  if (f->icb != nullptr && (f->icb->rec.flags & (DA_IXF_CRYPT | DA_IXF_STRONG))) return true;
  const da_fid_t *fid = f->fid != nullptr ? f->fid : u->fid;
  return fid != nullptr && ((fid->cryptword & (DA_CRYPT_BLOCKS | DA_CRYPT_STRONG)) || fid->strong);
}

hs_rc_t ixhyupdnew(const ix_prefix_t *prefix, da_fid_t *fid, const da_idxname_t *name, da_ixh_t *hyfile,
                   ix_hyupd_t **out, int32_t) {
  if (out == nullptr || prefix == nullptr) return IX_RC_UNSUPP;
  *out = nullptr;
  auto *u = new (std::nothrow) ix_hyupd_t;
  if (u == nullptr) return IX_RC_NOMEM;
  std::memset(static_cast<void *>(&u->hdr), 0, sizeof u->hdr);
  u->hdr.prefix.magic = prefix->magic;
  u->hdr.prefix.kind = prefix->kind;
  u->hdr.prefix.segsize = prefix->segsize;
  u->hdr.prefix.keylen = prefix->keylen;
  u->hdr.prefix.state = prefix->state;
  u->bmlen = ixsegbytes(prefix->segsize);
  u->hdr.listcap = ixhylistcap(u->bmlen);
  u->hdr.unique = 0;
  u->hyfile = hyfile;
  u->fid = fid;
  if (name != nullptr) u->name = *name;
  u->xlate = u->table;
  *out = u;
  return 0;
}

void ixhyupdreset(ix_hyupd_t *u) {
  if (u == nullptr) return;
  void *first = u->threaded ? zavlfirst(u->keys) : zavlwalk(u->keys);
  for (auto *k = static_cast<ix_hykey_t *>(first); k != nullptr;) {
    auto *n = static_cast<ix_hykey_t *>(zavlnext(k));
    if (k == u->cur) u->cur = nullptr;  // the current record may also be in the tree
    free_record(k);
    k = n;
  }
  u->keys = nullptr;
  if (u->cur != nullptr) free_record(u->cur);
  u->cur = nullptr;
  u->onerow = 0;
  u->singles.clear();
  free_nodes(u->freelist);
  u->freelist = nullptr;
  std::free(u->sparebm);
  u->sparebm = nullptr;
  std::free(u->scratch);
  u->scratch = nullptr;
  u->scratchcap = 0;
  std::free(u->ckkey);
  u->ckkey = nullptr;
  std::vector<uint8_t>().swap(u->blockbuf);
  // A pass's end wrote its stage (ixhydrain): what is left goes with the pass's records (a stage write still
  // in flight comes back first).
  if (u->fstaged) (void)ixbhtake(u->wr, IX_BH_STAGE);
  u->fstaged = 0;
  u->behind = 0;
  // The key tree's pool writes inline again (a failure that came back stays for its next call).
  if (u->wr != nullptr && u->tree != nullptr) btmpbehind(u->tree->st->pool, nullptr);
  std::vector<uint8_t>().swap(u->stage);
  std::vector<uint8_t>().swap(u->fstage);
  u->stagebase = u->end;
  u->waits.clear();
  u->waitents.clear();
  u->fwaits.clear();
  u->fwaitents.clear();
  u->threaded = 0;
  u->pass = IX_HY_IDLE;
  u->pending = 0;
  u->single = 0;
  u->above = 0;
  u->nwritten = 0;
}

void ixhyupdfree(ix_hyupd_t *u) {
  if (u == nullptr) return;
  // The writer's last write comes back and its thread ends before anything it used goes.
  if (u->wr != nullptr) {
    if (u->tree != nullptr) btmpbehind(u->tree->st->pool, nullptr);
    (void)ixbhtake(u->wr, IX_BH_STAGE);
    u->fstaged = 0;
    ixbhfree(u->wr);
    u->wr = nullptr;
  }
  // Whatever a pass left behind is released, whether the pass was marked or not.
  ixhyupdreset(u);
  delete u;
}

hs_rc_t ixhykeynew(ix_hyupd_t *u, const void *key, ix_hykey_t **out) {
  if (u == nullptr || out == nullptr) return IX_RC_UNSUPP;
  const uint32_t K = u->hdr.prefix.keylen;
  auto *k = static_cast<ix_hykey_t *>(std::malloc(IX_HK_HDR + K + 7 + sizeof(uint64_t)));
  *out = k;
  if (k == nullptr) return IX_RC_NOMEM;
  std::memset(static_cast<void *>(k), 0, IX_HK_HDR);
  if (key != nullptr) std::memcpy(k->key, key, K);
  return 0;
}

void ixhykeyclr(ix_hyupd_t *u, ix_hykey_t *k, int keep) {
  if (k == nullptr) return;
  if (keep && u != nullptr && k->first != nullptr) {
    k->last->next = u->freelist;
    u->freelist = k->first;
  } else {
    free_nodes(k->first);
  }
  free_blkw(k->blkw);
  ixhyslpendfree(k->pend);
  std::memset(static_cast<void *>(k), 0, IX_HK_HDR);
}

hs_rc_t ixhysegbitmap(ix_hyupd_t *u, ix_hyseg_t *s) {
  if (s->bitmap != nullptr) return 0;
  if (u->hdr.unique) {
    ixassert(__FILE__, __LINE__);  // a unique index never holds two rows of one key value
    return IX_RC_UNSUPP;
  }
  if (u->sparebm != nullptr) {
    s->bitmap = u->sparebm;
    u->sparebm = nullptr;
  } else {
    s->bitmap = static_cast<uint8_t *>(std::calloc(2, static_cast<size_t>(u->bmlen)));
  }
  s->ntw = 0;
  s->workdirty = 0;
  return s->bitmap != nullptr ? 0 : IX_RC_NOMEM;
}

void ixhysegclear(const ix_hyupd_t *u, ix_hyseg_t *s) {
  const auto B = static_cast<size_t>(u->bmlen);
  // Only the words that may hold set bits, and the part of the work area the coder wrote.
  if (s->ntw < 0) {
    std::memset(s->bitmap, 0, B);
  } else {
    for (int32_t i = 0; i < s->ntw; ++i) {
      const size_t at = static_cast<size_t>(s->tw[i]) * 8;
      if (at < B) std::memset(s->bitmap + at, 0, std::min<size_t>(8, B - at));
    }
  }
  std::memset(s->bitmap + B, 0, std::min<size_t>(B, static_cast<size_t>(std::max(s->workdirty, 0))));
  s->workdirty = 0;
  s->ntw = 0;
}

ix_hyseg_t *ixhysegnew(ix_hyupd_t *u, ix_hykey_t *k, int64_t seg) {
  if (u == nullptr || k == nullptr) return nullptr;
  const uint32_t C = u->hdr.listcap;
  ix_hyseg_t *s = u->freelist;
  if (s != nullptr) {
    u->freelist = s->next;
    // A node that held more than C rows had its bitmap in use; one that held fewer left it clear (or never
    // had one).
    if (s->nrows > static_cast<int64_t>(C)) {
      if (s->bitmap != nullptr) {
        ixhysegclear(u, s);
      } else if (!(s->flags & IX_HS_SHED)) {
        ixassert(__FILE__, __LINE__);
      }
    }
    s->ntw = 0;
  } else {
    // The bitmap comes only when the node first holds more than C rows (`ixhysegbitmap`): most key values
    // have a few rows in a segment, and a bitmap and work area for each would be most of the pass's memory.
    s = static_cast<ix_hyseg_t *>(std::calloc(1, sizeof(ix_hyseg_t)));
    if (s == nullptr) return nullptr;
    s->rows = static_cast<int64_t *>(std::malloc(sizeof(int64_t) * C));
    if (s->rows == nullptr) {
      free_node(s);
      return nullptr;
    }
  }
  s->ent = ix_slent_t{ixhyword(seg, IX_SEG_NEW), 0, 0, 0};
  s->out = nullptr;
  s->high = 0;
  s->low = kNoLow;
  s->nrows = 0;
  s->flags = 0;
  s->next = nullptr;
  for (uint32_t i = 0; i < C; ++i) s->rows[i] = -1;
  ++k->nsegs;
  if (k->first == nullptr) {
    k->first = k->last = s;
    return s;
  }
  if (ixhysegof(k->last->ent.word) < seg) {
    k->last->next = s;
    k->last = s;
    return s;
  }
  // Anywhere but at the end is expected only while appending, updating or for a list being rewritten.
  if (u->pass != IX_HY_APPEND && !(k->flags & (IX_HK_REMOVED | IX_HK_REWRITE | IX_HK_UPD))) ixassert(__FILE__, __LINE__);
  ix_hyseg_t **at = &k->first;
  while (*at != nullptr && ixhysegof((*at)->ent.word) < seg) at = &(*at)->next;
  s->next = *at;
  *at = s;
  return s;
}

namespace {
constexpr size_t kStage = size_t{1} << 20;  // the most a sorted load's stage gathers for one write
}  // namespace

hs_rc_t ixhysegwr(ix_hyupd_t *u, const void *bytes, int64_t len) {
  if (u == nullptr || u->hyfile == nullptr || len < 0 || len > INT32_MAX) return IX_RC_UNSUPP;
  if (len == 0) return 0;
  const auto n = static_cast<size_t>(len);
  // What waits in the stage goes first: the file is written in order. In staging mode a piece that fits
  // joins the stage (written when it is full, or by the next drain).
  if (!u->stage.empty() && (!u->staging || u->stage.size() + n > kStage)) {
    // A full stage of a load that writes behind goes to the writer; anything else is written now.
    const bool handover = u->staging && u->behind && u->stage.size() + n > kStage;
    if (const hs_rc_t rc = handover ? ixhydrainbh(u) : ixhydrain(u); rc != 0) return rc;
  }
  if (u->staging && n <= kStage) {
    bool room = true;
    try {
      if (u->stage.capacity() < kStage) u->stage.reserve(kStage);
    } catch (...) {
      room = false;
    }
    if (room) {
      if (u->stage.empty()) u->stagebase = u->end;
      const auto *p = static_cast<const uint8_t *>(bytes);
      u->stage.insert(u->stage.end(), p, p + n);
      u->end += len;
      return 0;
    }
  }
  ixhyidle(u);
  if (ixfwrite(u->hyfile, bytes, static_cast<int32_t>(len), u->end) != len) return IX_RC_WRITE;
  u->end += len;
  u->stagebase = u->end;
  return 0;
}

int64_t ixhysegend(const ix_hyupd_t *u) { return u->end; }

hs_rc_t ixhyapreset(ix_hyupd_t *u) {
  if (u == nullptr || u->tree == nullptr || u->hyfile == nullptr || u->pass != IX_HY_APPEND || u->keys != nullptr ||
      u->cur != nullptr || u->hdr.unique)
    return IX_RC_UNSUPP;
  u->single = 0;
  u->above = 1;
  u->staging = 1;
  u->stagebase = u->end;
  u->pending = 1;
  return 0;
}

hs_rc_t ixhyhdrwr(da_ixh_t *hyfile, ix_hyupd_t *u) {
  if (hyfile == nullptr || u == nullptr) return IX_RC_UNSUPP;
  ixhyidle(u);
  return ixfwrite(hyfile, &u->hdr, IX_HY_HDRLEN, 0) == IX_HY_HDRLEN ? 0 : IX_RC_WRITE;
}

hs_rc_t ixhyckput(ix_hyupd_t *u, const void *key) {
  if (u == nullptr || u->hyfile == nullptr || key == nullptr) return IX_RC_UNSUPP;
  // A checkpoint key is a key value: on an enciphered table it never reaches the file in the clear, and a
  // failed append ends damaged instead of resumable.
  if (ixhycrypt(u)) return 0;
  const auto K = static_cast<int32_t>(u->hdr.prefix.keylen);
  ixhyidle(u);
  return ixfwrite(u->hyfile, key, K, IX_HY_HDRLEN) == K ? 0 : IX_RC_WRITE;
}

hs_rc_t ixhyckget(ix_hyupd_t *u) {
  if (u == nullptr || u->hyfile == nullptr) return IX_RC_UNSUPP;
  if (u->hdr.ckslot == 0) return 0;
  const auto K = static_cast<int32_t>(u->hdr.prefix.keylen);
  if (u->ckkey == nullptr && (u->ckkey = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(K) + 1))) == nullptr)
    return IX_RC_NOMEM;
  ixhyidle(u);
  return ixfread(u->hyfile, u->ckkey, K, IX_HY_HDRLEN) == K ? 0 : IX_RC_SHORT;
}

int ixhyckcmp(ix_hyupd_t *u, const void *key) {
  if (!u->restart || u->hdr.state != IX_HY_RESUMABLE) ixassert(__FILE__, __LINE__);
  const uint32_t K = u->hdr.prefix.keylen;
  const uint8_t *ck = u->hdr.ckslot > 0 ? u->ckkey : u->hdr.ckarea;
  // Without a slot read the key compares above every key: nothing is taken as indexed already.
  if (ck == nullptr || (u->hdr.ckslot == 0 && K > IX_HY_CKAREA)) return 1;
  return std::memcmp(key, ck, K);
}

ix_hykey_t *ixhykeyadd(ix_hyupd_t *u, ix_hykey_t *k) {
  uint32_t K = u->hdr.prefix.keylen;
  return static_cast<ix_hykey_t *>(zavlins(&u->keys, k, IX_HK_HDR, keycmp, &K));
}

ix_hykey_t *ixhykeyfind(ix_hyupd_t *u, const void *key) {
  if (u == nullptr || u->keys == nullptr || u->threaded) return nullptr;
  uint32_t K = u->hdr.prefix.keylen;
  return static_cast<ix_hykey_t *>(zavlfind(u->keys, key, IX_HK_HDR, keycmp, &K));
}

void ixhyupdops(ix_comp_t *c) {
  if (c == nullptr) return;
  c->add = ixhyadd;
  c->addran = ixhyaddnext;
  c->addrun = ixhyaddrun;
  c->addsrt = no_sorted_load;
  c->finish = ixhyfinish;
  c->abort = ixhyabort;
  c->del = ixhydelrow;
  c->update = ixhyupdt;
  c->flush = ixhyflush;
  c->lookup = ixhyuniq;
  c->truncate = ixhytrunc;
}

hs_rc_t ixhycret(ix_prefix_t *prefix, da_fid_t *fid, const da_idxname_t *name, da_ixh_t *file, uint32_t flags,
                 ix_comp_t *out, int32_t batch) {
  if (prefix == nullptr || fid == nullptr || name == nullptr || file == nullptr || out == nullptr) return IX_RC_UNSUPP;
  if (prefix->kind != IX_KIND_HYBRID || batch < 1) ixassert(__FILE__, __LINE__);
  ix_hyupd_t *u = nullptr;
  hs_rc_t rc = ixhyupdnew(prefix, fid, name, file, &u, batch);
  if (rc != 0) return rc;
  out->obj = u;
  ixhyupdops(out);
  if ((rc = daopidx(fid, name->name, name->len, DA_IXO_HYB | DA_IXO_NOW, &u->btfile)) != 0) {
    u->btfile = nullptr;
    return rc;
  }
  const bool unique = (flags & IX_CR_UNIQUE) != 0;
  prefix->kind = IX_KIND_GLOBAL;
  for (int i = 0; i < 256; ++i) u->table[i] = static_cast<uint8_t>(i);
  ix_comp_t bt;
  rc = ixbtupdopen(prefix, fid, u->btfile, 0x51, unique ? 8 : 24, &bt);
  prefix->kind = IX_KIND_HYBRID;
  if (rc == 0) {
    u->tree = static_cast<bt_tree_t *>(bt.obj);
    rc = btuserpg(u->tree, u->table, 0);
    // A sorted load fills the key tree's leaves in page order: runs of them go to the file in one write.
    if (rc == 0) btmpgroup(u->tree->st->pool, true);
  }
  if (rc == 0) {
    u->hdr.nsegs = 0;
    u->hdr.version = IX_HY_VERSION;
    u->hdr.ckslot = 1;
    u->hdr.unique = unique ? 1 : 0;
    u->pass = IX_HY_APPEND;
    u->firstrow = 1;
    u->end = 0;
    rc = ixhysegwr(u, &u->hdr, IX_HY_HDRLEN);
  }
  if (rc == 0) {
    const uint32_t K = prefix->keylen;
    void *zero = std::calloc(1, K + 1);
    rc = zero == nullptr ? IX_RC_NOMEM : ixhysegwr(u, zero, K);
    std::free(zero);
  }
  if (rc != 0 && u->btfile != nullptr) {
    // What was made of the key tree goes: the tree unwritten, its component closed and dropped. The object
    // is the caller's to release through the abort.
    if (u->tree != nullptr) btfree(u->tree);
    u->tree = nullptr;
    daclidx(u->btfile, 1);
    u->btfile = nullptr;
    dadropidx(fid, name->name, name->len, DA_IXF_HYB);
    u->pass = IX_HY_IDLE;
  }
  return rc;
}
