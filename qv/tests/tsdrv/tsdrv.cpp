// A table-services driver of the tests (never installed): the driver manager loads it by name; it answers
// connect, statement allocation, execute and the statement methods, and keeps what it was given for the
// tests to read back.
#include <cstring>
#include <new>
#include <string>

#include "qvts.h"

namespace {

const qv_tsdrv_svc *svc = nullptr;
std::u16string lasttext;  // the last connection text
int loads = 0;

struct stmt {
  std::u16string text;
};

qv_rc_t execdirect(void *, qv_tshdl_t *h, intptr_t text, intptr_t units, intptr_t, intptr_t, intptr_t, intptr_t) {
  auto *s = static_cast<stmt *>(h->data);
  if (text == 0 || units < 0) return QV_E_INVALID;
  s->text.assign(reinterpret_cast<const char16_t *>(text), static_cast<size_t>(units));
  std::u16string msg = u"[tsdrv] executed: " + s->text;
  svc->diag(h, u"01000", 7, msg.data(), msg.size());
  return QV_TS_INFO;
}

qv_rc_t freestmt(void *, qv_tshdl_t *h, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  delete static_cast<stmt *>(h->data);
  h->data = nullptr;
  return QV_OK;  // the manager's free (the fallback) is not reached: the handle goes with its connection
}

qv_tsent_t stmttab[16] = {};

// Allocate a statement (a1 out handle).
qv_rc_t allocstmt(void *, qv_tshdl_t *h, intptr_t out, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  auto *s = new (std::nothrow) stmt;
  if (s == nullptr || out == 0) {
    delete s;
    return QV_E_NOMEM;
  }
  qv_rc_t rc = svc->hdlcreate(h, QV_TS_DRVKIND + QV_TS_STMT, 16, stmttab, s, reinterpret_cast<qv_tshdl_t **>(out));
  if (rc != QV_OK) delete s;
  return rc;
}

const qv_tsent_t conntab[12] = {{allocstmt, nullptr}};

}  // namespace

extern "C" __attribute__((visibility("default"))) qv_rc_t qvtsdrvload(const qv_tsdrv_svc *s) {
  svc = s;
  stmttab[8] = {execdirect, nullptr};
  stmttab[9] = {freestmt, nullptr};
  ++loads;
  return QV_OK;
}

extern "C" __attribute__((visibility("default"))) qv_rc_t qvtsdrvconnect(qv_tshdl_t *conn, const char16_t *text,
                                                                          size_t units) {
  lasttext.assign(text, units);
  if (lasttext.find(u"REFUSE") != std::u16string::npos) {
    const std::u16string msg = u"[tsdrv] connection refused";
    svc->diag(conn, u"08004", 0, msg.data(), msg.size());
    return QV_E_FAILED;
  }
  conn->kind = QV_TS_DRVKIND + QV_TS_CONN;
  conn->primary = conntab;
  return QV_OK;
}

// For the tests: the last connection text and the number of loads.
extern "C" __attribute__((visibility("default"))) const char16_t *tsdrvlast(int *nloads) {
  if (nloads != nullptr) *nloads = loads;
  return lasttext.c_str();
}
