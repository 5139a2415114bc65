// Extension "qvedcm": the table-services driver manager. It makes environment handles, which make
// connection handles; a connection connects by a connection text whose DRIVER names the driver to load.
// Every handle answers numbered methods through its primary method table, or the fallback table when the
// primary entry is empty, and keeps the diagnostic records of its last call.
#include <cstring>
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
};

void adddiag(handle *h, const char16_t *state, const std::u16string &text) {
  diag d{};
  std::memcpy(d.state, state, 5 * sizeof(char16_t));
  d.text = text;
  h->diags.push_back(std::move(d));
}

handle *H(qv_tshdl_t *h) { return static_cast<handle *>(h); }

void freeh(handle *h) {
  for (handle *c : h->children) freeh(c);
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

// Connect by connection text (a1 window, a2 text, a3 its length in characters, a4 out buffer, a5 its
// capacity, a6 out length). The text's first DRIVER= names the driver; none is installed with the kernel.
qv_rc_t connect(void *, qv_tshdl_t *h, intptr_t, intptr_t text, intptr_t units, intptr_t, intptr_t, intptr_t) {
  H(h)->diags.clear();
  if (text == 0 || units < 0) return QV_E_INVALID;
  std::u16string t(reinterpret_cast<const char16_t *>(text), static_cast<size_t>(units));
  std::u16string name;
  size_t p = t.find(u"DRIVER=");
  if (p != std::u16string::npos) {
    size_t e = t.find_first_of(u";)", p + 7);
    name = t.substr(p + 7, e == std::u16string::npos ? std::u16string::npos : e - p - 7);
  }
  adddiag(H(h), u"IM002", u"[qvedcm] Driver not found: " + name);
  return QV_E_NOTFOUND;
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
  c->parent = H(h);
  H(h)->children.push_back(c);
  *reinterpret_cast<qv_tshdl_t **>(out) = c;
  return QV_OK;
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
  return e->fn(e->ctx, h, a1, a2, a3, a4, a5, a6);
}

const qv_edcm_ops edcmops = {envcreate, call};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvedcm", &edcmops, out); }

}  // namespace

QV_EXTENSION("qvedcm", make);
