// Distribution options: the DIST* data set options of an open on a distributed library, read from the
// host's tokens one option at a time into the open's record, the DISTMSG words into the grid layer's
// engine-wide message flags, and the validation of the whole set with its defaults at the grid open.
#include "hpxdist.h"

#include <cstring>

#include "hpxdsopts.h"
#include "hpxopts.h"
#include "mcnctx.h"
#include "mesgridc.h"

namespace {

using toint_fn = int32_t (*)(const char *text, int32_t length, int64_t *value);
using readtext_fn = int32_t (*)(void *stream, hpxhtok_t *tok, char *buffer, int32_t capacity);

enum opt_t {
  O_TYPE, O_BLOCKSIZE, O_BLOCKNO, O_NODEBLOCKSIZE, O_OBSCOUNT, O_VARNAME, O_APPEND, O_MAP, O_MSG, O_SEED,
  O_REPFACTOR, O_PARTFACTOR, O_AFFVAR, O_COMPRESS, O_CLIENTBLOCKNO, O_AFFMAP, O_COUNT
};
const char *const kOptions[O_COUNT] = {
    "DISTTYPE", "DISTBLOCKSIZE", "DISTBLOCKNO", "DISTNODEBLOCKSIZE", "DISTOBSCOUNT", "DISTVARNAME",
    "DISTAPPEND", "DISTMAP", "DISTMSG", "DISTSEED", "DISTREPFACTOR", "DISTPARTFACTOR", "DISTAFFINITYVAR",
    "DISTCOMPRESS", "CLIENTBLOCKNO", "DISTAFFINITYMAP"};

// The DISTMSG words, in the order of the status lines; each also takes "_OFF".
struct msgword_t {
  const char *word;
  uint64_t flag;
};
const msgword_t kMsgWords[] = {
    {"INFORM", MG_INFORM}, {"TRACE", MG_TRACE}, {"DATATRACE", MG_DATATRACE}, {"DEBUG", MG_DEBUG},
    {"TIMER", MG_TIMER},   {"WSTRACE", MG_WSTRACE}, {"QVEQU", MG_QVEQU}, {"QVEQU_TERSE", MG_QVEQU_TERSE},
    {"QVEQU_SUM", MG_QVEQU_SUM}};

constexpr uint32_t kOutputModes = 0x10000008;

bool is(const hpxtok_t &t, const char *word) {
  const size_t n = std::strlen(word);
  return t.text != nullptr && static_cast<size_t>(t.len) == n && std::memcmp(t.text, word, n) == 0;
}

// One option's parse.
struct parse_t {
  mesgridecb_t *ecb;
  mesgridopts_t *o;
  void *stream;
  hpxtok_t t{};
  int32_t count = 0;

  bool next() { return hpxtoknext(stream, &t) == 0; }
  bool atend() const { return t.kind == HPX_TK_END || is(t, ";"); }
  // The value (or the token at `at`) is invalid: marked, nothing counted.
  hs_rc_t bad(hpxhtok_t *at = nullptr) {
    hpxhtok_t *m = at != nullptr ? at : t.cur;
    if (m != nullptr) m->mark |= 1;
    count = 0;
    return HPX_RC_BADVALUE;
  }
  bool trace() const { return (ecb->msgflags & MG_TRACE) != 0; }

  // A number token: a value of 0 .. 2^31-1 (a negative value is refused rather than taken as a huge
  // unsigned one).
  bool number(int64_t *v) {
    if (t.kind != HPX_TK_NUMBER) return false;
    if (hstcall<toint_fn>(0, 320)(t.text, t.len, v) != 0) return false;
    return *v >= 0 && *v <= INT32_MAX;
  }
  // A name or quoted string of at most 32 characters into the field: its length, or -1.
  int32_t name(char field[32]) {
    if (t.kind == HPX_TK_QUOTED) {
      char buf[33];
      const int32_t n = hstcall<readtext_fn>(31, 13)(stream, t.cur, buf, sizeof buf);
      if (n < 0 || n > 32) return -1;
      std::memcpy(field, buf, static_cast<size_t>(n));
      return n;
    }
    if (t.kind != HPX_TK_NAME || t.len > 32 || t.len <= 0) return -1;
    std::memcpy(field, t.text, static_cast<size_t>(t.len));
    return t.len;
  }
  void *alloc(size_t n) { return ecb->pool->ops->alloc(ecb->pool, n, MG_POOL_ZERO); }
  void release(void *p) {
    if (p != nullptr) ecb->pool->ops->free(ecb->pool, p);
  }
};

// A parenthesised list's members: counts them up to ")" from the "(" the cursor stands on. 0 with *n the
// count (the cursor back on the "("), or the status.
hs_rc_t listcount(parse_t &p, bool names, int32_t *n) {
  hpxhtok_t *open = p.t.cur;
  *n = 0;
  for (;;) {
    if (!p.next() || p.atend()) {
      if (*n == 0) return HPX_RC_NOVALUE;
      return p.bad(p.t.cur);
    }
    if (is(p.t, ")")) break;
    const bool word = p.t.kind == HPX_TK_NAME || (names && p.t.kind == HPX_TK_QUOTED);
    if (!word || (p.t.kind == HPX_TK_NAME && p.t.len > 32)) return p.bad();
    ++*n;
  }
  if (*n == 0) return HPX_RC_NOVALUE;
  p.t.cur = open;
  return 0;
}

hs_rc_t varnames(parse_t &p) {
  mesgridopts_t *o = p.o;
  int32_t n = 1;
  const bool list = is(p.t, "(");
  if (list) {
    hs_rc_t rc = listcount(p, true, &n);
    if (rc != 0) return rc;
  }
  auto *vars = static_cast<mesgridname_t *>(p.alloc(sizeof(mesgridname_t) * static_cast<size_t>(n)));
  if (vars == nullptr) return HPX_RC_NOMEM;
  for (int32_t i = 0; i < n; ++i) {
    if (list) p.next();
    const int32_t len = p.name(vars[i].name);
    if (len < 0) {
      p.release(vars);
      return p.bad();
    }
    vars[i].len = static_cast<int16_t>(len);
  }
  if (list) {
    p.next();  // the ")"
    p.count += n + 1;
  }
  p.release(o->vars);
  o->vars = vars;
  o->nvars = n;
  if (p.trace()) {
    mesgridlog("TRACE: DISTVARNAME option value set to %d variables", n);
    for (int32_t i = 0; i < n; ++i) mesgridlog("TRACE: BYGROUP var %d = %.*s", i + 1, vars[i].len, vars[i].name);
  }
  return 0;
}

// One DISTMSG word applied to the flags: false when it is none.
bool msgword(mesgridecb_t *ecb, const hpxtok_t &t) {
  const auto len = static_cast<size_t>(t.len < 0 ? 0 : t.len);
  for (const auto &w : kMsgWords) {
    const size_t n = std::strlen(w.word);
    if (t.kind != HPX_TK_NAME || len < n || std::memcmp(t.text, w.word, n) != 0) continue;
    if (len == n) {
      ecb->msgflags |= w.flag;
      return true;
    }
    if (len == n + 4 && std::memcmp(t.text + n, "_OFF", 4) == 0) {
      ecb->msgflags &= ~w.flag;
      return true;
    }
  }
  return false;
}

hs_rc_t distmsg(parse_t &p) {
  if (is(p.t, "(")) {
    int32_t n = 0;
    for (;;) {
      if (!p.next() || p.atend()) {
        if (n == 0) return HPX_RC_NOVALUE;
        return p.bad(p.t.cur);
      }
      if (is(p.t, ")")) break;
      if (!msgword(p.ecb, p.t)) return p.bad();
      ++n;
    }
    if (n == 0) return HPX_RC_NOVALUE;
    p.count += n + 1;
  } else if (!msgword(p.ecb, p.t)) {
    return p.bad();
  }
  if (p.trace())
    for (const auto &w : kMsgWords)
      mesgridlog("TRACE: Message option %s is %s", w.word, (p.ecb->msgflags & w.flag) != 0 ? "enabled" : "disabled");
  return 0;
}

hs_rc_t distseed(parse_t &p) {
  if (p.t.kind != HPX_TK_NAME || p.t.len < 2) return p.bad();
  int64_t v = 0;
  if (hstcall<toint_fn>(0, 320)(p.t.text + 1, p.t.len - 1, &v) != 0 || v < 0 || v > 4096) return p.bad();
  const char unit = p.t.text[0];
  if (unit != 'N' && unit != 'C') return p.bad();
  p.o->seed = static_cast<int32_t>(v);
  p.o->seedunit |= unit == 'N' ? 1 : 2;
  if (p.trace()) {
    const uint8_t u = p.o->seedunit;
    mesgridlog("TRACE: DISTSEED option value is set to %d per %s", p.o->seed,
               (u & 1) != 0 ? "NODE" : (u & 2) != 0 ? "CPU" : "UNKNOWN");
  }
  return 0;
}

// The value of option k at the cursor into the record.
hs_rc_t store(parse_t &p, opt_t k) {
  mesgridopts_t *o = p.o;
  int64_t v = 0;
  const char *word = p.t.text;
  const int32_t wlen = p.t.len;
  switch (k) {
    case O_TYPE: {
      const uint64_t bit = is(p.t, "ROUNDROBIN") ? MG_ROUNDROBIN : is(p.t, "LINEAR") ? MG_LINEAR
                           : is(p.t, "BYGROUP")  ? MG_BYGROUP : 0;
      if (bit == 0) return p.bad();
      o->disttype |= bit;
      if (p.trace()) mesgridlog("TRACE: DISTTYPE option value set to %.*s (%lld)", wlen, word,
                                static_cast<long long>(o->disttype));
      return 0;
    }
    case O_BLOCKSIZE:
    case O_NODEBLOCKSIZE:
    case O_OBSCOUNT: {
      if (!p.number(&v)) return p.bad();
      (k == O_BLOCKSIZE ? o->blocksize : k == O_NODEBLOCKSIZE ? o->nodeblocksize : o->obscount) =
          static_cast<uint64_t>(v);
      if (p.trace()) mesgridlog("TRACE: %s option value set to %lld", kOptions[k], static_cast<long long>(v));
      return 0;
    }
    case O_BLOCKNO:
    case O_REPFACTOR:
    case O_PARTFACTOR:
    case O_CLIENTBLOCKNO: {
      if (!p.number(&v)) return p.bad();
      if (k == O_PARTFACTOR && v == 0) {
        hstmsg(611, 568);
        return p.bad();
      }
      const auto n = static_cast<int32_t>(v);
      if (k == O_BLOCKNO) o->blockno = static_cast<uint32_t>(n);
      else (k == O_REPFACTOR ? o->repfactor : k == O_PARTFACTOR ? o->partfactor : o->clientblockno) = n;
      if (p.trace()) mesgridlog("TRACE: %s option value set to %d", kOptions[k], n);
      return 0;
    }
    case O_VARNAME: return varnames(p);
    case O_APPEND: {
      const uint64_t bit = is(p.t, "REPLACE") ? MG_REPLACE : is(p.t, "ADD") ? MG_ADD : 0;
      if (bit == 0) return p.bad();
      o->append |= bit;
      if (p.trace()) mesgridlog("TRACE: DISTAPPEND option value is set to %.*s", wlen, word);
      return 0;
    }
    case O_MAP:
    case O_AFFMAP: {
      char *field = k == O_MAP ? o->mapname : o->affmap;
      const int32_t n = p.name(field);
      if (n < 0) return p.bad();
      (k == O_MAP ? o->mapnamelen : o->affmaplen) = static_cast<int16_t>(n);
      if (p.trace())
        mesgridlog(k == O_MAP ? "TRACE: DISTMAP name value is set to %.*s"
                              : "TRACE: DISTAFFINITYMAP name value is set to %.*s", n, field);
      return 0;
    }
    case O_MSG: return distmsg(p);
    case O_SEED: return distseed(p);
    case O_AFFVAR: {
      auto *e = static_cast<mesgridname_t *>(p.alloc(sizeof(mesgridname_t)));
      if (e == nullptr) return HPX_RC_NOMEM;
      const int32_t n = p.name(e->name);
      if (n < 0) {
        p.release(e);
        return p.bad();
      }
      e->len = static_cast<int16_t>(n);
      p.release(o->affvar);
      o->affvar = e;
      if (p.trace()) mesgridlog("TRACE: DISTAFFINITYVAR name value is set to %.*s", n, e->name);
      return 0;
    }
    case O_COMPRESS: {
      if (is(p.t, "YES")) o->append |= MG_COMPRESS;
      else if (is(p.t, "NO")) o->append &= ~MG_COMPRESS;
      else return p.bad();
      if (p.trace()) mesgridlog("TRACE: DISTCOMPRESS option value set to %.*s", wlen, word);
      return 0;
    }
    case O_COUNT: break;
  }
  return p.bad();
}

}  // namespace

hs_rc_t hpxdistopts(mesgridecb_t *ecb, hpxdsopt_t *rec, void *stream, int32_t *count) {
  if (count != nullptr) *count = 0;
  if (ecb == nullptr || rec == nullptr) {
    hstmsg(611, 501);
    return HPX_RC_FAILED;
  }
  if ((ecb->state & 1) == 0) {
    hs_rc_t rc = mesgridInit(ecb);
    if (rc != 0) return rc;
  }
  if (stream == nullptr) return 0;
  if (rec->distopts == nullptr) {
    auto *o = ecb->pool != nullptr
                  ? static_cast<mesgridopts_t *>(ecb->pool->ops->alloc(ecb->pool, sizeof(mesgridopts_t), MG_POOL_ZERO))
                  : nullptr;
    if (o == nullptr) return HPX_RC_NOMEM;
    o->append = MG_COMPRESS;
    rec->distopts = o;
  }
  parse_t p{ecb, rec->distopts, stream};
  if (hpxtokinit(&p.t) != 0) return HPX_RC_NOMEM;
  struct done_t {
    parse_t &p;
    int32_t *count;
    ~done_t() {
      if (count != nullptr) *count = p.count;
      hpxtokfree(&p.t);
    }
  } done{p, count};
  // The option word.
  if (!p.next() || p.atend()) return 0;
  p.count = 1;
  int k = 0;
  while (k < O_COUNT && !is(p.t, kOptions[k])) ++k;
  if (k == O_COUNT) {
    p.t.cur->mark |= 1;
    return HPX_RC_UNKNOWN;
  }
  // "=".
  if (!p.next()) return HPX_RC_NOEQUALS;
  if (!is(p.t, "=")) {
    p.t.cur->mark |= 1;
    return HPX_RC_NOEQUALS;
  }
  p.count = 2;
  // The value.
  if (!p.next() || p.atend()) return HPX_RC_NOVALUE;
  p.count = 3;
  return store(p, static_cast<opt_t>(k));
}

hs_rc_t ValidateDistributionParms(mesgridecb_t *ecb, mesgridtab_t *tab, int32_t nnodes) {
  mesgridopts_t *o = tab->opts;
  const bool trace = (ecb->msgflags & MG_TRACE) != 0;
  const bool output = (static_cast<uint32_t>(tab->openmode) & kOutputModes) != 0;
  bool fault = false;
  auto fail = [&fault](int32_t number, const char *a = nullptr, const char *b = nullptr) {
    hstmsg(611, number, a, b);
    fault = true;
  };
  // 1-4. Defaults.
  if (o->blocksize == 0) {
    o->blocksize = 1048576;
    if (trace) mesgridlog("TRACE: Set DistBlockSize to default of %lld", 1048576LL);
  }
  if (o->blockno == 0) {
    o->blockno = 2;
    if (trace) mesgridlog("TRACE: Set DistBlockNo to default of %d", 2);
  }
  if (o->clientblockno <= 0) o->clientblockno = 2;
  if ((o->disttype & (MG_ROUNDROBIN | MG_LINEAR | MG_BYGROUP)) == 0) {
    o->disttype |= MG_ROUNDROBIN;
    if (trace) mesgridlog("TRACE: Set DistType to default of %lld", static_cast<long long>(o->disttype));
  }
  const bool linear = (o->disttype & MG_LINEAR) != 0, bygroup = (o->disttype & MG_BYGROUP) != 0;
  const bool roundrobin = (o->disttype & MG_ROUNDROBIN) != 0;
  // 5, 6. Options of one type only.
  if (o->obscount != 0 && !linear) fail(552, "DISTOBSCOUNT", "LINEAR");
  if (o->nvars != 0 && !bygroup) fail(552, "DISTVARNAME", "BYGROUP");
  // 7. The append mode.
  if ((o->append & (MG_REPLACE | MG_ADD)) != 0) {
    if (!output) fail(562, "DISTAPPEND");
    if (linear) fail(566, "DISTAPPEND", "LINEAR");
    else if (roundrobin && (o->append & MG_REPLACE) != 0) fail(566, "DISTAPPEND=REPLACE", "ROUNDROBIN");
    if ((o->append & MG_REPLACE) != 0 && o->nvars < 2) fail(563);
  } else if (output) {
    if (linear) fail(564);
    o->append |= MG_ADD;
    if (trace) mesgridlog("TRACE: Set DISTAPPEND to default of ADD (%d)", 2);
  }
  // 8.
  if (o->nodeblocksize != 0 && !bygroup) fail(552, "DISTNODEBLOCKSIZE", "BYGROUP");
  // 9. By the first type bit.
  if (!roundrobin && linear) {
    if (o->obscount == 0) fail(506);
  } else if (!roundrobin && bygroup) {
    if (o->nvars == 0) fail(507);
    if (o->nodeblocksize == 0) {
      o->nodeblocksize = 20;
      if (trace) mesgridlog("TRACE: Set DistNodeBlockSize to default of %d%%", 20);
    }
    if (o->nodeblocksize < 10 || o->nodeblocksize > 100) {
      fail(553);
    } else if (!fault) {
      const long double bytes = static_cast<long double>(o->blocksize) * static_cast<long double>(o->nodeblocksize) / 100;
      o->nodeblocksize = static_cast<uint64_t>(bytes);
      if (trace) mesgridlog("TRACE: Set DistNodeBlockSize to %lld", static_cast<long long>(o->nodeblocksize));
    }
  }
  // 10-12.
  if (nnodes >= 0 && nnodes <= o->repfactor) fail(565);
  if (linear && o->partfactor != 0) {
    fail(566, "DISTPARTFACTOR", "LINEAR");
  } else if (o->partfactor > 1024) {
    hstmsg(611, 567, 1024);
    fault = true;
  }
  if (o->affvar != nullptr && o->affmaplen == 0) fail(570, "DISTAFFINITYVAR", "DISTAFFINITYMAP");
  else if (o->affmaplen != 0 && o->affvar == nullptr) fail(570, "DISTAFFINITYMAP", "DISTAFFINITYVAR");
  // 13.
  if (fault) {
    hstmsg(611, 525);
    return HPX_RC_DISTINVALID;
  }
  tab->nbufs = o->clientblockno;
  return 0;
}
