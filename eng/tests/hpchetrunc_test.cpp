// The engine's truncate request against a real data server: a table with rows, two indexes and a stored
// clause comes back empty with its indexes and clause; a missing member is refused.
#include <gtest/gtest.h>

#include <cstring>

#include "../../hp/tests/hptrtest.h"
#include "hpdelibreq.h"
#include "realserver.h"

namespace {

class TruncServer : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    hptr::mktable(*dir_ + "/d4", "TRNC", 12, true, "alice   ");
  }
};

TEST_F(TruncServer, EmptiesTheTableKeepingItsDefinition) {
  hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123'");
  ASSERT_EQ(assign("TLIB", "dom4", o), 0) << all() << pendingtext();
  hpde_lib_t *lib = hpdelibfind(anchor_, "TLIB");
  ASSERT_NE(lib, nullptr);
  auto d = [&](const char *name) {
    hpde_ceopen_t r{};
    std::memcpy(r.libref, "TLIB    ", 8);
    r.lib = lib;
    r.namelen = static_cast<int16_t>(std::strlen(name));
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, name, std::strlen(name));
    std::memcpy(r.type, "DATA    ", 8);
    return r;
  };
  const hptr::Held before = hptr::held(*dir_ + "/d4", "TRNC");
  ASSERT_EQ(before.rows, 12);
  hpde_ceopen_t t = d("TRNC"), none = d("NONE");
  EXPECT_EQ(hpchetrunc(nullptr, &t), 0) << pendingtext();
  const hptr::Held after = hptr::held(*dir_ + "/d4", "TRNC");
  EXPECT_EQ(after.rows, 0);
  EXPECT_EQ(after.cols, before.cols);
  for (size_t i = 0; i < after.ix.size(); ++i) {
    EXPECT_EQ(after.ix[i], before.ix[i]) << hptr::kIx[i];
    EXPECT_EQ(after.ix[i].entries, 0) << hptr::kIx[i];
  }
  EXPECT_EQ(after.constraint, before.constraint);
  EXPECT_NE(hpchetrunc(nullptr, &none), 0);
  pendingtext();
  EXPECT_EQ(hpchelda(anchor_, "TLIB"), 0) << pendingtext();
  hpdeconfree(o);
}

}  // namespace
