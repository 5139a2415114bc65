// The LIBNAME assign (method YHELAS): parses the request, opens the domain's library and ACL store, applies
// the request's ACL settings, grows the connection's buffers, answers with the domain handle's ID and the
// domain's description, and for an asynchronous assign serves a second connection of the same user.
#include "hphelas.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "acstore.h"
#include "dapub.h"
#include "datmpname.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hpbufget.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hplkmsg.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpslibnm.h"
#include "hpslibreg.h"
#include "hpslog.h"
#include "hpsock.h"
#include "hpterm.h"
#include "hptok.h"
#include "hserrtxt.h"
#include "hsfile.h"
#include "hsglobal.h"
#include "hshdfsops.h"
#include "hshdjnl.h"
#include "hskernel.h"
#include "hsidt.h"
#include "hsopt.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsmempool.h"
#include "hsnlsfmt.h"
#include "hssrvlib.h"
#include "rllwrap.h"

namespace {

constexpr char kLibnam[] = "*LIBNAM*";
constexpr int32_t kUnivEntry = 32;

std::string str(const char *p, int32_t n) { return p != nullptr && n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string(); }

char *copytext(const char *p, int32_t n) {
  auto *c = static_cast<char *>(hsmemget(static_cast<size_t>(n) + 1));
  if (c == nullptr) return nullptr;
  if (n > 0) std::memcpy(c, p, static_cast<size_t>(n));
  c[n] = '\0';
  return c;
}

bool allzero(const char *p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i] != '\0') return false;
  return true;
}

// Unlinks a further connection block made for an asynchronous assign and frees it.
void discard_block(HPDGCB *b) {
  if (b == nullptr) return;
  hslock(&hpgcblist.mutex);
  if (b->next != nullptr && b->prev != nullptr) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
    b->next = b->prev = nullptr;
    --hpgcblist.live;
  }
  hsunlock(&hpgcblist.mutex);
  if (b->sock >= 0) ::close(b->sock);
  b->sock = -1;
  hpgcbfree(b);
}

// Releases a handle that failed before it was linked to its connection.
void free_unlinked(HPDGCB *gcb, hp_yhehdl_t *h) {
  hpfrhadoop(h);
  if (h->id > 0 && gcb->ids != nullptr) (void)hsidtdel(gcb->ids, h->id);
  hsmemfre(h);
}

struct AclCtx {
  hp_aclctx_t ctx;
};


// ---- the Hadoop side of an assign -------------------------------------------------------------------------

// The kernel properties and KRB5CCNAME are process-wide: one assign at a time sets them.
std::mutex g_hadoopenv;

// A server option's text, or empty.
std::string optstr(const char *name) {
  char buf[2048];  // the longest value of the options read here (JREOPTIONS)
  int32_t len = 0;
  hs_opttab_t *t = hsopttab();
  if (t == nullptr || hsoptget(t, name, buf, &len) != 0 || len <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(std::min(len, static_cast<int32_t>(sizeof buf))));
}

// The server's value of a Hadoop setting. Paths of the configuration and the code the kernel loads are the
// installation's: a request may repeat the server's value but never name another one (0x80000408).
hs_rc_t serverval(const char *field, int32_t fieldlen, const char *server, std::string *out) {
  const std::string mine = server != nullptr ? std::string(server) : std::string();
  if (field != nullptr && fieldlen > 0 && std::string(field, static_cast<size_t>(fieldlen)) != mine) return HP_RC_HADOOPVAL;
  *out = mine;
  return 0;
}

// Sets a kernel property to the 16-bit form of a text of at most 1024 bytes in that form.
hs_rc_t setprop16(const char *name, const std::string &value) {
  char16_t wide[513];
  const int32_t n = hsu8to16(value.c_str(), static_cast<int32_t>(value.size()), wide, 513);
  if (n < 0 || hsqvroot() == nullptr) return HP_RC_HADOOPVAL;
  const size_t bytes = static_cast<size_t>(n) * 2;
  if (bytes > 1024) return HP_RC_HADOOPVAL;
  return hskprop(name, std::strlen(name), wide, bytes) == QV_OK ? 0 : HP_RC_HADOOPVAL;
}

// A text that enters a file name: letters, digits, ".", "_" and "-" only, so it can name no other place.
bool plainname(const std::string &s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// The temporary directory of this host.
std::string tempdir() {
  const char *t = std::getenv("TMPDIR");
  std::string d = t != nullptr && t[0] == '/' ? t : "/tmp";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// The operating-system user name of the process.
std::string processuser() {
  struct passwd pw {}, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr || pw.pw_name == nullptr) return "";
  return pw.pw_name;
}

char16_t *wide_copy(const std::string &s) {
  const size_t cap = s.size() + 1;
  auto *w = static_cast<char16_t *>(hsmemget(cap * sizeof(char16_t)));
  if (w == nullptr) return nullptr;
  if (hsu8to16(s.c_str(), static_cast<int32_t>(s.size()), w, static_cast<int32_t>(cap)) < 0) {
    hsmemfre(w);
    return nullptr;
  }
  return w;
}

// The preparation before the domain is linked: the configuration and jar paths as kernel properties,
// JREOPTIONS, the Kerberos credential cache and the kernel's Hadoop bridge.
hs_rc_t hadoop_prepare(HPDGCB *gcb, const hp_yhereq_t *req, std::string *config) {
  std::string jar;
  if (hs_rc_t rc = serverval(req->hcfg, req->hcfglen, gcb->hadoopcfg, config); rc != 0) return rc;
  if (hs_rc_t rc = serverval(req->hjar, req->hjarlen, gcb->hadoopjar, &jar); rc != 0) return rc;
  std::string user = req->huser != nullptr && req->huserlen > 0 ? str(req->huser, req->huserlen)
                                                                  : (gcb->hadoopuser ? gcb->hadoopuser : "");
  std::string realm = req->hrealm != nullptr && req->hrealmlen > 0 ? str(req->hrealm, req->hrealmlen)
                                                                     : (gcb->hadooprealm ? gcb->hadooprealm : "");
  std::lock_guard<std::mutex> guard(g_hadoopenv);
  if (!config->empty() && setprop16("OSENV.ZOR_HADOOP_CONFIG_PATH", *config) != 0) return HP_RC_HADOOPVAL;
  if (!jar.empty() && setprop16("OSENV.ZOR_HADOOP_JAR_PATH", jar) != 0) return HP_RC_HADOOPVAL;
  if (const std::string jre = optstr("JREOPTIONS"); !jre.empty()) {
    (void)hskprop("QVJNI.JREOPTIONS", 16, jre.data(), jre.size());
  }
  if (req->kerberos == 1) {
    // The cache the supervisor keeps for this user and realm: "<dir>/krb5cc_<user>_<realm>".
    if (user.empty()) user = processuser();
    if (realm.empty()) realm = "defaultrealm";
    std::replace(realm.begin(), realm.end(), '.', '_');
    if (!plainname(user) || !plainname(realm)) return HP_RC_HADOOPVAL;
    std::string dir = gcb->ccdir != nullptr && gcb->ccdirlen > 0 ? str(gcb->ccdir, gcb->ccdirlen) : tempdir();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string cc = dir + "/krb5cc_" + user + "_" + realm;
    if (::setenv("KRB5CCNAME", cc.c_str(), 1) != 0) return HP_RC_HADOOPVAL;
  }
  if (hshdjnlget(config->empty() ? nullptr : config->c_str()) != 0 || hshdfsservice() == nullptr) {
    hskmsgdrain(1);
    hslog("Unable to start Hadoop connection (hsstarthdfs failed).\n");
    return HP_RC_HADOOPSTART;
  }
  return 0;
}

// The Hadoop domain, continued once the connection's lock is held: its file system, the copies the Hadoop
// methods read and the temporary Hadoop storage.
hs_rc_t hadoop_continue(HPDGCB *gcb, const hp_yhereq_t *req, const std::string &config, hp_yhehdl_t *h) {
  h->hadoopflag = req->hadoop;
  if (req->kerberos == 1) h->kerberos = 1;
  qv_hconn_t *fs = nullptr;
  if (hshdfsnamed("DEFAULT", config.c_str(), &fs) != 0 || fs == nullptr) {
    hskmsgdrain(1);
    return HP_RC_HADOOPFS;
  }
  h->hfs = fs;
  auto keep = [](const char *field, int32_t len, const char *server, char **out, int32_t *outlen) {
    const std::string v = field != nullptr && len > 0 ? str(field, len) : (server != nullptr ? server : "");
    if (v.empty()) return true;
    *out = copytext(v.data(), static_cast<int32_t>(v.size()));
    *outlen = static_cast<int32_t>(v.size());
    return *out != nullptr;
  };
  if (!keep(req->huser, req->huserlen, gcb->hadoopuser, &h->huser, &h->huserlen) ||
      !keep(req->hrealm, req->hrealmlen, gcb->hadooprealm, &h->hrealm, &h->hrealmlen) ||
      !keep(req->hkeytab, req->hkeytablen, gcb->hadoopkeytab, &h->hkeytab, &h->hkeytablen))
    return HP_RC_NOMEMH;
  std::string jver = optstr("HADOOPACCELJVER");
  if (jver.empty()) jver = "1.6";
  if ((h->hjver = wide_copy(jver)) == nullptr) return HP_RC_HADOOPVAL;
  if ((h->hdefname = wide_copy("default")) == nullptr) return HP_RC_NOMEMH;
  h->hdefnamelen = 14;
  const std::string wp = optstr("HADOOPWORKPATH");
  std::string work;
  if (!wp.empty()) {
    da_pathl_t list;
    if (daparsepathl(static_cast<int>(wp.size()), wp.c_str(), false, &list) >= 0 && !list.empty()) {
      work = list[0].text;
      hslog("Using the HADOOPWORKPATH option for temporary HADOOP storage\n");
    } else {
      hslog("Cannot access the HADOOPWORKPATH path %.*s\n", static_cast<int>(wp.size()), wp.c_str());
    }
  }
  if (work.empty()) {
    work = tempdir();
    hslog("Using %.*s for temporary HADOOP storage\n", static_cast<int>(work.size()), work.c_str());
  }
  if ((h->hworkpath = wide_copy(work)) == nullptr) return HP_RC_HADOOPVAL;
  return 0;
}
// ---- the domains a library may lie in -----------------------------------------------------------------

// A path as the file system resolves it: ".", ".." and symbolic links taken away. A path that does not exist
// yet (a domain the assign is to make) is its deepest existing directory resolved with the rest behind it; a
// rest that climbs ("..") or names "." is refused. Empty when it cannot be resolved.
std::string resolvedpath(std::string p) {
  if (p.empty()) return p;
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
    p = std::string(cwd) + "/" + p;
  }
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) != nullptr) return buf;
  std::string rest;
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return std::string();
    const std::string last = p.substr(slash + 1);
    if (last == "." || last == "..") return std::string();
    if (!last.empty()) rest = "/" + last + rest;
    p = slash == 0 ? "/" : p.substr(0, slash);
    if (realpath(p.c_str(), buf) != nullptr) {
      std::string r = buf;
      if (r == "/") r.clear();
      return r + rest;
    }
    if (p == "/") return std::string();
  }
}

// Whether the resolved path is the resolved root or lies below it.
bool within(const std::string &path, const std::string &root) {
  if (root.empty() || path.empty()) return false;
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// The quoted texts of a path list ('a' 'b' or "a"), else the whole text as one path.
std::vector<std::string> pathwords(const std::string &text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char q = text[i];
    if (q != '\'' && q != '"') continue;
    const size_t end = text.find(q, i + 1);
    if (end == std::string::npos) break;
    out.push_back(text.substr(i + 1, end - i - 1));
    i = end;
  }
  if (out.empty()) {
    size_t b = text.find_first_not_of(" (");
    size_t e = text.find_last_not_of(" )");
    if (b != std::string::npos && e != std::string::npos && e >= b) out.push_back(text.substr(b, e - b + 1));
  }
  return out;
}

// The parser of the libname file keeps its line count in globals: one reader at a time.
std::mutex g_libnames;

// The resolved directories of the libname file's domains (their PATHNAME and the paths quoted in their
// OPTIONS), or false when the file cannot be read.
bool domainroots(const char *file, std::vector<std::string> *roots) {
  std::lock_guard<std::mutex> guard(g_libnames);
  FILE *f = std::fopen(file, "r");
  if (f == nullptr) return false;
  hpsmsgbuf_t mb;
  hpsmsgbufinit(&mb, 0);
  hps_libline = 1;
  hps_libname_t *list = nullptr;
  bool ok = true;
  for (;;) {
    auto *rec = static_cast<hps_libname_t *>(hscalloc(1, sizeof(hps_libname_t)));
    if (rec == nullptr) {
      ok = false;
      break;
    }
    const int rc = Parse_Libname(f, rec, list, &mb, 1, nullptr);
    if (rc != 0) {
      hpslibclear(rec);
      hsfree(rec);
      if (rc != -1) ok = false;
      break;
    }
    rec->next = list;
    list = rec;
    if (rec->pathname != nullptr && rec->pathname_len > 0)
      for (const std::string &w : pathwords(std::string(rec->pathname, static_cast<size_t>(rec->pathname_len))))
        if (std::string r = resolvedpath(w); !r.empty()) roots->push_back(r);
    if (rec->options != nullptr && rec->options_len > 0)
      for (const std::string &w : pathwords(std::string(rec->options, static_cast<size_t>(rec->options_len))))
        if (!w.empty() && w[0] == '/')
          if (std::string r = resolvedpath(w); !r.empty()) roots->push_back(r);
  }
  hpslibfreelist(list);
  std::fclose(f);
  return ok;
}

}  // namespace

hs_rc_t hpyhepathok(HPDGCB *gcb, const hp_yhereq_t *req) {
  const char *file = std::getenv("VORNLIBNAMEFILE");
  if (file == nullptr || file[0] == '\0') return 0;
  std::vector<std::string> roots;
  const bool read = domainroots(file, &roots);
  for (const std::string &w : pathwords(optstr("LIBPATHALLOW")))
    if (std::string r = resolvedpath(w); !r.empty()) roots.push_back(r);
  char user[9] = {};
  {
    hp_usertok_t t = hpgcbuser(gcb);
    uint8_t plain[HP_TOKPLAIN] = {};
    if (hptokplain(&t, plain) == 0) std::memcpy(user, plain, 8);
    for (int i = 7; i >= 0 && (user[i] == ' ' || user[i] == '\0'); --i) user[i] = '\0';
  }
  auto refuse = [&](const std::string &path) {
    hslog("Library path refused for user %s: %s is outside the domains this server serves\n", hpsshown(user).c_str(),
          hpsshown(path.c_str()).c_str());
    return HP_RC_LIBUNKNOWN;
  };
  if (!read) hslog("Unable to read the libname file %s: no library path is accepted\n", file);
  // One path (the domain's, the ACL directory) or a path list; the ACL directory may lie in the supervisor's.
  auto check = [&](const char *text, int32_t len, bool single, bool acl) -> bool {
    if (text == nullptr || len <= 0) return true;
    const std::string t(text, static_cast<size_t>(hppathlen(text, len)));
    for (const std::string &w : single ? std::vector<std::string>{t} : pathwords(t)) {
      if (w.empty()) continue;
      const std::string r = resolvedpath(w);
      bool in = false;
      for (const std::string &root : roots) in = in || within(r, root);
      if (acl && !in && gcb->sqlstart != nullptr && gcb->sqlstart[0] != '\0')
        in = within(r, resolvedpath(gcb->sqlstart));
      if (!in) {
        (void)refuse(w);
        return false;
      }
    }
    return true;
  };
  if (!check(req->path, req->pathlen, true, false) || !check(req->indexpath, req->indexlen, false, false) ||
      !check(req->datapath, req->datalen, false, false) || !check(req->metapath, req->metalen, false, false) ||
      !check(req->aclpath, req->aclpathlen, true, true))
    return HP_RC_LIBUNKNOWN;
  return 0;
}

hs_rc_t hpyheparse(const char *data, int64_t len, hp_yhereq_t *r) {
  std::memset(r, 0, sizeof *r);
  hp_body_t b(data, len);
  b.fixed(r->libref, 8);
  r->path = b.text(&r->pathlen);
  r->indexpath = b.text(&r->indexlen);
  r->datapath = b.text(&r->datalen);
  r->metapath = b.text(&r->metalen);
  r->bufsize = b.i32();
  r->mkpath = b.i32();
  r->uperms = b.i32();
  r->acllist = b.text(&r->acllen);
  r->univ = b.text(&r->univlen);
  b.fixed(r->owner, 8);
  r->async = b.i32();
  r->ctl2 = b.i32();
  b.fixed(r->clientid, 8);
  r->libflags = b.i32();
  b.fixed(r->label, 32);
  r->labelok = b.i32();
  r->encoding = b.i32();
  b.fixed(r->locale, 32);
  r->workpath = b.text(&r->workpathlen);
  r->token = b.text(&r->tokenlen);
  r->hadoop = b.i32();
  r->kerberos = b.i32();
  r->hcfg = b.text(&r->hcfglen);
  r->hjar = b.text(&r->hjarlen);
  r->huser = b.text(&r->huserlen);
  r->hrealm = b.text(&r->hrealmlen);
  r->hkeytab = b.text(&r->hkeytablen);
  r->aclpath = b.text(&r->aclpathlen);
  r->conntoken = b.i32();
  if (b.bad || r->path == nullptr) return HP_RC_NOBODY;
  if (r->bufsize > HP_NETBUF_MAX) return HP_RC_NOMEMH;
  return 0;
}

int32_t hppathtxt(int32_t count, const da_path_t *paths, char **text, int32_t *pathstatus) {
  *text = nullptr;
  if (count <= 0) return 0;
  std::string t;
  for (int32_t i = 0; i < count; ++i) {
    t += '\'';
    t += paths[i].text;
    t += "' ";
    if (paths[i].status != 0) *pathstatus = paths[i].status;
  }
  t.pop_back();  // the last blank gives way to the NUL
  *text = copytext(t.data(), static_cast<int32_t>(t.size()));
  return *text != nullptr ? static_cast<int32_t>(t.size()) : 0;
}

void hpfrhadoop(hp_yhehdl_t *h) {
  if (h->hfs != nullptr) {
    auto *fs = static_cast<qv_hconn_t *>(h->hfs);
    hshdfsdisconnect(fs);
    h->hfs = nullptr;
  }
  for (char **p : {&h->huser, &h->hrealm, &h->hkeytab}) {
    hsmemfre(*p);
    *p = nullptr;
  }
  for (char16_t **p : {&h->hjver, &h->hworkpath, &h->hdefname, &h->hwdir, &h->hcomparg, &h->hsrcdir}) {
    hsmemfre(*p);
    *p = nullptr;
  }
}

hs_rc_t hpyhecre(HPDGCB *gcb, HPDGCB *first, const hp_yhereq_t *req, hp_yhehdl_t **out) {
  *out = nullptr;
  // Nothing is made, opened or marked at a path outside the server's domains (Hadoop paths are the Hadoop
  // file system's, not this host's).
  if (req->hadoop == 0)
    if (hs_rc_t rc = hpyhepathok(gcb, req); rc != 0) return rc;
  auto *h = static_cast<hp_yhehdl_t *>(hsmemcal(1, sizeof(hp_yhehdl_t)));
  if (h == nullptr) return HP_RC_NOMEMH;
  h->tag = HP_TAG_YHE;
  if (hs_rc_t rc = hsidtadd(gcb->ids, h, &h->id); rc != 0) {
    hsmemfre(h);
    return rc;
  }
  std::string hconfig;
  if (req->hadoop != 0) {
    if (hs_rc_t rc = hadoop_prepare(gcb, req, &hconfig); rc != 0) {
      free_unlinked(gcb, h);
      return rc;
    }
  }
  hslock(&gcb->libmutex);
  hs_rc_t result = 0;
  auto fail = [&](hs_rc_t rc) {
    (void)hpfryhe(h);
    hsunlock(&gcb->libmutex);
    return rc;
  };
  // Link the handle.
  if (req->hadoop != 0) {
    if (hs_rc_t rc = hadoop_continue(gcb, req, hconfig, h); rc != 0) {
      hsunlock(&gcb->libmutex);
      free_unlinked(gcb, h);
      return rc;
    }
  }
  ++gcb->libcount;
  if (gcb->libs == nullptr) {
    gcb->libs = h;
  } else {
    hp_yhehdl_t *t = gcb->libs;
    while (t->next != nullptr) t = t->next;
    t->next = h;
    h->prev = t;
  }
  h->gcb = gcb;
  hsmutexinit(&h->tablock, nullptr, "hptables");
  hsmutexinit(&h->filelock, nullptr, "hpfiles");
  std::memcpy(h->libref, req->libref, 8);
  std::memcpy(gcb->clientid, req->clientid, 8);
  if (req->ctl2 != 0) h->options |= HP_LIB_CTL2;
  if ((req->libflags & HP_LF_ACLINHERIT) != 0 || gcb->libaclinherit != 0) h->options |= HP_LIB_LIBACL;
  if ((req->libflags & HP_LF_TRUNCWARN) != 0) h->options |= HP_LIB_TRUNCWARN;
  const std::string workpath(gcb->workpath, static_cast<size_t>(std::clamp(gcb->workpathlen, 0, 1024)));

  // The asynchronous listen socket of the first connection, made once.
  if (req->async != 0 && first->asyncsock <= 0) {
    int s = -1, port = 0;
    if (hs_rc_t rc = hpinsoc(first, &s, &port); rc != 0) {
      hslog("Unable to open listen port for async LIBNAME connection\n");
      return fail(rc);
    }
    first->asyncsock = s;
    first->asyncport = port;
    hslog("Async Libname port is %d\n", port);
  }

  // The library.
  hp_usertok_t user = hpgcbuser(gcb), owner{};
  bool aclcheck = false;
  const bool hasowner = !allzero(req->owner, 8);
  if (hasowner) {
    h->options |= HP_LIB_OWNER;
    char oname[9] = {};
    std::memcpy(oname, req->owner, 8);
    if (hs_rc_t rc = hptokmake(oname, kLibnam, &owner); rc != 0) return fail(rc);
    std::memcpy(h->owner, owner.b, 28);  // the owner the library's own rights ("*LIBNAM*") are checked with
    uint8_t cls = 0;
    (void)hptokcls(&user, &cls);
    aclcheck = (cls & HP_TOKCLS_SPECIAL) == 0 && !hpanonck(&user, &owner);
  }
  std::string path = str(req->path, hppathlen(req->path, req->pathlen));
  const bool temp = (req->libflags & HP_LF_TEMP) != 0;
  if (temp) {
    char dir[DA_TMPNAME_MAX];
    int32_t dirlen = 0;
    const int32_t plen = hptrim(req->libref, 8);
    hs_rc_t rc = datmpname(nullptr, path.c_str(), -1, req->libref, plen, dir, &dirlen, static_cast<qv_hconn_t *>(h->hfs));
    if (rc < 0) return fail(rc == hs_rc(0x80000225) ? HP_RC_NOPATH : rc);
    h->libdir = copytext(dir, dirlen);
    if (h->libdir == nullptr) {
      if (h->hfs == nullptr) ::rmdir(dir);
      return fail(HP_RC_NOMEMH);
    }
    h->libdirlen = dirlen;
    h->options |= HP_LIB_TEMP;
    path.assign(dir, static_cast<size_t>(dirlen));
    result = HP_RC_TEMPLIB;
  }
  da_libparm_t lp;
  std::memcpy(lp.name, req->libref, 8);
  lp.path = path;
  lp.metapath = str(req->metapath, req->metalen);
  lp.indexpath = str(req->indexpath, req->indexlen);
  lp.datapath = str(req->datapath, req->datalen);
  lp.workpath = workpath;
  lp.hconn = static_cast<qv_hconn_t *>(h->hfs);
  lp.accmode = temp || aclcheck ? 0 : req->mkpath;
  if (aclcheck) lp.flags |= DA_LIBF_NOACC;
  if (hasowner) {
    lp.flags |= DA_LIBF_OWNER;
    std::memcpy(lp.owner, owner.b, 24);
    std::memcpy(&lp.ownerword, owner.b + 24, 4);
  }
  // In the record-level proxy every domain of one path shares one library (opened once, counted by
  // reference); the domain holds the shared library and reaches the storage library through it.
  da_lib_t *lib = nullptr;
  hs_rc_t rc;
  if (hpgcblist.mode == HP_MODE_RLS) {
    rl_shrlib_t *shr = nullptr;
    rc = rllibopen(&lp, &shr);
    if (rc >= 0) {
      h->lib = shr;
      lib = rlstorelib(shr);
    }
  } else {
    rc = daoplib(&lp, &lib);
    if (rc >= 0) h->lib = lib;
  }
  if (rc < 0) return fail(rc == hs_rc(0x80000225) ? HP_RC_NOPATH : rc);
  if (rc > 0) result = rc;

  // The ACL store.
  acl_handle *acl = nullptr;
  if (req->aclpath != nullptr) {
    std::string ap = str(req->aclpath, hppathlen(req->aclpath, req->aclpathlen));
    if (temp) {
      char dir[DA_TMPNAME_MAX];
      int32_t dirlen = 0;
      if (datmpname(nullptr, ap.c_str(), -1, req->libref, hptrim(req->libref, 8), dir, &dirlen, nullptr) < 0)
        return fail(HP_RC_ACLSTORE);
      h->hacldir = copytext(dir, dirlen);
      h->hacldirlen = dirlen;
      if (h->hacldir == nullptr) {
        ::rmdir(dir);
        return fail(HP_RC_NOMEMH);
      }
      ap.assign(dir, static_cast<size_t>(dirlen));
    } else if (req->mkpath != 0) {
      // The ACL path followed by the domain path's last component.
      std::string dp = str(req->path, hppathlen(req->path, req->pathlen));
      while (dp.size() > 1 && dp.back() == '/') dp.pop_back();
      const size_t slash = dp.rfind('/');
      const std::string last = slash == std::string::npos ? dp : dp.substr(slash);
      if (last.empty() || last == "/" || last == "/." || last == "/.." || last == "." || last == "..")
        return fail(HP_RC_ACLSTORE);
      if (!ap.empty() && ap.back() == '/') ap.pop_back();
      ap += last.front() == '/' ? last : "/" + last;
      uint32_t mode = 0;
      if (dapathacc(nullptr, ap.c_str(), static_cast<int32_t>(ap.size()), 1, &mode, nullptr) < 0)
        return fail(HP_RC_ACLSTORE);
      h->hacldir = copytext(ap.data(), static_cast<int32_t>(ap.size()));
      h->hacldirlen = static_cast<int32_t>(ap.size());
    }
    if (acstart(&acl, ap.c_str(), &owner, 0) != 0 || acl == nullptr) return fail(HP_RC_ACLSTORE);
  } else if (acopnlib(&acl, lib, &owner, 0) != 0 || acl == nullptr) {
    return fail(HP_RC_ACLSTORE);
  }
  h->acl = acl;

  // The path texts (before the access check: its audit record names the library by its metadata path).
  int32_t st = 0;
  h->metapathlen = hppathtxt(static_cast<int32_t>(lib->meta.size()), lib->meta.data(), &h->metapath, &st);
  if (st != 0) h->options |= HP_LIB_BADMETA;
  st = 0;
  h->indexpathlen = hppathtxt(static_cast<int32_t>(lib->index.size()), lib->index.data(), &h->indexpath, &st);
  if (st != 0) h->options |= HP_LIB_BADINDEX;
  st = 0;
  h->datapathlen = hppathtxt(static_cast<int32_t>(lib->data.size()), lib->data.data(), &h->datapath, &st);
  if (st != 0) h->options |= HP_LIB_BADDATA;
  st = 0;
  h->workpathlen = hppathtxt(static_cast<int32_t>(lib->work.size()), lib->work.data(), &h->workpath, &st);
  if (st != 0) h->options |= HP_LIB_BADWORK;

  // The user's rights on the library.
  char key[64] = {};
  acpkres(kLibnam, 8, "DATA    ", key);
  int32_t mask = hpguestcap(&user, HP_AM_FULL);
  hs_rc_t chk = HP_RC_NOACL;
  if (aclcheck) chk = hpaccess(h, &user, &owner, HP_MT_TABLE, key, &mask);
  hpaudit(h, key, &user, owner.b, YHELAS, 0, chk, HP_AUD_READ, mask);
  if ((mask & HP_AM_READ) == 0) return fail(HP_RC_NOREAD);
  if ((mask & HP_AM_WRITE) == 0) result = HP_RC_NOWRITELIB;

  // Encoding and locale.
  h->encoding = req->encoding;
  if ((req->libflags & HP_LF_ENCODING) != 0) {
    if (req->encoding == 0) hslog("Assertion failed: %s/%d\n", "hp/src/hphelas", 1486);
    h->options |= HP_LIB_ENCDECL | HP_LIB_NLS;
    std::memcpy(h->locale, req->locale, 32);
  } else {
    if (h->encoding == 0) {
      h->encoding = 28;
      std::memset(h->locale, ' ', 32);
    } else {
      std::memcpy(h->locale, req->locale, 32);
    }
    h->options |= HP_LIB_NLS;
  }
  h->localelen = hptrim(h->locale, 32);
  hslog("NLSINFO: LIBNAME=%.8s Encoding=%d Locale=%.*s\n", h->libref, h->encoding, static_cast<int>(h->localelen),
        h->locale);
  if (h->encoding != -1 && h->encoding != 0 && (rc = hsnlschk(h->encoding)) != 0) return fail(rc);

  *out = h;
  hsunlock(&gcb->libmutex);
  return result;
}

namespace {

// Applies the universal list and the ACL list of the request; 0 or the reason of status 769.
hs_rc_t apply_acls(HPDGCB *gcb, hp_yhehdl_t *h, const hp_yhereq_t *req) {
  const int32_t count = req->univlen / kUnivEntry;
  if (count <= 0) return 0;
  auto *acl = static_cast<acl_handle *>(h->acl);
  const hp_usertok_t user = hpgcbuser(gcb);
  const auto *names = reinterpret_cast<const char(*)[32]>(req->univ);
  if ((h->options & HP_LIB_OWNER) == 0) {
    for (int32_t i = 0; i < count; ++i)
      if (hptrim(names[i], 32) == 8 && std::memcmp(names[i], kLibnam, 8) == 0) return hs_rc(0x80000349);
  }
  char lref[9] = {};
  std::memcpy(lref, h->libref, 8);
  for (int32_t i = 0; i < count; ++i) {
    char key[64] = {};
    acpkres(names[i], hptrim(names[i], 32), "DATA    ", key);
    hs_rc_t rc = acrsapd(acl, &user, &user, AC_KIND_TABLE, key, req->uperms | 0x10000, 1);
    if (rc < 0) {
      hslog("ACL universal update failed: Lib=%s Reason=%s\n", lref, hserrtxt(rc));
      return rc == hs_rc(0x80000003) ? 774 : rc;
    }
  }
  if (req->acllist != nullptr) {
    hp_aclctx_t ctx{acl, &user, &user, names, count, 0x10000};
    hs_rc_t rc = hpaclparse(req->acllist, req->acllen, hpacladd, &ctx);
    if (rc < 0) {
      hslog("ACLLIST update failed: Lib=%s Reason=%s\n", lref, hserrtxt(rc));
      return rc == hs_rc(0x80000003) ? 774 : rc;
    }
  }
  return 0;
}

// Grows one of the connection's buffers to n bytes; buffers never shrink.
hs_rc_t grow(char **buf, int32_t *size, int32_t n) {
  if (n <= *size && *buf != nullptr) return 0;
  return hpbufget(n, buf, size);
}

}  // namespace

void hphelas(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc != 0) {
    call->status = rc;
    return;
  }
  hp_yhereq_t req;
  if (hs_rc_t rc = hpyheparse(body.p, body.len, &req); rc != 0) {
    call->status = rc;
    return;
  }
  if ((req.libflags & HP_LF_TEMP) != 0) req.mkpath = 0;
  char lref[9] = {};
  std::memcpy(lref, req.libref, 8);

  // WORKPATH of the request.
  hs_rc_t warning = 0;
  if (req.workpath != nullptr) {
    if (hpgcblist.mode == HP_MODE_RLS) {
      warning = 920;
    } else {
      da_pathl_t list;
      hs_rc_t rc = daparsepathl(req.workpathlen, req.workpath, false, &list);
      if (rc < 0) {
        hslog("hphelas(%d): LIBNAME WORKPATH validation failed: Reason=%s\n", 227, hserrtxt(rc));
        warning = 922;
      } else if (req.workpathlen > static_cast<int32_t>(sizeof gcb->workpath)) {
        hslog("hphelas(%d): LIBNAME WORKPATH option set failed: LIBNAME=%.*s errno=%d\n", 220,
              static_cast<int>(hptrim(req.libref, 8)), req.libref, static_cast<int>(HP_RC_NOMEMH));
        warning = 921;
      } else {
        std::memcpy(gcb->workpath, req.workpath, static_cast<size_t>(req.workpathlen));
        gcb->workpathlen = req.workpathlen;
      }
      dafrpathl(&list);
    }
  }

  // The serving connection: the caller's, or a further block of the same user for an asynchronous assign.
  HPDGCB *serving = gcb;
  HPDGCB *extra = nullptr;
  if (req.async != 0) {
    // The new connection takes the caller's identity; a token sent with the request must be the caller's.
    if (req.token != nullptr) {
      if (req.tokenlen < 4 + 28 || std::memcmp(req.token + 4, gcb->token, 28) != 0) {
        call->status = HP_RC_BADTOKEN;
        return;
      }
    }
    if (hs_rc_t rc = hpgcbdup(gcb, gcb, &extra); rc != 0) {
      call->status = rc;
      return;
    }
    extra->async = 1;
    if (req.labelok != 0) std::memcpy(extra->thrlabel, req.label, 32);
    serving = extra;
  }

  hp_yhehdl_t *h = nullptr;
  hs_rc_t result = hpyhecre(serving, gcb, &req, &h);
  if (result < 0) {
    discard_block(extra);
    call->status = result;
    return;
  }
  hs_rc_t status = result != 0 ? result : warning;

  hslock(&serving->libmutex);
  hs_rc_t reason = apply_acls(serving, h, &req);
  if (reason != 0) status = HP_RC_ACLSET;

  // Buffers: the receive and send buffers grow to the network buffer size.
  if (req.bufsize > 0 && (grow(&serving->rcvbuf, &serving->rcvsize, req.bufsize) != 0 ||
                          grow(&serving->sndbuf, &serving->sndsize, req.bufsize) != 0)) {
    hsunlock(&serving->libmutex);
    if (extra != nullptr) {
      hslock(&extra->libmutex);
      (void)hpfryhe(h);
      hsunlock(&extra->libmutex);
      discard_block(extra);
    }
    call->status = HP_RC_NOMEMH;
    return;
  }
  const int32_t conntoken = req.conntoken;  // the body may be gone with the old receive buffer

  // The message.
  std::string msg;
  if (status > 0) {
    const char *t = nullptr;
    int32_t n = hpmsgfmt(&t, status, status == HP_RC_ACLSET ? reason : 0);
    if (t != nullptr && n > 0) msg.assign(t, static_cast<size_t>(n - 1));
    msg.push_back('\0');
  } else if (status == 0 && (h->options & (HP_LIB_BADMETA | HP_LIB_BADDATA | HP_LIB_BADINDEX | HP_LIB_BADWORK)) != 0) {
    std::string names;
    const std::pair<uint32_t, const char *> lists[] = {
        {HP_LIB_BADMETA, "METAPATH"}, {HP_LIB_BADDATA, "DATAPATH"}, {HP_LIB_BADINDEX, "INDEXPATH"}, {HP_LIB_BADWORK, "WORKPATH"}};
    for (const auto &[bit, name] : lists) {
      if ((h->options & bit) == 0) continue;
      if (!names.empty()) names += ',';
      names += name;
    }
    char buf[512];
    const int n = hsmsgf(buf, sizeof buf, HP_RC_PATHPROB, names.c_str(), nullptr);
    msg.assign(buf, static_cast<size_t>(n));
    msg.push_back('\0');
    status = HP_RC_PATHPROB;
  }

  // Free space over the distinct file systems of the domain path and the path lists.
  auto *lib = rlstorelib(h->lib);
  std::vector<hp_diskpath_t> paths;
  for (const da_pathl_t *l : {&lib->meta, &lib->data, &lib->index})
    for (const da_path_t &p : *l) paths.push_back({p.fsid, p.text.c_str()});
  std::vector<uint64_t> names(paths.size() + 1);
  int32_t nnames = 1;
  names[0] = lib->primary.fsid;
  uint64_t total = lib->primary.freespace > 0 ? static_cast<uint64_t>(lib->primary.freespace) : 0;
  hpdiskspc(static_cast<int32_t>(paths.size()), paths.data(), &nnames, names.data(), &total, h->hfs);
  const double kb = (static_cast<double>(total) + 1023.0) / 1024.0;

  // The reply, built in the first connection's send buffer.
  const std::string &prim = lib->primary.text;
  const std::string aclp = h->hacldir != nullptr ? std::string(h->hacldir, static_cast<size_t>(h->hacldirlen)) : std::string();
  std::string r(20, '\0');
  auto put32 = [&](uint32_t v) {
    char b[4];
    hpput32(b, v);
    r.append(b, 4);
  };
  auto counted = [&](const char *p, int32_t n) {
    put32(static_cast<uint32_t>(n));
    if (n > 0) r.append(p, static_cast<size_t>(n));
  };
  counted(msg.data(), static_cast<int32_t>(msg.size()));
  put32(static_cast<uint32_t>(h->id));
  counted(prim.data(), static_cast<int32_t>(prim.size()));
  counted(h->metapath, h->metapathlen);
  counted(h->indexpath, h->indexpathlen);
  counted(h->datapath, h->datapathlen);
  uint64_t bits;
  std::memcpy(&bits, &kb, 8);
  put32(static_cast<uint32_t>(bits >> 32));
  put32(static_cast<uint32_t>(bits));
  put32(static_cast<uint32_t>(lib->access));
  put32(0);
  put32(static_cast<uint32_t>(getpid()));
  put32(28);
  r.append(serving->token, 28);
  put32(static_cast<uint32_t>(req.async != 0 ? gcb->asyncport : 0));
  put32(static_cast<uint32_t>(hpgcblist.mode == HP_MODE_RLS ? hpconid(serving) : 0));
  put32(static_cast<uint32_t>(hpgcblist.mode == HP_MODE_RLS ? gcb->operport : 0));
  counted(aclp.data(), static_cast<int32_t>(aclp.size()));
  hprplyhdr(r.data(), 143, static_cast<int32_t>(r.size()), status);
  if (hpsndneed(gcb, static_cast<int32_t>(r.size())) != 0) {
    hsunlock(&serving->libmutex);
    call->status = HP_RC_NOMEMH;
    return;
  }
  std::memcpy(gcb->sndbuf, r.data(), r.size());
  hpsnsend(gcb, gcb->sndbuf, static_cast<int64_t>(r.size()));

  if (extra == nullptr) {
    if (req.labelok != 0) {
      std::memcpy(gcb->thrlabel, req.label, 32);
    }
    hsunlock(&serving->libmutex);
    return;
  }
  // Asynchronous assign: the client's new connection, from the first connection's peer, with its token.
  int s = -1;
  if (hpaccpt_asyncl(gcb, gcb->sock, gcb->asyncsock, conntoken, -1, &s) != 0) {
    hslog("hphelas: Unable to open new LIBNAME socket\n");
    hsunlock(&serving->libmutex);
    hslock(&extra->libmutex);
    (void)hpfryhe(h);
    hsunlock(&extra->libmutex);
    discard_block(extra);
    return;
  }
  hsunlock(&serving->libmutex);
  // The block is already in the list that the exit's shutdown walks under the list's mutex.
  hslock(&hpgcblist.mutex);
  extra->sock = s;
  if (hpgcblist.exiting) shutdown(s, SHUT_RDWR);
  hsunlock(&hpgcblist.mutex);
  if (hs_rc_t rc = hpthrstart(extra); rc != 0) {
    hslog("hphelas: Unable to start new ZOR thread for LIBNAME: Reason=%s\n", hserrtxt(rc));
    hslock(&extra->libmutex);
    (void)hpfryhe(h);
    hsunlock(&extra->libmutex);
    discard_block(extra);
  }
}
