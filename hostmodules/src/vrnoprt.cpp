// The procedure's listings of what the engine's operator requests return: one ACL entry, one libref of the
// connected user, one open table, one table as stored on disk and one index of either; the generic-name
// marker of LIST ACL and the sending of the ACL user.
#include <algorithm>
#include <cstring>

#include "hpxoprec.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "vrnorec.h"

namespace {

using sousr_fn = int32_t (*)(void *oper, char *user8, const char *qual32);

const char *yn(uint32_t flags, uint32_t bit) { return (flags & bit) != 0 ? "Y" : "N"; }

// A text of a description record (length and pointer, not NUL-terminated) as a NUL-terminated copy for %s:
// in place when short, else in a host block; empty for a null or empty text.
class cstr_t {
 public:
  explicit cstr_t(const hpxcontext_t &t) {
    const size_t n = t.text != nullptr && t.len > 0 ? static_cast<size_t>(t.len) : 0;
    if (n >= sizeof small_) big_ = static_cast<char *>(mcalloc(mcnctx()->pool, n + 1, 0x2004));
    char *to = big_ != nullptr ? big_ : small_;
    const size_t k = big_ != nullptr ? n : std::min(n, sizeof small_ - 1);
    if (k > 0) std::memcpy(to, t.text, k);
    to[k] = '\0';
  }
  ~cstr_t() {
    if (big_ != nullptr) mcfree(mcnctx()->pool, big_);
  }
  cstr_t(const cstr_t &) = delete;
  cstr_t &operator=(const cstr_t &) = delete;
  const char *c_str() const { return big_ != nullptr ? big_ : small_; }

 private:
  char small_[512];
  char *big_ = nullptr;
};

// The libref up to its first blank (at most 8 characters), NUL-terminated.
struct cutref_t {
  explicit cutref_t(const char *libref) {
    const int64_t b = mcmemidx(libref, 8, ' ');
    const size_t n = b >= 0 ? static_cast<size_t>(b) : 8;
    std::memcpy(text, libref, n);
    text[n] = '\0';
  }
  char text[9];
};

}  // namespace

void vrnoaccess(uint32_t flags, char out[10]) {
  const uint32_t bits[4] = {0x1, 0x2, 0x4, 0x40};
  out[0] = '(';
  for (int i = 0; i < 4; ++i) {
    out[1 + i * 2] = (flags & bits[i]) != 0 ? 'Y' : 'N';
    out[2 + i * 2] = i < 3 ? ',' : ')';
  }
  out[9] = '\0';
}

void vrnothreads(const char libref[8], uint32_t threads) {
  if ((threads & 0x2) != 0) vrnoprint("Libref(%8b):Append thread active", libref);
  if ((threads & 0x1) != 0) vrnoprint("Libref(%8b):Sequential read thread active", libref);
  if ((threads & 0xC) == 0xC)
    vrnoprint("Libref(%8b):WHERE+BY clause read thread active", libref);
  else if ((threads & 0xC) != 0)
    vrnoprint("Libref(%8b):WHERE clause read thread active", libref);
  if ((threads & 0x10) != 0) vrnoprint("Libref(%8b):Index read thread active", libref);
}

void vrnoaclprt(vrno_state_t *state, hpxacllst_t *entry) {
  mcnctx_t *ctx = mcnctx();
  vrnooutctl(-2);
  vrnonewpage();
  if (entry->name2[0] != ' ')
    vrnoprint("ACL Info for %32b.%8b.%32b", entry->name, entry->type, entry->name2);
  else
    vrnoprint("ACL Info for %32b.%8b", entry->name, entry->type);
  vrnoskip(1);
  vrnoprint("Owner = %8b", entry->owner);
  vrnoprint("Group = %8b", entry->group);
  const auto rights = static_cast<uint32_t>(entry->rights);
  const auto grights = static_cast<uint32_t>(entry->grights);
  if ((rights & 0x10000) != 0) vrnoprint("Persists= Yes ");
  vrnoprint("Default Access (R,W,A,C) = (%1b,%1b,%1b,%1b) ", yn(rights, 0x1), yn(rights, 0x2), yn(rights, 0x4),
        yn(rights, 0x40));
  vrnoprint("Group Access (R,W,A,C) = (%1b,%1b,%1b,%1b) ", yn(grights, 0x1), yn(grights, 0x2), yn(grights, 0x4),
        yn(grights, 0x40));
  int32_t swap;
  std::memcpy(&swap, state->conninfo, sizeof swap);
  for (int32_t i = 0; i < entry->nentries; ++i) {
    char *user = entry->entries + i * 12;
    if (swap != 0) mcstrrev(user + 8, 4);
    uint32_t f;
    std::memcpy(&f, user + 8, sizeof f);
    vrnoprint("User = %8b, Access (R,W,A,C) = (%1b,%1b,%1b,%1b) ", user, yn(f, 0x1), yn(f, 0x2), yn(f, 0x4), yn(f, 0x40));
  }
  // The engine made both in its result pool.
  if (entry->entries != nullptr) mcfree(ctx->pool2, entry->entries);
  mcfree(ctx->pool2, entry);
  vrnooutctl(0);
}

int32_t vrnolibprt(const hpxconopen_t *rec) {
  if (rec->count == 0) {
    hstmsg(611, 221);
    return 1;
  }
  vrnooutctl(-2);
  if (rec->pos == 1) vrnonewpage();
  if (rec->pos != 0) {
    char path[257];
    std::memcpy(path, rec->path, rec->pathlen);
    path[rec->pathlen] = '\0';
    char access[10];
    vrnoaccess(static_cast<uint32_t>(rec->access), access);
    vrnoprint("Libref(%8b):Pathname assigned=%s", rec->key, path);
    vrnoprint("Libref(%8b):Acl Owner=%8b", rec->key, rec->name);
    vrnoprint("Libref(%8b):ACL Defaults(R,W,A,C)=%s", rec->key, access);
  }
  vrnooutctl(0);
  return rec->pos == rec->count ? 1 : 0;
}

// The open-table record of slot 208 (the description of an open): v[] holds the row length, the wire block
// size, the wire block factor, the data port and the active data socket; raw8a the member type, raw40 the
// label, raw8b the ACL owner; t1/v6 the metadata file and its size, t2/w[0] the data file and its size, w[1]
// the number of indexes and the low byte of w[2] the active-thread flags.
void vrnotblprt(const hpxconopndesc_t *rec, const char libref[8]) {
  vrnooutctl(-2);
  vrnonewpage();
  char access[10];
  vrnoaccess(static_cast<uint32_t>(rec->access), access);
  vrnoprint("Libref(%8b):Dataset name=%32b", libref, rec->name);
  vrnoprint("Libref(%8b):Acl Owner=%8b", libref, rec->raw8b);
  vrnoprint("Libref(%8b):ACL Defaults(R,W,A,C)=%s", libref, access);
  vrnothreads(libref, static_cast<uint8_t>(rec->w[2]));
  vrnoprint("Libref(%8b):Type=%8b", libref, rec->raw8a);
  vrnoprint("Libref(%8b):Label=%40b", libref, rec->raw40);
  vrnoprint("Libref(%8b):Number observations=%lld", libref, static_cast<long long>(rec->rows));
  vrnoprint("Libref(%8b):Observation length=%d", libref, rec->v[0]);
  vrnoprint("Libref(%8b):Wire blocksize=%d", libref, rec->v[1]);
  vrnoprint("Libref(%8b):Wire block factor=%d", libref, rec->v[2]);
  vrnoprint("Libref(%8b):Data port number=%d", libref, rec->v[3]);
  vrnoprint("Libref(%8b):Active data socket=%d", libref, rec->v[4]);
  const cstr_t meta(rec->t1), data(rec->t2);
  vrnoprint("Libref(%8b):Metafile=%s", libref, meta.c_str());
  vrnoprint("Libref(%8b):Metafile size=%d", libref, rec->v6);
  vrnoprint("Libref(%8b):Datafile=%s", libref, data.c_str());
  vrnoprint("Libref(%8b):Datafile size=%d", libref, rec->w[0]);
  vrnoprint("Libref(%8b):Number of Indexes=%d", libref, rec->w[1]);
  vrnooutctl(0);
}

// The disk-table record of slot 209 (the description of a member): v1 the row length; raw56 the member type
// (8), the label (40) and the ACL owner (8); t1/v2 the metadata file and its size, t2/w[0] the data file and
// its size, w[1] the number of indexes.
void vrnodskprt(const hpxconmemdesc_t *rec, const char libref[8]) {
  vrnooutctl(-2);
  const cutref_t ref(libref);
  const char *l = ref.text;
  char access[10];
  vrnoaccess(static_cast<uint32_t>(rec->access), access);
  vrnoprint("Libref(%s):Dataset name=%32b", l, rec->name);
  vrnoprint("Libref(%s):Acl Owner=%8b", l, rec->raw56 + 48);
  vrnoprint("Libref(%s):ACL Defaults(R,W,A,C)=%s", l, access);
  vrnoprint("Libref(%s):Type=%8b", l, rec->raw56);
  vrnoprint("Libref(%s):Label=%40b", l, rec->raw56 + 8);
  vrnoprint("Libref(%s):Number observations=%lld", l, static_cast<long long>(rec->rows));
  vrnoprint("Libref(%s):Observation length=%d", l, rec->v1);
  const cstr_t meta(rec->t1), data(rec->t2);
  vrnoprint("Libref(%s):Metafile=%s", l, meta.c_str());
  vrnoprint("Libref(%s):Metafile size=%d", l, rec->v2);
  vrnoprint("Libref(%s):Datafile=%s", l, data.c_str());
  vrnoprint("Libref(%s):Datafile size=%d", l, rec->w[0]);
  vrnoprint("Libref(%s):Number of Indexes=%d", l, rec->w[1]);
  vrnooutctl(0);
}

// An index record (a following record of slot 208 or 209): t1/a the index partition and its size, t2/b the
// hybrid bitmap partition and its size, value the number of discrete values, c the number of key columns and
// the low byte of d the flags (0x1 unique keys, 0x2 missing values excluded); t3 to t5 are not shown.
void vrnoidxprt(const hpxconfollow_t *rec, const char libref[8]) {
  vrnooutctl(-2);
  const cutref_t ref(libref);
  const char *l = ref.text;
  const auto flags = static_cast<uint8_t>(rec->d);
  vrnoprint("Libref(%s):Index name=%32b", l, rec->name);
  vrnoprint((flags & 0x1) != 0 ? "Libref(%s):NonUnique key allowed=No" : "Libref(%s):NonUnique key allowed=Yes", l);
  vrnoprint((flags & 0x2) != 0 ? "Libref(%s):Missing values allowed=No" : "Libref(%s):Missing values allowed=Yes", l);
  const cstr_t idx(rec->t1), hbx(rec->t2);
  vrnoprint("Libref(%s):Idx Partition=%s", l, idx.c_str());
  vrnoprint("Libref(%s):Idx size=%d", l, rec->a);
  vrnoprint("Libref(%s):Hbx partition=%s", l, hbx.c_str());
  vrnoprint("Libref(%s):Hbx size=%d", l, rec->b);
  vrnoprint("Libref(%s):Number of variables in key=%d", l, rec->c);
  vrnoprint("Libref(%s):Number of discrete values=%lld", l, static_cast<long long>(rec->value));
  vrnooutctl(0);
}

int32_t vrnogeneric(char name[32]) {
  if (name[0] == '_') return 0;
  if (mcmemidx(name, 32, '*') >= 0) return 0;
  const int64_t b = mcmemidx(name, 32, ' ');
  if (b >= 0) {
    name[b] = '*';
    return 0;
  }
  hstmsg(611, 279);
  return 1;
}

int32_t vrnoaclset(vrno_state_t *state) {
  static const char kQual[33] = "                                ";
  return vrnoslot<sousr_fn>(state, 194)(state->oper, state->acluser, kQual);
}
