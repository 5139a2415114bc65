// The driver manager's driver loading: only names on the allow-list are loaded (never a path from a
// connection text), a module without the entries is refused with a diagnostic, and a loaded driver answers
// the connection's and its statements' methods while the manager keeps diagnostics and freeing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qvkernel.h"
#include "qvtestboot.h"
#include "qvts.h"

namespace {

int setroot(qv_kernel_t *) { return 0; }

struct diagrec {
  std::u16string state;
  int32_t native = 0;
  std::u16string text;
};

class QvEdcm : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtestboot(&module_, &root_, setroot);
    if (HasFatalFailure()) return;
    ASSERT_EQ(root_->ops->extload(root_, "qvedcm", 6, nullptr, &ext_), QV_OK);
    ops_ = qvedcmops(ext_);
    ASSERT_EQ(ops_->envcreate(ext_, &env_), QV_OK);
    ASSERT_EQ(ops_->call(env_, QV_TS_ENV, 0, reinterpret_cast<intptr_t>(&conn_), 0, 0, 0, 0, 0), QV_OK);
  }
  void TearDown() override {
    if (env_ != nullptr) {
      EXPECT_EQ(ops_->call(env_, QV_TS_ENV, 7, 0, 0, 0, 0, 0, 0), QV_OK);
    }
    if (ext_ != nullptr) ext_->ops->release(ext_);
    if (root_ != nullptr) root_->ops->release(root_, setroot, nullptr);
  }
  qv_rc_t connect(const std::u16string &text) {
    return ops_->call(conn_, QV_TS_CONN, 6, 0, reinterpret_cast<intptr_t>(text.data()),
                      static_cast<intptr_t>(text.size()), 0, 0, 0);
  }
  // The diagnostic records of a handle through its diagnostic methods (field, record).
  std::vector<diagrec> diags(qv_tshdl_t *h, int32_t kind, int32_t field, int32_t record) {
    int32_t n = -1;
    EXPECT_EQ(ops_->call(h, kind, field, 1, 2, reinterpret_cast<intptr_t>(&n), 0, 0, 0), QV_OK);
    std::vector<diagrec> out;
    for (int32_t r = 1; r <= n; ++r) {
      char16_t state[6] = {};
      int32_t native = 0;
      char16_t msg[256] = {};
      int16_t len = 0;
      EXPECT_EQ(ops_->call(h, kind, record, r, reinterpret_cast<intptr_t>(state), reinterpret_cast<intptr_t>(&native),
                           reinterpret_cast<intptr_t>(msg), 256, reinterpret_cast<intptr_t>(&len)),
                QV_OK);
      out.push_back({state, native, std::u16string(msg, static_cast<size_t>(len))});
    }
    return out;
  }
  std::vector<diagrec> conndiags() { return diags(conn_, QV_TS_CONN, 7, 8); }

  void *module_ = nullptr;
  qv_kernel_t *root_ = nullptr;
  qv_ext_t *ext_ = nullptr;
  const qv_edcm_ops *ops_ = nullptr;
  qv_tshdl_t *env_ = nullptr;
  qv_tshdl_t *conn_ = nullptr;
};

// Names that are not on the list, or are no names at all, are never loaded: the driver manager's
// "not found" diagnostic, also for the known names whose module is not installed in lib/.
TEST_F(QvEdcm, NamesOffTheListOrNotInstalledAreNotFound) {
  const struct {
    const char16_t *text;
    const char16_t *name;
  } cases[] = {
      {u"DRIVER=NOSUCH;X=1", u"NOSUCH"},
      {u"DRIVER=../testmods/qvtsdrv;", u"../testmods/qvtsdrv"},
      {u"(DRIVER=/tmp/x.so)", u"/tmp/x.so"},
      {u"DRIVER=;", u""},
      {u"(DRIVER=TSSQL; CONOPTS=((DRIVER=VRNE)))", u"TSSQL"},
      {u"(DRIVER=wq5;CONOPTS=(DRIVER=TSSQL))", u"wq5"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    EXPECT_EQ(connect(c.text), QV_E_NOTFOUND);
    auto d = conndiags();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].state, u"IM002");
    EXPECT_EQ(d[0].text, std::u16string(u"[qvedcm] Driver not found: ") + c.name);
    EXPECT_EQ(conn_->kind, QV_TS_CONN);
  }
  EXPECT_EQ(dlopen(QV_TSDRV, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(QvEdcm, AllowListTakesOnlyPlainNames) {
  for (const char *bad : {"", "a/b", "..", "x.so", "has blank", "A23456789012345678901234567890123"})
    EXPECT_EQ(ops_->allow(ext_, bad, QV_TSDRV), QV_E_INVALID) << bad;
  EXPECT_EQ(ops_->allow(ext_, nullptr, nullptr), QV_E_INVALID);
  EXPECT_EQ(ops_->allow(ext_, "A2345678901234567890123456789012", "/nonexistent/x.so"), QV_OK);
  EXPECT_EQ(connect(u"DRIVER=a2345678901234567890123456789012"), QV_E_NOTFOUND);
  EXPECT_EQ(conndiags().at(0).state, u"IM002");
}

TEST_F(QvEdcm, ModuleWithoutEntryIsRefusedAndTriedAgain) {
  ASSERT_EQ(ops_->allow(ext_, "NOENTRY", QV_TSNOENTRY), QV_OK);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(connect(u"DRIVER=NoEntry;"), QV_E_FAILED);
    auto d = conndiags();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].state, u"IM003");
    EXPECT_EQ(d[0].text, u"[qvedcm] Driver NoEntry lacks the entry point qvtsdrvconnect");
    EXPECT_EQ(conn_->kind, QV_TS_CONN);
  }
}

// A loaded driver answers the connection; its statements are handles of the manager (kind 33) that answer
// the driver's methods first and the manager's diagnostics and free where the driver has none.
TEST_F(QvEdcm, DriverAnswersConnectionAndStatements) {
  ASSERT_EQ(ops_->allow(ext_, "tsdrv", QV_TSDRV), QV_OK);
  const std::u16string text = u"(DRIVER=TSDRV; CONOPTS=((CATALOG=A)))";
  ASSERT_EQ(connect(text), QV_OK);
  void *m = dlopen(QV_TSDRV, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(m, nullptr);
  auto last = reinterpret_cast<const char16_t *(*)(int *)>(dlsym(m, "tsdrvlast"));
  ASSERT_NE(last, nullptr);
  int loads = 0;
  EXPECT_EQ(std::u16string(last(&loads)), text);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(conn_->kind, QV_TS_DRVKIND + QV_TS_CONN);
  EXPECT_TRUE(conndiags().empty());  // the manager's diagnostics through the fallback table

  qv_tshdl_t *st = nullptr;
  ASSERT_EQ(ops_->call(conn_, QV_TS_CONN, 0, reinterpret_cast<intptr_t>(&st), 0, 0, 0, 0, 0), QV_OK);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->kind, QV_TS_DRVKIND + QV_TS_STMT);
  const std::u16string sql = u"SELECT * FROM A.T";
  EXPECT_EQ(ops_->call(st, QV_TS_STMT, 8, reinterpret_cast<intptr_t>(sql.data()), static_cast<intptr_t>(sql.size()),
                       0, 0, 0, 0),
            QV_TS_INFO);
  auto d = diags(st, QV_TS_STMT, 20, 21);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].state, u"01000");
  EXPECT_EQ(d[0].native, 7);
  EXPECT_EQ(d[0].text, u"[tsdrv] executed: SELECT * FROM A.T (00 slots)");  // no server vector here
  // Methods the driver leaves empty fall back (free, 34) or give "no method" (5, and 40 past both tables),
  // never reading past a table; another kind's call is refused.
  EXPECT_EQ(ops_->call(st, QV_TS_STMT, 5, 0, 0, 0, 0, 0, 0), QV_TS_NOMETHOD);
  EXPECT_EQ(ops_->call(st, QV_TS_STMT, 40, 0, 0, 0, 0, 0, 0), QV_TS_NOMETHOD);
  EXPECT_EQ(ops_->call(st, QV_TS_CONN, 7, 1, 2, 0, 0, 0, 0), QV_TS_BADHDL);
  EXPECT_EQ(ops_->call(st, QV_TS_STMT, 34, 0, 0, 0, 0, 0, 0), QV_OK);

  // A second connection reuses the loaded driver; a driver's refusal leaves the plain connection handle
  // with the driver's diagnostic.
  qv_tshdl_t *c2 = nullptr;
  ASSERT_EQ(ops_->call(env_, QV_TS_ENV, 0, reinterpret_cast<intptr_t>(&c2), 0, 0, 0, 0, 0), QV_OK);
  const std::u16string refuse = u"DRIVER=tsdrv;REFUSE";
  EXPECT_EQ(ops_->call(c2, QV_TS_CONN, 6, 0, reinterpret_cast<intptr_t>(refuse.data()),
                       static_cast<intptr_t>(refuse.size()), 0, 0, 0),
            QV_E_FAILED);
  last(&loads);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(c2->kind, QV_TS_CONN);
  auto d2 = diags(c2, QV_TS_CONN, 7, 8);
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_EQ(d2[0].state, u"08004");
  EXPECT_EQ(d2[0].text, u"[tsdrv] connection refused");
  dlclose(m);
}

}  // namespace
