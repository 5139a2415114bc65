// The function-name map of the built module against its golden dump (index, client name and length, server
// name and length, flags), and the bytes outside its fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostenv.h"
#include "hpxfmap.h"
#include "zorhost.h"

namespace {

std::string dump(const hpxfment_t &e) {
  return std::to_string(e.index) + " " + std::string(e.client, static_cast<size_t>(e.clientlen)) + " " +
         std::to_string(e.clientlen) + " " + std::string(e.server, static_cast<size_t>(e.serverlen)) + " " +
         std::to_string(e.serverlen) + " " + std::to_string(e.flags);
}

TEST(HpxFmap, ModuleMapMatchesTheGoldenDump) {
  zorhost::Host host;
  std::string err;
  ASSERT_TRUE(host.load(hostenv::module(), &err)) << err;
  ASSERT_EQ(host.enter(), 0);
  const hpxfmap_t *map;
  std::memcpy(&map, static_cast<const char *>(host.desc()) + 216, sizeof map);
  auto g = hostenv::lines(hostenv::golden("fmap.txt"));
  ASSERT_EQ(g.size(), 172u);
  for (int i = 0; i < HPX_FMAPCOUNT; ++i) EXPECT_EQ(dump(map->e[i]), g[i]);
  EXPECT_EQ(dump(map->e[28]), "28 DATE 4 \\DATE 5 0");
  EXPECT_EQ(dump(map->e[97]), "97 N 1 N 1 0");
  EXPECT_EQ(dump(map->e[21]), "21 CSS 3 CSS 3 2");
  EXPECT_EQ(dump(map->e[167]), "167 CSS 3 CSS 3 0");
}

TEST(HpxFmap, BytesOutsideTheFieldsStayZeroAndAStartIndexShiftsTheEntries) {
  // A map filled from an index of 1 on a zero block one entry larger: entry 0 stays zero.
  auto *block = new hpxfment_t[HPX_FMAPCOUNT + 1]();
  ASSERT_EQ(hpxfmapinit(1, reinterpret_cast<hpxfmap_t *>(block)), 0);
  const auto *z = reinterpret_cast<const unsigned char *>(&block[0]);
  for (size_t i = 0; i < sizeof(hpxfment_t); ++i) ASSERT_EQ(z[i], 0) << i;
  for (int i = 1; i <= HPX_FMAPCOUNT; ++i) {
    const hpxfment_t &e = block[i];
    EXPECT_EQ(e.index, i - 1);
    const auto *b = reinterpret_cast<const unsigned char *>(&e);
    for (int k = e.clientlen; k < 32; ++k) EXPECT_EQ(b[k], 0);
    for (int k = 36 + e.serverlen; k < 88; ++k) EXPECT_EQ(b[k], 0);
    for (int k = 112; k < 144; ++k) EXPECT_EQ(b[k], 0);
    EXPECT_EQ(e.flags & ~int64_t{2}, 0);
  }
  delete[] block;
}

}  // namespace
