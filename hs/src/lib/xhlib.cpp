// Library assignment and engine loading (see xhlib.h): the engine list under the process's engine-list lock,
// the assignment lists of the control blocks under each list's own lock, reuse and shadowing of librefs,
// and the option parse that hands each option of a LIBNAME string to the engine.
#include "xhlib.h"

#include <dlfcn.h>
#include <link.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "dapub.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hsopt.h"
#include "hserrtxt.h"
#include "hpdeopt.h"
#include "optlex.h"
#include "vvgcb.h"
#include "winiowrap.h"
#include "xkcat.h"
#include "xpprint.h"
#include "znum.h"

namespace {

// Keeps one process-wide list of loaded engines under g_englock and, per control block, a list of
// library assignments under that block's own lock. The main path is xhlassign: it reuses or
// displaces an earlier assignment, loads the engine, feeds the options to its parser, calls its
// assign operation and puts the finished entry at the head of the list. Lookups walk from the
// head, so a newer assignment hides older ones of the same libref until it goes. An entry leaves
// through xhldasgn, a replacing xhlassign or, if it was retired while pinned, its last xhlunpin.
// The list lock is released before an engine operation is called, while assign and deassign run
// under g_englock.
hs_holder_t g_englock = nullptr;
// Serves only to create g_englock once; the engine list itself is guarded by g_englock.
std::mutex g_m;
xh_engent_t *g_engines = nullptr;  // newest first, under g_englock

constexpr hs_rc_t XH_RC_FAILED = hs_rc(0x80010005);
constexpr hs_rc_t XH_RC_UNKNOWN = hs_rc(0x80040040);
constexpr hs_rc_t XH_RC_UNSUPPORTED = hs_rc(0x8001000B);

// The engines a program may load: a view header or a caller can name no other module.
const char *const kAllowed[] = {"VORNENG ", "VORNDSV "};

struct englock_guard {
  englock_guard() { hslock(&g_englock); }
  ~englock_guard() { hsunlock(&g_englock); }
};

struct list_guard {
  xh_gcb_t *g;
  explicit list_guard(xh_gcb_t *gcb) : g(gcb) { hslock(&g->lock); }
  ~list_guard() { hsunlock(&g->lock); }
};

// Writes an 8-character field as one message line (up to its last non-blank).
void name_line(const char *field8) {
  char buf[9];
  std::memcpy(buf, field8, 8);
  buf[8] = '\0';
  xpprintf("%-8b", buf);
}

// The first entry with the libref that is still assigned.
xh_libent_t *find(xh_gcb_t *g, const char *libref) {
  // Retired entries stay linked for their pin holders but are skipped here, so a new assignment of
  // the same libref can be made and found meanwhile.
  for (xh_libent_t *e = g->first; e != nullptr; e = e->next)
    if (!e->retired && std::memcmp(e->libref, libref, 8) == 0) return e;
  return nullptr;
}

// The caller holds the list lock. Walking the links rather than the entries lets the head be
// removed like any other; an entry that is not on the list changes nothing.
void unlink(xh_gcb_t *g, xh_libent_t *e) {
  for (xh_libent_t **p = &g->first; *p != nullptr; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      return;
    }
  }
}

// Deassigns an unlinked entry in its engine and frees it; the engine's status.
hs_rc_t deassign_free(xh_libent_t *e) {
  hs_rc_t rc = 0;
  auto dea = hpde_slot<hpde_deassign_fn>(e->vector, HPDE_DEASSIGN);
  if (dea != nullptr) {
    englock_guard lock;
    rc = dea(e->anchor, e->libref);
  }
  // The pool is read out first because the entry that leads to it is freed below.
  xm_pool_t *pool = e->gcb->pool;
  if (e->data != nullptr) xmfree(pool, e->data, -1);
  if (e->options != nullptr) xmfree(pool, e->options, -1);
  xmfree(pool, e, -1);
  return rc;
}

// The folder engine modules are loaded from: $VORNROOT/lib, else the folder of the loaded kernel module.
std::string engine_dir() {
  const char *root = std::getenv("VORNROOT");
  if (root != nullptr && *root != '\0') return std::string(root) + "/lib";
  std::string dir;
  // The callback returns 1 at the first match, which ends the walk. A kernel module at
  // /opt/v/qvmk.so gives /opt/v; with no match the string stays empty.
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *arg) -> int {
        const char *path = info->dlpi_name;
        if (path == nullptr) return 0;
        const char *base = std::strrchr(path, '/');
        if (base == nullptr) return 0;
        if (std::strcmp(base + 1, "qvmk.so") != 0 && std::strcmp(base + 1, "qvmkd.so") != 0) return 0;
        static_cast<std::string *>(arg)->assign(path, base - path);
        return 1;
      },
      &dir);
  return dir;
}

// Copies the option text to parse: the caller's options, then the process's user and the proxy switch.
char *option_text(const char *options) {
  const char *user = nullptr;
  hsgetosuser(&user);
  if (user != nullptr && *user == '\0') user = nullptr;
  bool proxy = hsoptyes(hsopttab(), "SHRSQLPRXY") == 1;
  // Null tells xhlassign to parse the caller's own text; otherwise the result comes from malloc
  // and xhlassign frees it.
  if (user == nullptr && !proxy) return nullptr;
  std::string text = options;
  if (user != nullptr) {
    // The name goes inside quotes; a quote in it is doubled so that it cannot end the string early.
    text += " osuser='";
    // A user o'neil becomes osuser='o''neil'.
    for (const char *p = user; *p != '\0'; p++) {
      if (*p == '\'') text += '\'';
      text += *p;
    }
    text += "'";
  }
  if (proxy) text += " SHARE=YES ";
  auto *buf = static_cast<char *>(std::malloc(text.size() + 1));
  if (buf != nullptr) std::memcpy(buf, text.c_str(), text.size() + 1);
  return buf;
}

// Hands the options, one at a time, to the engine's option parser.
hs_rc_t parse_options(xh_libent_t *e, const char *text, void **server) {
  optlex_t *lex = optlexnew();
  if (lex == nullptr) return HSTRACE(HS_RC_WNOMEM);
  if (optlexrst(lex) != 0 || optlexset(lex, text) != 0) {
    optlexfree(lex);
    return HSTRACE(HS_RC_WNOMEM);
  }
  auto libopt = hpde_slot<hpde_libopt_fn>(e->vector, HPDE_LIBOPT);
  hs_rc_t rc = 0;
  for (;;) {
    // Looks at the next token without taking it, so that the engine's parser starts on the same
    // token; the tokens are taken at the end of the round.
    optlex_tok_t *tok = optlextok(lex, 1);
    if (tok->kind == OPTLEX_END || tok->text[0] == ';') break;
    if (libopt == nullptr) {
      rc = HSTRACE(XH_RC_UNSUPPORTED);
      break;
    }
    int32_t used = 0;
    rc = libopt(e->anchor, e->libref, lex, &used, server);
    if (rc != 0) {
      // Drops the top byte before comparing, so 0x80040065 matches as 0x40065.
      uint32_t low = static_cast<uint32_t>(rc) & 0xFFFFFF;
      if (low == 0x40065 || low == 0x40066) {
        tok = optlextok(lex, 1);  // the token at which parsing stopped (its text may fill the slot unterminated)
        std::string text = tok->kind == OPTLEX_END ? std::string() : std::string(tok->text, tok->length);
        xpprintf("%s", text.c_str());
      }
      break;
    }
    // The engine reports how many tokens its option covered: 3 for HOST=h. A count of 0 or less
    // still takes one token, otherwise the loop would meet the same token forever.
    for (int32_t i = 0; i < (used > 0 ? used : 1); i++) optlextok(lex, 0);
  }
  optlexclr(lex);
  optlexfree(lex);
  return rc;
}

// Leading text of a block, at most `max` characters.
int32_t lead_len(const char *text, int32_t max) {
  // Null text gives 0, which lets xhlassign log a library without an option block.
  int32_t n = 0;
  while (text != nullptr && n < max && text[n] != '\0') n++;
  return n;
}

// Shared body of xhlinfo and xhlpin. Finding, filling and pinning happen under one hold of the
// list lock, so no other thread can deassign the entry between being found and being pinned.
hs_rc_t lookup(xh_libinfo_t *info, bool pin) {
  xh_gcb_t *g = xhgcb();
  if (g == nullptr) return HSTRACE(XH_RC_UNKNOWN);
  char libref[8];
  {
    list_guard lock(g);
    // Copied to a local because the default is guarded by the lock, while the message below is
    // written after the lock is released.
    std::memcpy(libref, (info->libref[0] == ' ' || info->libref[0] == '\0') ? g->deflib : info->libref, 8);
    xh_libent_t *e = find(g, libref);
    if (e != nullptr) {
      xhlfillinfo(g, e, info);
      if (pin) e->pins++;
      return 0;
    }
  }
  name_line(libref);
  return HSTRACE(XH_RC_UNKNOWN);
}

}  // namespace

hs_rc_t xhgblinit(void) {
  std::lock_guard<std::mutex> guard(g_m);
  if (g_englock != nullptr) return 0;
  return hsmutexinit(&g_englock, nullptr, "xh engine list");
}

xh_gcb_t *xhinit(void) {
  xm_pool_t *pool = xmpoolcr(1000, 100, XM_SIZEHDR);
  if (pool == nullptr) return nullptr;
  auto *g = static_cast<xh_gcb_t *>(xmalloc(pool, sizeof(xh_gcb_t), XM_ZERO));
  if (g == nullptr) {
    xmpooldel(pool);
    return nullptr;
  }
  std::memcpy(g->tag, "XHGC", 4);
  std::memset(g->deflib, ' ', 8);
  g->pool = pool;
  // The control block lies in the pool it points to, so deleting the pool on failure frees the
  // block as well.
  if (hsmutexinit(&g->lock, nullptr, "xh library list") != 0) {
    xmpooldel(pool);
    return nullptr;
  }
  return g;
}

void xhmemfree(xh_gcb_t *gcb) {
  if (gcb == nullptr) return;
  // The lock is a field of a block inside the pool, so it has to be deleted before the pool goes.
  hslockdel(&gcb->lock);
  xmpooldel(gcb->pool);
}

xh_gcb_t *xhgcb(void) {
  auto *g = static_cast<xh_gcb_t *>(vvgvlcb(2));
  // A null slot means that the portable layer may not have been started yet; it is started and the
  // slot read once more. Null is returned if that did not help.
  if (g == nullptr && vvinit() == 0) g = static_cast<xh_gcb_t *>(vvgvlcb(2));
  return g;
}

hs_rc_t xhloadeng(const char *name, xh_engent_t **out) {
  *out = nullptr;
  char key[8];
  char lower[9];
  int n = 0;
  // Stops at a blank, a NUL or 8 characters, whichever comes first. The name vorneng gives the key
  // "VORNENG " for the list and vorneng for both the file name and the entry symbol.
  while (n < 8 && name[n] != ' ' && name[n] != '\0') {
    key[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[n])));
    lower[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[n])));
    n++;
  }
  std::memset(key + n, ' ', 8 - n);
  lower[n] = '\0';
  bool allowed = false;
  for (const char *a : kAllowed) allowed = allowed || std::memcmp(a, key, 8) == 0;
  if (!allowed) {
    xpprintf("Unable to load engine %s", lower);
    return HSTRACE(XH_RC_FAILED);
  }
  if (g_englock == nullptr && xhgblinit() != 0) return HSTRACE(HS_RC_NOOBJECT);
  // Held across the search, the load and the insertion, so two threads asking for the same engine
  // cannot both load and list it.
  englock_guard lock;
  for (xh_engent_t *e = g_engines; e != nullptr; e = e->next) {
    if (std::memcmp(e->name, key, 8) == 0) {
      e->uses++;
      *out = e;
      return 0;
    }
  }
  std::string path = engine_dir() + "/" + lower + ".so";
  // A relative path, as from a relative VORNROOT, is not opened, because dlopen would resolve it
  // against the current directory.
  void *module = path[0] == '/' ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  auto entry = module != nullptr ? reinterpret_cast<xh_engentry_fn>(dlsym(module, lower)) : nullptr;
  if (entry == nullptr) {
    // No module, or one without its entry: refused, and nothing is listed.
    if (module != nullptr) dlclose(module);
    xpprintf("Unable to load engine %s", lower);
    return HSTRACE(XH_RC_FAILED);
  }
  int32_t result = 0;
  xh_engblk_t block{};
  block.result = &result;
  block.vgcb = vvgcb();
  block.opttab = hsopttab();
  block.dagcb = da_gcb;
  block.hsglobal = hsglobal();
  block.catalog = vvgvgcb(3);
  // The engine fills vector, caps and anchor in the block. Success is judged by the result word it
  // stores, not by the entry's return value.
  entry(12, &block);
  if (result != 0) return HSTRACE(result);  // the module stays loaded but is not listed
  auto *e = static_cast<xh_engent_t *>(xmalloc(XM_POOL_PROCESS, sizeof(xh_engent_t), XM_ZERO));
  if (e == nullptr) return HSTRACE(HS_RC_WNOMEM);
  std::memcpy(e->tag, "XHET", 4);
  std::memcpy(e->name, key, 8);
  e->uses = 1;
  e->anchor = block.anchor;
  e->vector = static_cast<hpde_vector_t *>(block.vector);
  e->caps = block.caps;
  e->module = module;
  e->next = g_engines;
  if (g_engines != nullptr) g_engines->prev = e;
  g_engines = e;
  *out = e;
  return 0;
}

hs_rc_t xhllist(const char *engine, const char *text, int32_t len, xh_conndesc_t *out) {
  if (engine == nullptr || out == nullptr || len < 0 || (text == nullptr && len > 0)) return HSTRACE(hs_rc(0x80010003));
  *out = xh_conndesc_t{};
  xh_engent_t *ent = nullptr;
  hs_rc_t rc = xhloadeng(engine, &ent);
  if (rc != 0) return rc;
  // A library entry of its own for the parse: the engine's anchor and vector, no libref.
  xh_libent_t e{};
  std::memcpy(e.engine, engine, 8);
  std::memset(e.libref, ' ', 8);
  e.anchor = ent->anchor;
  e.vector = ent->vector;
  const std::string t(text != nullptr ? text : "", static_cast<size_t>(len));
  void *server = nullptr;
  rc = parse_options(&e, t.c_str(), &server);
  auto freeblk = hpde_slot<hpde_freeblk_fn>(e.vector, HPDE_FREEBLK);
  if (rc == 0 && server != nullptr) {
    const auto *c = static_cast<const hpde_conopt_t *>(server);
    // Copies at most 128 characters, which with the NUL fills the 129-byte fields exactly.
    auto put = [](const char *from, char *to, int32_t *n) {
      const size_t l = strnlen(from, 128);
      std::memcpy(to, from, l);
      to[l] = '\0';
      *n = static_cast<int32_t>(l);
    };
    put(c->host, out->host, &out->hostlen);
    put(c->service, out->service, &out->servlen);
    put(c->domain, out->node, &out->nodelen);
  }
  // Only after the names have been copied out, since they lie in this block; it is released after
  // a failed parse too.
  if (server != nullptr && freeblk != nullptr) freeblk(server);
  (void)xhlengfree(ent);
  return rc == 0 ? 0 : HSTRACE(hs_rc(0x80010003));
}

int xhlgridpath(const char *text, int32_t len) {
  if (text == nullptr || len <= 0) return XH_PATH_PLAIN;
  const std::string t(text, static_cast<size_t>(len));
  optlex_t *lex = optlexnew();
  if (lex == nullptr || optlexset(lex, t.c_str()) != 0) {
    optlexfree(lex);
    return XH_PATH_REFUSED;
  }
  auto punct = [](const optlex_tok_t *k, char c) { return k->kind == OPTLEX_PUNCT && k->text[0] == c; };
  auto value = [](const optlex_tok_t *k) {
    return k->kind == OPTLEX_WORD || k->kind == OPTLEX_STRING || k->kind == OPTLEX_NUMBER;
  };
  // Only looked at, so the walk below starts again with this token.
  optlex_tok_t *first = optlextok(lex, 1);
  int kind = XH_PATH_PLAIN;
  if (first->kind == OPTLEX_WORD && punct(optlexback(lex, first), '=')) {
    // The walk takes each option's tokens as the engine's parser does (3, SERVER 5), so that no value can
    // be read here as something the engine then reads as a keyword.
    kind = XH_PATH_LOCATION;
    for (;;) {
      optlex_tok_t *k = optlextok(lex, 0);
      if (k->kind == OPTLEX_END) break;
      // A token that is not a word gives an empty key, which matches no option, so a stray ";" is
      // refused.
      const std::string key = k->kind == OPTLEX_WORD ? std::string(k->text, static_cast<size_t>(k->length)) : "";
      const bool server = key == "SERVER";
      // USER is the login a location names (the member close writes user='anonymous'): a claim without a
      // password, which the member's server checks like any other login.
      if (!server && key != "HOST" && key != "SERV" && key != "SERVICE" && key != "DBQ" && key != "SCHEMA" &&
          key != "USER") {
        kind = XH_PATH_REFUSED;
        break;
      }
      // The tests run left to right and each call takes one token, so their order is the order of
      // the text. SERVER=a.b passes all four; HOST= followed by nothing fails at the value and is
      // refused.
      if (!punct(optlextok(lex, 0), '=') || !value(optlextok(lex, 0)) ||
          (server && (!punct(optlextok(lex, 0), '.') || !value(optlextok(lex, 0))))) {
        kind = XH_PATH_REFUSED;
        break;
      }
    }
  }
  optlexclr(lex);
  optlexfree(lex);
  return kind;
}

hs_rc_t xhlassign(const char *libref, const char *engine, void *data, int32_t length, uint32_t flags,
                  const char *options) {
  xh_gcb_t *g = xhgcb();
  if (g == nullptr) return HSTRACE(HS_RC_WNOMEM);
  if (options == nullptr) options = "";
  // Shared assignments start at a use count of 1, others stay at 0, so the count also tells the
  // two kinds apart.
  const bool share = (flags & XH_SHARE) != 0;
  xh_libent_t *old = nullptr;
  {
    list_guard lock(g);
    xh_libent_t *e = find(g, libref);
    if (e != nullptr) {
      if (share && e->uses >= 1) {
        // Same options: a count of 1 becomes 2 and neither the engine nor the list is touched.
        if (std::strcmp(options, e->options != nullptr ? e->options : "") == 0) {
          e->uses++;
          return 0;
        }
        e->uses = 0;  // differing options replace a shared assignment whatever its count
      }
      if (e->uses > 1) {
        // For a request without XH_SHARE, a count of 3 becomes 2 and the old entry comes back into
        // view once the new one is deassigned.
        e->uses--;  // stays behind the new assignment, which is found first
      } else if (e->pins > 0) {
        e->retired = 1;  // members or cursors still use it: deassigned when the last one closes
      } else {
        unlink(g, e);
        old = e;
      }
    }
  }
  // Done after the list lock is released, as this calls the engine. If the engine refuses, the old
  // assignment is already gone and no new one is made.
  if (old != nullptr) {
    hs_rc_t rc = deassign_free(old);
    if (rc != 0) return rc;
  }

  auto *e = static_cast<xh_libent_t *>(xmalloc(g->pool, sizeof(xh_libent_t), XM_ZERO));
  if (e == nullptr) return HSTRACE(HS_RC_WNOMEM);
  std::memcpy(e->engine, engine, 8);
  std::memcpy(e->libref, libref, 8);
  e->gcb = g;
  {
    // deflib belongs to the control block, so it is compared under the list lock.
    list_guard lock(g);
    e->deflt = std::memcmp(libref, g->deflib, 8) == 0 ? 1 : 0;
  }
  e->uses = share ? 1 : 0;
  void *server = nullptr;
  xh_engent_t *ent = nullptr;
  hs_rc_t rc = xhloadeng(engine, &ent);
  // Kept apart from rc because XH_RC_UNSUPPORTED from the engine's assign does not stop the work
  // here: the entry is still completed and listed, then taken off again at the end.
  hs_rc_t arc = 0;
  if (rc == 0) {
    e->engent = ent;
    e->anchor = ent->anchor;
    e->vector = ent->vector;
    e->caps = ent->caps;
    char *text = option_text(options);
    rc = parse_options(e, text != nullptr ? text : options, &server);
    std::free(text);
  }
  if (rc == 0) {
    auto assign = hpde_slot<hpde_assign_fn>(e->vector, HPDE_ASSIGN);
    int32_t word = 0;
    void *caps = e->caps;
    if (assign == nullptr) {
      rc = HSTRACE(XH_RC_UNSUPPORTED);
    } else {
      englock_guard lock;
      // data and length go in by address: the engine can put its own block in place of the
      // caller's, and what it leaves there is copied below. The engine also writes its library
      // handle into the 8 bytes behind the libref.
      arc = assign(e->anchor, e->libref, e->engine, &data, &length, server, &word, &caps, &e->value1, &e->libflags,
                   &e->value2, &e->value3);
    }
    e->caps = caps;
    if (arc != 0 && arc != XH_RC_UNSUPPORTED) rc = arc;
  }
  if (rc == 0 && data != nullptr && length > 0) {
    e->data = xmalloc(g->pool, static_cast<size_t>(length), 0);
    if (e->data == nullptr) {
      rc = HSTRACE(HS_RC_WNOMEM);
      // The engine has already assigned the library, so it is told to drop it before the entry is
      // freed.
      auto dea = hpde_slot<hpde_deassign_fn>(e->vector, HPDE_DEASSIGN);
      if (dea != nullptr) {
        englock_guard lock;
        dea(e->anchor, e->libref);
      }
    } else {
      std::memcpy(e->data, data, static_cast<size_t>(length));
      e->datalen = length;
    }
  }
  // Stores the caller's text, not the one with the user and proxy options added, because a later
  // shared request is compared with what its caller passes.
  size_t optlen = std::strlen(options);
  if (rc == 0 && (e->options = static_cast<char *>(xmalloc(g->pool, optlen + 1, 0))) == nullptr)
    rc = HSTRACE(HS_RC_WNOMEM);
  auto freeblk = hpde_slot<hpde_freeblk_fn>(e->vector, HPDE_FREEBLK);
  if (rc != 0) {
    xprcmsg(rc);
    if (server != nullptr && freeblk != nullptr) freeblk(server);
    if (e->data != nullptr) xmfree(g->pool, e->data, -1);
    xmfree(g->pool, e, -1);
    return rc;
  }
  std::memcpy(e->options, options, optlen + 1);

  char lib0[9], eng0[9];
  std::memcpy(lib0, e->libref, 8);
  lib0[8] = '\0';
  std::memcpy(eng0, e->engine, 8);
  eng0[8] = '\0';
  const char *host = static_cast<const char *>(server);
  int32_t hostlen = lead_len(host, 128);
  const char *pid = e->datalen > 1 ? static_cast<const char *>(e->data) + 1 : "";
  // The first byte of the data is skipped and the digits after it are counted. With 5 bytes X123;
  // the loop may look at 4, stops at the semicolon and gives 3.
  int32_t pidlen = 0;
  while (pidlen < e->datalen - 1 && std::isdigit(static_cast<unsigned char>(pid[pidlen]))) pidlen++;
  if (arc == XH_RC_UNSUPPORTED) {
    xpmsg(2, 212, lib0);
  } else if (e->libflags & 0x1000) {
    hslog("GRIDINFO: LIBNAME=%.8s Host=%.*s Vornbase Pid=%.*s\n", lib0, hostlen, host != nullptr ? host : "", pidlen,
          pid);
  } else {
    std::string shown(static_cast<const char *>(e->data != nullptr ? e->data : ""), e->datalen);
    xpmsg(2, 280, lib0, eng0, e->datalen, shown.c_str());
    if (share)
      hslog("SQLINFO: LIBNAME=%.8s Host=%.*s Vornbase Pid=%.*s\n", lib0, hostlen, host != nullptr ? host : "",
            pidlen, pid);
  }
  {
    // Listed only now that all fields are filled, so another thread never finds a half-built
    // entry.
    list_guard lock(g);
    e->next = g->first;
    g->first = e;
  }
  if (server != nullptr && freeblk != nullptr) freeblk(server);
  if (arc == XH_RC_UNSUPPORTED) {
    // Works by libref and takes the newest entry, which is why the new one had to be listed first.
    // This also calls the engine's deassign if it has one.
    xhldasgn(libref);
    return arc;
  }
  return 0;
}

hs_rc_t xhldasgn(const char *libref) {
  xh_gcb_t *g = xhgcb();
  xh_libent_t *e = nullptr;
  if (g != nullptr) {
    list_guard lock(g);
    e = find(g, libref);
    if (e != nullptr) {
      // A count of 3 becomes 2 and the entry stays; at 1, or at 0 for an unshared one, it is
      // removed, and an older assignment of the libref becomes visible again.
      if (e->uses > 1) {
        e->uses--;
        return 0;
      }
      if (e->pins > 0) {
        e->retired = 1;  // members or cursors still use it: deassigned when the last one closes
        return 0;
      }
      unlink(g, e);
    }
  }
  if (e == nullptr) {
    name_line(libref);
    return HSTRACE(XH_RC_UNKNOWN);
  }
  return deassign_free(e);
}

// The data, caps and options are pointers into the entry, not copies, so they hold only as long as
// the entry does; a caller that keeps them needs the pin of xhlpin.
void xhlfillinfo(const xh_gcb_t *g, const xh_libent_t *e, xh_libinfo_t *info) {
  std::memcpy(info->libref, e->deflt ? "        " : e->libref, 8);
  std::memcpy(info->engine, e->engine, 8);
  info->data = e->data;
  info->caps = e->caps;
  info->datalen = e->datalen;
  info->libflags = e->libflags;
  info->entry = const_cast<xh_libent_t *>(e);
  std::memcpy(info->blanks, "        ", 8);
  info->saved = g->saved;
  info->options = e->options;
  info->value1 = e->value1;
  info->value2 = e->value2;
}

hs_rc_t xhlinfo(xh_libinfo_t *info) { return lookup(info, false); }

hs_rc_t xhlpin(xh_libinfo_t *info) { return lookup(info, true); }

hs_rc_t xhlunpin(xh_libent_t *e) {
  if (e == nullptr) return 0;
  xh_gcb_t *g = e->gcb;
  {
    list_guard lock(g);
    // Counted down under the lock because xhldasgn and xhlassign decide by pins under the same
    // lock. A retired entry with 2 pins survives the first call and is unlinked by the second; one
    // that is not retired stays listed at 0.
    if (--e->pins > 0 || !e->retired) return 0;
    unlink(g, e);
  }
  return deassign_free(e);
}

hs_rc_t xhlengfree(xh_engent_t *e) {
  if (e == nullptr) return 0;
  if (g_englock == nullptr && xhgblinit() != 0) return HSTRACE(HS_RC_NOOBJECT);
  englock_guard lock;
  // At 0 the entry is dropped from the list, so the next xhloadeng for that name runs the engine's
  // entry function again and lists a new one.
  if (--e->uses > 0) return 0;
  if (e->prev != nullptr) e->prev->next = e->next;
  else if (g_engines == e) g_engines = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  xmfree(XM_POOL_PROCESS, e, sizeof(xh_engent_t));
  return 0;
}

hs_rc_t xhlswap(const char *first, const char *second, const char *path, int32_t value) {
  xh_gcb_t *g = xhgcb();
  if (g == nullptr) return HSTRACE(XH_RC_UNKNOWN);
  // 1.
  xh_libent_t *f = nullptr;
  {
    list_guard lock(g);
    f = find(g, first);
  }
  if (f == nullptr) {
    name_line(first);
    return HSTRACE(XH_RC_UNKNOWN);
  }
  // 2.
  auto *e = static_cast<xh_libent_t *>(xmalloc(g->pool, sizeof(xh_libent_t), XM_ZERO));
  if (e == nullptr) return HSTRACE(HS_RC_WNOMEM);
  std::memcpy(e->libref, second, 8);
  std::memcpy(e->engine, f->engine, 8);
  e->engent = f->engent;
  e->anchor = f->anchor;
  e->vector = f->vector;
  // Needed for the entry's later removal: xhlunpin finds the lock through it and deassign_free the
  // pool.
  e->gcb = g;
  // 3. The engine's library handle of the first library is the word behind its libref.
  typedef hs_rc_t (*pathasgn_fn)(void *lib, const char *libref8, const char *path, char **reply, int32_t *replylen,
                                 int32_t value, void **out);
  auto asgn = hpde_slot<pathasgn_fn>(f->vector, 119);
  hs_rc_t rc;
  char *reply = nullptr;
  int32_t replylen = 0;
  void *oldlib = nullptr;
  // The handle occupies bytes 8 to 15 of a character array, so it is copied out bytewise rather
  // than read through a cast pointer.
  std::memcpy(&oldlib, f->libref + 8, sizeof oldlib);
  void *newlib = nullptr;
  if (asgn == nullptr) {
    rc = HSTRACE(XH_RC_UNSUPPORTED);
  } else {
    englock_guard lock;
    rc = asgn(oldlib, second, path, &reply, &replylen, value, &newlib);
  }
  // 4.
  if (rc == 0 && replylen > 0) {
    e->data = xmalloc(g->pool, static_cast<size_t>(replylen), 0);
    if (e->data == nullptr) rc = HSTRACE(HS_RC_WNOMEM);
    else std::memcpy(e->data, reply, static_cast<size_t>(replylen));
    e->datalen = e->data != nullptr ? replylen : 0;
  }
  // One zero byte, an empty option string owned by the entry like any other and freed with it.
  if (rc == 0 && (e->options = static_cast<char *>(xmalloc(g->pool, 1, XM_ZERO))) == nullptr) rc = HSTRACE(HS_RC_WNOMEM);
  if (rc != 0) {
    xprcmsg(rc);
    if (e->data != nullptr) xmfree(g->pool, e->data, -1);
    xmfree(g->pool, e, -1);
    return rc;
  }
  // Put where the engine's assign would have written it, so that later calls passing this libref
  // carry the new handle behind it.
  std::memcpy(e->libref + 8, &newlib, sizeof newlib);
  e->caps = f->caps;
  e->libflags = f->libflags;
  {
    // The default check and the insertion share one hold of the lock; from here on lookups of the
    // second libref find this entry.
    list_guard lock(g);
    e->deflt = std::memcmp(second, g->deflib, 8) == 0 ? 1 : 0;
    e->next = g->first;
    g->first = e;
  }
  return 0;
}
