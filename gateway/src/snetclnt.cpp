// The thread of one client connection: handshake, the request loop, the result record of every reply, the
// connect and disconnect requests, and the clean-up at the end of the connection or of a faulting thread.
#include "snetclnt.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "hslog.h"
#include "hssock.h"
#include "hsthread.h"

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

// Forgets the statement tokens of the connection (its disconnect frees them).
void dropslots(snetclnt_t *c) {
  for (auto &s : c->slots) s.tok = nullptr;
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
      default:
        // Statements and fetch are not served yet; any other type is skipped: no body, no reply.
        break;
    }
  }
}

}  // namespace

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
