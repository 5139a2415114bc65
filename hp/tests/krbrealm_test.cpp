// The scratch Kerberos installation of the tests: two realms served by one KDC give tickets from one
// keytab to the real kinit, klist reads them back, and a stopped KDC makes kinit fail.
#include "krbrealm.h"

#include <gtest/gtest.h>

#include "hpstest.h"

namespace {

TEST(KrbRealm, TwoRealmsOneKeytabThenStoppedKdc) {
  if (!krbtest::available()) GTEST_SKIP() << "the Kerberos KDC and tools are not installed";
  std::string dir = hpstest::scratch("krbrealm");
  krbtest::Options o;
  o.realms = {"VORN.TEST", "OTHER.TEST"};
  krbtest::Realm realm(dir + "/realm", o);
  ASSERT_TRUE(realm.ok()) << realm.error();
  std::string keytab = dir + "/svc.keytab";
  for (const std::string &r : o.realms) {
    ASSERT_TRUE(realm.addprinc("svc", r)) << realm.error();
    ASSERT_TRUE(realm.ktadd(keytab, "svc", r)) << realm.error();
  }

  struct Case {
    std::string principal, cache, tgt;
  } cases[] = {
      {"svc@VORN.TEST", dir + "/cc_vorn", "krbtgt/VORN.TEST@VORN.TEST"},
      {"svc@OTHER.TEST", dir + "/cc_other", "krbtgt/OTHER.TEST@OTHER.TEST"},
      {"svc", dir + "/cc_default", "krbtgt/VORN.TEST@VORN.TEST"},  // the default realm
  };
  for (const Case &c : cases) {
    std::string out;
    EXPECT_EQ(realm.run({krbtest::tool("kinit"), "-c", c.cache, "-k", "-t", keytab, c.principal}, &out), 0)
        << c.principal << ": " << out;
    EXPECT_EQ(realm.run({krbtest::tool("klist"), "-c", c.cache}, &out), 0) << out;
    EXPECT_NE(out.find(c.tgt), std::string::npos) << out;
    EXPECT_NE(out.find("renew until "), std::string::npos) << out;
  }

  // A principal the keytab does not hold fails, and so does every kinit once the KDC is gone.
  std::string out;
  EXPECT_NE(realm.run({krbtest::tool("kinit"), "-c", dir + "/cc_x", "-k", "-t", keytab, "nobody@VORN.TEST"}, &out),
            0);
  long pid = realm.kdcpid();
  realm.stop();
  EXPECT_TRUE(hpstest::gone(pid));
  EXPECT_NE(realm.run({krbtest::tool("kinit"), "-c", dir + "/cc_vorn", "-k", "-t", keytab, "svc@VORN.TEST"}, &out),
            0)
      << out;
  // Started again on the same port, it serves again.
  ASSERT_TRUE(realm.start()) << realm.error();
  EXPECT_EQ(realm.run({krbtest::tool("kinit"), "-c", dir + "/cc_vorn", "-k", "-t", keytab, "svc@VORN.TEST"}, &out),
            0)
      << out;
}

}  // namespace
