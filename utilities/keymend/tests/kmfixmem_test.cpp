// The cluster member repair on a real dynamic cluster: a table replaced out of the cluster keeps its
// member marks until -fixclustmem clears them; a table that is no member is left as it is.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dacdf.h"
#include "dafidops.h"
#include "kmtest.h"

namespace {

using kmtest::Result;

class KmFixmem : public kmtest::KmTable {
 protected:
  void make(const char *name, int64_t n) {
    da_fid_t *f = create(name, 64);
    ASSERT_NE(f, nullptr);
    fill(f, n, [](int64_t r) { return static_cast<double>(r); });
    ASSERT_EQ(darclos(f), 0);
  }
  static da_memname_t mname(const char *n) {
    da_memname_t m;
    m.len = static_cast<uint16_t>(std::strlen(n));
    std::memcpy(m.name, n, m.len);
    return m;
  }
  uint32_t flags_of(const char *name) {
    da_fid_t *f = open(name, 0);
    if (f == nullptr) return 0xFFFFFFFFu;
    const uint32_t fl = f->hdr->flags;
    EXPECT_EQ(darclos(f), 0);
    return fl;
  }
};

TEST_F(KmFixmem, ARemovedMemberIsFreedOfItsClusterMarks) {
  make("t1", 10);
  make("t2", 20);
  make("n2", 35);
  std::vector<da_cluent_t> e(2);
  da_memname_t m1 = mname("t1"), m2 = mname("t2");
  ASSERT_EQ(dacluopen(lib, &m1, &e[0], nullptr), 0);
  ASSERT_EQ(dacluopen(lib, &m2, &e[1], nullptr), 0);
  da_openreq_t r = datest::request("cl", 1);
  std::memcpy(r.memtype, "DATA    ", 8);
  r.nslots = 10;
  da_fid_t *cl = nullptr;
  ASSERT_EQ(daccreate(lib, &r, e.data(), 2, &cl), 0);
  ASSERT_EQ(dacclose(cl), 0);
  for (da_cluent_t &x : e) {
    x.fid = nullptr;
    dacluclose(&x);
  }
  da_memname_t cn = mname("cl"), oldn = mname("t2"), newn = mname("n2");
  ASSERT_EQ(dacreplacemem(lib, &cn, 1, &oldn, &newn), 0);
  ASSERT_NE(flags_of("t2") & 0x2004100u, 0u);

  Result res = run({"-fixclustmem", "-dsn", "t2"});
  EXPECT_EQ(res.code, 0) << res.out;
  EXPECT_NE(res.out.find("Keymend completed successfully\n"), std::string::npos) << res.out;
  EXPECT_EQ(flags_of("t2") & 0x2004100u, 0u);
  // A table that belongs to no cluster: nothing to clear, the run succeeds.
  res = run({"-fixclustmem", "-dsn", "t1"});
  EXPECT_EQ(res.code, 0) << res.out;
}

}  // namespace
