// A table-services driver of the tests (never installed): the driver manager loads it by name. It answers
// connect, statement allocation, direct execute and disconnect, and serves "SELECT * FROM <libref>.<member>"
// (prepare, column count, column attributes, the driver's row size, bind, execute, fetch) by reading the
// member through the server's method vector, as a driver of the kernel does. A connection named "WQ5"
// delivers rows in the driver's own form (column offsets, 16-bit text), any other in the plain form.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hptsmeth.h"
#include "hptsstmt.h"
#include "qvts.h"
#include "xomem.h"
#include "xvcol.h"

namespace {

const qv_tsdrv_svc *svc = nullptr;
std::u16string lasttext;  // the last connection text
int loads = 0;
int statements = 0;  // statements alive (their data freed with the handle)

// A connection's row form, pointed at by its handle's data.
struct rowform {
  bool offsets;
};
const rowform plainform{false}, offsetform{true};

void diag(qv_tshdl_t *h, const char16_t *state, int32_t native, const std::u16string &text) {
  svc->diag(h, state, native, text.data(), text.size());
}

std::u16string widen(const char *s, size_t n) {
  std::u16string w;
  for (size_t i = 0; i < n; ++i) w += static_cast<char16_t>(static_cast<unsigned char>(s[i]));
  return w;
}

// The server's operations, as the object extension hands them to the drivers.
const hp_tsmeth_t *server() {
  int32_t n = 0;
  void *const *v = svc->methods(&n);
  return n == HP_TSMETH_SLOTS ? reinterpret_cast<const hp_tsmeth_t *>(v) : nullptr;
}

struct column {
  std::string name, label, format, informat;
  int32_t type = 0;    // 1 numeric, 2 character
  int32_t length = 0;  // in the member's row
  int64_t offset = 0;
  int16_t fw = 0, fd = 0, iw = 0, id = 0;
  int64_t indoff = -1, valoff = 0;  // in the driver's own row form
};

struct statement {
  bool offsets = false;
  xo_member_t *member = nullptr;
  xo_openreq_t request{};
  std::vector<column> cols;
  std::vector<hp_tsbind_t> binds;
  int64_t *fetched = nullptr;
  int64_t rowsize = 0;
  bool executed = false, read = false;
};

statement *S(qv_tshdl_t *h) { return static_cast<statement *>(h->data); }

void closemember(statement *s) {
  if (s->member != nullptr && server() != nullptr) (void)server()->xoclose(s->member, 0);
  s->member = nullptr;
}

void release(void *data) {
  auto *s = static_cast<statement *>(data);
  closemember(s);
  delete s;
  --statements;
}

std::string trimmed(const char *p, size_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string(p, n);
}

// "SELECT * FROM <libref>.<member>" (letters of any case, blanks between the words, a closing ";"): the two
// names in upper case, or false.
bool parse(const std::u16string &t, std::string *lib, std::string *mem) {
  std::string s;
  for (char16_t c : t) {
    if (c > 0x7F) return false;
    s += static_cast<char>(c >= u'a' && c <= u'z' ? c - 32 : c);
  }
  while (!s.empty() && (s.back() == ';' || s.back() == ' ')) s.pop_back();
  size_t at = 0;
  auto word = [&](const char *w) {
    while (at < s.size() && s[at] == ' ') ++at;
    size_t n = std::strlen(w);
    if (s.compare(at, n, w) != 0) return false;
    at += n;
    return true;
  };
  if (!word("SELECT") || !word("*") || !word("FROM")) return false;
  while (at < s.size() && s[at] == ' ') ++at;
  size_t dot = s.find('.', at);
  if (dot == std::string::npos) return false;
  *lib = s.substr(at, dot - at);
  *mem = s.substr(dot + 1);
  auto name = [](const std::string &x, size_t max) {
    return !x.empty() && x.size() <= max &&
           std::all_of(x.begin(), x.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
  };
  return name(*lib, 8) && name(*mem, 32);
}

hs_rc_t openmember(statement *s) {
  return server()->xoopen(&s->member, &s->request);
}

// Prepare (a1 text, a2 its length): opens the member and takes its columns.
qv_rc_t prepare(void *, qv_tshdl_t *h, intptr_t text, intptr_t units, intptr_t, intptr_t, intptr_t, intptr_t) {
  svc->diagclear(h);
  statement *s = S(h);
  if (text == 0 || units < 0) return QV_E_INVALID;
  const std::u16string t(reinterpret_cast<const char16_t *>(text), static_cast<size_t>(units));
  std::string lib, mem;
  if (!parse(t, &lib, &mem)) {
    diag(h, u"42000", 0, u"[tsdrv] Only SELECT * FROM <libref>.<member> is served: " + t);
    return QV_E_UNSUPPORTED;
  }
  const hp_tsmeth_t *srv = server();
  if (srv == nullptr) {
    diag(h, u"HY000", 0, u"[tsdrv] The server's method vector is not there");
    return QV_E_FAILED;
  }
  closemember(s);
  s->cols.clear();
  xo_openreq_t &r = s->request;
  r = xo_openreq_t{};
  std::memset(r.nb.libref, ' ', 8);
  std::memcpy(r.nb.libref, lib.data(), lib.size());
  r.nb.namelen = static_cast<int16_t>(mem.size());
  std::memset(r.nb.name, ' ', 32);
  std::memcpy(r.nb.name, mem.data(), mem.size());
  std::memcpy(r.nb.type, "DATA    ", 8);
  r.flags = 0x1;
  r.one = 1;
  hs_rc_t rc = openmember(s);
  if (rc != 0) {
    s->member = nullptr;
    diag(h, u"42S02", rc, u"[tsdrv] Table " + widen(lib.data(), lib.size()) + u"." + widen(mem.data(), mem.size()) +
                               u" cannot be opened");
    return rc;
  }
  int32_t n = 0;
  if ((rc = srv->xoinfo(s->member, 15, &n)) != 0) return rc;
  int64_t at = 0;
  for (int32_t i = 1; i <= n; ++i) {
    void *d = nullptr;
    if ((rc = srv->xvname(s->member, i, &d)) != 0) return rc;
    const auto *v = static_cast<const xv_var_t *>(d);
    column c;
    c.name = v->name != nullptr ? std::string(v->name, static_cast<size_t>(v->namelen)) : std::string();
    c.label = v->label != nullptr ? std::string(v->label, static_cast<size_t>(std::max<int16_t>(v->labellen, 0))) : c.name;
    c.format = trimmed(reinterpret_cast<const char *>(v->desc), 32);
    c.informat = trimmed(reinterpret_cast<const char *>(v->raw), 32);
    c.type = v->flag[0] == 1 ? 1 : 2;
    c.length = c.type == 1 ? 8 : v->length;
    c.offset = v->offset;
    c.fw = v->aw[0];
    c.fd = v->aw[1];
    c.iw = v->aw[2];
    c.id = v->aw[3];
    // The driver's own row form: each column's 8-byte length word, then its value (16-bit text for
    // characters), at multiples of 8.
    c.indoff = at;
    c.valoff = at + 8;
    at = (c.valoff + (c.type == 1 ? 8 : 2 * int64_t{c.length}) + 7) & ~int64_t{7};
    s->cols.push_back(std::move(c));
  }
  s->rowsize = at;
  s->executed = s->read = false;
  return QV_OK;
}

qv_rc_t numcols(void *, qv_tshdl_t *h, intptr_t out, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  svc->diagclear(h);
  if (out == 0) return QV_E_INVALID;
  *reinterpret_cast<int32_t *>(out) = static_cast<int32_t>(S(h)->cols.size());
  return QV_OK;
}

// Column attributes (a1 request count, a2 the requests of one column). Informats are not kept: each asked
// gives an "HY091" record, which the server expects.
qv_rc_t colattr(void *, qv_tshdl_t *h, intptr_t n, intptr_t reqs, intptr_t, intptr_t, intptr_t, intptr_t) {
  svc->diagclear(h);
  statement *s = S(h);
  auto *a = reinterpret_cast<hp_tsattr_t *>(reqs);
  if (a == nullptr || n <= 0 || a[0].column < 1 || static_cast<size_t>(a[0].column) > s->cols.size()) {
    diag(h, u"07009", 0, u"[tsdrv] No such column");
    return QV_E_INVALID;
  }
  const column &c = s->cols[static_cast<size_t>(a[0].column - 1)];
  for (intptr_t i = 0; i < n; ++i) {
    hp_tsattr_t &r = a[i];
    auto text = [&](const std::string &v) {  // what fits the buffer; the full length in bytes
      std::u16string w = widen(v.data(), v.size());
      size_t cap = r.buflen > 0 ? static_cast<size_t>(r.buflen) / 2 : 0;
      size_t k = std::min(w.size(), cap);
      if (r.buffer != 0) std::memcpy(reinterpret_cast<char16_t *>(r.buffer), w.data(), k * 2);
      if (r.outlen != 0) *reinterpret_cast<int64_t *>(r.outlen) = static_cast<int64_t>(w.size() * 2);
    };
    switch (r.attribute) {
      case 1011: text(c.name); break;
      case 18: text(c.label); break;
      case 10005: text(c.format); break;
      case 10008: case 10011: case 10012:
        if (r.attribute == 10008) text("");
        r.value = 0;
        diag(h, u"HY091", 0, u"[tsdrv] Informats are not kept");
        break;
      case 1003: r.value = c.length; break;
      case 1002: r.value = c.type == 1 ? 8 : 1; break;  // double, fixed-length character
      case 10009: r.value = c.fw; break;
      case 10010: r.value = c.fd; break;
      case 10004: r.value = s->offsets ? c.indoff : -1; break;
      case 10003: r.value = s->offsets ? c.valoff : 0; break;
      case 10006: r.value = 8; break;
      default:
        r.value = 0;
        diag(h, u"HY091", 0, u"[tsdrv] Unknown column attribute");
    }
  }
  return QV_OK;
}

qv_rc_t getattr(void *, qv_tshdl_t *h, intptr_t attr, intptr_t out, intptr_t, intptr_t, intptr_t, intptr_t) {
  svc->diagclear(h);
  if (attr != 20020 || out == 0) {
    diag(h, u"HY092", 0, u"[tsdrv] Unknown statement attribute");
    return QV_E_INVALID;
  }
  *reinterpret_cast<int64_t *>(out) = S(h)->rowsize;
  return QV_OK;
}

// Set a statement attribute (a1 attribute, a2 value): 26 is the rows-fetched counter; the others are kept
// by nobody here.
qv_rc_t setattr(void *, qv_tshdl_t *h, intptr_t attr, intptr_t value, intptr_t, intptr_t, intptr_t, intptr_t) {
  svc->diagclear(h);
  if (attr == 26) S(h)->fetched = reinterpret_cast<int64_t *>(value);
  return QV_OK;
}

// Bind (a1 column count, a2 the binding records).
qv_rc_t bind(void *, qv_tshdl_t *h, intptr_t n, intptr_t recs, intptr_t, intptr_t, intptr_t, intptr_t) {
  svc->diagclear(h);
  statement *s = S(h);
  if (recs == 0 || n != static_cast<intptr_t>(s->cols.size())) {
    diag(h, u"07009", 0, u"[tsdrv] The bindings do not match the columns");
    return QV_E_INVALID;
  }
  auto *r = reinterpret_cast<const hp_tsbind_t *>(recs);
  s->binds.assign(r, r + n);
  return QV_OK;
}

// Execute the prepared statement: reading starts again at the member's first row.
qv_rc_t execute(void *, qv_tshdl_t *h, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  svc->diagclear(h);
  statement *s = S(h);
  if (s->member == nullptr) {
    diag(h, u"HY010", 0, u"[tsdrv] Nothing is prepared");
    return QV_E_FAILED;
  }
  if (s->read) {
    closemember(s);
    hs_rc_t rc = openmember(s);
    if (rc != 0) {
      s->member = nullptr;
      return rc;
    }
  }
  s->executed = true;
  s->read = false;
  return QV_OK;
}

// Fetch: the member's next row into the bound places.
qv_rc_t fetch(void *, qv_tshdl_t *h, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  svc->diagclear(h);
  statement *s = S(h);
  if (!s->executed || s->member == nullptr || s->binds.size() != s->cols.size()) {
    diag(h, u"HY010", 0, u"[tsdrv] Fetch before execute and bind");
    return QV_E_FAILED;
  }
  if (s->fetched != nullptr) *s->fetched = 0;
  s->read = true;
  xo_member_t *m = s->member;
  void *row = nullptr;
  hs_rc_t rc = m->cur->read(m->cur->context, &row);
  if (rc != 0) {
    (void)server()->xoseteof(m, rc, nullptr, &row);
    if (rc == 65537) return QV_TS_NODATA;
    diag(h, u"HY000", rc, u"[tsdrv] The member's row cannot be read");
    return rc;
  }
  (void)server()->xoseteof(m, 0, nullptr, nullptr);
  const char *src = static_cast<const char *>(row);
  for (size_t i = 0; i < s->cols.size(); ++i) {
    const column &c = s->cols[i];
    const hp_tsbind_t &b = s->binds[i];
    char *value = reinterpret_cast<char *>(b.value);
    int64_t len = c.length;
    if (c.type == 1) {
      std::memcpy(value, src + c.offset, 8);
    } else if (b.kind == 3) {  // 16-bit text; the length word counts the bytes without trailing blanks
      std::string v = trimmed(src + c.offset, static_cast<size_t>(c.length));
      std::u16string w = widen(v.data(), v.size());
      std::memcpy(value, w.data(), w.size() * 2);
      len = static_cast<int64_t>(w.size() * 2);
    } else {
      std::memcpy(value, src + c.offset, static_cast<size_t>(c.length));
    }
    std::memcpy(reinterpret_cast<void *>(b.indicator), &len, sizeof len);
  }
  if (s->fetched != nullptr) *s->fetched = 1;
  return QV_OK;
}

// Execute directly (a1 text, a2 its length): one diagnostic of success with information naming the text
// and the slots of the server's method vector the driver reads the tables through.
qv_rc_t execdirect(void *, qv_tshdl_t *h, intptr_t text, intptr_t units, intptr_t, intptr_t, intptr_t, intptr_t) {
  svc->diagclear(h);
  if (text == 0 || units < 0) return QV_E_INVALID;
  int32_t slots = 0;
  (void)svc->methods(&slots);
  std::u16string msg = u"[tsdrv] executed: " +
                       std::u16string(reinterpret_cast<const char16_t *>(text), static_cast<size_t>(units)) +
                       u" (" + static_cast<char16_t>(u'0' + slots / 10) + static_cast<char16_t>(u'0' + slots % 10) +
                       u" slots)";
  diag(h, u"01000", 7, msg);
  return QV_TS_INFO;
}

qv_tsent_t stmttab[40] = {};

// Allocate a statement (a1 out handle); its data goes with the handle.
qv_rc_t allocstmt(void *, qv_tshdl_t *h, intptr_t out, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  svc->diagclear(h);
  if (out == 0) return QV_E_INVALID;
  auto *s = new (std::nothrow) statement;
  if (s == nullptr) return QV_E_NOMEM;
  s->offsets = h->data == &offsetform;
  qv_rc_t rc = svc->hdlcreate(h, QV_TS_DRVKIND + QV_TS_STMT, 40, stmttab, s, release,
                              reinterpret_cast<qv_tshdl_t **>(out));
  if (rc != QV_OK) {
    delete s;
    return rc;
  }
  ++statements;
  return QV_OK;
}

qv_rc_t disconnect(void *, qv_tshdl_t *, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return QV_OK; }

const qv_tsent_t conntab[12] = {{allocstmt, nullptr}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {disconnect, nullptr}};

}  // namespace

extern "C" __attribute__((visibility("default"))) qv_rc_t qvtsdrvload(const qv_tsdrv_svc *s) {
  svc = s;
  stmttab[1] = {getattr, nullptr};
  stmttab[2] = {setattr, nullptr};
  stmttab[3] = {prepare, nullptr};
  stmttab[7] = {execute, nullptr};
  stmttab[8] = {execdirect, nullptr};
  stmttab[12] = {numcols, nullptr};
  stmttab[15] = {fetch, nullptr};
  stmttab[38] = {bind, nullptr};
  stmttab[39] = {colattr, nullptr};
  ++loads;
  return QV_OK;
}

extern "C" __attribute__((visibility("default"))) qv_rc_t qvtsdrvconnect(qv_tshdl_t *conn, const char16_t *text,
                                                                          size_t units) {
  lasttext.assign(text, units);
  if (lasttext.find(u"REFUSE") != std::u16string::npos) {
    diag(conn, u"08004", 0, u"[tsdrv] connection refused");
    return QV_E_FAILED;
  }
  conn->kind = QV_TS_DRVKIND + QV_TS_CONN;
  conn->primary = conntab;
  conn->data = const_cast<rowform *>(lasttext.rfind(u"(DRIVER=WQ5;", 0) == 0 ? &offsetform : &plainform);
  return QV_OK;
}

// For the tests: the last connection text and the number of loads.
extern "C" __attribute__((visibility("default"))) const char16_t *tsdrvlast(int *nloads) {
  if (nloads != nullptr) *nloads = loads;
  return lasttext.c_str();
}

// For the tests: statements whose data is alive (freed with their handles).
extern "C" __attribute__((visibility("default"))) int tsdrvstatements(void) { return statements; }
