// The thread of one client connection: handshake, the request loop, the result record of every reply, the
// connect and disconnect requests, and the clean-up at the end of the connection or of a faulting thread.
#include "snetclnt.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <utility>

#include "hslog.h"
#include "hssock.h"
#include "hsthread.h"
#include "kxqlmsg.h"

namespace {

hs_holder_t g_clientkey = nullptr;  // the thread's record (client_handle)

// The result record in its aligned form.
struct result_t {
  unsigned char b[SNET_RESULT_ALIGNED];
};

const unsigned char kZero[256] = {};

void put32native(snetclnt_t *c, unsigned char *p, int32_t v) {
  std::memcpy(p, &v, 4);
  snetswap(c, p, 4);
}

// Clears the record and sets the code text (code length = its length, an empty text counting 1) and message.
void setresult(snetclnt_t *c, result_t *r, const char *code, const char *msg, int32_t msglen) {
  std::memset(r->b, 0, sizeof r->b);
  const size_t cl = std::strlen(code);
  std::memcpy(r->b + 8, code, cl < 20 ? cl : 20);
  put32native(c, r->b, cl == 0 ? 1 : static_cast<int32_t>(cl));
  if (msglen < 0) msglen = 0;
  if (msglen > SNET_TEXTMAX) msglen = SNET_TEXTMAX;
  if (msglen > 0) std::memcpy(r->b + 29, msg, static_cast<size_t>(msglen));
  put32native(c, r->b + 4, msglen);
}

void setsvals(snetclnt_t *c, result_t *r, const int64_t v[2]) {
  put32native(c, r->b + 1056, static_cast<int32_t>(static_cast<uint32_t>(v[0])));
  put32native(c, r->b + 1060, static_cast<int32_t>(static_cast<uint32_t>(v[1])));
}

// The result record as the client's layout carries it: the aligned record itself, or the packed big-endian
// form (the aligned record's integers are in host order there: snetswap leaves packed connections alone).
const void *wire(const snetclnt_t *c, const result_t *r, unsigned char *packed, int32_t *len) {
  if (c->layout != 0) {
    *len = SNET_RESULT_ALIGNED;
    return r->b;
  }
  std::memset(packed, 0, SNET_RESULT_PACKED);
  int32_t v;
  std::memcpy(&v, r->b, 4);
  snetput32(packed, static_cast<uint32_t>(v));
  std::memcpy(&v, r->b + 4, 4);
  snetput32(packed + 4, static_cast<uint32_t>(v));
  std::memcpy(packed + 8, r->b + 8, 1054 - 8);
  for (int i = 0; i < 4; i++) {
    uint32_t s;
    std::memcpy(&s, r->b + 1056 + 4 * i, 4);
    snetput32(packed + 1054 + 8 * i + 4, s);
  }
  *len = SNET_RESULT_PACKED;
  return packed;
}

// The calling thread's last message of the call interface, and its length (0: none).
int32_t lastmsg(const char **m) {
  char *p = nullptr;
  const int32_t n = kxqlgmsg(&p);
  *m = p != nullptr && n > 0 ? p : "";
  return p != nullptr && n > 0 ? n : 0;
}

// The reply of a request: part 0 = 256 zero bytes, part 1 = the result record, part 2 (with `third`) = 12
// zero bytes.
int reply(snetclnt_t *c, snethdr_t *h, const result_t *r, bool third) {
  unsigned char packed[SNET_RESULT_PACKED];
  int32_t rl = 0;
  const void *rp = wire(c, r, packed, &rl);
  const void *parts[3] = {kZero, rp, kZero};
  const int32_t lens[3] = {256, rl, 12};
  return snetreply(c, parts, lens, third ? 3 : 2, h, c->align, nullptr);
}

// Ends the connection after sending the failure reply (best effort) of a request.
void failreply(snetclnt_t *c, snethdr_t *h, const result_t *r, bool third) {
  unsigned char packed[SNET_RESULT_PACKED];
  int32_t rl = 0;
  const void *rp = wire(c, r, packed, &rl);
  const void *parts[3] = {kZero, rp, kZero};
  const int32_t lens[3] = {256, rl, 12};
  snethdrsetstatus(h, -2);
  snetfail(c, "", third ? 3 : 2, parts, lens, h, c->align);
}

// Appends a value quoted with the quote character it does not hold; false when it holds both or the string
// is full.
bool appendquoted(std::string_view v, char *out, size_t cap, size_t *at) {
  const bool single = v.find('\'') != std::string_view::npos;
  const bool dbl = v.find('"') != std::string_view::npos;
  if (single && dbl) return false;
  const char q = single ? '"' : '\'';
  if (*at + v.size() + 2 >= cap) return false;
  out[(*at)++] = q;
  std::memcpy(out + *at, v.data(), v.size());
  *at += v.size();
  out[(*at)++] = q;
  return true;
}

bool appendtext(const char *t, size_t n, char *out, size_t cap, size_t *at) {
  if (*at + n >= cap) return false;
  std::memcpy(out + *at, t, n);
  *at += n;
  return true;
}

// The connection string: the client's text, the user and password quoted, and the gateway's options.
// 0, 1 when it does not fit, 2 when the user or the password holds both quote characters.
int buildconstr(snetclnt_t *c, const char *text, int32_t textlen) {
  std::string_view cred(c->creds, static_cast<size_t>(c->credlen));
  const size_t dot = cred.find('.');
  std::string_view pass = cred.substr(dot + 1);
  const size_t blank = pass.find(' ');
  if (blank != std::string_view::npos) pass = pass.substr(0, blank);
  char *out = c->constr;
  const size_t cap = sizeof c->constr;
  size_t at = 0;
  const char *opts = c->byteorder != 0 ? " DISCONNECT=YES  ODBC=YES BYTESWAP=YES" : " DISCONNECT=YES  ODBC=YES";
  const std::string_view user(c->user);
  if ((user.find('\'') != std::string_view::npos && user.find('"') != std::string_view::npos) ||
      (pass.find('\'') != std::string_view::npos && pass.find('"') != std::string_view::npos)) {
    return 2;
  }
  const bool fits = appendtext(text, static_cast<size_t>(textlen), out, cap, &at) &&
                    appendtext(" USER=", 6, out, cap, &at) && appendquoted(user, out, cap, &at) &&
                    appendtext(" PASSWORD=", 10, out, cap, &at) && appendquoted(pass, out, cap, &at) &&
                    appendtext(opts, std::strlen(opts), out, cap, &at);
  if (!fits) {
    explicit_bzero(c->constr, sizeof c->constr);
    return 1;
  }
  out[at] = '\0';
  return 0;
}

// Performs a statement on the connection in a statement slot, freeing a statement the slot held before.
int32_t perform(snetclnt_t *c, snetslot_t *slot, const char *text, int32_t len) {
  if (slot->tok != nullptr) {
    kxqlfreestok(slot->tok);
    slot->tok = nullptr;
  }
  int32_t actions = 0;
  return kxqlperform(c->tok, text, len, &actions, &slot->tok);
}

snetslot_t *freeslot(snetclnt_t *c) {
  for (auto &s : c->slots) {
    if (s.tok == nullptr) return &s;
  }
  return &c->slots[0];
}

// Forgets the statement tokens of the connection (its disconnect frees them) and frees the fetch buffers.
void dropslots(snetclnt_t *c) {
  for (auto &s : c->slots) {
    std::free(s.fbuf);
    std::memset(&s, 0, sizeof s);
  }
}

// false when the connection has ended.
bool connectreq(snetclnt_t *c, snethdr_t *h) {
  unsigned char body[SNET_CONNREQ_ALIGNED] = {};
  const int32_t wirelen = c->layout != 0 ? SNET_CONNREQ_ALIGNED : SNET_CONNREQ_PACKED;
  unsigned char in[SNET_CONNREQ_ALIGNED];
  void *parts[1] = {c->layout != 0 ? body : in};
  if (snetrecvbody(c, parts, &wirelen, 1, h, c->align) != 0) {
    snetfail(c, "Error receiving/sending message\n", 0, nullptr, nullptr, nullptr, 0);
    return false;
  }
  if (c->layout == 0) {
    // The packed body in the aligned form: its integers byte-reversed, the other fields copied.
    std::memcpy(body, in, 38);
    for (int i = 0; i < 2; i++) std::swap(body[i], body[3 - i]);
    std::swap(body[4], body[5]);
    std::memcpy(body + 40, in + 38, SNET_TEXTMAX);
    for (int i = 0; i < 4; i++) body[1068 + i] = in[1066 - i];
    std::memcpy(body + 1072, in + 1067, 4);
  }
  snetswap(c, body + 1068, 4);
  int32_t textlen;
  std::memcpy(&textlen, body + 1068, 4);
  result_t r;
  // The connection string, in place of the one a connection before this one used.
  int built = 1;
  if (textlen >= 0 && textlen <= SNET_TEXTMAX) {
    built = buildconstr(c, reinterpret_cast<const char *>(body + 40), textlen);
  }
  if (built != 0) {
    const char *m = built == 1 ? "Connection string too long" : "User name or password holds both quote characters";
    setresult(c, &r, "0", m, static_cast<int32_t>(std::strlen(m)));
    failreply(c, h, &r, true);
    return false;
  }
  // A second connect ends the first connection (and its data server) before it makes the new one.
  if (c->tok != nullptr) {
    kxqldisconnect(c->tok);
    c->tok = nullptr;
    dropslots(c);
  }
  kxqlcontok_t *tok = nullptr;
  const int32_t rc = kxqlconnect(c->constr, &tok);
  explicit_bzero(c->constr, sizeof c->constr);
  char ip[16];
  snetpeer(c, ip);
  if (rc != 0) {
    hslog("%s%s  %s%s%i\n%s%i\n\n", "client : ", c->user, ip, " Unable to connect the VORN server. return code = ",
          rc, "client connection id is ", c->id);
    const char *m = nullptr;
    const int32_t ml = lastmsg(&m);
    if (ml > 0) std::printf("KXQL message is %.*s\n", static_cast<int>(ml), m);
    char code[21];
    std::snprintf(code, sizeof code, "%d", rc);
    setresult(c, &r, code, m, ml);
    c->tok = nullptr;
    failreply(c, h, &r, true);
    return false;
  }
  c->tok = tok;
  snetslot_t *slot = freeslot(c);
  static const char kReset[] = "reset sqlgrammar=odbc;";
  (void)perform(c, slot, kReset, static_cast<int32_t>(sizeof kReset - 1));
  if (FILE *f = std::fopen("odbc.parm", "r"); f != nullptr) {
    char line[257];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      const size_t n = std::strlen(line);
      if (n == 0) continue;
      // The last character is the line end; the text before it is performed with the line's full length.
      line[n - 1] = '\0';
      if (perform(c, slot, line, static_cast<int32_t>(n)) != 0) break;
    }
    std::fclose(f);
  }
  int64_t sv[2] = {0, 0};
  kxqlgetsvals(c->tok, sv);
  setresult(c, &r, "", "", 0);
  setsvals(c, &r, sv);
  hslog("client %s has connected from node %s\n%s%i\n\n", c->user, ip, "client connection id is ", c->id);
  c->blocksize = 10;
  if (c->clflags & 0x800) {
    snetreqvals(h, c->vals);
    c->blocksize = c->vals[2] > 0 ? c->vals[2] : 10;
  }
  if (reply(c, h, &r, true) != 0) {
    snetfail(c, "error sending message to client\n", 0, nullptr, nullptr, nullptr, 0);
    return false;
  }
  return true;
}

// Returns after the connection has ended (the disconnect always ends it).
void disconnectreq(snetclnt_t *c, snethdr_t *h) {
  unsigned char body[128];
  void *parts[1] = {body};
  const int32_t len = 128;
  if (snetrecvbody(c, parts, &len, 1, h, c->align) != 0) {
    snetfail(c, "Error receiving/sending message\n", 0, nullptr, nullptr, nullptr, 0);
    return;
  }
  const int32_t rc = kxqldisconnect(c->tok);
  c->tok = nullptr;
  dropslots(c);
  char ip[16];
  snetpeer(c, ip);
  result_t r;
  if (rc != 0) {
    hslog("%s%s  %s %s%i\n%s%i\n\n", "client : ", c->user, ip,
          "Unable to disconnect from the VORN server. return code = ", rc, "client connection id is ", c->id);
    const char *m = nullptr;
    const int32_t ml = lastmsg(&m);
    if (ml > 0) std::printf("KXQL message is %.*s\n", static_cast<int>(ml), m);
    char code[21];
    std::snprintf(code, sizeof code, "%d", rc);
    setresult(c, &r, code, m, ml);
    failreply(c, h, &r, false);
    return;
  }
  setresult(c, &r, "", "", 0);
  if (reply(c, h, &r, false) != 0) {
    snetfail(c, "error sending message to client\n", 0, nullptr, nullptr, nullptr, 0);
    return;
  }
  const void *zp[1] = {kZero};
  const int32_t zl[1] = {256};
  (void)snetreply(c, zp, zl, 1, h, c->align, nullptr);
  hslog("%s%s  %s %s\n%s%i\n\n", "client : ", c->user, ip, " has disconnected ", "client connection id is ", c->id);
  snetfail(c, "", 0, nullptr, nullptr, nullptr, 0);
}

// ---- Statements: prepare, execute, free, describe and fetch.

constexpr char kResetVorn[] = "reset sqlgrammar=vorn;";
constexpr char kResetOdbc[] = "reset sqlgrammar=odbc;";
constexpr char kNoSlot[] = "Select Statement Index Not Found";

// Performs a statement whose token is not kept.
void performonly(snetclnt_t *c, const char *text) {
  int32_t actions = 0;
  kxqlstmttok_t *t = nullptr;
  (void)kxqlperform(c->tok, text, static_cast<int32_t>(std::strlen(text)), &actions, &t);
  if (t != nullptr) kxqlfreestok(t);
}

// The first free slot, or -1 when all are taken.
int firstfree(const snetclnt_t *c) {
  for (int i = 0; i < SNET_NSLOTS; i++) {
    if (c->slots[i].tok == nullptr) return i;
  }
  return -1;
}

// Clears a slot entirely and frees its fetch buffer (the statement token is the caller's to release).
void clearslot(snetslot_t *s) {
  std::free(s->fbuf);
  std::memset(s, 0, sizeof *s);
}

// The statement text with every password value masked, for a log line.
std::string masked(const char *text) {
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  std::string out(3 * n + 64, '\0');
  if (n > 0) out.resize(static_cast<size_t>(kxqlmasktext(text, static_cast<int32_t>(n), out.data(),
                                                         static_cast<int32_t>(out.size()))));
  else out.clear();
  return out;
}

void logtext(snetclnt_t *c, const char *what, const char *text) {
  char ip[16];
  snetpeer(c, ip);
  hslog("%s%s  %s\n%s%s\n\n", "client : ", c->user, ip, what, masked(text).c_str());
}

// Receives and drops the body parts of the lengths given (a refused request's body), keeping the stream in
// step. false when the connection closes or a receive fails.
bool drainbody(snetclnt_t *c, const int32_t *lens, int count, const snethdr_t *h) {
  unsigned char sink[4096];
  int64_t r = 96 + 8 * snethdrn(h);
  for (int i = 0; i < count; i++) {
    int64_t left = lens[i] + snetpad(r + lens[i], c->align);
    r += left;
    while (left > 0) {
      const int64_t k = left < static_cast<int64_t>(sizeof sink) ? left : static_cast<int64_t>(sizeof sink);
      if (snetrecvall(c->sock, sink, k) != 0) return false;
      left -= k;
    }
  }
  return true;
}

// A reply on header h: 256 zero bytes, the result record, and a part 2 when `p2len` is not negative.
int replyparts(snetclnt_t *c, snethdr_t *h, const result_t *r, const void *p2, int32_t p2len) {
  unsigned char packed[SNET_RESULT_PACKED];
  int32_t rl = 0;
  const void *rp = wire(c, r, packed, &rl);
  const void *parts[3] = {kZero, rp, p2};
  const int32_t lens[3] = {256, rl, p2len};
  return snetreply(c, parts, lens, p2len >= 0 ? 3 : 2, h, c->align, nullptr);
}

// The failure reply of a request (status -2): code, message, the server values when `svals`.
int failure(snetclnt_t *c, snethdr_t *h, const char *code, const char *msg, int32_t msglen, bool svals,
            const void *p2, int32_t p2len) {
  result_t r;
  setresult(c, &r, code, msg, msglen);
  if (svals && c->tok != nullptr) {
    int64_t sv[2] = {0, 0};
    kxqlgetsvals(c->tok, sv);
    setsvals(c, &r, sv);
  }
  snethdrsetstatus(h, -2);
  return replyparts(c, h, &r, p2, p2len);
}

int failmsg(snetclnt_t *c, snethdr_t *h, const char *code, bool svals, const void *p2, int32_t p2len) {
  const char *m = nullptr;
  const int32_t ml = lastmsg(&m);
  return failure(c, h, code, m, ml, svals, p2, p2len);
}

// The blank statement refusal: status -2 and one part of 256 zero bytes. false when the connection ended.
bool blank(snetclnt_t *c, snethdr_t *h, const char *what) {
  char ip[16];
  snetpeer(c, ip);
  hslog("%s%s  %s\n%s%s\n\n", "client : ", c->user, ip, what, " ");
  snethdrsetstatus(h, -2);
  const void *parts[1] = {kZero};
  const int32_t lens[1] = {256};
  if (snetreply(c, parts, lens, 1, h, c->align, nullptr) != 0) {
    snetfail(c, "error sending message to client\n", 0, nullptr, nullptr, nullptr, 0);
    return false;
  }
  return true;
}

// Receives the statement text (and, with `extra`, the 128-byte part after it) into a new statement text
// buffer: a trailing NUL dropped, every white-space character made a blank. false when the receive failed.
bool recvtext(snetclnt_t *c, const snethdr_t *h, int32_t len, unsigned char *extra, int32_t *outlen) {
  std::free(c->stmttext);
  c->stmttext = static_cast<char *>(std::calloc(static_cast<size_t>(len) + 1, 1));
  if (c->stmttext == nullptr) return false;
  void *parts[2] = {c->stmttext, extra};
  const int32_t lens[2] = {len, 128};
  if (snetrecvbody(c, parts, lens, extra != nullptr ? 2 : 1, h, c->align) != 0) return false;
  if (len > 0 && c->stmttext[len - 1] == '\0') len--;
  for (int32_t i = 0; i < len; i++) {
    const char ch = c->stmttext[i];
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r') c->stmttext[i] = ' ';
  }
  *outlen = len;
  return true;
}

// Reads the client's values of a request when it sends its block size (flag 0x800): the connection's block
// size becomes value 2.
bool takeblock(snetclnt_t *c, const snethdr_t *h) {
  if ((c->clflags & 0x800) == 0) return false;
  snetreqvals(h, c->vals);
  c->blocksize = c->vals[2];
  return true;
}

// false when the connection has ended.
bool preparereq(snetclnt_t *c, snethdr_t *h) {
  const unsigned char zero8[8] = {};
  const int32_t len = static_cast<int32_t>(snetget32(h->b + 64));
  if (len <= 0) {
    // The client's 128-byte part still follows an empty text: it is read to stay in step.
    const int32_t lens[2] = {0, 128};
    if (len == 0 && !drainbody(c, lens, 2, h)) {
      snetfail(c, "Error receiving/sending message\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
    return blank(c, h, "Blank query during prepare ");
  }
  if (len > SNET_STMTMAX) {
    const int32_t lens[2] = {len, 128};
    if (!drainbody(c, lens, 2, h)) {
      snetfail(c, "Error receiving/sending message\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
    static const char m[] = "Statement too long";
    if (failure(c, h, "0", m, static_cast<int32_t>(sizeof m - 1), true, zero8, 8) != 0) {
      snetfail(c, "error sending message to client\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
    return true;
  }
  unsigned char rel[128];
  int32_t n = 0;
  if (!recvtext(c, h, len, rel, &n)) {
    snetfail(c, "Error receiving/sending message\n", 0, nullptr, nullptr, nullptr, 0);
    return false;
  }
  int s = firstfree(c);
  const bool flag = takeblock(c, h);
  // The release list: up to 64 slot numbers ended by -1.
  for (int i = 0; i < 64; i++) {
    uint16_t v = snetget16(rel + 2 * i);
    if (c->layout != 0 && c->byteorder == 0) v = static_cast<uint16_t>((v >> 8) | (v << 8));
    const int e = static_cast<int16_t>(v);
    if (e == -1) break;
    int32_t rc = 0;
    if (e < 0 || e >= SNET_NSLOTS) {
      rc = -1;
    } else if (c->slots[e].tok != nullptr) {
      rc = kxqlfreestok(c->slots[e].tok);
      c->slots[e].tok = nullptr;
      clearslot(&c->slots[e]);
    }
    if (rc != 0) {
      logtext(c, "Unable to do deferred destroy during prepare for: ", c->stmttext);
      const int sent = e < 0 || e >= SNET_NSLOTS
                           ? failure(c, h, "0", kNoSlot, static_cast<int32_t>(sizeof kNoSlot - 1), true, zero8, 8)
                           : failmsg(c, h, "0", true, zero8, 8);
      if (sent != 0) {
        snetfail(c, "error sending message to client\n", 0, nullptr, nullptr, nullptr, 0);
        return false;
      }
      return true;
    }
  }
  if (s < 0) s = firstfree(c);
  if (s < 0) {
    if (failure(c, h, "0", kNoSlot, static_cast<int32_t>(sizeof kNoSlot - 1), true, zero8, 8) != 0) {
      snetfail(c, "error sending message to client\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
    return true;
  }
  snetslot_t *slot = &c->slots[s];
  slot->blocksize = flag ? (slot->blocksize > 0 ? slot->blocksize : c->vals[2]) : 10;
  const bool label = snetlabelscan(c->stmttext, n);
  if (label) performonly(c, kResetVorn);
  int32_t actions = 0;
  int32_t rc = kxqlperform(c->tok, c->stmttext, n, &actions, &slot->tok);
  bool ok = true;
  if (rc != 0) {
    logtext(c, "Unable to prepare for: ", c->stmttext);
    slot->tok = nullptr;
    std::free(c->stmttext);
    c->stmttext = nullptr;
    ok = failmsg(c, h, "0", true, zero8, 8) == 0;
  } else {
    int32_t ncols = 0;
    kxqltinfo_t *ti = nullptr;
    if (slot->tok != nullptr && (rc = kxqltabinfo(slot->tok, &ti)) != 0) {
      logtext(c, "error getting table info for: ", c->stmttext);
      std::free(c->stmttext);
      c->stmttext = nullptr;
      ok = failmsg(c, h, "0", true, zero8, 8) == 0;
    } else {
      if (ti != nullptr) {
        slot->tinfo = *ti;
        ncols = ti->ncols;
      }
      result_t r;
      setresult(c, &r, "", "", 0);
      int64_t sv[2] = {0, 0};
      kxqlgetsvals(c->tok, sv);
      setsvals(c, &r, sv);
      unsigned char p2[8];
      if (c->layout != 0) {
        put32native(c, p2, s);
        put32native(c, p2 + 4, ncols);
      } else {
        snetput32(p2, static_cast<uint32_t>(s));
        snetput32(p2 + 4, static_cast<uint32_t>(ncols));
      }
      ok = replyparts(c, h, &r, p2, 8) == 0;
    }
  }
  if (label) performonly(c, kResetOdbc);
  if (!ok) {
    snetfail(c, "error sending message to client\n", 0, nullptr, nullptr, nullptr, 0);
    return false;
  }
  return true;
}

bool executereq(snetclnt_t *c, snethdr_t *h) {
  const int32_t len = static_cast<int32_t>(snetget32(h->b + 64));
  if (len <= 0) return blank(c, h, "Blank query during execute ");
  if (len > SNET_STMTMAX) {
    if (!drainbody(c, &len, 1, h)) {
      snetfail(c, "Error receiving/sending message\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
    static const char m[] = "Statement too long";
    if (failure(c, h, "0", m, static_cast<int32_t>(sizeof m - 1), true, nullptr, -1) != 0) {
      snetfail(c, "Error writing to client socket during execute.\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
    return true;
  }
  int32_t n = 0;
  if (!recvtext(c, h, len, nullptr, &n)) {
    snetfail(c, "Error receiving/sending message\n", 0, nullptr, nullptr, nullptr, 0);
    return false;
  }
  const int s = firstfree(c);
  if (s < 0) {
    std::free(c->stmttext);
    c->stmttext = nullptr;
    if (failure(c, h, "0", kNoSlot, static_cast<int32_t>(sizeof kNoSlot - 1), true, nullptr, -1) != 0) {
      snetfail(c, "Error writing to client socket during execute.\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
    return true;
  }
  snetslot_t *slot = &c->slots[s];
  (void)perform(c, slot, kResetVorn, static_cast<int32_t>(sizeof kResetVorn - 1));
  const int32_t rc = perform(c, slot, c->stmttext, n);
  int sent;
  if (rc != 0) {
    char ip[16];
    snetpeer(c, ip);
    hslog("%s%s  %s\n%s%s%s%i\n%s%i\n\n", "client : ", c->user, ip, "error EXECUTing ", masked(c->stmttext).c_str(),
          "KXQL return code is = ", rc, "client connection id is ", c->id);
    char code[21];
    std::snprintf(code, sizeof code, "%d", rc);
    sent = failmsg(c, h, code, true, nullptr, -1);
  } else {
    result_t r;
    setresult(c, &r, "", "", 0);
    int64_t sv[2] = {0, 0};
    kxqlgetsvals(c->tok, sv);
    setsvals(c, &r, sv);
    sent = replyparts(c, h, &r, nullptr, -1);
  }
  if (sent != 0) {
    snetfail(c, "Error writing to client socket during execute.\n", 0, nullptr, nullptr, nullptr, 0);
    return false;
  }
  if (slot->tok != nullptr) kxqlfreestok(slot->tok);
  slot->tok = nullptr;
  std::free(c->stmttext);
  c->stmttext = nullptr;
  (void)perform(c, slot, kResetOdbc, static_cast<int32_t>(sizeof kResetOdbc - 1));
  if (slot->tok != nullptr) kxqlfreestok(slot->tok);
  slot->tok = nullptr;
  return true;
}

bool freereq(snetclnt_t *c, snethdr_t *h) {
  unsigned char body[128];
  void *parts[1] = {body};
  const int32_t len = 128;
  if (snetrecvbody(c, parts, &len, 1, h, c->align) != 0) {
    snetfail(c, "Error receiving/sending message\n", 0, nullptr, nullptr, nullptr, 0);
    return false;
  }
  const int e = static_cast<uint16_t>(snethdrval(h, 1));
  char ip[16];
  snetpeer(c, ip);
  if (e >= SNET_NSLOTS) {
    if (failure(c, h, "0", kNoSlot, static_cast<int32_t>(sizeof kNoSlot - 1), false, nullptr, -1) != 0) {
      snetfail(c, "error sending message to client\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
    return true;
  }
  snetslot_t *slot = &c->slots[e];
  const char *m = nullptr;
  int32_t rc = 0;
  if (slot->tok == nullptr) {
    // A free slot: reported with code 0.
    hslog("%s%s  %s%s%i\n%s%i\n\n", "client : ", c->user, ip, " Error freeing kxql statement token: \n", 0,
          "client connection id is ", c->id);
    std::printf("Error freeing kxql statement token: %i\n", 0);
    const int32_t ml = lastmsg(&m);
    if (ml > 0) std::printf("KXQL message is %.*s\n", static_cast<int>(ml), m);
    if (failure(c, h, "0", m, ml, false, nullptr, -1) != 0) {
      snetfail(c, "NULL statement token.\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
  } else if ((rc = kxqlfreestok(slot->tok)) != 0) {
    hslog("%s%s  %s%s%i\n%s%i\n\n", "client : ", c->user, ip, " Error freeing kxql statement token: \n", rc,
          "client connection id is ", c->id);
    std::printf("Error freeing kxql statement token: %i\n", rc);
    const int32_t ml = lastmsg(&m);
    if (ml > 0) std::printf("KXQL message is %.*s\n", static_cast<int>(ml), m);
    char code[21];
    std::snprintf(code, sizeof code, "%d", rc);
    // The interface has let the statement go whatever its code: the slot does not keep it.
    slot->tok = nullptr;
    if (failure(c, h, code, m, ml, false, nullptr, -1) != 0) {
      snetfail(c, "Error freeing statement token.\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
  } else {
    slot->tok = nullptr;
    result_t r;
    setresult(c, &r, "", "", 0);
    if (replyparts(c, h, &r, nullptr, -1) != 0) {
      snetfail(c, "error sending message to client\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
  }
  clearslot(slot);
  std::free(c->stmttext);
  c->stmttext = nullptr;
  return true;
}

void putbe16(unsigned char *p, int v) { snetput16(p, static_cast<uint16_t>(v)); }
void put16native(snetclnt_t *c, unsigned char *p, int v) {
  const int16_t x = static_cast<int16_t>(v);
  std::memcpy(p, &x, 2);
  snetswap(c, p, 2);
}
void put32(snetclnt_t *c, unsigned char *p, int32_t v) {
  if (c->layout != 0) put32native(c, p, v); else snetput32(p, static_cast<uint32_t>(v));
}
void put16(snetclnt_t *c, unsigned char *p, int v) {
  if (c->layout != 0) put16native(c, p, v); else putbe16(p, v);
}
void fixed32(unsigned char *p, const char *t) {
  if (t != nullptr) std::memcpy(p, t, 32);
}

// One column entry in the client's layout (448 bytes aligned, 458 packed); names cut at 32 bytes and labels
// at 256.
void coldesc(snetclnt_t *c, const kxqlcol_t &k, unsigned char *p) {
  const int nl = k.name != nullptr ? std::clamp(k.namelen, 0, 32) : 0;
  const int ll = k.label != nullptr ? std::clamp(k.labellen, 0, 256) : 0;
  const bool packed = c->layout == 0;
  const int o = packed ? 4 : 0;  // the packed entry has a second zero word before the name length
  put32(c, p, k.type);
  put32(c, p + 4, k.size);
  put16(c, p + 12 + o, nl);
  if (nl > 0) std::memcpy(p + 14 + o, k.name, static_cast<size_t>(nl));
  put16(c, p + 46 + o, nl);
  if (nl > 0) std::memcpy(p + 48 + o, k.name, static_cast<size_t>(nl));
  put16(c, p + 80 + o, ll);
  if (ll > 0) std::memcpy(p + 82 + o, k.label, static_cast<size_t>(ll));
  put16(c, p + 338 + o, 32);
  fixed32(p + 340 + o, k.format);
  put16(c, p + 372 + o, k.formatw);
  put16(c, p + 374 + o, k.formatd);
  put16(c, p + 376 + o, 32);
  fixed32(p + 378 + o, k.informat);
  put16(c, p + 410 + o, k.informatw);
  put16(c, p + 412 + o, k.informatd);
  if (packed) {
    snetput32(p + 426, static_cast<uint32_t>(k.offset));
  } else {
    put32(c, p + 424, k.offset);
    const int32_t z = k.size == 0 ? 1 : 0;
    std::memcpy(p + 432, &z, 4);
  }
}

bool describereq(snetclnt_t *c, snethdr_t *h) {
  const int e = static_cast<uint16_t>(snethdrval(h, 1));
  char ip[16];
  snetpeer(c, ip);
  const int width = c->layout != 0 ? 448 : 458;
  snetslot_t *slot = e < SNET_NSLOTS ? &c->slots[e] : nullptr;
  if (slot != nullptr) {
    if (takeblock(c, h) && c->vals[2] > 0) slot->blocksize = c->vals[2];
    if (!(c->clflags & 0x800)) slot->blocksize = 10;
  }
  if (slot == nullptr || slot->tok == nullptr) {
    hslog("%s%s  %s%s\n%s%i\n\n", "client : ", c->user, ip, " statement token mismatch", "client connection id is ",
          c->id);
    if (failure(c, h, "0", kNoSlot, static_cast<int32_t>(sizeof kNoSlot - 1), false, kZero,
                c->layout != 0 ? -1 : 0) != 0) {
      snetfail(c, "Error writing to client socket during describe.\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
    return true;
  }
  const int32_t ncols = slot->tinfo.ncols;
  const size_t bytes = static_cast<size_t>(ncols > 0 ? ncols : 0) * static_cast<size_t>(width);
  auto *arr = static_cast<unsigned char *>(std::calloc(bytes + 1, 1));
  if (arr == nullptr) {
    hslog("%s%s  %s%s\n%s%i\n\n", "client : ", c->user, ip, " out of memory during DESCRIBE\n",
          "client connection id is ", c->id);
    static const char m[] = "VORNODBC Internal Error: Out of memory";
    if (failure(c, h, "0", m, static_cast<int32_t>(sizeof m - 1), false, kZero, c->layout != 0 ? -1 : 0) != 0) {
      snetfail(c, "Error writing to client socket during describe.\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
    return true;
  }
  int32_t got = 0;
  kxqlcol_t *cols = nullptr;
  int sent;
  if (kxqlcolinfo(slot->tok, &got, &cols) != 0 || cols == nullptr) {
    hslog("%s%s  %s%s%i\n%s%i\n\n", "client : ", c->user, ip, " error getting table info for select statement id: ", e,
          "client connection id is ", c->id);
    const char *m = nullptr;
    const int32_t ml = lastmsg(&m);
    if (ml > 0) std::printf("KXQL message is %.*s\n", static_cast<int>(ml), m);
    sent = failure(c, h, "0", m, ml, true, arr, c->layout != 0 ? -1 : static_cast<int32_t>(bytes));
  } else {
    slot->cols = cols;
    slot->ncols = got < ncols ? got : ncols;
    for (int i = 0; i < slot->ncols; i++) coldesc(c, cols[i], arr + static_cast<size_t>(i) * width);
    result_t r;
    setresult(c, &r, "", "", 0);
    int64_t sv[2] = {0, 0};
    kxqlgetsvals(c->tok, sv);
    setsvals(c, &r, sv);
    sent = replyparts(c, h, &r, arr, static_cast<int32_t>(static_cast<size_t>(slot->ncols) * width));
  }
  std::free(arr);
  if (sent != 0) {
    snetfail(c, "Error writing to client socket during describe.\n", 0, nullptr, nullptr, nullptr, 0);
    return false;
  }
  return true;
}

// Lays the slot's fetch reply out for its block size (R) on header h: 0, or -1 when there is no memory.
int fetchlayout(snetclnt_t *c, snetslot_t *slot, snethdr_t *h) {
  std::free(slot->fbuf);
  slot->fbuf = nullptr;
  if (slot->cols == nullptr) {
    int32_t got = 0;
    kxqlcol_t *cols = nullptr;
    if (kxqlcolinfo(slot->tok, &got, &cols) != 0 || cols == nullptr) return -1;
    slot->cols = cols;
    slot->ncols = got < slot->tinfo.ncols ? got : slot->tinfo.ncols;
  }
  int32_t nnum = 0, nchar = 0, cw = 0;
  for (int i = 0; i < slot->ncols; i++) {
    if (slot->cols[i].type == 1) nnum++;
    if (slot->cols[i].type == 2) {
      nchar++;
      cw += slot->cols[i].size;
    }
  }
  int64_t want;
  if (c->clflags & 0x800) {
    want = slot->blocksize > 0 ? slot->blocksize : 10;
  } else if (std::memcmp(c->appname, "ODBCAPPL", 8) == 0) {
    want = std::max<int64_t>(10, 8192 / (cw + 8 * int64_t{nnum} + (c->layout != 0 ? 10 : 18)));
  } else {
    want = 10;
  }
  const int32_t rl = c->layout != 0 ? SNET_RESULT_ALIGNED : SNET_RESULT_PACKED;
  // A block whose reply would exceed SNET_FETCHMAX carries fewer rows.
  const int64_t perrow = 8 * int64_t{nnum} + nchar + 1 + cw;
  const int64_t room = (SNET_FETCHMAX - SNET_HDRMAX - 2 * SNET_MAXALIGN * 3 - 256 - rl - 16) / perrow;
  const int64_t rows = std::max<int64_t>(1, std::min(want, room));
  const int64_t numbytes = 8 * nnum * rows;
  const int64_t markers = (nchar + 1) * rows;
  const int64_t m = c->layout != 0 ? ((numbytes + 15) / 8 * 8) + 4 : numbytes + 16;
  const int64_t cc = m + markers;
  const int64_t d = cc + int64_t{cw} * rows;
  if (d > INT32_MAX) return -1;
  const int32_t lens[3] = {256, rl, static_cast<int32_t>(d)};
  const int64_t size = snetreplysize(h, lens, 3, c->align);
  if (size < 0) return -1;
  auto *buf = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(size), 1));
  if (buf == nullptr) return -1;
  // The header with its reply lengths and body length, as snetreply lays a reply out.
  const int64_t hl = 48 + int64_t{snetget32(h->b + 4)};
  for (int i = 0; i < 3; i++) snetput32(h->b + 68 + 8 * i, static_cast<uint32_t>(lens[i]));
  const int64_t hpad = snetpad(hl, c->align);
  snetput32(h->b + 8, static_cast<uint32_t>(size - hl - hpad));
  std::memcpy(buf, h->b, static_cast<size_t>(hl));
  int64_t at = hl + hpad, r = hl;
  int64_t offs[3];
  for (int i = 0; i < 3; i++) {
    offs[i] = at;
    r += lens[i];
    const int64_t pad = snetpad(r, c->align);
    r += pad;
    at += lens[i] + pad;
  }
  slot->fbuf = buf;
  slot->fbuflen = size;
  slot->resoff = offs[1];
  slot->dataoff = offs[2];
  slot->datalen = static_cast<int32_t>(d);
  slot->rows = static_cast<int32_t>(rows);
  slot->asked = static_cast<int32_t>(want);
  slot->nnum = nnum;
  slot->nchar = nchar;
  slot->charwidth = cw;
  slot->moff = static_cast<int32_t>(m);
  slot->coff = static_cast<int32_t>(cc);
  return 0;
}

// Copies one row into row k of the data part.
void fetchrow(const snetclnt_t *c, const snetslot_t *slot, const unsigned char *row, int32_t k, unsigned char *data) {
  unsigned char *num = data + 8 + int64_t{8} * slot->nnum * k;
  unsigned char *chr = data + slot->coff + int64_t{slot->charwidth} * k;
  for (int i = 0; i < slot->ncols; i++) {
    const kxqlcol_t &col = slot->cols[i];
    const unsigned char *src = row + col.offset;
    if (col.type == 1) {
      snetnumslot(c, src, col.size, num);
      num += 8;
    } else if (col.type == 2) {
      if (col.size > 0) std::memcpy(chr, src, static_cast<size_t>(col.size));
      chr += col.size > 0 ? col.size : 0;
    }
  }
  data[slot->moff + int64_t{slot->nchar + 1} * k] = 2;
}

bool fetchreq(snetclnt_t *c, snethdr_t *h) {
  const int e = static_cast<uint16_t>(snethdrval(h, 1));
  char ip[16];
  snetpeer(c, ip);
  snetslot_t *slot = e < SNET_NSLOTS ? &c->slots[e] : nullptr;
  if (slot == nullptr || slot->tok == nullptr) {
    hslog("%s%s  %s%s\n%s%i\n\n", "client : ", c->user, ip, " statement token mismatch", "client connection id is ",
          c->id);
    if (failure(c, h, "0", kNoSlot, static_cast<int32_t>(sizeof kNoSlot - 1), false, nullptr, -1) != 0) {
      snetfail(c, "Error writing to client socket during fetch.\n", 0, nullptr, nullptr, nullptr, 0);
      return false;
    }
    return true;
  }
  if (takeblock(c, h) && c->vals[2] > 0) slot->blocksize = c->vals[2];
  // A block size changed after the reply was laid out lays it out again.
  const bool relayout = slot->fbuf != nullptr && (c->clflags & 0x800) && slot->blocksize > 0 &&
                        slot->blocksize != slot->asked;
  if (slot->fbuf == nullptr || relayout) {
    if (fetchlayout(c, slot, h) != 0) {
      hslog("not enough memory for fetch buffer\n");
      hslog("%s%s  %s%s\n%s%i\n\n", "client : ", c->user, ip, "Error allocating a fetch buffer\n",
            "client connection id is ", c->id);
      static const char m[] = "VORNSNET Server: error getting buffer   ";
      if (failure(c, h, "0", m, static_cast<int32_t>(sizeof m - 1), false, nullptr, -1) != 0) {
        snetfail(c, "Error writing to client socket during fetch.\n", 0, nullptr, nullptr, nullptr, 0);
        return false;
      }
      return true;
    }
  }
  unsigned char *data = slot->fbuf + slot->dataoff;
  std::memset(data, 0, static_cast<size_t>(slot->datalen));
  if (c->layout == 0) {
    snetput32(data + 4, static_cast<uint32_t>(slot->nnum));
    snetput32(data + 8 * int64_t{slot->nnum} * slot->rows + 12,
              static_cast<uint32_t>((slot->nchar + 1) * slot->rows));
  }
  result_t r;
  setresult(c, &r, "", "", 0);
  int32_t rc = 0;
  if (slot->eod) {
    data[slot->moff] = 0;
  } else {
    int32_t k = 0;
    for (; k < slot->rows; k++) {
      void *row = nullptr;
      int32_t rowlen = 0;
      rc = kxqlfetch(slot->tok, &row, &rowlen);
      if (rc != 0 || row == nullptr) break;
      slot->rowbuf = row;
      fetchrow(c, slot, static_cast<const unsigned char *>(row), k, data);
    }
    if (k < slot->rows) {
      data[slot->moff + int64_t{slot->nchar + 1} * k] = 0;
      slot->eod = 1;
      if (rc == KXQL_ENDDATA) {
        setresult(c, &r, "257", "Warning: End of file.", 21);
      } else if (rc != 0) {
        hslog("%s%s  %s%s\n%s%i\n%s%s\n%s%i\n\n", "client : ", c->user, ip, "\nError Fetching data\n",
              "client connection id is ", c->id, "query is: ", masked(c->stmttext).c_str(), "KXQL return code = ", rc);
        int sent;
        if (rc >= -8 && rc <= -1) {
          const char *m = nullptr;
          const int32_t ml = lastmsg(&m);
          std::printf("KXQL message is %.*s\n", static_cast<int>(ml), m);
          char code[21];
          std::snprintf(code, sizeof code, "%d", rc);
          sent = failure(c, h, code, m, ml, false, nullptr, -1);
        } else {
          static const char m[] = "Error fetching data from SNET Server";
          sent = failure(c, h, "0", m, static_cast<int32_t>(sizeof m - 1), false, nullptr, -1);
        }
        if (sent != 0) {
          snetfail(c, "Error writing to client socket during fetch.\n", 0, nullptr, nullptr, nullptr, 0);
          return false;
        }
        return true;
      }
    }
  }
  int64_t sv[2] = {0, 0};
  kxqlgetsvals(c->tok, sv);
  setsvals(c, &r, sv);
  unsigned char packed[SNET_RESULT_PACKED];
  int32_t rl = 0;
  const void *rp = wire(c, &r, packed, &rl);
  std::memcpy(slot->fbuf + slot->resoff, rp, static_cast<size_t>(rl));
  if (snetsendall(c->sock, slot->fbuf, slot->fbuflen) != 0) {
    snetfail(c, "Error writing to client socket during fetch.\n", 0, nullptr, nullptr, nullptr, 0);
    return false;
  }
  return true;
}

void serve(snetclnt_t *c) {
  if (hs_abort_routine_key == nullptr ||
      hskeyset(hs_abort_routine_key, reinterpret_cast<void *>(&snetabort)) != 0) {
    snetfail(c, "unable to set snet_sig_clnup\n", 0, nullptr, nullptr, nullptr, 0);
    return;
  }
  if (g_clientkey == nullptr || hskeyset(g_clientkey, c) != 0) {
    snetfail(c, "unable to set client_handle\n", 0, nullptr, nullptr, nullptr, 0);
    return;
  }
  int32_t align = 0, byteorder = 0;
  std::memset(c->creds, 0, sizeof c->creds);
  if (snetwqeopen(c, &align, &byteorder, c->creds, &c->credlen) != 0) {
    snetfail(c, "", 0, nullptr, nullptr, nullptr, 0);
    return;
  }
  size_t u = 0;
  while (u < SNET_USERMAX && u < static_cast<size_t>(c->credlen) && c->creds[u] != '.' && c->creds[u] != ' ') {
    c->user[u] = c->creds[u];
    u++;
  }
  c->user[u] = '\0';
  c->blocksize = 10;
  for (;;) {
    snethdr_t h;
    if (snetrecvhdr(c->sock, &h, c->align) != 0) {
      snetfail(c, "error receiving message header\n", 0, nullptr, nullptr, nullptr, 0);
      return;
    }
    if (snethdrmagic(&h) != SNET_MAGIC || snethdrkind(&h) != SNET_KIND_REQUEST) {
      snetfail(c, "magic number mismatch\n", 0, nullptr, nullptr, nullptr, 0);
      return;
    }
    switch (snethdrval(&h, 0)) {
      case SNET_CONNECT:
        if (!connectreq(c, &h)) return;
        break;
      case SNET_DISCONNECT:
        disconnectreq(c, &h);
        return;
      case SNET_PREPARE:
        if (!preparereq(c, &h)) return;
        break;
      case SNET_EXECUTE:
        if (!executereq(c, &h)) return;
        break;
      case SNET_FREESTMT:
        if (!freereq(c, &h)) return;
        break;
      case SNET_DESCRIBE:
        if (!describereq(c, &h)) return;
        break;
      case SNET_FETCH:
        if (!fetchreq(c, &h)) return;
        break;
      default:
        // Any other type is skipped: no body, no reply.
        break;
    }
  }
}

}  // namespace

bool snetlabelscan(const char *text, int32_t len) {
  std::string u(text, static_cast<size_t>(len));
  for (char &ch : u) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  size_t i = 0;
  while (i < u.size() && (u[i] == ' ' || u[i] == ',')) i++;
  size_t e = i;
  while (e < u.size() && u[e] != ' ' && u[e] != ',') e++;
  if (u.compare(i, e - i, "SELECT") != 0) return false;
  const size_t at = u.find("LABEL");
  if (at == std::string::npos) return false;
  if (u.compare(at, 6, "LABEL=") == 0) return true;
  size_t w = at + 5;
  if (w < u.size() && u[w] != ' ' && u[w] != ',') return false;
  while (w < u.size() && (u[w] == ' ' || u[w] == ',')) w++;
  return w < u.size() && u[w] == '=';
}

void snetnumslot(const snetclnt_t *c, const unsigned char *src, int32_t size, unsigned char out[8]) {
  if (size >= 8) {
    if (c->layout != 0) {
      std::memcpy(out, src, 8);
    } else {
      for (int b = 0; b < 8; b++) out[b] = src[7 - b];
    }
    return;
  }
  const int sz = size > 0 ? size : 0;
  unsigned char v[8] = {};
  std::memcpy(v + 8 - sz, src, static_cast<size_t>(sz));
  if (c->layout != 0 && c->byteorder == 0) {
    for (int b = 0; b < 8; b++) out[b] = v[7 - b];
  } else {
    std::memcpy(out, v, 8);
  }
}

snetclnt_t *snetclntnew(int sock, const sockaddr_in *peer, int32_t id) {
  auto *c = static_cast<snetclnt_t *>(std::calloc(1, sizeof(snetclnt_t)));
  if (c == nullptr) {
    hslog("Unable to allocate memory: Tag=%s Line=%d\n", "CLIENT", __LINE__);
    return nullptr;
  }
  c->sock = sock;
  c->id = id;
  if (peer != nullptr) c->addr = *peer;
  c->blocksize = 10;
  return c;
}

int snetkeyinit(void) {
  if (hs_abort_routine_key == nullptr) {
    const hs_rc_t rc = hskeycreate(&hs_abort_routine_key, nullptr);
    if (rc != 0) return static_cast<int>(rc);
  }
  if (g_clientkey == nullptr) {
    const hs_rc_t rc = hskeycreate(&g_clientkey, nullptr);
    if (rc != 0) return static_cast<int>(rc);
  }
  return 0;
}

void snetclntend(snetclnt_t *c, bool freerecord) {
  void *mine = nullptr;
  if (g_clientkey != nullptr && hskeyget(g_clientkey, &mine) == 0 && mine == c) {
    hskeyset(g_clientkey, nullptr);
    if (hs_abort_routine_key != nullptr) hskeyset(hs_abort_routine_key, nullptr);
  }
  if (c->tok != nullptr) {
    kxqldisconnect(c->tok);
    c->tok = nullptr;
    dropslots(c);
  }
  if (c->sock >= 0) {
    hssockclose(c->sock);
    c->sock = -1;
  }
  explicit_bzero(c->creds, sizeof c->creds);
  explicit_bzero(c->constr, sizeof c->constr);
  c->credlen = 0;
  std::free(c->stmttext);
  c->stmttext = nullptr;
  if (freerecord) std::free(c);
}

void snetabort(void) {
  void *v = nullptr;
  if (g_clientkey == nullptr || hskeyget(g_clientkey, &v) != 0 || v == nullptr) return;
  auto *c = static_cast<snetclnt_t *>(v);
  if (hs_abort_routine_key != nullptr) hskeyset(hs_abort_routine_key, nullptr);
  hslog("Thread Aborting.  Client connection id %d\n", c->id);
  hskeyset(g_clientkey, nullptr);
  snetclntend(c, false);
}

void *snetclient(void *arg) {
  serve(static_cast<snetclnt_t *>(arg));
  return nullptr;
}
