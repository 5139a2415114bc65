// The pass-through statements' macro-variable block, reply rule and message lines.
#include "hpxptstmt.h"

#include <cstdlib>
#include <cstring>

#include "hpdeentry.h"
#include "hpdereq.h"
#include "hpdesql.h"
#include "hpdesqlblk.h"
#include "hpdesqlcol.h"
#include "hpxassign.h"
#include "hpxconn.h"
#include "hpxdsock.h"
#include "hpxlib.h"
#include "hpxlogin.h"
#include "hpxopts.h"
#include "hpxsock.h"
#include "hsbodyrd.h"
#include "hsenc64.h"
#include "hsstr.h"
#include "mcmacvar.h"
#include "mcnctx.h"

namespace {

// The name keeps a ninth byte for the NUL that the macro-variable lookup is given; only its first
// eight characters go into the block.
struct Entry {
  char name[9];
  int32_t kind;
};

// The entries in the order the server reads them; the blank terminator closes the block.
constexpr Entry kEntries[HPX_MV_COUNT] = {
    {"VORNNETP", 1}, {"VORNMMAP", 2}, {"VORNVERB", 2}, {"VORNNIDX", 2}, {"VORNSADD", 2}, {"VORNNSEG", 2},
    {"VORNSYRD", 2}, {"VORNCOMP", 2}, {"VORNDCMP", 2}, {"VORNWDEB", 2}, {"VORNWBTR", 2}, {"VORNISRT", 2},
    {"VORNNBTR", 2}, {"VORNIASY", 2}, {"VORNSTAG", 2}, {"VORNSIZE", 1}, {"VORNTCNT", 1}, {"VORNWSEQ", 2},
    {"VORNUSER", 2}, {"VORNFSAV", 2}, {"VORNIBIT", 2}, {"VORNIRAT", 1}, {"VORNUSCO", 2}, {"VORNBKUP", 2},
    {"VORNSOBS", 1}, {"VORNEOBS", 1}, {"VORNWCST", 2}, {"VORNSHRE", 2}, {"VORNACWH", 1}, {"VORNHPRD", 2},
    {"        ", 2},
};

// Body fields go out big-endian whatever the server's platform is; the request header follows the
// server's own order and is written by wr32 instead.
void put32(unsigned char *p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<unsigned char>(u >> 24);
  p[1] = static_cast<unsigned char>(u >> 16);
  p[2] = static_cast<unsigned char>(u >> 8);
  p[3] = static_cast<unsigned char>(u);
}

// The lengths must match before the text is compared, so v needs no NUL and neither "YE" nor
// "YESS" passes for "YES".
bool is(const char *v, int32_t n, const char *word) {
  const auto k = static_cast<int32_t>(std::strlen(word));
  return n == k && hsstrnicmp(v, word, k) == 0;
}

// Copies the piece because it usually sits inside a longer text with no NUL of its own. Anything
// past 1024 bytes is cut, and the length handed on counts the NUL.
void logtext(const char *text, int32_t n) {
  char line[1025];
  if (n > 1024) n = 1024;
  std::memcpy(line, text, static_cast<size_t>(n));
  line[n] = '\0';
  hstmsgargs(1, line, n + 1);
}

}  // namespace

void hpxmacvars(unsigned char block[HPX_MV_SIZE]) {
  for (int32_t i = 0; i < HPX_MV_COUNT; ++i) {
    const Entry &e = kEntries[i];
    // Each entry takes 20 bytes: the name at 0, the reserved bytes at 8, the kind at 12 and the
    // value at 16. Entry 1 therefore starts at byte 20 and its value at byte 36.
    unsigned char *p = block + 20 * i;
    std::memcpy(p, e.name, 8);
    static const unsigned char reserved[4] = {0x00, 0x20, 0x20, 0x00};
    std::memcpy(p + 8, reserved, 4);
    int32_t kind = e.kind, value = 0;
    char v[64] = {};
    int32_t n = 0;
    // The closing entry skips the lookup, so it goes out with kind 2 and value 0 and without the
    // unset mark.
    if (i == HPX_MV_COUNT - 1) {
      // The terminator names no variable.
    } else if (mcgetmacvar(e.name, v, static_cast<int32_t>(sizeof v) - 1, &n) != 0) {
      // The value stays 0, and a number entry becomes kind 9 (1 + 8), a yes-flag kind 10 (2 + 8).
      kind |= HPX_MV_UNSET;
    } else {
      while (n > 0 && v[n - 1] == ' ') --n;
      // Trailing blanks are already gone; skipping the leading ones makes "  YES " compare as
      // "YES". An all-blank value ends with length 0 and gives 0.
      int32_t s = 0;
      while (s < n && v[s] == ' ') ++s;
      const char *t = v + s;
      const int32_t len = n - s;
      // VORNACWH is kind 1 in the table but carries a count, so it has to be picked out before the
      // YES/NO/FORCE mapping, which would turn "12" into 0.
      if (std::memcmp(e.name, "VORNACWH", 8) == 0) {
        v[n] = '\0';
        char *end = nullptr;
        const long x = std::strtol(t, &end, 10);
        // The number must use up the whole trimmed text: "12" gives 12, while "12x" stops short of
        // the end and gives 0, as do "0", "-5" and an empty value.
        if (len > 0 && end == v + n && x >= 1 && x <= INT32_MAX) value = static_cast<int32_t>(x);
      } else if (e.kind == 1) {
        value = is(t, len, "YES") ? 2 : is(t, len, "NO") ? 1 : is(t, len, "FORCE") ? 4 : 0;
      } else {
        value = is(t, len, "YES") ? 1 : 0;
      }
    }
    put32(p + 12, kind);
    put32(p + 16, value);
  }
}

hs_rc_t hpxptanswer(int32_t level, int32_t kind, int32_t status, int32_t severity, const char *text, int32_t n) {
  if (kind != 16 || (severity & 2) == 0) return 0;
  // Status 773 depends on the level: at level 2 it falls through to the log and HPX_RC_FAILED, at
  // level 3 the host takes the statement back.
  if (status == 2104 || (status == 773 && level > 2)) return HPX_RC_TAKEBACK;
  if (status == 2549) return HPX_RC_PTBUSY;
  // The count may include a final NUL. Dropping it first means a text made of that NUL alone
  // counts as empty and gets the generic line.
  if (n > 0 && text != nullptr && text[n - 1] == '\0') --n;
  if (n > 0 && text != nullptr) {
    logtext(text, n);
  } else {
    static const char line[] = "VORN Sql Passthru Error";
    hstmsgargs(1, line, static_cast<int32_t>(sizeof line));
  }
  return HPX_RC_FAILED;
}

void hpxptlines(const char *text, int32_t n) {
  if (text == nullptr || n <= 0) return;
  if (text[n - 1] == '\0') --n;
  int32_t start = 0;
  // The loop runs one step past the last character so that a final piece without a line feed is
  // written too. "a\n\nb" gives "a", an empty line and "b"; "a\n" gives just "a".
  for (int32_t i = 0; i <= n; ++i) {
    if (i < n && text[i] != '\n') continue;
    if (i == n && start == n) break;  // nothing after the last line feed
    logtext(text + start, i - start);
    start = i + 1;
  }
}

bool hpxptisview(const char *t, int32_t n) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  int32_t i = 0;
  while (i < n && blank(t[i])) ++i;
  if (n - i < 6 || hsstrnicmp(t + i, "create", 6) != 0) return false;
  i += 6;
  // A blank has to follow the first word, so "CREATEVIEW" is not taken for the two words.
  if (i >= n || !blank(t[i])) return false;
  while (i < n && blank(t[i])) ++i;
  if (n - i < 4 || hsstrnicmp(t + i, "view", 4) != 0) return false;
  i += 4;
  // The second word must end here as well: "create view;" matches, "create viewer" does not.
  return i == n || blank(t[i]) || t[i] == ';';
}

hs_rc_t hpxptreport(hpxptlibs_t *libs, int32_t status, int32_t severity, const char *shown, int32_t shownlen,
                    const char *msg, int32_t msglen) {
  // A null librefs record counts as an explicit object, which is why libs may be used without a
  // further test wherever implicit is true.
  const bool implicit = libs != nullptr && libs->implicit != 0;
  auto statement = [&]() {
    char line[1100];
    // The statement is cut to 1000 bytes; with the 17-byte prefix and the NUL that makes at most
    // 1018 of the 1100 bytes.
    const int32_t n = shownlen < 0 ? 0 : shownlen < 1000 ? shownlen : 1000;
    std::memcpy(line, "%3zImplicit SQL: ", 17);
    if (n > 0) std::memcpy(line + 17, shown, static_cast<size_t>(n));
    line[17 + n] = '\0';
    hstmsgargs(1, line, 17 + n + 1);
  };
  if (!implicit) {
    hpxptlines(msg, msglen);
  } else if (status < 0) {
    char v[8] = {};
    int32_t vn = 0;
    if (mcgetmacvar("VORNIPDB", v, 7, &vn) == 0 && is(v, vn, "YES")) {
      // The mark lives in the librefs record and is not cleared here, so later statements of the
      // same object also close with the "Note" line, even when their status is 0 or more.
      libs->notes = 1;
      // The message is const and lies in the caller's buffer, so the rewording works on a copy,
      // cut to 1024 bytes in all.
      char note[1025];
      int32_t n = msglen < 0 ? 0 : msglen < 1024 ? msglen : 1024;
      if (n > 0) std::memcpy(note, msg, static_cast<size_t>(n));
      for (int32_t i = 0; i + 11 <= n; ++i) {
        // Both words are 11 bytes long, the second thanks to its trailing blank, so the
        // replacement is done in place and nothing after it moves.
        if (std::memcmp(note + i, "VORN_ERROR:", 11) == 0) std::memcpy(note + i, "VORN_NOTE: ", 11);
      }
      statement();
      hpxptlines(note, n);
    }
  } else {
    statement();
    hpxptlines(msg, msglen);
  }
  // Whether the call fails depends on the severity alone. An implicit object's negative status
  // without VORNIPDB=YES writes nothing, yet still returns HPX_RC_FAILED when this bit is set.
  if ((severity & 2) == 0) return 0;
  if (!implicit) {
    static const char line[] = "VORN Sql Passthru Error";
    hstmsgargs(1, line, static_cast<int32_t>(sizeof line));
  } else if (libs->notes != 0) {
    static const char line[] = "VORN Sql Passthru Note";
    hstmsgargs(1, line, static_cast<int32_t>(sizeof line));
  }
  return HPX_RC_FAILED;
}

namespace {

constexpr int32_t kReplyMax = 1 << 20;

// Eight blanks stand for the platform when there is no library or connection, so callers always
// have a name to pass on.
const char *platformof(const hpxptctx_t *c) {
  return c->lib != nullptr && c->lib->conn != nullptr ? c->lib->conn->platform : "        ";
}

// Header words only: the order is the server's, as hpdelittle derives it from the platform name.
void wr32(unsigned char *p, int32_t v, bool little) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(little ? u >> (8 * i) : u >> (24 - 8 * i));
}
int32_t rd32(const unsigned char *p, bool little) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (little ? 8 * i : 24 - 8 * i);
  return static_cast<int32_t>(u);
}

hpxsock_t *sockof(const hpxptctx_t *c) { return c->lib != nullptr ? c->lib->sock : nullptr; }

// The common exit once the reply stream can no longer be trusted to be in step. Marking the
// context makes the next hpxptxchg refuse at once with message 79 instead of using the socket
// again.
hs_rc_t broke(hpxptctx_t *c) {
  c->broken = 1;
  if (hpxsock_t *s = sockof(c)) hpxbreak(s);
  hpxlogmsg(75);
  return HPX_RC_FAILED;
}

// An unset variable matches nothing, so a caller's default applies both when the variable is
// missing and when it holds another value.
bool macvaris(const char *name8, const char *want) {
  char v[16] = {};
  int32_t n = 0;
  if (mcgetmacvar(name8, v, 15, &n) != 0) return false;
  while (n > 0 && v[n - 1] == ' ') --n;
  return is(v, n, want);
}

// Writes one length-prefixed text and returns the place for the next field. Three characters
// advance p by 7 bytes; a null text is allowed when n is 0.
unsigned char *counted(unsigned char *p, const char *t, int32_t n) {
  put32(p, n);
  if (n > 0) std::memcpy(p + 4, t, static_cast<size_t>(n));
  return p + 4 + n;
}

}  // namespace

unsigned char *hpxptframe(hpxptctx_t *c, int32_t bodylen) {
  hpxsock_t *s = sockof(c);
  if (s == nullptr || bodylen < 0) return nullptr;
  const int64_t need = 12 + int64_t{bodylen};
  // The scrambled form is built in this same buffer, so the frame must also hold the encoded
  // length of the body, not just the header and the plain bytes.
  if (!hpxgrowframe(s, need) || !hpxgrowframe(s, hsenc64len(bodylen))) return nullptr;
  // The address is taken only after both growth calls, since growing may move the frame. A pointer
  // from an earlier call must not be kept across this one.
  return reinterpret_cast<unsigned char *>(s->frame) + 12;
}

hs_rc_t hpxptxchg(hpxptctx_t *c, int32_t method, int32_t bodylen, bool scrambled, hpxptreply_t *r) {
  *r = {};
  hpxsock_t *s = sockof(c);
  // A socket that broke elsewhere is copied into the context's own mark here, so both agree from
  // then on.
  if (c->broken != 0 || s == nullptr || s->broken != 0) {
    c->broken = 1;
    hpxlogmsg(79);
    return HPX_RC_FAILED;
  }
  const bool little = hpdelittle(platformof(c));
  auto *f = reinterpret_cast<unsigned char *>(s->frame);
  wr32(f, method, little);
  // The length counts the 12 header bytes: a describe with its 4-byte body announces 16.
  wr32(f + 4, 12 + bodylen, little);
  std::memset(f + 8, 0, 4);
  bool sent = false;
  if (scrambled) {
    // The header alone, then the body moved to the frame's start and scrambled there; the frame held
    // passwords and is wiped.
    s->pending = 12;
    sent = hpxsend(s) == 0;
    if (sent) {
      // The two ranges overlap whenever the body is longer than 12 bytes, hence memmove. The
      // header may be overwritten because it has already been sent.
      std::memmove(f, f + 12, static_cast<size_t>(bodylen));
      s->pending = bodylen;
      sent = hpxsendsec(s) == 0;
    }
    // The wipe comes before the result is looked at and covers the whole capacity, so a failed
    // send leaves no password in the frame either.
    hpxwipe(s->frame, static_cast<size_t>(s->framecap));
  } else {
    s->pending = 12 + int64_t{bodylen};
    sent = hpxsend(s) == 0;
  }
  // Reset on failure as well, so that no leftover count is carried into a later send.
  s->pending = 0;
  if (!sent) return broke(c);
  return hpxptrecv(c, r);
}

hs_rc_t hpxptrecv(hpxptctx_t *c, hpxptreply_t *r) {
  *r = {};
  hpxsock_t *s = sockof(c);
  if (s == nullptr || !hpxrecvexact(s, 20)) return broke(c);
  const bool little = hpdelittle(platformof(c));
  // The header is decoded before the body is received, because the body is then read from the
  // start of this same buffer. The word at offset 8 is not used.
  const auto *h = reinterpret_cast<const unsigned char *>(s->outbuf);
  r->kind = rd32(h, little);
  const int32_t total = rd32(h + 4, little);
  r->status = rd32(h + 12, little);
  r->severity = rd32(h + 16, little);
  // The body's length comes from the peer: bounded before the buffer grows for it.
  if (total < 20 || total - 20 > kReplyMax) return broke(c);
  // The announced total includes the 20 header bytes, so 28 means a body of 8. A total below 20 or
  // a body above 1 MiB has already ended the connection.
  r->bodylen = total - 20;
  if (r->bodylen > 0 && !hpxrecvexact(s, r->bodylen)) return broke(c);
  return 0;
}

namespace {

// A request whose frame could not be had: no socket is a broken connection, else memory ran out.
hs_rc_t noframe(hpxptctx_t *c) {
  if (sockof(c) != nullptr) return HPX_RC_NOMEM;
  c->broken = 1;
  hpxlogmsg(79);
  return HPX_RC_FAILED;
}

// The level of the connection's server.
int32_t levelof(const hpxptctx_t *c) { return c->lib != nullptr && c->lib->conn != nullptr ? c->lib->conn->level : 0; }

}  // namespace

hs_rc_t hpxptprep(hpxptctx_t *c, hpxptlibs_t *libs, const char *text, int32_t n, int32_t odbc, int32_t *stmtid,
                  int32_t *count) {
  *stmtid = 0;
  *count = 0;
  if (n < 0 || (n > 0 && text == nullptr)) return HPX_RC_FAILED;
  const int32_t bodylen = 16 + n + 4 + HPX_MV_SIZE;
  unsigned char *p = hpxptframe(c, bodylen);
  if (p == nullptr) return noframe(c);
  put32(p, c->sqlid);
  p = counted(p + 4, text, n);
  put32(p, odbc != 0 ? 1 : 0);
  put32(p + 4, HPX_MV_SIZE);
  hpxmacvars(p + 8);
  hpxptreply_t r{};
  hs_rc_t rc = hpxptxchg(c, 72, bodylen, false, &r);
  if (rc != 0) return rc;
  hs_bodyrd_t b{reinterpret_cast<const unsigned char *>(sockof(c)->outbuf), r.bodylen};
  // An error reply carries only its message, so it is handled before the id and the count are
  // read. If the text cannot be read, length 0 selects the generic error line.
  if (r.kind == 16 && (r.severity & 2) != 0) {
    int32_t m = 0;
    const char *t = b.text(&m);
    return hpxptanswer(levelof(c), r.kind, r.status, r.severity, t, b.ok ? m : 0);
  }
  // The fields are taken in wire order. Declarators in one declaration are evaluated left to
  // right, so the id is read before the count.
  const int32_t id = b.i32(), k = b.i32();
  int32_t m = 0;
  const char *msg = b.text(&m);
  if (!b.ok || k < 0) return broke(c);
  // The outputs are stored only after this has passed, so a caller that gets a status finds 0 in
  // both.
  rc = hpxptreport(libs, r.status, r.severity, text, n, msg, m);
  if (rc != 0) return rc;
  *stmtid = id;
  *count = k;
  return 0;
}

hs_rc_t hpxptexe(hpxptctx_t *c, hpxptlibs_t *libs, const char *text, int32_t n, const char *shown,
                 int32_t shownlen) {
  if (n < 0 || (n > 0 && text == nullptr)) return HPX_RC_FAILED;
  // An unset VORNEINT leaves the flag at 1; only NO asks for the interim reply that is read
  // further down.
  const int32_t interrupt = macvaris("VORNEINT", "NO") ? 0 : 1;
  // The body is the connection id, the text's length and bytes, the block's length, the block and
  // the flag: four 4-byte words, the text and 620 bytes. A 10-byte statement gives 646.
  const int32_t bodylen = 12 + n + 4 + HPX_MV_SIZE;
  unsigned char *p = hpxptframe(c, bodylen);
  if (p == nullptr) return noframe(c);
  put32(p, c->sqlid);
  p = counted(p + 4, text, n);
  put32(p, HPX_MV_SIZE);
  hpxmacvars(p + 4);
  put32(p + 4 + HPX_MV_SIZE, interrupt);
  hpxptreply_t r{};
  hs_rc_t rc = hpxptxchg(c, 76, bodylen, false, &r);
  // The statement may hold a password (a LIBREF statement): the frame is wiped once sent.
  if (hpxsock_t *s = sockof(c); s != nullptr && s->frame != nullptr) hpxwipe(s->frame, static_cast<size_t>(s->framecap));
  // Tested only after the wipe, so a statement whose exchange failed is cleared from the frame
  // too.
  if (rc != 0) return rc;
  hpxsock_t *s = sockof(c);
  if (interrupt == 0) {
    // The interim reply: an error follows the reply rule, anything else shows its message.
    hs_bodyrd_t b{reinterpret_cast<const unsigned char *>(s->outbuf), r.bodylen};
    int32_t m = 0;
    const char *msg = b.text(&m);
    if (r.kind == 16 && (r.severity & 2) != 0) return hpxptanswer(levelof(c), r.kind, r.status, r.severity, msg, b.ok ? m : 0);
    // The interim message must be written now: the next receive reuses the buffer msg points into.
    if (b.ok) hpxptlines(msg, m);
    if ((rc = hpxptrecv(c, &r)) != 0) return rc;
  }
  hs_bodyrd_t b{reinterpret_cast<const unsigned char *>(s->outbuf), r.bodylen};
  int32_t m = 0;
  const char *msg = b.text(&m);
  if (r.kind == 16 && (r.severity & 2) != 0) return hpxptanswer(levelof(c), r.kind, r.status, r.severity, msg, b.ok ? m : 0);
  if (!b.ok) return broke(c);
  // The printable form goes to the report, not the text that was sent, so an implicit object's
  // statement line shows no password that the caller has masked.
  return hpxptreport(libs, r.status, r.severity, shown, shownlen, msg, m);
}

// ncols must equal the number of column replies the server sends. Each pass of the loop consumes
// one, and a reply left unread would be taken for the answer to the next request.
hs_rc_t hpxptdescribe(hpxptctx_t *c, int32_t id, int32_t ncols, hpde_sqlcol_t *cols) {
  if (id == 0) return 0;
  if (ncols > 0 && cols == nullptr) return HPX_RC_FAILED;
  unsigned char *p = hpxptframe(c, 4);
  if (p == nullptr) return noframe(c);
  put32(p, id);
  hpxptreply_t r{};
  hs_rc_t rc = hpxptxchg(c, 73, 4, false, &r);
  if (rc != 0) return rc;
  hpxsock_t *s = sockof(c);
  {
    hs_bodyrd_t b{reinterpret_cast<const unsigned char *>(s->outbuf), r.bodylen};
    int32_t m = 0;
    const char *msg = b.text(&m);
    if (r.kind == 16 && (r.severity & 2) != 0) return hpxptanswer(levelof(c), r.kind, r.status, r.severity, msg, b.ok ? m : 0);
    if (!b.ok) return broke(c);
    hpxptlines(msg, m);
    // The error bit also counts on a reply of a kind other than 16, which hpxptanswer would let
    // pass as no error.
    if ((r.severity & 2) != 0) {
      static const char line[] = "VORN Sql Passthru Error";
      hstmsgargs(1, line, static_cast<int32_t>(sizeof line));
      return HPX_RC_FAILED;
    }
  }
  // One reply a column, read as the engine client reads it.
  for (int32_t i = 0; i < ncols; ++i) {
    if ((rc = hpxptrecv(c, &r)) != 0) return rc;
    if ((r.severity & 2) != 0) {
      hs_bodyrd_t b{reinterpret_cast<const unsigned char *>(s->outbuf), r.bodylen};
      int32_t m = 0;
      const char *msg = b.text(&m);
      // The kind is given as 16 whatever the reply says, so for a column reply the severity bit
      // alone makes it an error.
      rc = hpxptanswer(levelof(c), 16, r.status, r.severity, msg, b.ok ? m : 0);
      return rc != 0 ? rc : HPX_RC_FAILED;
    }
    if (hpdesqlcolrd(s->outbuf, r.bodylen, &cols[i]) != 0) return broke(c);
  }
  return 0;
}

// The fetch state of a statement.
struct hpxptfet_t {
  hpxsock_t *sock;   // the data socket; null once the rows ended or the path failed
  int32_t rowlen;    // the server's row length
  int32_t left;      // rows of the current block not yet delivered
  int64_t blocksize; // (row length + 4) x rows per block
  char *recbuf;      // the receive area (blocksize + 4 bytes)
  char *block;       // the expansion buffer of coded blocks
  char *next;        // the next row of the current block
  int32_t swap;      // numeric columns arrive big-endian: their bytes are reversed on delivery
  int32_t codes;     // special missing values carry the foreign codes: translated on delivery
  int32_t failed;    // the rows ended with a failure: every later fetch fails
  bool little;       // the block lengths are little-endian
};

namespace {

constexpr int64_t kBlockMax = 64 << 20;  // the largest block a server may announce

// Adapter that lets the engine client's block reader pull bytes from the data socket: ctx is that
// socket, and the result is 0 for success and 1 for failure.
int32_t dataread(void *ctx, void *buf, int64_t n) {
  auto *s = static_cast<hpxsock_t *>(ctx);
  return hpxread(s, buf, n, s->attn, s->node, nullptr, 0) == 0 ? 0 : 1;
}

// Clearing the pointer makes a second call harmless: the path is released when the rows end and
// hpxptfetfree calls this again.
void enddata(hpxptfet_t *f) {
  if (f->sock != nullptr) hpxsockrelease(f->sock);
  f->sock = nullptr;
}

// One row to the columns' destinations, in the host's byte order.
void deliver(const hpxptfet_t *f, const char *row, int32_t ncols, const hpde_sqlcol_t *cols) {
  int64_t off = 0;
  for (int32_t i = 0; i < ncols; ++i) {
    const hpde_sqlcol_t &col = cols[i];
    const char *v = row + off;
    // The offset moves on before the column can be skipped; otherwise a column without a
    // destination would shift all the columns after it.
    off += col.length;
    if (col.dest == nullptr || col.length <= 0) continue;
    auto *d = static_cast<char *>(col.dest);
    if (f->swap != 0 && col.type == 1) {
      // For 8 bytes, d[0] takes v[7] and d[7] takes v[0].
      for (int32_t k = 0; k < col.length; ++k) d[k] = v[col.length - 1 - k];
    } else {
      std::memcpy(d, v, static_cast<size_t>(col.length));
    }
    // A special missing value: its two highest-order bytes 0xFF (the last two of the local value), the
    // code in the byte before them.
    if (f->codes != 0 && col.type == 1 && col.length >= 3) {
      // This looks at the delivered bytes, after any reversal, so the same positions hold for both
      // row forms.
      auto *u = reinterpret_cast<unsigned char *>(d);
      const int32_t n = col.length;
      if (u[n - 1] == 0xFF && u[n - 2] == 0xFF) {
        unsigned char &code = u[n - 3];
        // Two ranges with different shifts: 228 becomes 165 and 253 becomes 190, while 254 becomes
        // 209 and 255 becomes 210. Codes below 228 stay as they are.
        if (code >= 228 && code <= 253) code = static_cast<unsigned char>(code - 63);
        else if (code >= 254) code = static_cast<unsigned char>(code - 45);
      }
    }
  }
}

}  // namespace

void hpxptfetfree(hpxptfet_t *f) {
  if (f == nullptr) return;
  enddata(f);
  mcnfree(f->recbuf);
  mcnfree(f->block);
  mcnfree(f);
}

hs_rc_t hpxptfetstart(hpxptctx_t *c, int32_t id, int32_t ncols, const hpde_sqlcol_t *cols, hpxptfet_t **out) {
  *out = nullptr;
  if (id == 0) return HPX_RC_NOROWS;
  unsigned char *p = hpxptframe(c, 4);
  if (p == nullptr) return noframe(c);
  put32(p, id);
  hpxptreply_t r{};
  hs_rc_t rc = hpxptxchg(c, 74, 4, false, &r);
  if (rc != 0) return rc;
  hpxsock_t *s = sockof(c);
  hs_bodyrd_t b{reinterpret_cast<const unsigned char *>(s->outbuf), r.bodylen};
  if (r.kind == 16 && (r.severity & 2) != 0) {
    int32_t m = 0;
    const char *t = b.text(&m);
    return hpxptanswer(levelof(c), r.kind, r.status, r.severity, t, b.ok ? m : 0);
  }
  const int32_t port = b.i32(), rowlen = b.i32(), perblock = b.i32();
  int32_t m = 0;
  const char *msg = b.text(&m);
  if (!b.ok) return broke(c);
  hpxptlines(msg, m);
  // This test has to come before the one for the error bit: -1 has every bit set and would
  // otherwise be reported as an error instead of the end of the rows.
  if (r.severity == -1) return HPX_RC_NOROWS;
  if ((r.severity & 2) != 0) {
    static const char line[] = "VORN Sql Passthru Error";
    hstmsgargs(1, line, static_cast<int32_t>(sizeof line));
    return HPX_RC_FAILED;
  }
  // The server's row length and rows per block size the buffers: refused before anything is allocated
  // when they could not be a block, or when the described columns do not lie inside the row.
  const int64_t blocksize = (int64_t{rowlen} + 4) * perblock;
  // A row of 100 bytes with 50 rows per block gives (100 + 4) x 50 = 5200. The product is formed
  // in 64 bits, so no pair of 32-bit values can wrap round below the limit.
  if (rowlen <= 0 || perblock < 0 || blocksize > kBlockMax) return broke(c);
  int64_t sum = 0;
  for (int32_t i = 0; i < ncols && cols != nullptr; ++i) sum += cols[i].length > 0 ? cols[i].length : 0;
  // deliver walks the row by column length without checking its end, so this is what keeps it
  // inside the row: columns of 8 and 20 bytes need a row of at least 28.
  if (ncols > 0 && (cols == nullptr || sum > rowlen)) return HPX_RC_FAILED;
  hpxsock_t *d = nullptr;
  // The block limit checked above makes the size fit in 32 bits.
  if (hpxdatapath(c->lib, port, static_cast<int32_t>(blocksize + 4), &d) != 0) return HPX_RC_FAILED;
  // The rows' form as the engine client converts them: big-endian values reversed, foreign missing-value
  // codes made local; characters as sent.
  const char *platform = platformof(c);
  const bool little = hpdesqlrowlittle(platform);
  int32_t from[2] = {}, to[2] = {};
  // Any result other than 1 means no transcoding entry applies, and the rows are taken as being in
  // the local form.
  const int32_t form = hpdesqlcodes(0, 0, 0, platform, from, to) == 1 ? from[0] : 0;
  if ((*out = hpxptfetnew(d, rowlen, perblock, little, form)) == nullptr) {
    // hpxptfetnew takes over the path only when it succeeds, so after a null it is still this
    // function's to release.
    hpxsockrelease(d);
    return HPX_RC_NOMEM;
  }
  return 0;
}

// Relies on mcnalloc handing out zeroed memory: left, failed and, on the failure path, sock are
// read without having been set here.
hpxptfet_t *hpxptfetnew(hpxsock_t *sock, int32_t rowlen, int32_t perblock, bool little, int32_t form) {
  auto *f = static_cast<hpxptfet_t *>(mcnalloc(sizeof(hpxptfet_t)));
  if (f == nullptr) return nullptr;
  f->rowlen = rowlen;
  f->blocksize = (int64_t{rowlen} + 4) * perblock;
  // The size must match the blocksize + 4 that hpxptfetrow gives the block reader as this buffer's
  // capacity.
  f->recbuf = static_cast<char *>(mcnalloc(static_cast<size_t>(f->blocksize) + 4));
  f->block = static_cast<char *>(mcnalloc(static_cast<size_t>(f->blocksize) + 1));
  f->little = little;
  f->swap = form == 80 ? 1 : 0;
  f->codes = form == 48 || form == 80 ? 1 : 0;
  if (f->recbuf == nullptr || f->block == nullptr) {
    hpxptfetfree(f);
    return nullptr;
  }
  // Set last on purpose: when a buffer is missing, hpxptfetfree finds no socket and leaves the
  // path to the caller.
  f->sock = sock;
  return f;
}

hs_rc_t hpxptfetrow(hpxptfet_t *f, int32_t ncols, const hpde_sqlcol_t *cols) {
  // Rows already received are handed out before anything else is tested, with no access to the
  // socket.
  if (f->left > 0) {
    f->left--;
    const char *row = f->next;
    f->next += f->rowlen;
    deliver(f, row, ncols, cols);
    return 0;
  }
  // Must precede the socket test. A failure clears the socket too, and a later fetch would
  // otherwise look like a normal end of the rows.
  if (f->failed != 0) return HPX_RC_FAILED;
  if (f->sock == nullptr) return HPX_RC_NOROWS;
  const hpde_sqlblk_t rd{dataread, f->sock, f->little, f->recbuf, f->blocksize + 4,
                         f->block, f->blocksize, f->rowlen};
  char *rows = nullptr;
  // A positive result is the number of rows in the block, 0 is the end of the rows and a negative
  // one is a failure.
  const int64_t k = hpdesqlblkrd(&rd, &rows);
  if (k == 0) {
    enddata(f);
    return HPX_RC_NOROWS;
  }
  if (k < 0) {
    // The rows end with the failure, and no later fetch goes on past the lost block.
    f->failed = 1;
    enddata(f);
    if (k == HPDE_BLK_DAMAGED) {
      static const char line[] = "Compression failure";
      hstmsgargs(1, line, static_cast<int32_t>(sizeof line));
    } else if (k == HPDE_BLK_SRVFAIL) {
      static const char line[] = "The server failed to deliver the rows of the statement.";
      hstmsgargs(1, line, static_cast<int32_t>(sizeof line));
    } else {
      hpxlogmsg(75);
    }
    return HPX_RC_FAILED;
  }
  // The first row is delivered right below, so a block of 50 leaves 49, and next points at the
  // second row.
  f->left = static_cast<int32_t>(k - 1);
  f->next = rows + f->rowlen;
  deliver(f, rows, ncols, cols);
  return 0;
}
