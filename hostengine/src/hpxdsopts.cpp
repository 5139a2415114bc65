// Data set options of the host engine: one option at a time from the host's token stream into the member
// request's data set options record, by a chain of keyword tests in the fixed keyword order; names that
// are no keyword go to the distribution parser when the libref's domain is distributed.
#include "hpxdsopts.h"

#include <cstring>

#include "hpxdesc.h"
#include "hpxdist.h"
#include "hpxfield.h"
#include "hpxlib.h"
#include "hpxlibinfo.h"
#include "hpxopts.h"
#include "hstserv.h"
#include "mcnctx.h"
#include "mesgridc.h"

namespace {

using toint_fn = int32_t (*)(const char *text, int32_t length, int64_t *value);
using getset_fn = int32_t (*)(int32_t which);
using setset_fn = int32_t (*)(int32_t which, int32_t value);

// The keywords, in the order in which a name is tested against them.
enum kw_t {
  K_NETPACKSIZE, K_SORTSIZE, K_STARTOBS, K_NUMGEN, K_MEMNUM, K_MAXGEN, K_GENYEAR, K_ENDOBS, K_IOBLOCKSIZE,
  K_BITINDEX, K_WHERENOINDEX, K_MINMAXVARLIST, K_ACLLIST, K_RANGE, K_DYNLOCK, K_ASYNCINDEX, K_RANKINDEX,
  K_UNIXDOMAIN, K_ACLREAD, K_ACLCONTROL, K_ACLWRITE, K_VERBOSE, K_BYSORT, K_NOMISS, K_NOINDEX, K_BYNOEQUALS,
  K_ACLALTER, K_CNTLLEV, K_SORTTYPE, K_MEMMAP, K_NOSEGINDEX, K_SEGSIZE, K_THREADNUM, K_PARTSIZE, K_SYNCADD,
  K_ALIGN, K_UNIQUESAVE, K_ACCELWHERE, K_PARALLELREAD, K_BUFFERCACHE, K_COUNT
};
const char *const kKeywords[K_COUNT] = {
    "NETPACKSIZE", "SORTSIZE", "STARTOBS", "NUMGEN", "MEMNUM", "MAXGEN", "GENYEAR", "ENDOBS", "IOBLOCKSIZE",
    "BITINDEX", "WHERENOINDEX", "MINMAXVARLIST", "ACLLIST", "RANGE", "DYNLOCK", "ASYNCINDEX", "RANKINDEX",
    "UNIXDOMAIN", "ACLREAD", "ACLCONTROL", "ACLWRITE", "VERBOSE", "BYSORT", "NOMISS", "NOINDEX", "BYNOEQUALS",
    "ACLALTER", "CNTLLEV", "SORTTYPE", "MEMMAP", "NOSEGINDEX", "SEGSIZE", "THREADNUM", "PARTSIZE", "SYNCADD",
    "ALIGN", "UNIQUESAVE", "ACCELWHERE", "PARALLELREAD", "BUFFERCACHE"};

// YES/NO switches of the option word: the bit YES sets and the bit NO sets (each clears the other).
struct yesno_t {
  kw_t kw;
  uint32_t yes, no;
};
const yesno_t kSwitches[] = {
    {K_UNIXDOMAIN, HPX_DS_UNIXDOMAIN, 0},
    {K_ACLREAD, HPX_DS_ACLREAD, HPX_DS_NOACLREAD},
    {K_ACLCONTROL, HPX_DS_ACLCONTROL, HPX_DS_NOACLCONTROL},
    {K_ACLWRITE, HPX_DS_ACLWRITE, HPX_DS_NOACLWRITE},
    {K_VERBOSE, HPX_DS_VERBOSE, 0},
    {K_BYSORT, HPX_DS_BYSORT, 0},
    {K_ACLALTER, HPX_DS_ACLALTER, HPX_DS_NOACLALTER},
    {K_SYNCADD, HPX_DS_SYNCADD, 0},
};

// The host's tokenizer setting that splits a leading sign from a number.
constexpr int32_t kSignSetting = 14;

bool is(const hpxtok_t &t, const char *word) { return t.text != nullptr && std::strcmp(t.text, word) == 0; }

void *alloc2(size_t n) {
  mcnctx_t *c = mcnctx();
  return c->pool2->alloc(c->pool2, n != 0 ? n : 1, 0x2006);
}
void free2(void *p) {
  if (p == nullptr) return;
  mcnctx_t *c = mcnctx();
  c->pool2->release(c->pool2, p, 0, 4);
}

hpxdsopt_t *newrecord() {
  mcnctx_t *c = mcnctx();
  auto *r = static_cast<hpxdsopt_t *>(c->pool->alloc(c->pool, sizeof(hpxdsopt_t), 6));
  if (r == nullptr) return nullptr;
  std::memset(r, 0, sizeof *r);
  r->optword = HPX_DS_BYSORT;
  r->memmap = -1;
  r->startobs = -1;
  r->endobs = -1;
  r->partsize = -1;
  r->generation = HPX_DS_NOGEN;
  return r;
}

void freenames(hpxdsname_t *n) {
  while (n != nullptr) {
    hpxdsname_t *next = n->next;
    mcnfree(n);
    n = next;
  }
}

// One option's parse.
struct parse_t {
  void *stream;
  hpxmemreq_t *req;
  hpxdsopt_t *r;
  hpxtok_t t{};
  char name[20] = {};
  int32_t count = 0;

  hs_rc_t bad(int32_t n, hpxhtok_t *at = nullptr) {
    count = n;
    return hpxoptbad(at != nullptr ? at : t.cur, name);
  }
  hs_rc_t next() { return hpxtoknext(stream, &t); }
  // "=" and the value token: 0, or the failure (count 2 for a missing "=").
  hs_rc_t value() {
    hs_rc_t rc = next();
    if (rc != 0) return rc;
    if (!is(t, "=")) return bad(2);
    return next();
  }
  // The value as a number through (0, 320) or (0, 338).
  bool number(int64_t *v, int32_t slot) {
    if (t.kind != HPX_TK_NUMBER) return false;
    if (slot == 338) {
      int32_t used = 0;
      return hstnum64(t.text, t.len, &used, v) == 0;
    }
    return hstcall<toint_fn>(0, slot)(t.text, t.len, v) == 0;
  }
};

// A parenthesised list of names after "=", each a node at the head of *list (names cut to `width`).
hs_rc_t namelist(parse_t &p, hpxdsname_t **list, int32_t *counter, size_t width) {
  hs_rc_t rc = p.value();
  if (rc != 0) return rc;
  if (!is(p.t, "(")) return p.bad(2);
  int32_t n = 3;
  for (;;) {
    if ((rc = p.next()) != 0) return rc;
    if (is(p.t, ")")) break;
    if (p.t.kind != HPX_TK_NAME) return p.bad(n);
    auto *node = static_cast<hpxdsname_t *>(mcnalloc(sizeof(hpxdsname_t)));
    if (node == nullptr) return HPX_RC_NOMEM;
    std::memset(node->name, ' ', sizeof node->name);
    const size_t len = static_cast<size_t>(p.t.len);
    std::memcpy(node->name, p.t.text, len < width ? len : width);
    node->next = *list;
    *list = node;
    if (counter != nullptr) ++*counter;
    ++n;
  }
  p.count = n + 1;
  return 0;
}

// NUMGEN: an optional sign token, then the number, read with the host's tokenizer splitting signs.
hs_rc_t numgen(parse_t &p) {
  hs_rc_t rc = p.next();
  if (rc != 0) return rc;
  if (!is(p.t, "=")) return p.bad(2);
  const int32_t before = hstcall<getset_fn>(31, 157)(kSignSetting);
  hstcall<setset_fn>(31, 38)(kSignSetting, 1);
  char sign = 0;
  rc = p.next();
  if (rc == 0 && p.t.len == 1 && (p.t.text[0] == '+' || p.t.text[0] == '-')) {
    sign = p.t.text[0];
    rc = p.next();
  }
  hstcall<setset_fn>(31, 38)(kSignSetting, before);
  if (rc != 0) return rc;
  const int32_t n = sign != 0 && before != 0 ? 4 : 3;
  int64_t v = 0;
  if (!p.number(&v, 320)) return p.bad(n);
  const auto g = static_cast<int32_t>(v);
  p.r->generation = sign == '-' ? -g : sign == '+' ? g : g != 0 ? g + 999 : 0;
  if (v < -999 || v > 999) return p.bad(n);
  p.count = n;
  return 0;
}

// PARTSIZE: the number in megabytes, or with a unit token M, G or T after it.
hs_rc_t partsize(parse_t &p) {
  hs_rc_t rc = p.value();
  if (rc != 0) return rc;
  int64_t v = 0;
  if (!p.number(&v, 338)) return p.bad(2);
  hpxhtok_t *numtok = p.t.cur;
  int32_t n = 3;
  int64_t limit = 0x7FFFFFFFFFF, scale = 1;
  if (p.next() == 0 && p.t.len == 1 && p.t.kind != 1) {
    if (is(p.t, "M")) {
      n = 4;
    } else if (is(p.t, "G")) {
      n = 4;
      limit = 0x1FFFFFFFF;
      scale = 1024;
    } else if (is(p.t, "T")) {
      n = 4;
      limit = 0x7FFFFF;
      scale = 1048576;
    }
  }
  if (v > limit) return p.bad(n, numtok);
  p.r->partsize = v * scale;
  p.count = n;
  return 0;
}

// A name that is no keyword: the distribution parser's when the libref's domain is distributed, else
// unknown.
hs_rc_t distributed(parse_t &p, hpxdesc_t *desc, hpxhtok_t *nametok) {
  hpxlib_t *lib = hpxlibfind(desc, p.req->libref, p.req->libctx);
  if (lib == nullptr || lib->gridmark == 0) {
    nametok->mark |= 1;
    p.count = 0;
    return HPX_RC_UNKNOWN;
  }
  int32_t n = 0;
  hs_rc_t rc = hpxdistopts(desc != nullptr ? static_cast<mesgridecb_t *>(desc->work) : nullptr, p.r, p.stream, &n);
  p.count = n;
  if (rc != 0) {
    const auto len = static_cast<int16_t>(nametok->len);
    hstmsgargs(2, &len, 2, nametok->text, static_cast<int32_t>(nametok->len));
  }
  return rc;
}

hs_rc_t option(parse_t &p, kw_t k, hpxdesc_t *desc, hpxhtok_t *nametok) {
  hpxdsopt_t *r = p.r;
  hs_rc_t rc = 0;
  int64_t v = 0;
  switch (k) {
    case K_NETPACKSIZE:
    case K_IOBLOCKSIZE:
    case K_THREADNUM:
      if ((rc = p.value()) != 0) return rc;
      if (!p.number(&v, 320)) return p.bad(2);
      (k == K_NETPACKSIZE ? r->netpacksize : k == K_IOBLOCKSIZE ? r->ioblocksize : r->threadnum) =
          static_cast<int32_t>(v);
      break;
    case K_SEGSIZE:
    case K_BUFFERCACHE:
      if ((rc = p.value()) != 0) return rc;
      if (!p.number(&v, 320) || v < (k == K_SEGSIZE ? 1024 : 1)) return p.bad(2);
      (k == K_SEGSIZE ? r->segsize : r->buffercache) = static_cast<int32_t>(v);
      break;
    case K_SORTSIZE:
      if ((rc = p.value()) != 0) return rc;
      if (!p.number(&v, 338)) return p.bad(2);
      r->sortsize = v;
      break;
    case K_STARTOBS:
    case K_ENDOBS:
      if ((rc = p.value()) != 0) return rc;
      if (!p.number(&v, 338)) return p.bad(2);
      if (k == K_STARTOBS) {
        r->startobs = v;
        if (v <= 0) return p.bad(3);
      } else {
        if (v < 1) return p.bad(3);
        r->endobs = v;
      }
      break;
    case K_MAXGEN:
      if ((rc = p.value()) != 0) return rc;
      if (!p.number(&v, 320)) return p.bad(2);
      if (v < 1) return p.bad(3);
      r->maxgen = static_cast<int32_t>(v);
      break;
    case K_NUMGEN: return numgen(p);
    case K_PARTSIZE: return partsize(p);
    case K_MEMNUM:
      if ((rc = p.value()) != 0) return rc;
      if (p.t.kind == HPX_TK_NAME && is(p.t, "LASTCLUSTERMEMBER")) {
        r->generation = HPX_DS_LASTMEMBER;
        break;
      }
      if (!p.number(&v, 320)) return p.bad(3);
      r->generation = v != 0 ? static_cast<int32_t>(v) + 999 : 0;
      if (v < -999 || v > 999) return p.bad(3);
      break;
    case K_GENYEAR:
    case K_DYNLOCK:
    case K_ASYNCINDEX: {
      if ((rc = p.value()) != 0) return rc;
      const uint32_t bit = k == K_GENYEAR ? HPX_DS_GENYEAR : k == K_DYNLOCK ? HPX_DS_DYNLOCK : HPX_DS_ASYNCINDEX;
      if (is(p.t, "YES")) r->optword |= bit;
      else r->optword &= ~bit;
      break;
    }
    case K_BITINDEX: return namelist(p, &r->bitindex, nullptr, 32);
    case K_WHERENOINDEX: return namelist(p, &r->wherenoindex, &r->wherenoindexcount, 32);
    case K_MINMAXVARLIST: return namelist(p, &r->minmax, &r->minmaxcount, 32);
    case K_NOSEGINDEX: return namelist(p, &r->nosegindex, nullptr, 8);
    case K_ACLLIST:
      if ((rc = p.value()) != 0) return rc;
      rc = hpxaclvalue(p.req->hostobj, &p.t, &r->acllist, &r->acllen);
      if (rc == HPX_RC_NOMEM || rc == HPX_RC_NOSCOPE) return HPX_RC_NOMEM;
      if (rc != 0) return p.bad(2);
      break;
    case K_RANGE: {
      if ((rc = p.value()) != 0) return rc;
      if (p.t.kind != HPX_TK_QUOTED) {
        hstmsg(611, 337, p.name);
        return p.bad(3);
      }
      auto *node = static_cast<hpxdsrange_t *>(alloc2(sizeof(hpxdsrange_t)));
      auto *text = static_cast<char *>(alloc2(static_cast<size_t>(p.t.len) + 1));
      if (node == nullptr || text == nullptr) {
        free2(node);
        free2(text);
        return HPX_RC_NOMEM;
      }
      std::memcpy(text, p.t.text, static_cast<size_t>(p.t.len) + 1);
      node->text = text;
      node->len = hpxdequote(text, p.t.len);
      node->next = nullptr;
      if (r->rangetail != nullptr) r->rangetail->next = node;
      else r->rangehead = node;
      r->rangetail = node;
      r->rangecount++;
      break;
    }
    case K_RANKINDEX:
      if ((rc = p.value()) != 0) return rc;
      if (!is(p.t, "LINEAR")) return p.bad(3);
      r->optword |= HPX_DS_LINEARRANK;
      break;
    case K_SORTTYPE:
      if ((rc = p.value()) != 0) return rc;
      if (!is(p.t, "QUICK")) return p.bad(3);
      r->optword |= HPX_DS_QUICKSORT;
      break;
    case K_CNTLLEV:
      if ((rc = p.value()) != 0) return rc;
      if (is(p.t, "REC")) r->optword = (r->optword & ~HPX_DS_CNTLMEM) | HPX_DS_CNTLREC;
      else if (is(p.t, "MEM")) r->optword = (r->optword & ~HPX_DS_CNTLREC) | HPX_DS_CNTLMEM;
      else return p.bad(3);
      break;
    case K_UNIQUESAVE:
      if ((rc = p.value()) != 0) return rc;
      if (is(p.t, "YES")) r->optword |= HPX_DS_UNIQUESAVE;
      else if (is(p.t, "NO")) r->optword &= ~HPX_DS_UNIQUESAVE;
      else if (is(p.t, "REP")) r->optword |= HPX_DS_UNIQUEREP;
      else if (is(p.t, "NOREP")) r->optword &= ~HPX_DS_UNIQUEREP;
      else return p.bad(2);
      break;
    case K_ACCELWHERE:
      if ((rc = p.value()) != 0) return rc;
      if (is(p.t, "YES")) r->accelwhere = 2;
      else if (is(p.t, "NO")) r->accelwhere = 1;
      else if (is(p.t, "FORCE")) r->accelwhere = 4;
      else return p.bad(2);
      break;
    default: {
      // The words with a YES or NO value.
      if ((rc = p.value()) != 0) return rc;
      const bool yes = is(p.t, "YES"), no = is(p.t, "NO");
      // SYNCADD, ALIGN, MEMMAP and PARALLELREAD refuse another value with count 2, the others with 3.
      const bool two = k == K_SYNCADD || k == K_ALIGN || k == K_MEMMAP || k == K_PARALLELREAD;
      if (!yes && !no) return p.bad(two ? 2 : 3);
      bool done = false;
      for (const yesno_t &s : kSwitches) {
        if (s.kw != k) continue;
        r->optword &= ~(s.yes | s.no);
        r->optword |= yes ? s.yes : s.no;
        done = true;
      }
      if (done) break;
      switch (k) {
        case K_NOMISS:
          // Missing values cannot be left out of this server's indexes: YES is only noted.
          if (yes) hstmsg(611, 352);
          else r->optword &= ~HPX_DS_NOMISS;
          break;
        case K_NOINDEX: r->noindex = yes ? 1 : 0; break;
        case K_BYNOEQUALS: r->bynoequals = yes ? 1 : 0; break;
        case K_MEMMAP: r->memmap = yes ? -1 : 0; break;
        case K_ALIGN: r->align = yes ? 1 : 0; break;
        case K_PARALLELREAD: r->parallelread = yes ? 2 : 1; break;
        default: return distributed(p, desc, nametok);  // every keyword has its case above
      }
      break;
    }
  }
  p.count = 3;
  return 0;
}

}  // namespace

hs_rc_t hpxdsopts(void *desc, void *, void *stream, int32_t *count, hpxmemreq_t *req) {
  if (count != nullptr) *count = 0;
  if (stream == nullptr) return 0;
  if (req->dsopt == nullptr) {
    req->dsopt = newrecord();
    if (req->dsopt == nullptr) return HPX_RC_NOMEM;
  }
  parse_t p{stream, req, req->dsopt};
  p.r->accelwhere = 0;
  hs_rc_t rc = hpxtokinit(&p.t);
  if (rc != 0) return rc;
  rc = p.next();
  if (rc == 0) {
    hpxhtok_t *nametok = p.t.cur;
    std::memcpy(p.name, p.t.text, static_cast<size_t>(p.t.len < 19 ? p.t.len : 19));
    const auto k = static_cast<kw_t>(hpxkwmatch(p.t.text, p.t.len, kKeywords, K_COUNT));
    rc = k == K_COUNT ? distributed(p, static_cast<hpxdesc_t *>(desc), nametok)
                      : option(p, k, static_cast<hpxdesc_t *>(desc), nametok);
  }
  hpxtokfree(&p.t);
  if (count != nullptr) *count = p.count;
  return rc;
}

void hpxdsoptfree(hpxdsopt_t *r) {
  if (r == nullptr) return;
  freenames(r->bitindex);
  freenames(r->nosegindex);
  freenames(r->wherenoindex);
  freenames(r->minmax);
  mcnfree(r->acllist);
  for (hpxdsrange_t *n = r->rangehead; n != nullptr;) {
    hpxdsrange_t *next = n->next;
    free2(n->text);
    free2(n);
    n = next;
  }
  mcnfree(r);
}
