// The value walk over a hybrid index's key tree and the segment reader of the index utility.
#include "kmwalk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hsenc64.h"
#include "hskeybld.h"
#include "hsutil.h"
#include "ixfile.h"
#include "ixhyupd.h"
#include "km.h"

ix_hyrd_t *km_hyrd(ix_file_t *ix) { return ix != nullptr ? static_cast<ix_hyrd_t *>(ix->priv) : nullptr; }

const hs_keycol_t *km_keycols(const ix_file_t *ix, int32_t *n) {
  const hs_keybld_t *kd = ix != nullptr ? ix->keydesc : nullptr;
  *n = kd != nullptr ? kd->ncols : 0;
  if (kd == nullptr) return nullptr;
  return kd->cols != nullptr ? kd->cols : &kd->inlinecol;
}

km_walk_t::~km_walk_t() { ixhyrngfree(r); }

hs_rc_t km_walk_t::open(ix_file_t *ix, bool withempty) {
  rd = km_hyrd(ix);
  if (rd == nullptr) return KM_RC_NOTHY;
  bt_tree_t *t = nullptr;
  hs_rc_t rc = ixhytree(rd, 0, &t);
  if (rc == 0) rc = ixhyrngnew(rd, &r);
  if (rc != 0) return rc;
  r->withempty = withempty ? 1 : 0;
  skey.assign(rd->hdr.prefix.keylen, 0);
  return 0;
}

hs_rc_t km_walk_t::setkey(const char *text, const ix_file_t *ix) {
  int32_t n = 0;
  const hs_keycol_t *c = km_keycols(ix, &n);
  const uint32_t K = rd->hdr.prefix.keylen;
  std::fill(skey.begin(), skey.end(), 0);
  if (c == nullptr || n < 1) return KM_RC_NOMEM;
  const int32_t len = std::min<int32_t>(c->keylen, static_cast<int32_t>(K));
  if (c->type == HS_KB_NUM) {
    const double d = std::strtod(text, nullptr);
    uint8_t b[8] = {};
    if (len == 8)
      std::memcpy(b, &d, 8);
    else
      hsnumtrunc(d, b, len);
    hsdkey(b, len);
    std::memcpy(skey.data(), b, static_cast<size_t>(len));
    skeylen = len;
  } else {
    const int32_t tl = std::min<int32_t>(static_cast<int32_t>(std::strlen(text)), len);
    std::memcpy(skey.data(), text, static_cast<size_t>(tl));
    skeylen = tl;
  }
  return 0;
}

bool km_walk_t::inrange() const {
  return skeylen < 0 || std::memcmp(r->key, skey.data(), static_cast<size_t>(skeylen)) == 0;
}

hs_rc_t km_walk_t::first() {
  hs_rc_t rc = ixhyseek(rd, 0, r, skeylen >= 0 ? skey.data() : nullptr, IX_GE, nullptr);
  if (rc < 0) return KM_RC_WALK;
  if (rc == 0 && !inrange()) return 1;
  return rc;
}

hs_rc_t km_walk_t::next() {
  hs_rc_t rc = ixhynext(rd, 0, r);
  if (rc < 0) return KM_RC_WALK;
  if (rc == 0 && !inrange()) return 1;
  return rc;
}

const uint8_t *km_walk_t::key() const { return r->key; }
const ix_hyval_t &km_walk_t::val() const { return r->val; }

hs_rc_t km_segbitmap(ix_hyrd_t *rd, ix_segnode_t *n) {
  return ixdbseg(rd->hyfile, rd->hdr.prefix.segsize, n, 1);
}
