// LIBNAME assignment: which server and domain a libref means (options, host macro variables, the name
// server), the connection it shares or opens with its login, the library-assign request (method 0) and the
// library handle made from its reply, with the connection string, the display path and the libref's own
// data socket on a shared connection.
#include "hpxassign.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <initializer_list>
#include <cstdio>
#include <cstring>

#include "hpdereq.h"
#include "hpxconn.h"
#include "hpxdesc.h"
#include "hpxdsock.h"
#include "hpxfield.h"
#include "hpxlib.h"
#include "hpxlibinfo.h"
#include "hpxlogin.h"
#include "hpxnslook.h"
#include "hpxopts.h"
#include "hpxsock.h"
#include "hsbodyrd.h"
#include "hsstr.h"
#include "mclocale.h"
#include "mcmacvar.h"
#include "mcnctx.h"

namespace {

// The largest reply body of a library request the engine reads.
constexpr int32_t kReplyMax = 1 << 20;

using setting_fn = int32_t (*)(const char *name, int32_t *flag);
using convert_fn = void (*)(char *text, int32_t length);
using upcase_fn = void (*)(char *field, int32_t length);
using hostset_fn = int32_t (*)(const char *name, char *buffer, int32_t capacity, int32_t *length);
using locindex_fn = int32_t (*)(void *session, int32_t *index);
using encblock_fn = int32_t (*)(unsigned char block[32]);
using streamstart_fn = void *(*)(void *scope);
using streamtext_fn = int32_t (*)(void *stream, const char *text, int32_t length);
using streamend_fn = void (*)(void *stream);

// Says whether host routine s of vector v can be called. The vector number is checked against the
// context's count, the slot number is not, so callers pass constants. Code here asks this before
// hstcall, and a false answer leads to a fallback rather than an error.
bool slotthere(int32_t v, int32_t s) {
  mcnctx_t *c = mcnctx();
  return c != nullptr && v < c->nvectors && c->vectors[v] != nullptr && c->vectors[v][s] != nullptr;
}

bool generic() {
  // The flag starts at 1 and the result is true for a nonzero return together with a flag set to
  // 0, so a lookup that leaves the flag alone reads as false. The other host lookups here use zero
  // for success.
  if (!slotthere(30, 39)) return false;
  int32_t flag = 1;
  return hstcall<setting_fn>(30, 39)("GENERIC ", &flag) != 0 && flag == 0;
}

// Converts n bytes in place with the host's own routine when it is present, else by shifting plain
// a to z. An n of zero or less leaves the text alone.
void upcase(char *t, int32_t n) {
  if (n <= 0) return;
  if (slotthere(0, 331)) {
    hstcall<upcase_fn>(0, 331)(t, n);
    return;
  }
  for (int32_t i = 0; i < n; ++i)
    if (t[i] >= 'a' && t[i] <= 'z') t[i] = static_cast<char>(t[i] - 'a' + 'A');
}

// A macro variable: true with its text (terminated, at most cap - 1 bytes) when set and not empty.
bool macvar(const char *name8, char *buf, int32_t cap) {
  int32_t n = 0;
  // The lookup is offered cap - 1 bytes, which leaves room for the NUL stored at buf[n].
  if (mcgetmacvar(name8, buf, cap - 1, &n) != 0 || n <= 0) return false;
  buf[n] = '\0';
  return true;
}
bool macvaris(const char *name8, const char *value) {
  // At most 15 characters of the variable are read. The comparison is exact after upcasing, so
  // value must be given in capitals and a trailing blank in the variable prevents a match.
  char b[16];
  if (!macvar(name8, b, sizeof b)) return false;
  upcase(b, static_cast<int32_t>(std::strlen(b)));
  return std::strcmp(b, value) == 0;
}
// The host's settings lookup (0, 316): true with the text when set.
bool hostsetting(const char *name, char *buf, int32_t cap) {
  if (!slotthere(0, 316)) return false;
  int32_t n = 0;
  if (hstcall<hostset_fn>(0, 316)(name, buf, cap - 1, &n) != 0 || n <= 0) return false;
  // The reported length can exceed what was asked for, so the NUL goes at cap - 1 at the latest.
  buf[n < cap - 1 ? n : cap - 1] = '\0';
  return true;
}

// Copies n bytes into a buffer the caller owns; empty or null input gives null. The extra byte is
// meant as the terminator but is not stored here: this relies on mcnalloc returning cleared
// memory, as hpxassign also does for the fields of a new handle.
char *dup(const char *t, int32_t n) {
  if (t == nullptr || n <= 0) return nullptr;
  auto *c = static_cast<char *>(mcnalloc(static_cast<size_t>(n) + 1));
  if (c != nullptr) std::memcpy(c, t, static_cast<size_t>(n));
  return c;
}

// Stores v in the peer's byte order, not the machine's. The swap for a big-endian peer assumes
// that this code itself runs on a little-endian processor; rd32 is the matching read.
void wr32(unsigned char *p, int32_t v, bool little) {
  const auto u = static_cast<uint32_t>(v);
  const uint32_t w = little ? u : __builtin_bswap32(u);
  std::memcpy(p, &w, 4);
}
int32_t rd32(const unsigned char *p, bool little) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(little ? v : __builtin_bswap32(v));
}

// Writes a length word and then the bytes, and returns the position after them, so calls chain. A
// null text goes out as length 0. The caller must have sized the buffer beforehand, since nothing
// is bounded here.
unsigned char *counted(unsigned char *p, const char *t, int32_t n) {
  if (t == nullptr) n = 0;
  p = hpdeput32(p, n);
  if (n > 0) std::memcpy(p, t, static_cast<size_t>(n));
  return p + n;
}

// Appends " name=<q>value<q>" with the quote character the value lacks. False when it holds both quote
// characters (no quoting would keep it one value) or the text does not fit.
bool quoted(char *out, size_t cap, size_t *len, const char *name, const char *value, int32_t n) {
  const char q = hsquotefor(value, n);
  if (q == 0) return false;
  // The leading blank is left out for the first value, when *len is still 0. A result of cap -
  // *len or more means snprintf cut the text; *len then stays as it was and the caller discards
  // the buffer.
  const int k = std::snprintf(out + *len, cap - *len, "%s%s=%c%.*s%c", *len > 0 ? " " : "", name, q, n, value, q);
  if (k < 0 || static_cast<size_t>(k) >= cap - *len) return false;
  *len += static_cast<size_t>(k);
  return true;
}
bool plain(char *out, size_t cap, size_t *len, const char *text) {
  const int k = std::snprintf(out + *len, cap - *len, "%s", text);
  if (k < 0 || static_cast<size_t>(k) >= cap - *len) return false;
  *len += static_cast<size_t>(k);
  return true;
}

// The connection string of the handle: each value quoted with the quote character it lacks. Null with
// *rc HPX_RC_NOQUOTE for a value that holds both, HPX_RC_NOMEM when memory runs out.
char *connstring(const hpxconopt_t *o, const hpxlib_t *lib, hs_rc_t *rc) {
  const int32_t pw = static_cast<int32_t>(strnlen(o->password, 128));
  const int32_t us = static_cast<int32_t>(strnlen(o->user, 128));
  const int32_t gr = static_cast<int32_t>(strnlen(o->aclgrp, 8));
  // The 512 covers the keywords, quotes and fixed texts plus the 32-character domain and the
  // 8-character ACLGRP; the values that vary more are added by their lengths.
  const size_t cap = 512 + static_cast<size_t>(o->hostlen + o->servlen + us + pw + o->projdirlen);
  auto *s = static_cast<char *>(mcnalloc(cap));
  if (s == nullptr) {
    *rc = HPX_RC_NOMEM;
    return nullptr;
  }
  size_t n = 0;
  // The domain goes in at its full 32 characters, blanks included, and the user is written even
  // when empty. The parts after these are added just when they have a value.
  bool ok = quoted(s, cap, &n, "serv", o->service, o->servlen) && quoted(s, cap, &n, "host", o->host, o->hostlen) &&
            quoted(s, cap, &n, "dbq", lib->domain, 32) && quoted(s, cap, &n, "user", o->user, us);
  if (ok && pw > 0) ok = quoted(s, cap, &n, "passwd", o->password, pw);
  if (ok && gr > 0) ok = quoted(s, cap, &n, "ACLGRP", o->aclgrp, gr);
  if (ok && lib->locking != 0) ok = plain(s, cap, &n, " LOCKING=YES");
  if (ok && o->projdirlen > 0) ok = quoted(s, cap, &n, "PROJDIR", o->projdir, o->projdirlen);
  if (ok && (o->optword & HPX_O_ACLSPECIAL) != 0) ok = plain(s, cap, &n, " ACLSPECIAL = YES ");
  if (!ok) {
    // The part built so far may already hold the password, so the buffer is wiped before it is
    // freed.
    hpxwipe(s, cap);
    mcnfree(s);
    *rc = HPX_RC_NOQUOTE;
    return nullptr;
  }
  return s;
}

// The session's locale for the request (32 characters, blank-padded: the host's "LOCALE" setting, blanks
// when the session's locale index cannot be had, the module's locale table's name for that index when the
// table has it) and the handle's (that table name only, else blanks), and the session's encoding number.
void sessionlocale(char field[32], char handle[32], int32_t *encoding) {
  std::memset(field, ' ', 32);
  std::memset(handle, ' ', 32);
  *encoding = 0;
  char buf[33] = {};
  if (slotthere(0, 265)) {
    // This setting is a first choice that the code below can still replace with the table's name
    // or blank out.
    int32_t n = 0;
    if (hstcall<hostset_fn>(0, 265)("LOCALE", buf, 32, &n) == 0 && n > 0)
      std::memcpy(field, buf, static_cast<size_t>(n < 32 ? n : 32));
  }
  int32_t index = -1;
  if (!slotthere(21, 4) || hstcall<locindex_fn>(21, 4)(mcnctx()->session, &index) != 0) {
    // Without a locale index the request carries blanks, even when the LOCALE setting was read
    // above.
    std::memset(field, ' ', 32);
  } else {
    const char16_t *name = nullptr;
    int64_t len = 0;
    if (mclocale(index, &name, &len) == 0 && name != nullptr && len > 0) {
      char t[32];
      std::memset(t, ' ', 32);
      // The table's names are 16-bit text and the fields are single bytes, so a character of 128
      // or above becomes '?'. Names longer than 32 are cut.
      for (int64_t i = 0; i < len && i < 32; ++i) t[i] = static_cast<char>(name[i] < 128 ? name[i] : '?');
      upcase(t, 32);
      std::memcpy(field, t, 32);
      std::memcpy(handle, t, 32);
    }
  }
  if (slotthere(2, 2)) {
    unsigned char block[32] = {};
    // The encoding number is two bytes of the block, high byte first: bytes 1 and 2 give 258. It
    // stays 0 when the host routine is absent or fails.
    if (hstcall<encblock_fn>(2, 2)(block) == 0) *encoding = (block[17] << 8) | block[18];
  }
}

// Fills exactly 8 characters with no terminator, because hpxasgnput points it straight into the
// request frame. A longer login name is cut, and a failed lookup leaves blanks.
void osuser(char out[8]) {
  std::memset(out, ' ', 8);
  passwd pw{}, *res = nullptr;
  char buf[1024];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_name != nullptr)
    std::memcpy(out, res->pw_name, strnlen(res->pw_name, 8));
}

// Translates the option word's permission bits to the request's numbering. Read, write and alter
// use 0x1, 0x2 and 0x4, their NO forms the same bits shifted left by three; control uses 0x40 and
// 0x80. ACLREAD with NOACLWRITE gives 0x11. Zero means no permission was named, and hpxassign then
// asks for no ACL resources.
int32_t aclbits(uint32_t w) {
  int32_t b = 0;
  if ((w & HPX_O_ACLREAD) != 0) b |= 0x1;
  if ((w & HPX_O_NOACLREAD) != 0) b |= 0x8;
  if ((w & HPX_O_ACLWRITE) != 0) b |= 0x2;
  if ((w & HPX_O_NOACLWRITE) != 0) b |= 0x10;
  if ((w & HPX_O_ACLALTER) != 0) b |= 0x4;
  if ((w & HPX_O_NOACLALTER) != 0) b |= 0x20;
  if ((w & HPX_O_NOACLCONTROL) != 0) b |= 0x80;
  if ((w & HPX_O_ACLCONTROL) != 0) b |= 0x40;
  return b;
}

bool sametext(const char *a, int32_t alen, const char *b, int32_t blen) {
  // The length test comes first and an empty pair skips memcmp, so a null pointer with length 0 is
  // acceptable.
  return alen == blen && (alen == 0 || std::memcmp(a, b, static_cast<size_t>(alen)) == 0);
}
// Compares entries 0 to 3, a null entry counting as an empty text on either side.
bool samehadoop(const hpxconn_t *c, const hpxconopt_t *o) {
  for (int i = 0; i < 4; ++i) {
    const char *ct = c->hadoop[i] != nullptr ? c->hadoop[i] : "";
    if (!sametext(ct, static_cast<int32_t>(std::strlen(ct)), o->hadoop[i] != nullptr ? o->hadoop[i] : "",
                  o->hadoop[i] != nullptr ? o->hadooplen[i] : 0))
      return false;
  }
  return true;
}

// Step 10: retires connections a server asked to retire and closes broken ones nobody uses.
void retire(hpxdesc_t *desc) {
  // The retire field of one connection holds the pid of the server to be retired, which can belong
  // to another connection in the list. Matching sockets are just marked broken here, and the field
  // is cleared so that the request is acted on once.
  for (hpxconn_t *c = desc->conns; c != nullptr; c = hpxconnnext(c)) {
    if (c->retire == 0) continue;
    for (hpxconn_t *d = desc->conns; d != nullptr; d = hpxconnnext(d))
      if (d->pid == c->retire && d->recordlevel == 0 && d->sock != nullptr) d->sock->broken = 1;
    c->retire = 0;
  }
  for (hpxconn_t *c = desc->conns, *next = nullptr; c != nullptr; c = next) {
    // The next pointer is taken first because hpxconndrop frees c. Running after the marking pass
    // lets a newly retired idle connection go in the same call, while one still in use stays until
    // a later assignment finds its use count at 0.
    next = hpxconnnext(c);
    if (c->uses == 0 && (c->sock == nullptr || c->sock->broken != 0)) hpxconndrop(desc, c, c->user);
  }
}

// Step 13: the connect message.
void connected(const hpxconn_t *c, const char *user, const char *group) {
  // At most 128 bytes go into a zeroed 130-byte buffer, so the name is terminated whatever the
  // host field holds.
  char host[130] = {};
  std::memcpy(host, c->host, static_cast<size_t>(c->hostlen < 128 ? c->hostlen : 128));
  // The generic setting hides host and version. Otherwise levels below 50 report a maintenance
  // number when there is one, and levels from 50 on report a hotfix: level 48 with maint 0 gives
  // message 108, level 52 with hotfix 3 gives message 450.
  if (generic()) {
    hstmsg(611, 233, user, "GENERIC ");
  } else if (c->level < 50 && c->maint != 0) {
    if (c->hotfix == 0)
      hstmsg(611, 335, user, group, c->platform, c->version, c->maint, host);
    else
      hstmsg(611, 404, user, group, c->platform, c->version, c->maint, c->hotfix, host);
  } else if (c->level >= 50 && c->hotfix != 0) {
    hstmsg(611, 450, user, group, c->platform, c->version, c->hotfix, host);
  } else {
    hstmsg(611, 108, user, group, c->platform, c->version, host);
  }
}

// The handle fields that come from the options.
void fromoptions(hpxlib_t *h, const hpxconopt_t *o) {
  const uint32_t w = o->optword;
  h->netcomp = (w & HPX_O_NETCOMP) != 0;
  h->bysort = (w & HPX_O_BYSORT) != 0;
  h->unixdomain = (w & HPX_O_UNIXDOMAIN) != 0;
  h->nozorsort = (w & HPX_O_NOZORSORT) != 0;
  h->bitmap = (w & HPX_O_BITMAP) != 0;
  h->vornwhere = (w & HPX_O_VORNWHERE) != 0;
  h->nocatlock = (w & HPX_O_NOCATLOCK) != 0;
  h->nocatopen = (w & HPX_O_NOCATOPEN) != 0;
  h->temp = (w & HPX_O_TEMP) != 0;
  h->bit2000000 = (w & 0x2000000) != 0;
  h->ptallowed = (w & HPX_O_LIBGEN) != 0;
  h->startobs = o->startobs;
  h->endobs = o->endobs;
  h->wheresize = o->wheresize;
  h->fmtlib = o->fmtlib;
  h->dynlock = o->dynlock;
  h->gridword = o->gridword;
  h->backup = o->backup;
  // The macro variable can turn backup off but not on, and it has the last word over both the
  // option and the name server's value.
  if (macvaris("VORNBKUP", "NO")) h->backup = 0;
  // This is the user as requested; hpxassign replaces it with the connection's user when the
  // connection is shared or the request named none.
  std::memcpy(h->user, o->user, sizeof h->user);
  std::memcpy(h->aclgrp, o->aclgrp, sizeof h->aclgrp);
  h->aclspecial = (w & HPX_O_ACLSPECIAL) != 0 ? 1 : 0;
  h->hadoop = o->hadoopword;
  h->kerberos = o->kerbword;
  if (o->tempdirlen > 0) {
    h->tempdir = dup(o->tempdir, o->tempdirlen);
    // The length follows the copy, so a failed allocation reads as no directory rather than as a
    // length without text.
    h->tempdirlen = h->tempdir != nullptr ? o->tempdirlen : 0;
  }
}

// Step 5: the handle takes over another libref's handle.
hs_rc_t copyof(hpxlib_t *h, const hpxlib_t *src, char **path, int32_t *pathlen, int32_t *hostflags) {
  // The whole structure is copied and the fields that belong to this libref are then put back from
  // keep. Pointers need separate treatment afterwards, since two handles holding the same buffer
  // would have it freed twice by hpxlibdrop.
  hpxlib_t keep = *h;
  *h = *src;
  std::memcpy(h->res0, keep.res0, sizeof h->res0);
  std::memcpy(h->libref, keep.libref, 8);
  h->hostobj = keep.hostobj;
  // The socket pointer is still the source's. This mark tells hpxlibdrop not to release it along
  // with the copy.
  h->copymark = 1;
  h->holdnext = nullptr;
  std::memset(h->otherlib, ' ', 8);
  h->listbuf = nullptr;
  h->attr = nullptr;
  // The member list, catalogs, attribute record and grid data stay with the source, and the copy
  // starts without them.
  h->catalogs = nullptr;
  h->members = nullptr;
  h->nmembers = 0;
  h->gridlib = nullptr;
  // Each text in a buffer of its own.
  h->display = dup(src->display, src->displaylen);
  h->meta = dup(src->meta, src->metalen);
  h->index = dup(src->index, src->indexlen);
  h->data = dup(src->data, src->datalen);
  h->srvpath = dup(src->srvpath, src->srvpathlen);
  h->tempdir = dup(src->tempdir, src->tempdirlen);
  h->connstr = src->connstr != nullptr ? dup(src->connstr, static_cast<int32_t>(std::strlen(src->connstr))) : nullptr;
  for (int i = 0; i < 6; ++i) h->htext[i] = dup(src->htext[i], src->hlen[i]);
  // A null copy is a failure just when the source had a text, since dup also returns null for an
  // absent one.
  bool ok = (src->display == nullptr || h->display != nullptr) && (src->meta == nullptr || h->meta != nullptr) &&
            (src->index == nullptr || h->index != nullptr) && (src->data == nullptr || h->data != nullptr) &&
            (src->srvpath == nullptr || h->srvpath != nullptr) && (src->connstr == nullptr || h->connstr != nullptr);
  for (int i = 0; i < 6; ++i) ok = ok && (src->htext[i] == nullptr || h->htext[i] != nullptr);
  if (!ok) return HPX_RC_NOMEM;
  // The copy counts as a further user of the connection, which keeps retire from closing it while
  // the copy is in use.
  if (h->conn != nullptr) h->conn->uses++;
  *path = h->display;
  *pathlen = h->displaylen;
  *hostflags |= HPX_HF_REPLACED;
  return 0;
}

// The path lists of an options record by index: METAPATH, INDEXPATH, DATAPATH, WORKPATH.
void pathlist(hpxconopt_t *o, int i, char ***text, int32_t **len) {
  // Gives access to one text and length pair by number so that hpxoptmerge can treat the four
  // lists in one loop.
  switch (i) {
    case 0: *text = &o->meta; *len = &o->metalen; break;
    case 1: *text = &o->index; *len = &o->indexlen; break;
    case 2: *text = &o->data; *len = &o->datalen; break;
    default: *text = &o->work; *len = &o->worklen; break;
  }
}

// The name of an option whose value is a password (PASSWORD, PASSWD, PWD, NEWPASSWORD, NEWPASSWD and their
// abbreviations), at the start of a blank-ended token text.
bool secretname(const char *t) {
  // Reads up to 15 characters in capitals. "PW" is looked for anywhere in the name, the other two
  // at its start, so PWD, PASSWD and NEWPASSWORD all match. A name caught needlessly just has its
  // value masked in the log.
  char u[16] = {};
  size_t n = 0;
  while (n < sizeof u - 1 && t[n] != ' ' && t[n] != '\0') {
    u[n] = static_cast<char>(t[n] >= 'a' && t[n] <= 'z' ? t[n] - 'a' + 'A' : t[n]);
    ++n;
  }
  return std::strstr(u, "PW") != nullptr || std::strncmp(u, "PASSW", 5) == 0 || std::strncmp(u, "NEWP", 4) == 0;
}

}  // namespace

hpxconopt_t *hpxoptparsetext(const char *text, int32_t len, hpxdesc_t *desc, hpxlibrec_t *librec) {
  // Null means there is no record to merge: no text, a missing host routine, or no scanner. A
  // non-null result belongs to the caller, and hpxassign passes it on to hpxoptmerge, which frees
  // it.
  if (text == nullptr || len <= 0 || !slotthere(31, 22) || !slotthere(31, 125) || !slotthere(31, 21)) return nullptr;
  void *scope = hstscanopen(mcnctx()->session);
  if (scope == nullptr) return nullptr;
  hpxconopt_t *o = nullptr;
  void *stream = hstcall<streamstart_fn>(31, 22)(scope);
  if (stream != nullptr) {
    // The parse result is not looked at: options accepted before or after a bad one are still
    // returned in o. The stream is ended before the scope it was started in is closed.
    if (hstcall<streamtext_fn>(31, 125)(stream, text, len) == 0) hpxoptparse(stream, &o, desc, librec);
    hstcall<streamend_fn>(31, 21)(stream);
  }
  hstscanclose(scope);
  return o;
}

// Works in two passes. The first copies the tokens into one buffer and notes where each starts;
// the second resets the stream to the remaining text for each option and lets hpxlibopts consume
// tokens into *out. Except when memory runs out, an error does not stop the parse: the last one is
// returned after the rest was read.
hs_rc_t hpxoptparse(void *stream, hpxconopt_t **out, hpxdesc_t *desc, hpxlibrec_t *librec) {
  // The stream's tokens up to ";" or the end, as texts: each option is parsed from a stream that stands at
  // its name, the text of the stream set again from the tokens that are left.
  hpxtok_t cur{};
  if (hpxtokinit(&cur) != 0) return HPX_RC_NOMEM;
  size_t cap = 256, used = 0, ntok = 0;
  auto *all = static_cast<char *>(mcnalloc(cap));
  int32_t *starts = static_cast<int32_t *>(mcnalloc(64 * sizeof(int32_t)));
  size_t scap = 64;
  hs_rc_t last = 0;
  bool ok = all != nullptr && starts != nullptr;
  while (ok && hpxtoknext(stream, &cur) == 0) {
    if (cur.kind == HPX_TK_END || (cur.len == 1 && cur.text[0] == ';')) break;
    // Both arrays grow together when either is full. With used at 250 and a token of 10, 262
    // exceeds 256 and the new buffer has 524 bytes.
    if (used + static_cast<size_t>(cur.len) + 2 > cap || ntok + 1 >= scap) {
      const size_t ncap = (used + static_cast<size_t>(cur.len) + 2) * 2, nscap = scap * 2;
      auto *na = static_cast<char *>(mcnalloc(ncap));
      auto *ns = static_cast<int32_t *>(mcnalloc(nscap * sizeof(int32_t)));
      ok = na != nullptr && ns != nullptr;
      if (ok) {
        std::memcpy(na, all, used);
        std::memcpy(ns, starts, ntok * sizeof(int32_t));
        cap = ncap;
        scap = nscap;
      }
      // The old buffer can hold a password, so it is wiped before release. This is done whether or
      // not the new buffers were obtained.
      hpxwipe(all, used);
      mcnfree(all);
      mcnfree(starts);
      all = na;
      starts = ns;
      if (!ok) break;
    }
    // A blank follows each token, so HOST=abc is stored as "HOST = abc " with starts 0, 5 and 7
    // and used at 11. The later tests on token lengths count on that blank.
    starts[ntok++] = static_cast<int32_t>(used);
    std::memcpy(all + used, cur.text, static_cast<size_t>(cur.len));
    used += static_cast<size_t>(cur.len);
    all[used++] = ' ';
  }
  hpxtokfree(&cur);
  if (!ok) {
    if (all != nullptr) hpxwipe(all, used);
    mcnfree(all);
    mcnfree(starts);
    return HPX_RC_NOMEM;
  }
  bool logged = false;
  for (size_t i = 0; i < ntok;) {
    const int32_t off = starts[i];
    // The stream is set anew from the current token to the end, so it stands at an option name
    // whatever the previous hpxlibopts call left behind.
    if (hstcall<streamtext_fn>(31, 125)(stream, all + off, static_cast<int32_t>(used) - off) != 0) break;
    int32_t count = 0;
    const hs_rc_t rc = hpxlibopts(desc, librec, stream, &count, out);
    if (rc == HPX_RC_NOMEM) {
      last = rc;
      break;
    }
    if (rc != 0) {
      last = rc;
      if (!logged) {
        // The whole option text, once: it names where the registered options went wrong. The value of a
        // password option is written as asterisks.
        char line[512];
        size_t n = 0;
        for (size_t k = 0; k < ntok && n < sizeof line - 1; ++k) {
          const char *t = all + starts[k];
          size_t tl = static_cast<size_t>((k + 1 < ntok ? starts[k + 1] : static_cast<int32_t>(used)) - starts[k]);
          // A value is the token after an "=", so the name stands two tokens back. PASSWD = abc is
          // logged as "PASSWD = ******** ", the 9 characters including the separating blank.
          if (k >= 2 && all[starts[k - 1]] == '=' && secretname(all + starts[k - 2])) {
            t = "******** ";
            tl = 9;
          }
          // The logged text is cut at 511 characters to keep room for the NUL.
          if (n + tl > sizeof line - 1) tl = sizeof line - 1 - n;
          std::memcpy(line + n, t, tl);
          n += tl;
        }
        line[n] = '\0';
        hstmsgargs(1, line, static_cast<int32_t>(n) + 1);
        logged = true;
      }
      // An unknown option took no token: its name, and "=" and one value when they follow, are skipped.
      if (count <= 0) {
        count = 1;
        // A distance of 2 between the starts means the token is a lone "=" with its blank, not a
        // longer one that begins with "=". For FOO = 5 BAR the count becomes 3 and parsing resumes
        // at BAR; when "=" is the last token, 3 simply runs past the end.
        if (i + 1 < ntok && all[starts[i + 1]] == '=' && (i + 2 == ntok || starts[i + 2] - starts[i + 1] == 2)) count = 3;
      }
    }
    // At least one token is passed each time, so the loop ends even if hpxlibopts reports a count
    // of 0 with success.
    i += static_cast<size_t>(count > 0 ? count : 1);
  }
  // The buffer holds the option text in the clear, password values included.
  hpxwipe(all, used);
  mcnfree(all);
  mcnfree(starts);
  return last;
}

// Fills the four path lists of o. A list in ropts wins over the user's own, the user's own wins
// over opts, and opts fills what is still empty. With DATAPATH in all three records the one from
// ropts is used. Both source records are consumed, so the caller must not touch them again.
void hpxoptmerge(hpxconopt_t *o, hpxconopt_t *opts, hpxconopt_t *ropts) {
  for (int i = 0; i < 4; ++i) {
    char **mine = nullptr, **from = nullptr;
    int32_t *minelen = nullptr, *fromlen = nullptr;
    pathlist(o, i, &mine, &minelen);
    hpxconopt_t *src = nullptr;
    if (ropts != nullptr) {
      pathlist(ropts, i, &from, &fromlen);
      // A list counts as present just when it has both a length and a pointer.
      if (*fromlen > 0 && *from != nullptr) src = ropts;
    }
    if (src == nullptr && *minelen > 0 && *mine != nullptr) continue;
    if (src == nullptr && opts != nullptr) {
      pathlist(opts, i, &from, &fromlen);
      if (*fromlen > 0 && *from != nullptr) src = opts;
    }
    if (src == nullptr) continue;
    // The list moves over; the record it came from no longer holds it.
    mcnfree(*mine);
    *mine = *from;
    *minelen = *fromlen;
    *from = nullptr;
    *fromlen = 0;
  }
  // Lists that moved were set to null in their record, so these calls do not free what o now owns.
  hpxlibfree(opts);
  hpxlibfree(ropts);
}

// Lays out the library-assign request in the socket's frame and returns the full frame length, or
// -1 when it is too large or cannot be had. The fields have no tags, so their order and widths are
// the format itself. The first 12 bytes are left for hpxlibxchg to fill.
int32_t hpxasgnput(hpxsock_t *s, const hpxasgnreq_t *q) {
  int32_t nres = 0;
  for (const hpxaclres_t *r = q->aclres; r != nullptr; r = r->next) nres++;
  // The 200 is the exact size of the fixed part: 12 bytes of header and 188 of fixed fields and
  // length words. A field added or removed below must change it too. The sum is 64-bit so that
  // large lengths cannot wrap before the limit is tested.
  int64_t total = 200 + static_cast<int64_t>(q->pathlen) + q->indexlen + q->datalen + q->metalen + q->acllen +
                  32 * static_cast<int64_t>(nres) + q->worklen + q->tokenlen;
  for (int32_t n : q->hlen) total += n;
  if (total > INT32_MAX / 2 || !hpxgrowframe(s, total)) return -1;
  // Taken after hpxgrowframe, which may have moved the frame to a larger buffer.
  auto *p = reinterpret_cast<unsigned char *>(s->frame) + 12;
  auto fixed = [&p](const char *t, size_t n, char fill) {
    if (t != nullptr)
      std::memcpy(p, t, n);
    else
      std::memset(p, fill, n);
    p += n;
  };
  fixed(q->libref, 8, ' ');
  p = counted(p, q->path, q->pathlen);
  p = counted(p, q->index, q->indexlen);
  p = counted(p, q->data, q->datalen);
  p = counted(p, q->meta, q->metalen);
  p = hpdeput32(p, q->rcvbuf);
  p = hpdeput32(p, q->create);
  p = hpdeput32(p, q->aclbits);
  p = counted(p, q->acllist, q->acllen);
  // This word is the list's size in bytes, not the number of resources: three names give 96.
  p = hpdeput32(p, 32 * nres);
  for (const hpxaclres_t *r = q->aclres; r != nullptr; r = r->next) fixed(r->name, 32, ' ');
  // A missing owner is sent as NUL bytes, whereas a missing libref, domain or locale is sent as
  // blanks.
  fixed(q->owner, 8, '\0');
  p = hpdeput32(p, q->shared);
  p = hpdeput32(p, q->backup);
  osuser(reinterpret_cast<char *>(p));
  p += 8;
  p = hpdeput32(p, q->domflags);
  fixed(q->domain, 32, ' ');
  p = hpdeput32(p, q->fmtlib);
  p = hpdeput32(p, q->encoding);
  fixed(q->locale, 32, ' ');
  p = counted(p, q->work, q->worklen);
  p = counted(p, q->token, q->tokenlen);
  p = hpdeput32(p, q->hadoop);
  p = hpdeput32(p, q->kerberos);
  for (int i = 0; i < 6; ++i) p = counted(p, q->htext[i], q->hlen[i]);
  hpdeput32(p, q->nonce);
  return static_cast<int32_t>(total);
}

// Marks the socket and its twin without closing either. Later searches pass over a connection
// whose socket is broken, and retire drops it once nobody uses it.
void hpxbreak(hpxsock_t *s) {
  if (s == nullptr) return;
  s->broken = 1;
  if (s->twin != nullptr) s->twin->broken = 1;
}

void hpxconndrop(hpxdesc_t *desc, hpxconn_t *c, const char *user) {
  if (c == nullptr) return;
  if (desc != nullptr) {
    // The list head moves on before the neighbours are joined, since both steps read the links of
    // c. A null desc means that the connection is in no list.
    if (desc->conns == c) desc->conns = hpxconnnext(c);
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
  }
  char host[130] = {};
  std::memcpy(host, c->host, static_cast<size_t>(c->hostlen < 128 ? c->hostlen : 128));
  // The message comes before the free because user may point into c itself, as it does when retire
  // calls.
  hstmsg(611, 110, user != nullptr ? user : "", generic() ? "GENERIC " : host);
  hpxconnfree(c);
}

void hpxlibdrop(hpxlib_t *h) {
  if (h == nullptr) return;
  // The hold is given up first, while the handle still has its connection and its fields.
  hpxconnunhold(h);
  // A data socket of the handle's own (not the connection's main socket).
  if (h->sock != nullptr && (h->conn == nullptr || h->sock != h->conn->sock) && h->copymark == 0)
    hpxsockrelease(h->sock);
  for (char *p : {h->display, h->meta, h->index, h->data, h->srvpath, h->listbuf, h->tempdir}) mcnfree(p);
  for (char *p : h->htext) mcnfree(p);
  hpxgridfree(h);
  mcnfree(h->attr);
  // The connection string holds the password: wiped before it goes back.
  if (h->connstr != nullptr) {
    hpxwipe(h->connstr, std::strlen(h->connstr));
    mcnfree(h->connstr);
  }
  // The handle also contains the server's token, so all of it is cleared before the memory goes
  // back.
  hpxwipe(h, sizeof *h);
  mcnfree(h);
}

// Turns a reply's status into a return code. Bit 2 of severity means failure: known statuses get
// their own code, others show the server's text. Any other nonzero severity is a note or warning
// that is shown and returns 0. Severity 3 is therefore a failure, 1 gives message 77 and 4 gives
// message 78.
hs_rc_t hpxsrvanswer(int32_t level, int32_t status, int32_t severity, const char *text, int32_t textlen) {
  char line[1024];
  // The length is held between 0 and 1000, so text and NUL fit the 1024-byte line.
  const int32_t n = textlen < 0 ? 0 : textlen < 1000 ? textlen : 1000;
  if ((severity & 2) != 0) {
    // Status 773 means not found just from level 3 on; below that it is treated as a general
    // failure.
    if (status == 2104 || (status == 773 && level > 2)) return HPX_RC_NOTFOUND;
    if (status == 2549) return HPX_RC_LIBBUSY;
    if (n > 0) {
      std::memcpy(line, text, static_cast<size_t>(n));
      line[n] = '\0';
      hstmsgargs(1, line, n + 1);
    }
    return HPX_RC_FAILED;
  }
  if (severity != 0 && n > 0) {
    // The message ends in the message text's own ".".
    int32_t k = n;
    while (k > 0 && text[k - 1] == '.') --k;
    // The text is copied without its final periods: "done.." becomes "done".
    std::memcpy(line, text, static_cast<size_t>(k));
    line[k] = '\0';
    hstmsg(611, (severity & 1) != 0 ? 77 : 78, line);
  }
  return 0;
}

// Sends the request prepared in the frame and receives the reply. Returns 0 with the body in
// outbuf, 1 when sending or receiving the header failed, and 2 when the header's length is out of
// range or the body did not arrive. The caller must treat the socket as unusable after 1 or 2,
// because its position in the stream is unknown.
int32_t hpxlibxchg(hpxsock_t *s, const char *platform8, int32_t method, int32_t total, int32_t *kind,
                   int32_t *status, int32_t *severity, int32_t *bodylen) {
  const bool little = hpdelittle(platform8);
  auto *f = reinterpret_cast<unsigned char *>(s->frame);
  // Header words are written in the byte order of the peer's platform, which is also how the reply
  // header is read.
  wr32(f, method, little);
  wr32(f + 4, total, little);
  std::memcpy(f + 8, "METH", 4);
  // hpxsend takes the number of bytes to send from pending. It is reset before the result is
  // tested, so a failed send leaves no count behind.
  s->pending = total;
  const hs_rc_t rc = hpxsend(s);
  s->pending = 0;
  if (rc != 0) return 1;
  if (!hpxrecvexact(s, 20)) return 1;
  const auto *h = reinterpret_cast<const unsigned char *>(s->outbuf);
  *kind = rd32(h, little);
  // The length word counts the 20-byte header too: 120 means a body of 100 and 20 means none. The
  // word at offset 8 is not used.
  const int32_t L = rd32(h + 4, little);
  *status = rd32(h + 12, little);
  *severity = rd32(h + 16, little);
  // The body's length comes from the peer: bounded before the buffer grows for it.
  if (L < 20 || L - 20 > kReplyMax) return 2;
  *bodylen = L - 20;
  // The body is read from the start of outbuf by the caller, so the header values must have been
  // taken out before this receive.
  if (*bodylen > 0 && !hpxrecvexact(s, *bodylen)) return 2;
  return 0;
}

// On success librec->lib owns the handle, and *path may point into it. The caller's options record
// stays the caller's but is changed on the way: for a domain name its host and service end up
// naming the data server instead of the name server. On failure librec->lib is not set.
hs_rc_t hpxassign(hpxdesc_t *desc, hpxlibrec_t *librec, void *hostarg, char **path, int32_t *pathlen,
                  hpxconopt_t *options, int32_t *hostflags, void **attr) {
  // 1. The path.
  char *pth = path != nullptr ? *path : nullptr;
  int32_t plen = pathlen != nullptr && pth != nullptr ? *pathlen : 0;
  char dbqpath[61] = {};
  if (plen <= 0) {
    if (options == nullptr) return HPX_RC_NOPATH;
    // Without a path the domain option serves instead, trimmed of trailing blanks. It is copied to
    // dbqpath, which lasts for the whole call.
    plen = static_cast<int32_t>(strnlen(options->domain, sizeof options->domain));
    while (plen > 0 && options->domain[plen - 1] == ' ') --plen;
    if (plen == 0) return HPX_RC_NOPATH;
    std::memcpy(dbqpath, options->domain, static_cast<size_t>(plen));
    pth = dbqpath;
  }
  if (pth[0] == '(') {
    hpxlogmsg(126);
    return HPX_RC_FAILED;
  }
  // 2. The libref's handle so far.
  hpxlib_t *before = hpxlibfind(desc, librec->libref, hostarg);
  // 3. Librefs of the system's own: no LOCKING from the host, any shared connection.
  if (options != nullptr && *hostflags != 0 && std::memcmp(librec->libref, "VORN", 4) == 0) {
    // Done before step 9, where ANYSHARE also keeps VORNLOCK from turning locking back on. The
    // domain's own locking flag in step 8 can still do so.
    options->optword &= ~HPX_O_LOCKING;
    options->optword |= HPX_O_ANYSHARE;
  }
  // 4. The handle.
  auto *h = static_cast<hpxlib_t *>(mcnalloc(sizeof(hpxlib_t)));
  if (h == nullptr) return HPX_RC_NOMEM;
  // The tag marks an engine handle; step 5 checks it before it copies from what another libref
  // points to.
  std::memcpy(h->tag, "HPDL", 4);
  std::memcpy(h->libref, librec->libref, 8);
  std::memset(h->locale, ' ', 32);
  std::memset(h->domain, ' ', 32);
  std::memset(h->otherlib, ' ', 8);
  h->hostobj = librec->hostobj;
  h->hostflags = *hostflags;
  // 5. A copy of another libref's handle.
  if ((*hostflags & HPX_HF_COPY) != 0) {
    // For a copy the path is the name of the other libref, padded with blanks or cut to 8
    // characters.
    char other[8];
    std::memset(other, ' ', 8);
    std::memcpy(other, pth, static_cast<size_t>(plen < 8 ? plen : 8));
    const auto *ctx = static_cast<const hpxlibctx_t *>(hostarg);
    auto *src = static_cast<hpxlib_t *>(hpxlibref(desc, other, ctx != nullptr ? ctx->lookup : nullptr));
    if (src == nullptr || std::memcmp(src->tag, "HPDL", 4) != 0) {
      // A plain free is enough here, as the handle has no texts or connection yet.
      mcnfree(h);
      return HPX_RC_NOLIB;
    }
    const hs_rc_t rc = copyof(h, src, path, pathlen, hostflags);
    if (rc != 0) {
      // The socket belongs to the source handle and must not be released with the failed copy.
      h->sock = nullptr;
      hpxlibdrop(h);
      return rc;
    }
    // Both handles note the relation: the source gets the new libref's name and the copy gets the
    // source's. No request is sent for a copy; it goes on with the source's connection and socket.
    std::memcpy(src->otherlib, librec->libref, 8);
    std::memcpy(h->copyof, other, 8);
    if (h->conn != nullptr) hpxconnhold(h);
    librec->lib = h;
    return 0;
  }
  // 6. The server's host and service.
  char host[129] = {}, serv[129] = {};
  // A host in the options settles both values, so a service left empty there is not looked up
  // elsewhere.
  if (options != nullptr && options->hostlen > 0) {
    std::memcpy(host, options->host, static_cast<size_t>(options->hostlen < 128 ? options->hostlen : 128));
    std::memcpy(serv, options->service, static_cast<size_t>(options->servlen < 128 ? options->servlen : 128));
  } else {
    // Macro variables come before host settings, and host and service are looked up separately.
    // The host can therefore come from a macro variable while the service comes from a setting.
    if (!macvar("VORNHOST", host, 129)) host[0] = '\0';
    if (serv[0] == '\0' && !macvar("VORNSERV", serv, 30)) serv[0] = '\0';
    if (host[0] == '\0' && !hostsetting("VORNHOST", host, 129)) host[0] = '\0';
    if (serv[0] == '\0' && !hostsetting("VORNSERV", serv, 31)) serv[0] = '\0';
  }
  if (host[0] == '\0') {
    hpxlogmsg(83);
    mcnfree(h);
    return HPX_RC_FAILED;
  }
  // 7. The options record, made when the LIBNAME had none.
  hpxconopt_t *o = options;
  // A record made here is freed here on either way out; the caller's record is not.
  const bool ownopts = o == nullptr;
  if (ownopts) {
    o = hpxoptnew();
    if (o == nullptr) {
      mcnfree(h);
      return HPX_RC_NOMEM;
    }
  }
  if (o->hostlen == 0) {
    o->hostlen = static_cast<int32_t>(std::strlen(host));
    std::memcpy(o->host, host, static_cast<size_t>(o->hostlen));
    o->servlen = static_cast<int32_t>(std::strlen(serv));
    std::memcpy(o->service, serv, static_cast<size_t>(o->servlen));
  }
  hpxlookup_t l{};
  hpxconn_t *c = nullptr;
  auto fail = [&](hs_rc_t rc) {
    // The common way out from here on. Socket and connection are cleared first because hpxlibdrop
    // releases a socket that is not its connection's main one. The connection itself is not
    // closed, so one just opened remains in the descriptor's list for the next assignment.
    hpxlookfree(&l);
    h->sock = nullptr;
    h->conn = nullptr;
    hpxlibdrop(h);
    if (ownopts) hpxlibfree(o);
    return rc;
  };
  // ACL permissions need ACL resources: refused before anything is looked up or sent.
  const int32_t acl = aclbits(o->optword);
  int32_t nres = 0;
  for (const hpxaclres_t *r = o->aclres; r != nullptr; r = r->next) nres++;
  if (acl != 0 && nres == 0) {
    hpxlogmsg(125);
    return fail(HPX_RC_FAILED);
  }
  // 8. The domain at the name server, unless the path names a directory.
  char *usepath = pth;
  // A path starting with "/" goes to the server as given. The lookup record then stays zeroed and
  // the handle's domain blank, which the later steps read as nothing registered.
  int32_t usepathlen = plen;
  if (pth[0] != '/') {
    char group[101] = {};
    std::memcpy(group, o->group, strnlen(o->group, sizeof o->group));
    upcase(group, static_cast<int32_t>(std::strlen(group)));
    char dom[33];
    std::memset(dom, ' ', 32);
    dom[32] = '\0';
    char up[256];
    const int32_t n = plen < 255 ? plen : 255;
    std::memcpy(up, pth, static_cast<size_t>(n));
    up[n] = '\0';
    upcase(up, n);
    // The domain field is 32 characters in capitals: sales becomes SALES and 27 blanks.
    std::memcpy(dom, up, static_cast<size_t>(n < 32 ? n : 32));
    std::memcpy(h->domain, dom, 32);
    l.domain = h->domain;
    l.domainlen = 32;
    l.group = group;
    // This buffer lasts to the end of the block, so the answer is copied to o->host before then.
    char lhost[129] = {};
    l.host = lhost;
    hs_rc_t rc = hpxnsconnect(desc, o, &l);
    if (rc != 0) return fail(rc);
    // Saved now because o->host and o->service are overwritten below with the data server's
    // address.
    h->nshostlen = o->hostlen < 128 ? o->hostlen : 128;
    std::memcpy(h->nshost, o->host, static_cast<size_t>(h->nshostlen));
    h->nsservlen = o->servlen < 128 ? o->servlen : 128;
    std::memcpy(h->nsserv, o->service, static_cast<size_t>(h->nsservlen));
    if (l.pathlen == 0 || lhost[0] == '\0') {
      hpxlogmsg(85);
      return fail(HPX_RC_FAILED);
    }
    if (l.hadoop != 0 && (o->optword & HPX_O_LOCKING) != 0) {
      hpxlogmsg(160);
      return fail(HPX_RC_FAILED);
    }
    // The macro variable has to be applied before the next test, which refuses a grid domain to a
    // request without the grid bit.
    if ((o->gridword & 0x1) == 0 && macvaris("VORNGRID", "YES")) o->gridword |= 0x1;
    if ((l.domflags & HPX_DOM_GRID) != 0 && (o->gridword & 0x1) == 0) return fail(HPX_RC_NOGRID);
    // The domain's registered OPTIONS and ROPTIONS give the path lists the user left open.
    hpxconopt_t *ro = hpxoptparsetext(l.options, l.optionslen, desc, librec);
    hpxconopt_t *rr = hpxoptparsetext(l.roptions, l.roptionslen, desc, librec);
    hpxoptmerge(o, ro, rr);
    usepath = l.path;
    usepathlen = l.pathlen;
    o->hostlen = static_cast<int32_t>(strnlen(lhost, 128));
    std::memcpy(o->host, lhost, static_cast<size_t>(o->hostlen));
    char port[16];
    // The service becomes the port in digits: 5190 gives a length of 4. Any 32-bit number fits the
    // 16 bytes.
    o->servlen = std::snprintf(port, sizeof port, "%d", l.port);
    std::memcpy(o->service, port, static_cast<size_t>(o->servlen));
    o->regnonce = l.regnonce;
    std::memcpy(o->owner, l.owner, 8);
    // Has to happen before step 9, where locking decides which connections can be used and whether
    // one may be shared.
    if ((l.domflags & HPX_DOM_LOCKING) != 0) o->optword |= HPX_O_LOCKING;
    if ((l.domflags & HPX_DOM_DYNLOCK) != 0) o->dynlock = 1;
    o->domflags = l.domflags & ~(HPX_DOM_LOCKING | HPX_DOM_DYNLOCK | HPX_DOM_PUBLIC);
    // The name server's value counts just when backup was left on; a 0 in the options stands.
    if (o->backup != 0) o->backup = l.backup;
    o->hadoopword = l.hadoop;
    o->kerbword = l.kerberos;
    // Entries 0 to 4 move into the options record. The sixth stays in the lookup record and is
    // used for the request and again in step 22.
    for (int i = 0; i < 5; ++i) {
      if (l.hadooplen[i] == 0) continue;
      mcnfree(o->hadoop[i]);
      o->hadoop[i] = dup(l.hadooptext[i], l.hadooplen[i]);
      o->hadooplen[i] = o->hadoop[i] != nullptr ? l.hadooplen[i] : 0;
    }
  }
  // 9. Sharing: LOCKING, ACL special, the share choice (-1 open).
  if ((o->optword & HPX_O_ANYSHARE) == 0 && macvaris("VORNLOCK", "YES")) o->optword |= HPX_O_LOCKING;
  const bool locking = (o->optword & HPX_O_LOCKING) != 0;
  int32_t share = -1;
  if (locking) {
    // Locking rules out sharing, so the share bit is dropped and the choice stays open at -1.
    // Otherwise the options are asked first and VORNSHRE after them, with the outcome noted in
    // gridword.
    o->gridword &= ~0x2u;
  } else if ((o->gridword & 0x2) != 0) {
    share = 1;
  } else if ((o->gridword & 0x4) != 0) {
    share = 0;
  } else if (macvaris("VORNSHRE", "YES")) {
    share = 1;
    o->gridword |= 0x2;
  } else if (macvaris("VORNSHRE", "NO")) {
    share = 0;
    o->gridword |= 0x4;
  }
  // 10. Retired and broken connections.
  if (desc != nullptr) retire(desc);
  // 11. A connection to share.
  bool checked = false;
  int32_t checkedkey = 0;
  const int32_t ulen = static_cast<int32_t>(strnlen(o->user, 128));
  const bool newpw = strnlen(o->newpassword, 128) > 0;
  for (hpxconn_t *x = desc != nullptr ? desc->conns : nullptr; x != nullptr && c == nullptr; x = hpxconnnext(x)) {
    if (x->sock == nullptr || x->sock->broken != 0) continue;
    // A libref that already has a handle takes over an idle connection but does not join one in
    // use.
    if (before != nullptr && x->uses >= 1) continue;
    if (!sametext(x->host, x->hostlen, o->host, o->hostlen)) continue;
    // A connection made without a service took the default one, whose length counts its NUL.
    const int32_t xs = static_cast<int32_t>(strnlen(x->service, static_cast<size_t>(x->servlen)));
    // With no service requested, a connection to the default service also matches.
    if (!sametext(x->service, xs, o->service, o->servlen) && !(o->servlen == 0 && std::strcmp(x->service, "vornsrv1") == 0))
      continue;
    // The share choice must agree unless it is open, ANYSHARE is set, or the server's level is
    // below 52; sharing is set up in step 12 just from 52 on.
    if (!(share == -1 || share == x->shared || (o->optword & HPX_O_ANYSHARE) != 0 || x->level < 52)) continue;
    if ((x->recordlevel != 0) != locking) continue;
    if (x->hostsession != mcnctx()->session) continue;
    // Three option bits were fixed when the connection was made, so a request that differs in one
    // of them cannot use it.
    if (x->optbits[0] != (o->optword & 0x2) || x->optbits[1] != (o->optword & 0x8) || x->optbits[2] != (o->optword & 0x4))
      continue;
    if (o->hadooplen[0] != 0 && !samehadoop(x, o)) continue;
    if (x->shared != 0) {
      if (!checked) {
        // The server is asked once, at the first shared candidate, and its key is kept for the
        // others. A failed check ends the assignment instead of moving on to the next connection.
        if (hpxsrvconn(o, x) != 0) return fail(HPX_RC_FAILED);
        checked = true;
        checkedkey = o->sharekey;
      }
      if (x->connid == checkedkey) {
        c = x;
        o->gridword = (o->gridword & ~0x4u) | 0x2;
      }
    } else {
      const int32_t xl = static_cast<int32_t>(strnlen(x->user, 128));
      const bool sameuser = xl == ulen && (std::memcmp(x->user, o->user, static_cast<size_t>(ulen)) == 0 ||
                                           (o->user[0] == '*' && x->userprompted != 0));
      // A private connection fits the same user with the same ACLSPECIAL and requested ACL group.
      // A new password rules it out, since changing it takes a fresh login.
      if (sameuser && (x->aclspecial != 0) == ((o->optword & HPX_O_ACLSPECIAL) != 0) &&
          std::strncmp(x->reqaclgrp, o->aclgrp, 8) == 0 && !newpw) {
        c = x;
        o->gridword &= ~0x2u;
        share = 0;
      }
    }
  }
  // 12. A new connection.
  if (c == nullptr) {
    if (hpxversion(desc, o, &c) != 0) return fail(HPX_RC_FAILED);
    if (desc != nullptr) {
      // The new connection goes to the head of the list, so the next search meets it first.
      c->next = desc->conns;
      c->prev = nullptr;
      if (desc->conns != nullptr) desc->conns->prev = c;
      desc->conns = c;
    }
    c->operport = l.operport;
    c->groupflag = h->groupflag;
    if (!locking && c->level > 51) {
      // An open choice takes the server's default. The key is stored as connid, which is what step
      // 11 compares when a later libref looks for a shared connection.
      c->shared = share == -1 ? (o->sharedefault != 0 ? 1 : 0) : share;
      if (c->shared != 0) c->connid = o->sharekey;
    }
    // 13. The connect message.
    connected(c, o->user, c->aclgrp);
  }
  // 14. The handle from the connection and the options.
  h->conn = c;
  hpxconnhold(h);
  h->sock = c->sock;
  h->level = c->level;
  h->shared = c->shared;
  h->locking = locking ? 1 : 0;
  fromoptions(h, o);
  if (c->shared != 0 || h->user[0] == '\0') std::memcpy(h->user, c->user, sizeof h->user);
  std::memcpy(h->aclgrp, c->aclgrp, sizeof h->aclgrp);
  // Bit 0x8 is sent in all cases, 0x4 is added for TEMP and 0x10 for the truncation warning. The
  // three flags removed here do not go to the server in this word.
  h->domflags = (o->domflags & ~(HPX_DOM_LOCKING | HPX_DOM_DYNLOCK | HPX_DOM_PUBLIC)) | 0x8 |
                ((o->optword & HPX_O_TEMP) != 0 ? 0x4 : 0) | (o->truncwarn != 0 ? 0x10 : 0);
  for (int i = 0; i < 5; ++i) {
    h->htext[i] = dup(o->hadoop[i], o->hadooplen[i]);
    h->hlen[i] = h->htext[i] != nullptr ? o->hadooplen[i] : 0;
  }
  // 15. The connection string, unless PASSTHRU gave one.
  hs_rc_t rc = 0;
  if (o->passthru != nullptr && o->passthru[0] != '\0') {
    // The text changes owner: it is cleared in the options record so that it is not freed twice,
    // and hpxlibdrop frees it with the handle. Setting ip keeps step 16 from clearing the related
    // bit.
    h->connstr = o->passthru;
    h->ptgiven = 1;
    o->passthru = nullptr;
    o->ip = 1;
  } else if ((h->connstr = connstring(o, h, &rc)) == nullptr) {
    return fail(rc);
  }
  // 16. The host's attribute record: a private copy with the bits this connection cannot serve cleared.
  if (attr != nullptr && *attr != nullptr && (c->level < 1 || o->ip == 0)) {
    // The host's own record is left untouched. The copy hangs on the handle, so a later failure
    // frees it, and *attr is pointed at it just when the assignment succeeds.
    auto *a = static_cast<unsigned char *>(mcnalloc(88));
    if (a == nullptr) return fail(HPX_RC_NOMEM);
    std::memcpy(a, *attr, 88);
    uint32_t w24, w32;
    std::memcpy(&w24, a + 24, 4);
    std::memcpy(&w32, a + 32, 4);
    if (c->level < 1) {
      w32 &= ~0x1u;
      if (h->connstr == nullptr) w24 &= ~0x2u;
    }
    if (o->ip == 0) w24 &= ~0x2u;
    std::memcpy(a + 24, &w24, 4);
    std::memcpy(a + 32, &w32, 4);
    h->attr = a;
  }
  // 17. The library-assign request.
  char locale[32];
  // The request gets the host's LOCALE setting when the table has no name, while the handle keeps
  // the table's name or blanks.
  sessionlocale(locale, h->locale, &h->encoding);
  hpxasgnreq_t q{};
  q.libref = librec->libref;
  q.path = usepath;
  q.pathlen = usepathlen;
  q.index = o->index;
  q.indexlen = o->indexlen;
  q.data = o->data;
  q.datalen = o->datalen;
  q.meta = o->meta;
  q.metalen = o->metalen;
  q.work = o->work;
  q.worklen = o->worklen;
  q.acllist = o->acllist;
  q.acllen = o->acllist != nullptr ? o->acllen : 0;
  q.token = o->token;
  q.tokenlen = o->tokenlen;
  hpxsock_t *s = c->sock;
  q.rcvbuf = s->reqsize;
  q.create = (o->optword & HPX_O_CREATE) != 0 ? 1 : 0;
  q.aclbits = acl;
  q.aclres = o->aclres;
  q.owner = o->owner;
  q.shared = c->shared;
  q.backup = h->backup;
  q.domflags = h->domflags;
  q.domain = h->domain;
  q.fmtlib = o->fmtlib;
  q.encoding = h->encoding;
  q.locale = locale;
  q.hadoop = o->hadoopword;
  q.kerberos = o->kerbword;
  for (int i = 0; i < 6; ++i) {
    q.htext[i] = i < 5 ? o->hadoop[i] : l.hadooptext[5];
    // A missing text is given length 0, because hpxasgnput adds up these lengths before it looks
    // at the pointers.
    q.hlen[i] = q.htext[i] != nullptr ? (i < 5 ? o->hadooplen[i] : l.hadooplen[5]) : 0;
  }
  q.nonce = o->regnonce;
  const int32_t total = hpxasgnput(s, &q);
  if (total < 0) return fail(HPX_RC_NOMEM);
  // 18. The exchange.
  int32_t kind = 0, status = 0, severity = 0, blen = 0;
  const int32_t x = hpxlibxchg(s, c->platform, HPX_LIBASSIGN, total, &kind, &status, &severity, &blen);
  if (x != 0) {
    // After a failed exchange the rest of a reply may still be under way, so the connection cannot
    // carry another request.
    hpxbreak(s);
    if (x == 2) hpxlogmsg(75);
    hpxlogmsg(158);
    return fail(HPX_RC_FAILED);
  }
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(s->outbuf), blen};
  int32_t mlen = 0;
  const char *msg = r.text(&mlen);
  // 19. An error reply.
  if ((severity & 2) != 0) return fail(hpxsrvanswer(c->level, status, severity, msg, mlen));
  // 20. The reply's fields, each within the body.
  char msgcopy[1024];
  // The message text lies in the receive buffer, which a further receive on this socket would
  // overwrite, and it is shown at the very end.
  const int32_t mk = mlen < 1023 ? mlen : 1023;
  std::memcpy(msgcopy, msg, static_cast<size_t>(mk));
  // The reads follow the reply's layout and each moves the reader on, so the two unused words
  // below must still be read.
  const int32_t libid = r.i32();
  int32_t sl = 0, rml = 0, ril = 0, rdl = 0, tkl = 0, hal = 0;
  const char *sp = r.text(&sl);
  const char *rm = r.text(&rml);
  const char *ri = r.text(&ril);
  const char *rd = r.text(&rdl);
  const int64_t fbits = r.i64();
  r.i32();
  r.i32();
  const int32_t port = r.i32();
  const char *tk = r.text(&tkl);
  const int32_t dataport = r.i32();
  const int32_t dispid = r.i32();
  const int32_t replyword = r.i32();
  // The last text is present just when the reply's kind is not 0; otherwise an empty text stands
  // in for it.
  const char *ha = kind != 0 ? r.text(&hal) : "";
  if (!r.ok) {
    hpxbreak(s);
    hpxlogmsg(75);
    hpxlogmsg(158);
    return fail(HPX_RC_FAILED);
  }
  // The eight bytes are copied as they are, without a numeric conversion.
  std::memcpy(&h->freekb, &fbits, 8);
  h->libid = libid;
  h->srvpath = dup(sp, sl);
  h->srvpathlen = h->srvpath != nullptr ? sl : 0;
  h->meta = dup(rm, rml);
  h->metalen = h->meta != nullptr ? rml : 0;
  h->index = dup(ri, ril);
  h->indexlen = h->index != nullptr ? ril : 0;
  h->data = dup(rd, rdl);
  h->datalen = h->data != nullptr ? rdl : 0;
  h->tokenlen = tkl < 28 ? tkl : 28;
  std::memcpy(h->token, tk, static_cast<size_t>(h->tokenlen));
  h->replyword = replyword;
  // The record-level proxy names its console port in this word (a per-user data server sends 0).
  if (replyword > 0) h->reclport = replyword;
  // A null copy is an error just when the reply had a text of that kind; an empty list is normal.
  if ((sl > 0 && h->srvpath == nullptr) || (rml > 0 && h->meta == nullptr) || (ril > 0 && h->index == nullptr) ||
      (rdl > 0 && h->data == nullptr))
    return fail(HPX_RC_NOMEM);
  // 22. HADOOPACLPATH: the reply's when it carries one, else the name server's.
  if (hal > 0) {
    h->htext[5] = dup(ha, hal);
    h->hlen[5] = h->htext[5] != nullptr ? hal : 0;
  } else if (l.hadooplen[5] > 0) {
    h->htext[5] = dup(l.hadooptext[5], l.hadooplen[5]);
    h->hlen[5] = h->htext[5] != nullptr ? l.hadooplen[5] : 0;
  }
  // The libref's own data socket on a shared connection.
  if (dataport != 0) {
    // A data port of 0 means that the libref keeps using the connection's main socket.
    rc = hpxdatasock(h, o->regnonce, dataport);
    if (rc != 0) {
      // The socket is released here because the common failure exit clears h->sock without
      // releasing it.
      if (h->sock != c->sock) hpxsockrelease(h->sock);
      h->sock = c->sock;
      return fail(rc);
    }
  }
  // 21. The display path "host:port(id)path".
  if (sl > 0) {
    char canon[130] = {};
    std::memcpy(canon, s->fill.canonname, strnlen(s->fill.canonname, 127));
    // The connection's host name is used when the socket has no canonical name.
    if (canon[0] == '\0') std::memcpy(canon, c->host, static_cast<size_t>(c->hostlen < 128 ? c->hostlen : 128));
    if (slotthere(0, 330)) hstcall<convert_fn>(0, 330)(canon, static_cast<int32_t>(std::strlen(canon)));
    char id[16] = {};
    if (dispid != 0) std::snprintf(id, sizeof id, "(%d)", dispid);
    // The 32 covers the colon, a port of up to 11 characters, an id of up to 13 with its
    // parentheses, and the NUL.
    const size_t cap = std::strlen(canon) + 32 + static_cast<size_t>(sl);
    h->display = static_cast<char *>(mcnalloc(cap));
    if (h->display == nullptr) return fail(HPX_RC_NOMEM);
    // With host alpha, port 5190, id 7 and path /data this gives "alpha:5190(7)/data" and a length
    // of 18. An id of 0 leaves the parentheses out.
    const int k = std::snprintf(h->display, cap, "%s:%d%s%.*s", canon, port, id, sl, sp);
    h->displaylen = k;
    // The caller's path now points into the handle, lives as long as the handle does and is not
    // the caller's to free.
    if (path != nullptr) *path = h->display;
    if (pathlen != nullptr) *pathlen = h->displaylen;
    *hostflags |= HPX_HF_REPLACED;
  }
  // 23. A grid domain: its member list from the grid server the login named.
  if ((o->domflags & HPX_DOM_GRID) != 0 || (l.domflags & HPX_DOM_GRID) != 0) {
    h->gridmark = 1;
    // Without a grid host from the login the handle is marked as a grid library but no member list
    // is requested.
    if (c->gridhostlen > 0) {
      rc = hpxreq113(desc, o, h);
      if (rc != 0) return fail(rc);
    }
  }
  // 24. The handle goes to the host; the reply's message is shown.
  hpxlookfree(&l);
  librec->lib = h;
  // Counted after the last step that can fail, so a failed assignment does not leave the
  // connection looking used.
  c->uses++;
  if ((o->optword & HPX_O_DISCONNECT) != 0) c->idlefree = 1;
  if (attr != nullptr && h->attr != nullptr) *attr = h->attr;
  if (ownopts) hpxlibfree(o);
  // A failing severity was dealt with in step 19, so this can just show a note or warning and its
  // result is not needed.
  hpxsrvanswer(c->level, status, severity, msgcopy, mk);
  return 0;
}
