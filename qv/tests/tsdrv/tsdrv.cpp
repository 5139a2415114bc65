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

// Execute directly (a1 text, a2 its length): one diagnostic of success with information naming the text
// and the slots of the server's method vector the driver reads the tables through.
qv_rc_t execdirect(void *, qv_tshdl_t *h, intptr_t text, intptr_t units, intptr_t, intptr_t, intptr_t, intptr_t) {
  if (text == 0 || units < 0) return QV_E_INVALID;
  int32_t slots = 0;
  (void)svc->methods(&slots);
  std::u16string msg = u"[tsdrv] executed: " +
                       std::u16string(reinterpret_cast<const char16_t *>(text), static_cast<size_t>(units)) +
                       u" (" + static_cast<char16_t>(u'0' + slots / 10) + static_cast<char16_t>(u'0' + slots % 10) +
                       u" slots)";
  svc->diag(h, u"01000", 7, msg.data(), msg.size());
  return QV_TS_INFO;
}

qv_tsent_t stmttab[16] = {};

// Allocate a statement (a1 out handle). A statement keeps nothing of its own: the manager frees it.
qv_rc_t allocstmt(void *, qv_tshdl_t *h, intptr_t out, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  if (out == 0) return QV_E_INVALID;
  return svc->hdlcreate(h, QV_TS_DRVKIND + QV_TS_STMT, 16, stmttab, nullptr, reinterpret_cast<qv_tshdl_t **>(out));
}

qv_rc_t disconnect(void *, qv_tshdl_t *, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return QV_OK; }

const qv_tsent_t conntab[12] = {{allocstmt, nullptr}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {disconnect, nullptr}};

}  // namespace

extern "C" __attribute__((visibility("default"))) qv_rc_t qvtsdrvload(const qv_tsdrv_svc *s) {
  svc = s;
  stmttab[8] = {execdirect, nullptr};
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
