// The SQL pass-through driver's connection texts: option scan, connect text, masked copies and the LIBREF
// statements. Every rewrite acts on option tokens found by the scan, never on text inside a quoted value,
// so a password that holds "newpass", "byteswap" or a quote character passes unchanged.
#include "hpxptconn.h"

#include <cstdio>
#include <cstring>

#include "hpxassign.h"
#include "hpxconn.h"
#include "hpxlib.h"
#include "hpxlogin.h"
#include "hpxopts.h"
#include "hpxptstmt.h"
#include "hpxsock.h"
#include "hsbodyrd.h"
#include "hsstr.h"
#include "mcmacvar.h"
#include "mcnctx.h"

namespace {

// The end of the quoted value of the word `name=` that opens text[pos..]: the position after its closing
// quote, -1 when the text does not open with that word.
int32_t quotedword(const char *text, int32_t n, int32_t pos, const char *name) {
  const auto k = static_cast<int32_t>(std::strlen(name));
  if (pos + k + 2 > n || std::memcmp(text + pos, name, static_cast<size_t>(k)) != 0 || text[pos + k] != '=') return -1;
  const char q = text[pos + k + 1];
  if (q != '\'' && q != '"') return -1;
  const void *e = std::memchr(text + pos + k + 2, q, static_cast<size_t>(n - pos - k - 2));
  return e == nullptr ? -1 : static_cast<int32_t>(static_cast<const char *>(e) - text) + 1;
}

bool issep(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }
bool ispunct(char c) { return c == '=' || c == '.' || c == ';'; }
bool isquote(char c) { return c == '\'' || c == '"'; }

// One token of the scan: kind 0 punctuation, 2 word, 3 quoted string.
struct Tok {
  int32_t start, len, kind;
};

// The next token at or after *pos; false at the end of the text.
bool next(const char *t, int32_t n, int32_t *pos, Tok *k) {
  int32_t i = *pos;
  while (i < n && issep(t[i])) ++i;
  if (i >= n) return false;
  k->start = i;
  if (isquote(t[i])) {
    const char q = t[i++];
    for (;;) {
      if (i >= n) break;  // an open string runs to the end
      if (t[i] == q) {
        if (i + 1 < n && t[i + 1] == q) {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    k->kind = 3;
  } else if (ispunct(t[i])) {
    ++i;
    k->kind = 0;
  } else {
    while (i < n && !issep(t[i]) && !ispunct(t[i]) && !isquote(t[i])) ++i;
    k->kind = 2;
  }
  k->len = i - k->start;
  *pos = i;
  return true;
}

bool iseq(const char *t, const Tok &k) { return k.kind == 0 && t[k.start] == '='; }

bool keyis(const char *t, const hpxptopt_t &o, const char *word) {
  const auto n = static_cast<int32_t>(std::strlen(word));
  return o.keylen == n && hsstrnicmp(t + o.key, word, n) == 0;
}
bool keystarts(const char *key, int32_t keylen, const char *word) {
  const auto n = static_cast<int32_t>(std::strlen(word));
  return keylen >= n && hsstrnicmp(key, word, n) == 0;
}

// Appends text[0..n) at the end of buf (cap bytes in all); false when it does not fit.
bool append(char *buf, int32_t cap, const char *text, size_t n) {
  const size_t have = std::strlen(buf);
  if (have + n + 1 > static_cast<size_t>(cap)) return false;
  std::memcpy(buf + have, text, n);
  buf[have + n] = '\0';
  return true;
}

// Appends " PASSWD=<q>value<q>". HPX_RC_NOQUOTE when the value holds both quote characters.
hs_rc_t appendpw(char *buf, int32_t cap, const char *value, size_t n) {
  const char q = hsquotefor(value, static_cast<int>(n));
  if (q == 0) return HPX_RC_NOQUOTE;
  const size_t have = std::strlen(buf);
  if (have + 8 + n + 2 + 1 > static_cast<size_t>(cap)) return HPX_RC_FAILED;
  char *p = buf + have;
  std::memcpy(p, " PASSWD=", 8);
  p += 8;
  *p++ = q;
  std::memcpy(p, value, n);
  p += n;
  *p++ = q;
  *p = '\0';
  return 0;
}

constexpr int32_t kMaxOpts = 256;

void logline(const char *text) { hstmsgargs(1, text, static_cast<int32_t>(std::strlen(text)) + 1); }

bool macvaryes(const char *name8) {
  char b[16] = {};
  int32_t n = 0;
  if (mcgetmacvar(name8, b, static_cast<int32_t>(sizeof b) - 1, &n) != 0) return false;
  while (n > 0 && b[n - 1] == ' ') --n;
  return n == 3 && hsstrnicmp(b, "YES", 3) == 0;
}

}  // namespace

int32_t hpxptopts(const char *text, int32_t n, hpxptopt_t *out, int32_t cap) {
  int32_t pos = 0, count = 0;
  Tok prev{-1, 0, -1}, cur{};
  bool haveprev = false, aftereq = false;
  while (next(text, n, &pos, &cur)) {
    if (cur.kind == 0 && text[cur.start] == '=' && haveprev && prev.kind == 2 && !aftereq) {
      // prev is a keyword; its value is the token after "=" unless that is punctuation.
      hpxptopt_t o{prev.start, prev.len, pos, 0};
      int32_t look = pos;
      Tok v{};
      if (next(text, n, &look, &v) && v.kind != 0) {
        o.val = v.start;
        o.vallen = v.len;
      }
      if (count < cap) out[count] = o;
      ++count;
      aftereq = true;
      prev = cur;
      haveprev = true;
      continue;
    }
    // A token right after "=" is a value, never a keyword.
    aftereq = haveprev && iseq(text, prev);
    prev = cur;
    haveprev = true;
  }
  return count;
}

bool hpxptsecret(const char *key, int32_t keylen) {
  return (keylen == 3 && hsstrnicmp(key, "PWD", 3) == 0) || keystarts(key, keylen, "PASS") ||
         keystarts(key, keylen, "PW") || keystarts(key, keylen, "NEWPASS");
}

hs_rc_t hpxptconntext(char *buf, int32_t cap, const hpxconopt_t *o, const char *platform8, const char locale[32],
                      int32_t encoding, int32_t dynlock) {
  // The password and the new password, each quoted with the quote character it lacks.
  const size_t pw = strnlen(o->password, 128), npw = strnlen(o->newpassword, 128);
  hs_rc_t rc = 0;
  if (pw > 0 && (rc = appendpw(buf, cap, o->password, pw)) != 0) return rc;
  if (npw > 0 && (rc = appendpw(buf, cap, o->newpassword, npw)) != 0) return rc;
  // The options as tokens: new-password keywords read as password keywords, BYTESWAP and ODBC withheld.
  hpxptopt_t opts[kMaxOpts];
  const auto n = static_cast<int32_t>(std::strlen(buf));
  int32_t k = hpxptopts(buf, n, opts, kMaxOpts);
  if (k > kMaxOpts) return HPX_RC_FAILED;
  bool locking = false;
  for (int32_t i = 0; i < k; ++i) {
    const hpxptopt_t &t = opts[i];
    if (keystarts(buf + t.key, t.keylen, "NEWPASS")) {
      std::memcpy(buf + t.key, "   PASS", 7);
    } else if (keyis(buf, t, "LOCKING")) {
      locking = true;
    } else if ((keyis(buf, t, "BYTESWAP") && (o->optword & HPX_O_BYTESWAP) != 0) ||
               (keyis(buf, t, "ODBC") && (o->optword & HPX_O_ODBC) != 0)) {
      const int32_t end = t.vallen > 0 ? t.val + t.vallen : t.val;
      std::memset(buf + t.key, ' ', static_cast<size_t>(end - t.key));
    }
  }
  if (!locking && (o->optword & HPX_O_LOCKING) == 0 && macvaryes("VORNLOCK") &&
      !append(buf, cap, " LOCKING=YES", 12))
    return HPX_RC_FAILED;
  if ((o->optword & HPX_O_ODBC) != 0 && std::memcmp(platform8, "NT      ", 8) != 0) {
    logline("Architecture mismatch, connect failed");
    return HPX_RC_FAILED;
  }
  char tail[96];
  const int m = std::snprintf(tail, sizeof tail, " LOCALE='%.32s' ENCODING=%d", locale, encoding);
  if (m < 0 || static_cast<size_t>(m) >= sizeof tail || !append(buf, cap, tail, static_cast<size_t>(m)))
    return HPX_RC_FAILED;
  if (dynlock != 0 && !append(buf, cap, " DYNLOCK=YES", 12)) return HPX_RC_FAILED;
  return 0;
}

int32_t hpxptmask(const char *text, int32_t n, char *out, int32_t cap) {
  hpxptopt_t opts[kMaxOpts];
  const int32_t k = hpxptopts(text, n, opts, kMaxOpts);
  int32_t w = 0, from = 0;
  auto put = [&](const char *p, int32_t len) {
    if (w + len + 1 > cap) return false;
    std::memcpy(out + w, p, static_cast<size_t>(len));
    w += len;
    return true;
  };
  for (int32_t i = 0; i < k && i < kMaxOpts; ++i) {
    const hpxptopt_t &t = opts[i];
    if (t.vallen == 0 || !hpxptsecret(text + t.key, t.keylen)) continue;
    if (!put(text + from, t.val - from)) return -1;
    const char q = text[t.val];
    const bool quoted = isquote(q);
    if ((quoted && !put(&q, 1)) || !put("XXX", 3) || (quoted && !put(&q, 1))) return -1;
    from = t.val + t.vallen;
  }
  if (k > kMaxOpts) {
    // Too many options to be sure none is a secret: nothing of the text is shown.
    from = n;
  }
  if (!put(text + from, n - from)) return -1;
  out[w] = '\0';
  return w;
}

int32_t hpxpthandover(const hpxlib_t *lib, char *out, size_t cap) {
  const char *t = lib->connstr;
  if (t == nullptr || lib->ptgiven != 0 || lib->nshostlen <= 0) return 0;
  const auto n = static_cast<int32_t>(std::strlen(t));
  const int32_t s = quotedword(t, n, 0, "serv");
  if (s < 0 || s >= n || t[s] != ' ') return 0;
  const int32_t h = quotedword(t, n, s + 1, "host");
  if (h < 0) return 0;
  const char qs = lib->nsservlen > 0 ? hsquotefor(lib->nsserv, lib->nsservlen) : '\'';
  const char qh = hsquotefor(lib->nshost, lib->nshostlen);
  if (qs == 0 || qh == 0) return -1;
  const int k = std::snprintf(out, out != nullptr ? cap : 0, "serv=%c%.*s%c host=%c%.*s%c%.*s", qs,
                              static_cast<int>(lib->nsservlen), lib->nsserv, qs, qh, static_cast<int>(lib->nshostlen),
                              lib->nshost, qh, static_cast<int>(n - h), t + h);
  return k;
}

int32_t hpxptlibref(char *out, int32_t cap, const hpxlib_t *lib, int32_t form, bool masked, hs_rc_t *rc) {
  *rc = HPX_RC_FAILED;
  if (cap <= 0) return -1;
  const char *opts = form == HPX_PT_LRFULL && lib->connstr != nullptr && lib->connstr[0] != '\0' ? lib->connstr : nullptr;
  // A libref looked up at a name server is assigned again on the server's session by its options: they
  // name the name server (the hand-over text), not the data server it pointed at.
  char *ho = nullptr;
  int32_t holen = 0;
  if (opts != nullptr && (holen = hpxpthandover(lib, nullptr, 0)) != 0) {
    if (holen < 0) {
      *rc = HPX_RC_NOQUOTE;
      return -1;
    }
    if ((ho = static_cast<char *>(mcnalloc(static_cast<size_t>(holen) + 1))) == nullptr) {
      *rc = HPX_RC_NOMEM;
      return -1;
    }
    (void)hpxpthandover(lib, ho, static_cast<size_t>(holen) + 1);
    opts = ho;
  }
  struct Wipe {
    char *p;
    int32_t n;
    ~Wipe() {
      if (p == nullptr) return;
      hpxwipe(p, static_cast<size_t>(n));
      mcnfree(p);
    }
  } wipe{ho, holen};
  const int32_t td = lib->tempdir != nullptr ? lib->tempdirlen : 0;
  char tq = '\'';
  if (td > 0 && (tq = hsquotefor(lib->tempdir, td)) == 0) {
    *rc = HPX_RC_NOQUOTE;
    return -1;
  }
  // The ENGOPT value, written with every double quote doubled.
  int32_t w = 0;
  bool ok = true;
  auto raw = [&](const char *p, size_t len) {
    if (!ok || w + static_cast<int64_t>(len) + 1 > cap) {
      ok = false;
      return;
    }
    std::memcpy(out + w, p, len);
    w += static_cast<int32_t>(len);
  };
  auto inner = [&](const char *p, size_t len) {
    for (size_t i = 0; i < len && ok; ++i) {
      raw(p + i, 1);
      if (p[i] == '"') raw("\"", 1);
    }
  };
  raw("LIBREF \\", 8);
  raw(lib->libref, 8);
  raw(" ENGOPT=\"dbq='", 14);
  raw(lib->domain, 32);
  raw("'", 1);
  if (td > 0) {
    raw(" TEMPDIR=", 9);
    inner(&tq, 1);
    inner(lib->tempdir, static_cast<size_t>(td));
    inner(&tq, 1);
  }
  if (opts != nullptr) {
    const auto n = static_cast<int32_t>(std::strlen(opts));
    raw(" ", 1);
    if (masked) {
      char shown[2048];
      const int32_t m = hpxptmask(opts, n, shown, static_cast<int32_t>(sizeof shown));
      if (m < 0) return -1;
      inner(shown, static_cast<size_t>(m));
    } else {
      inner(opts, static_cast<size_t>(n));
    }
    raw(" ", 1);
  }
  raw("\"", 1);
  if (!ok) {
    std::memset(out, 0, static_cast<size_t>(cap));
    return -1;
  }
  out[w] = '\0';
  *rc = 0;
  return w;
}

namespace {

unsigned char *put(unsigned char *p, const char *t, int32_t n) {
  const auto u = static_cast<uint32_t>(n);
  p[0] = static_cast<unsigned char>(u >> 24);
  p[1] = static_cast<unsigned char>(u >> 16);
  p[2] = static_cast<unsigned char>(u >> 8);
  p[3] = static_cast<unsigned char>(u);
  if (n > 0) std::memcpy(p + 4, t, static_cast<size_t>(n));
  return p + 4 + n;
}

int32_t trimmed(const char *t, int32_t n) {
  n = static_cast<int32_t>(strnlen(t, static_cast<size_t>(n)));
  while (n > 0 && t[n - 1] == ' ') --n;
  return n;
}

int32_t levelof(const hpxptctx_t *c) { return c->lib != nullptr && c->lib->conn != nullptr ? c->lib->conn->level : 0; }

}  // namespace

hs_rc_t hpxptconnect(hpxptctx_t *c, const char *text, const hpxconopt_t *o) {
  // The domain of the options, else the library's.
  const char *dom = o->domain;
  int32_t l4 = trimmed(o->domain, 60);
  if (l4 == 0 && c->lib != nullptr) {
    dom = c->lib->domain;
    l4 = trimmed(c->lib->domain, 32);
  }
  const auto l1 = static_cast<int32_t>(std::strlen(text)), l2 = trimmed(o->user, 128), l3 = trimmed(o->password, 128),
             l5 = trimmed(o->host, o->hostlen), l6 = trimmed(o->service, o->servlen),
             l8 = o->sqldefopt != nullptr && o->sqldefoptlen > 0 ? o->sqldefoptlen : 0;
  const int32_t plain = 36 + l1 + l2 + l3 + l4 + l5 + l6 + l8;
  unsigned char *p = hpxptframe(c, plain);
  if (p == nullptr) {
    if (c->lib == nullptr || c->lib->sock == nullptr) {
      c->broken = 1;
      hpxlogmsg(79);
      return HPX_RC_FAILED;
    }
    return HPX_RC_NOMEM;
  }
  p = put(p, text, l1);
  p = put(p, o->user, l2);
  p = put(p, o->password, l3);
  p = put(p, dom, l4);
  p = put(p, o->host, l5);
  p = put(p, o->service, l6);
  if (o->sqldefeng[0] != '\0')
    std::memcpy(p, o->sqldefeng, 8);
  else
    std::memset(p, ' ', 8);
  p = put(p + 8, o->sqldefopt, l8);
  hpxptreply_t r{};
  hs_rc_t rc = hpxptxchg(c, 70, plain, true, &r);
  if (rc != 0) return rc;
  hs_bodyrd_t b{reinterpret_cast<const unsigned char *>(c->lib->sock->outbuf), r.bodylen};
  if (r.kind == 16 && (r.severity & 2) != 0) {
    int32_t m = 0;
    const char *t = b.text(&m);
    return hpxptanswer(levelof(c), r.kind, r.status, r.severity, t, b.ok ? m : 0);
  }
  const int32_t id = b.i32();
  int32_t m = 0;
  const char *msg = b.text(&m);
  if (!b.ok) {
    c->broken = 1;
    hpxlogmsg(75);
    return HPX_RC_FAILED;
  }
  hpxptlines(msg, m);
  if ((r.severity & 2) != 0) {
    static const char line[] = "VORN Sql Passthru Error";
    hstmsgargs(1, line, static_cast<int32_t>(sizeof line));
    return HPX_RC_FAILED;
  }
  c->sqlid = id;
  return 0;
}

hs_rc_t hpxptdisc(hpxptctx_t *c) {
  unsigned char *p = hpxptframe(c, 4);
  if (p == nullptr) return c->lib == nullptr || c->lib->sock == nullptr ? HPX_RC_FAILED : HPX_RC_NOMEM;
  const auto u = static_cast<uint32_t>(c->sqlid);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (24 - 8 * i));
  hpxptreply_t r{};
  hs_rc_t rc = hpxptxchg(c, 71, 4, false, &r);
  if (rc != 0) return rc;
  hs_bodyrd_t b{reinterpret_cast<const unsigned char *>(c->lib->sock->outbuf), r.bodylen};
  int32_t m = 0;
  const char *t = b.text(&m);
  if ((r.severity & 2) != 0) {
    rc = hpxptanswer(levelof(c), 16, r.status, r.severity, t, b.ok ? m : 0);
    return rc != 0 ? rc : HPX_RC_FAILED;
  }
  c->sqlid = 0;
  return 0;
}
