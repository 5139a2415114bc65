// Extension "qvedcm": the table-services driver manager. It makes environment handles, which make
// connection handles; a connection connects by a connection text whose DRIVER names the driver to load.
// Every handle answers numbered methods through its primary method table, or the fallback table when the
// primary entry is empty, and keeps the diagnostic records of its last call.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "qvmkint.h"
#include "qvts.h"

namespace {

struct diag {
  char16_t state[6];
  int32_t native;
  std::u16string text;
};

struct handle : qv_tshdl_t {
  handle *parent = nullptr;
  std::vector<diag> diags;
  std::vector<handle *> children;
  std::vector<qv_tsent_t> ptab, ftab;  // a driver's handle: its tables, both `count` entries long
  void (*release)(void *data) = nullptr;  // a driver's handle: frees its data with the handle
};

// A new handle under `parent` (null: an environment) takes its trace journal and switch.
void inherit(handle *h, handle *parent) {
  h->parent = parent;
  h->trace = parent != nullptr ? parent->trace : nullptr;
  h->tracing = parent != nullptr ? parent->tracing : 0;
}

void adddiag(handle *h, const char16_t *state, const std::u16string &text, int32_t native = 0) {
  diag d{};
  std::memcpy(d.state, state, 5 * sizeof(char16_t));
  d.native = native;
  d.text = text;
  h->diags.push_back(std::move(d));
}

handle *H(qv_tshdl_t *h) { return static_cast<handle *>(h); }

void freeh(handle *h) {
  for (handle *c : h->children) freeh(c);
  if (h->release != nullptr) h->release(h->data);
  delete h;
}

void unchild(handle *h) {
  if (h->parent == nullptr) return;
  auto &v = h->parent->children;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == h) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
}

// Diagnostic field (a1 record number, a2 field, a3 out address): field 2 of record 1 is the record count.
qv_rc_t getdiagfield(void *, qv_tshdl_t *h, intptr_t rec, intptr_t field, intptr_t out, intptr_t, intptr_t, intptr_t) {
  if (field != 2 || rec != 1 || out == 0) return QV_E_INVALID;
  *reinterpret_cast<int32_t *>(out) = static_cast<int32_t>(H(h)->diags.size());
  return QV_OK;
}

// Diagnostic record (a1 record number from 1, a2 SQLSTATE out (6 characters), a3 native code out, a4 message
// out, a5 its capacity in characters, a6 out length in characters).
qv_rc_t getdiagrec(void *, qv_tshdl_t *h, intptr_t rec, intptr_t state, intptr_t native, intptr_t msg, intptr_t cap,
                   intptr_t len) {
  auto &v = H(h)->diags;
  if (rec < 1 || static_cast<size_t>(rec) > v.size()) return QV_TS_NODATA;
  const diag &d = v[static_cast<size_t>(rec - 1)];
  if (state != 0) {
    std::memcpy(reinterpret_cast<char16_t *>(state), d.state, 5 * sizeof(char16_t));
    reinterpret_cast<char16_t *>(state)[5] = u'\0';
  }
  if (native != 0) *reinterpret_cast<int32_t *>(native) = d.native;
  size_t n = d.text.size();
  if (msg != 0 && cap > 0) {
    size_t c = static_cast<size_t>(cap) - 1 < n ? static_cast<size_t>(cap) - 1 : n;
    std::memcpy(reinterpret_cast<char16_t *>(msg), d.text.data(), c * sizeof(char16_t));
    reinterpret_cast<char16_t *>(msg)[c] = u'\0';
  }
  if (len != 0) *reinterpret_cast<int16_t *>(len) = static_cast<int16_t>(n);
  return QV_OK;
}

qv_rc_t setattr(void *, qv_tshdl_t *h, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  H(h)->diags.clear();
  return QV_OK;
}

qv_rc_t freehdl(void *, qv_tshdl_t *h, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  unchild(H(h));
  freeh(H(h));
  return QV_OK;
}

extern const qv_tsent_t conntab[12];

// --- Drivers: an allow-list of names, each loaded once from its module and kept for the process. ---------

struct driver {
  std::string name;  // upper case
  std::string path;  // empty: lib/<name in lower case>.so next to the kernel module
  void *module = nullptr;
  qv_tsdrvconnect_fn connect = nullptr;
};

// The names the kernel knows drivers by; none of them is installed with the kernel.
const char *const knowndrivers[] = {"TSSQL", "WQ5"};

std::mutex drvlock;
std::vector<driver> &drivers() {
  static std::vector<driver> *v = [] {
    auto *d = new std::vector<driver>;
    for (const char *n : knowndrivers) d->push_back(driver{n, {}, nullptr, nullptr});
    return d;
  }();
  return *v;
}

// A driver name in upper case, or empty when it is not one (a name never holds "/", "." or blanks, so it
// can name nothing but a module in lib/).
std::string drvname(const char16_t *p, size_t n) {
  if (n == 0 || n > QV_TS_DRVNAMEMAX) return {};
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = p[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (!((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_')) return {};
    out += static_cast<char>(c);
  }
  return out;
}

std::string libdir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&drvname), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string f = info.dli_fname;
  size_t s = f.rfind('/');
  return s == std::string::npos ? std::string(".") : f.substr(0, s);
}

qv_rc_t hdlcreate(qv_tshdl_t *parent, int32_t kind, int32_t count, const qv_tsent_t *primary, void *data,
                  void (*release)(void *), qv_tshdl_t **out);
void drvdiag(qv_tshdl_t *h, const char16_t *state, int32_t native, const char16_t *text, size_t units) {
  if (h == nullptr || state == nullptr) return;
  adddiag(H(h), state, text != nullptr ? std::u16string(text, units) : std::u16string(), native);
}
void drvdiagclear(qv_tshdl_t *h) {
  if (h != nullptr) H(h)->diags.clear();
}
const qv_tsdrv_svc drvsvc = {hdlcreate, drvdiag, qvtsmethods, drvdiagclear};

std::u16string widen(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// The connect entry of an allowed driver, loading it on first use; null with the reason in the handle's
// diagnostics. A driver that failed to load is tried again by the next connect.
qv_tsdrvconnect_fn loaddriver(handle *h, const std::u16string &given, const std::string &name) {
  std::lock_guard<std::mutex> g(drvlock);
  driver *d = nullptr;
  for (driver &x : drivers())
    if (x.name == name) d = &x;
  if (d != nullptr && d->connect != nullptr) return d->connect;
  std::string path = d == nullptr ? std::string() : d->path;
  if (d != nullptr && path.empty()) {
    std::string lower = name;
    for (char &c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    std::string dir = libdir();
    if (!dir.empty()) path = dir + "/" + lower + ".so";
  }
  void *m = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m == nullptr) {
    adddiag(h, u"IM002", u"[qvedcm] Driver not found: " + given);
    return nullptr;
  }
  static const char *const entries[] = {"qvtsdrvload", "qvtsdrvconnect"};
  void *fns[2] = {};
  for (int i = 0; i < 2; ++i) {
    fns[i] = dlsym(m, entries[i]);
    if (fns[i] == nullptr) {
      adddiag(h, u"IM003", u"[qvedcm] Driver " + given + u" lacks the entry point " + widen(entries[i]));
      dlclose(m);
      return nullptr;
    }
  }
  qv_rc_t rc = reinterpret_cast<qv_tsdrvload_fn>(fns[0])(&drvsvc);
  if (rc != QV_OK) {
    adddiag(h, u"IM003", u"[qvedcm] Driver " + given + u" could not be started", static_cast<int32_t>(rc));
    dlclose(m);
    return nullptr;
  }
  d->module = m;  // kept for the process: its handles and tables may outlive any one connection
  d->connect = reinterpret_cast<qv_tsdrvconnect_fn>(fns[1]);
  return d->connect;
}

qv_rc_t allow(qv_ext_t *, const char *name, const char *path) {
  if (name == nullptr) return QV_E_INVALID;
  std::u16string w(name, name + std::strlen(name));
  std::string n = drvname(w.data(), w.size());
  if (n.empty()) return QV_E_INVALID;
  std::lock_guard<std::mutex> g(drvlock);
  for (driver &x : drivers())
    if (x.name == n) {
      // A new place for the name: the next connect loads from there (a loaded module stays open, since
      // handles of its connections may still be in use).
      x.path = path != nullptr ? path : "";
      x.connect = nullptr;
      return QV_OK;
    }
  drivers().push_back(driver{n, path != nullptr ? path : "", nullptr, nullptr});
  return QV_OK;
}

// Connect by connection text (a1 window, a2 text, a3 its length in characters, a4 out buffer, a5 its
// capacity, a6 out length). The text's first DRIVER= names the driver, which must be on the allow-list;
// the driver then answers the connection's methods through its own table.
qv_rc_t connect(void *, qv_tshdl_t *h, intptr_t, intptr_t text, intptr_t units, intptr_t, intptr_t, intptr_t) {
  H(h)->diags.clear();
  if (text == 0 || units < 0) return QV_E_INVALID;
  std::u16string t(reinterpret_cast<const char16_t *>(text), static_cast<size_t>(units));
  std::u16string given;
  size_t p = t.find(u"DRIVER=");
  if (p != std::u16string::npos) {
    size_t e = t.find_first_of(u";)", p + 7);
    given = t.substr(p + 7, e == std::u16string::npos ? std::u16string::npos : e - p - 7);
  }
  std::string name = drvname(given.data(), given.size());
  qv_tsdrvconnect_fn fn = nullptr;
  bool listed = false;
  if (!name.empty()) {
    std::lock_guard<std::mutex> g(drvlock);
    for (const driver &x : drivers()) listed = listed || x.name == name;
  }
  if (!listed) {
    adddiag(H(h), u"IM002", u"[qvedcm] Driver not found: " + given);
    return QV_E_NOTFOUND;
  }
  fn = loaddriver(H(h), given, name);
  if (fn == nullptr) return H(h)->diags.back().state[4] == u'2' ? QV_E_NOTFOUND : QV_E_FAILED;
  // The driver's table (12 entries, as the manager's) answers first; what it leaves empty stays the manager's.
  h->fallback = conntab;
  qv_rc_t rc = fn(h, reinterpret_cast<const char16_t *>(text), static_cast<size_t>(units));
  if (rc != QV_OK && rc != QV_TS_INFO) {
    h->primary = conntab;
    h->fallback = nullptr;
    h->kind = QV_TS_CONN;
  }
  return rc;
}

const qv_tsent_t conntab[12] = {
    {}, {}, {}, {}, {setattr, nullptr}, {}, {connect, nullptr}, {getdiagfield, nullptr}, {getdiagrec, nullptr},
    {setattr, nullptr}, {}, {freehdl, nullptr}};

// Allocate a connection handle (a1 out handle).
qv_rc_t allocconn(void *, qv_tshdl_t *h, intptr_t out, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  if (out == 0) return QV_E_INVALID;
  H(h)->diags.clear();
  auto *c = new (std::nothrow) handle;
  if (c == nullptr) return QV_E_NOMEM;
  c->kind = QV_TS_CONN;
  c->count = 12;
  c->primary = conntab;
  c->fallback = nullptr;
  c->data = nullptr;
  inherit(c, H(h));
  H(h)->children.push_back(c);
  *reinterpret_cast<qv_tshdl_t **>(out) = c;
  return QV_OK;
}

// The manager's methods of a statement handle: attributes, diagnostics and free, in the places the
// statement methods use.
const qv_tsent_t stmttab[40] = {
    {}, {}, {setattr, nullptr}, {}, {}, {}, {}, {}, {}, {},
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {getdiagfield, nullptr}, {getdiagrec, nullptr}, {}, {}, {}, {}, {}, {}, {}, {},
    {}, {}, {}, {}, {freehdl, nullptr}, {}, {}, {}, {}, {}};

qv_rc_t hdlcreate(qv_tshdl_t *parent, int32_t kind, int32_t count, const qv_tsent_t *primary, void *data,
                  void (*release)(void *), qv_tshdl_t **out) {
  if (out == nullptr) return QV_E_INVALID;
  *out = nullptr;
  if (parent == nullptr || primary == nullptr || count <= 0 || kind <= QV_TS_DRVKIND ||
      kind > QV_TS_DRVKIND + QV_TS_STMT)
    return QV_E_INVALID;
  auto *c = new (std::nothrow) handle;
  if (c == nullptr) return QV_E_NOMEM;
  int32_t plain = kind - QV_TS_DRVKIND;
  const qv_tsent_t *fb = plain == QV_TS_STMT ? stmttab : plain == QV_TS_CONN ? conntab : nullptr;
  size_t fbcount = plain == QV_TS_STMT ? std::size(stmttab) : plain == QV_TS_CONN ? std::size(conntab) : 0;
  // Both tables are copied to one length, so that no call reads past either.
  size_t n = static_cast<size_t>(count) < fbcount ? fbcount : static_cast<size_t>(count);
  try {
    c->ptab.assign(primary, primary + count);
    c->ptab.resize(n);
    c->ftab.assign(fb, fb + fbcount);
    c->ftab.resize(n);
  } catch (const std::bad_alloc &) {
    delete c;
    return QV_E_NOMEM;
  }
  c->kind = kind;
  c->count = static_cast<int32_t>(n);
  c->primary = c->ptab.data();
  c->fallback = c->ftab.data();
  c->data = data;
  c->release = release;
  inherit(c, H(parent));
  H(parent)->children.push_back(c);
  *out = c;
  return QV_OK;
}

// One line of the trace: the handle's kind, the method and its status (never an argument, so no text a
// caller passes, a password included, reaches the trace).
void traceline(qv_journal_t *j, int32_t kind, int32_t method, qv_rc_t rc) {
  static const char *const kinds[] = {"handle", "environment", "connection", "statement"};
  char line[96];
  int n = std::snprintf(line, sizeof line, "[qvedcm] %s method %d: 0x%08X", kinds[kind >= 1 && kind <= 3 ? kind : 0],
                        static_cast<int>(method), static_cast<unsigned>(rc));
  if (n <= 0) return;
  char16_t w[96];
  for (int i = 0; i < n; ++i) w[i] = static_cast<unsigned char>(line[i]);
  (void)j->ops->write(j, w, static_cast<size_t>(n));
}

const qv_tsent_t envtab[8] = {{allocconn, nullptr}, {}, {}, {}, {setattr, nullptr}, {getdiagfield, nullptr},
                              {getdiagrec, nullptr}, {freehdl, nullptr}};

qv_rc_t envcreate(qv_ext_t *, qv_tshdl_t **out) {
  if (out == nullptr) return QV_E_INVALID;
  auto *e = new (std::nothrow) handle;
  if (e == nullptr) return QV_E_NOMEM;
  e->kind = QV_TS_ENV;
  e->count = 8;
  e->primary = envtab;
  e->fallback = nullptr;
  e->data = nullptr;
  inherit(e, nullptr);
  *out = e;
  return QV_OK;
}

qv_rc_t call(qv_tshdl_t *h, int32_t kind, int32_t method, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
             intptr_t a5, intptr_t a6) {
  if (h == nullptr || (h->kind != kind && h->kind != kind + QV_TS_DRVKIND)) return QV_TS_BADHDL;
  if (method < 0 || method >= h->count) return QV_TS_NOMETHOD;
  const qv_tsent_t *e = h->primary != nullptr ? &h->primary[method] : nullptr;
  if (e == nullptr || e->fn == nullptr) e = h->fallback != nullptr ? &h->fallback[method] : nullptr;
  if (e == nullptr || e->fn == nullptr) return QV_TS_NOMETHOD;
  // The trace attributes are the manager's, whoever answers the method.
  if (method == (kind == QV_TS_STMT ? 2 : 4)) {
    if (a1 == QV_TS_ATTR_TRACEJRN) h->trace = reinterpret_cast<qv_journal_t *>(a2);
    if (a1 == QV_TS_ATTR_TRACE) h->tracing = a2 != 0 ? 1 : 0;
  }
  qv_journal_t *trace = h->tracing != 0 ? h->trace : nullptr;  // read first: a free method ends the handle
  qv_rc_t rc = e->fn(e->ctx, h, a1, a2, a3, a4, a5, a6);
  if (trace != nullptr) traceline(trace, kind, method, rc);
  return rc;
}

const qv_edcm_ops edcmops = {envcreate, call, allow};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvedcm", &edcmops, out); }

}  // namespace

QV_EXTENSION("qvedcm", make);
