// The protocol's bytes and the registration checks as pure functions: request sizes and their bounds, the
// not-found reply, SERVER_INFO's little-endian layout, damaged bodies refused by every reader, and the
// address and user lists.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "nsallow.h"
#include "nsclient.h"
#include "nsproto.h"

using namespace nstest;

TEST(NsProto, LookupOfAFiveByteLibnameIs41BytesWith44OnTheWire) {
  const Bytes plain = lookupbody(77, "ABCDE");
  EXPECT_EQ(plain.size(), 29u);
  const Bytes req = request(NS_LIBLOOKUP, plain);
  EXPECT_EQ(nsget32(req.data()), 91);
  EXPECT_EQ(nsget32(req.data() + 4), 41);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(req.data() + 8), 4), "METH");
  EXPECT_EQ(nsbodywire(41), 44);
  EXPECT_EQ(req.size(), 12u + 44u);
  ns_lookup_t q;
  Bytes b(plain);
  ASSERT_TRUE(nsgetlookup(b.data(), static_cast<int32_t>(b.size()), &q));
  EXPECT_EQ(q.nonce, 77);
  EXPECT_EQ(std::string(q.libname.p, static_cast<size_t>(q.libname.n)), "ABCDE");
  EXPECT_EQ(q.group.n, 0);
}

TEST(NsProto, RequestLengthsOutsideTheBoundsHaveNoBody) {
  struct {
    int32_t total, wire;
  } cases[] = {{9, -1}, {0, -1}, {-5, -1}, {10, 4}, {12, 4}, {13, 8}, {41, 44}, {NS_MAXREQ, ((NS_MAXREQ - 7) / 3) * 4},
               {NS_MAXREQ + 1, -1}, {0x7FFFFFFF, -1}};
  for (auto &c : cases) EXPECT_EQ(nsbodywire(c.total), c.wire) << c.total;
}

TEST(NsProto, NotFoundReplyIs84ZeroBytesTotal104) {
  unsigned char b[NS_LOOKUPFIXED + 8];
  std::memset(b, 0xAA, sizeof b);
  nsfoundput(b, nullptr);
  for (int i = 0; i < NS_LOOKUPFIXED; i++) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[NS_LOOKUPFIXED], 0xAA);
  EXPECT_EQ(20 + NS_LOOKUPFIXED, 104);
  EXPECT_EQ(hsenc64len(NS_LOOKUPFIXED), 116);
  // A found reply with texts: its size counts them, and a reader of its layout gets them back.
  ns_found_t f{};
  f.path = {"/data/x", 7};
  f.node = {"10.0.0.1", 8};
  f.listenport = 5190;
  f.nonce = 1234;
  f.operport = 5192;
  f.libflags = 0x82;
  std::memcpy(f.owner, "OWNER   ", 8);
  EXPECT_EQ(nsfoundsize(f), 84 + 15);
  Reply r;
  r.body.resize(static_cast<size_t>(nsfoundsize(f)));
  nsfoundput(r.body.data(), &f);
  const Found g = found(r);
  EXPECT_EQ(g.path, "/data/x");
  EXPECT_EQ(g.node, "10.0.0.1");
  EXPECT_EQ(g.port, 5190);
  EXPECT_EQ(g.nonce, 1234);
  EXPECT_EQ(g.operport, 5192);
  EXPECT_EQ(g.flags, 0x82);
}

TEST(NsProto, ServerInfoWordsAreLittleEndian) {
  ns_serverinfo_t s{};
  s.id = 0x01020304;
  s.listenport = 5190;
  s.access = 1;
  std::memcpy(s.node, "127.0.0.1", 9);
  s.nodelen = 9;
  s.nonce = 0x7FFF;
  unsigned char b[NS_SERVERINFO];
  nsserverinfoput(b, s);
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[3], 0x01);
  EXPECT_EQ(b[4] | (b[5] << 8), 5190);
  EXPECT_EQ(b[16], 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b + 20), 9), "127.0.0.1");
  EXPECT_EQ(b[29], 0);
  EXPECT_EQ(b[60], 9);
  EXPECT_EQ(b[64] | (b[65] << 8), 0x7FFF);
}

// Every text length is held against the bytes left: a length past the end, a negative one, or a body cut
// short in its fixed fields is refused by each reader, whatever the buffer holds behind the body.
TEST(NsProto, DamagedBodiesAreRefusedBeforeAnyCopy) {
  Lib l{"LIB", "/p", "", "", ""};
  const Bytes good = librec(5, l);
  ns_librec_t rec;
  ASSERT_TRUE(nsgetlibrec(good.data(), static_cast<int32_t>(good.size()), &rec));
  EXPECT_EQ(std::string(rec.path.p, 2), "/p");
  struct Case {
    const char *what;
    size_t at;  // offset of a length word to damage, or npos to cut the body
    int32_t value;
    size_t cut;
  } cases[] = {
      {"libname length past the end", 4, 100000, 0},
      {"negative libname length", 4, -1, 0},
      {"path length one past the end", 11, static_cast<int32_t>(good.size()), 0},
      {"body cut in the fixed words", std::string::npos, 0, 12},
      {"body cut in the last text", std::string::npos, 0, 1},
  };
  for (const Case &c : cases) {
    Bytes b(good);
    if (c.at != std::string::npos) nsput32(b.data() + c.at, c.value);
    const int32_t n = static_cast<int32_t>(b.size() - c.cut);
    b.resize(b.size() + 4096, 'X');  // what lies behind the body must not be read as part of it
    EXPECT_FALSE(nsgetlibrec(b.data(), n, &rec)) << c.what;
  }
  Bytes q = lookupbody(1, "ABC");
  nsput32(q.data() + 4, 64);
  q.resize(q.size() + 128, 'X');
  ns_lookup_t lq;
  EXPECT_FALSE(nsgetlookup(q.data(), 29 - 2, &lq));
  ns_register_t rg;
  Bytes r(8, 0);
  nsput32(r.data() + 4, 40);
  EXPECT_FALSE(nsgetregister(r.data(), 8, &rg));
}

TEST(NsAllow, AddressListsTakeAddressesAndPrefixes) {
  auto a = [](const char *t) {
    in_addr x{};
    inet_pton(AF_INET, t, &x);
    return x.s_addr;
  };
  struct {
    const char *addr, *list;
    bool allowed;
  } cases[] = {
      {"192.0.2.7", "", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", " 10.0.0.1 , 192.0.2.7 ", true},
      {"192.0.2.7", "192.0.2.0/24", true},
      {"192.0.3.7", "192.0.2.0/24", false},
      {"192.0.2.7", "192.0.2.6/31", true},
      {"192.0.2.8", "192.0.2.6/31", false},
      {"203.0.113.9", "0.0.0.0/0", true},
      {"192.0.2.7", "192.0.2.0/33", false},
      {"192.0.2.7", "192.0.2.0/", false},
      {"192.0.2.7", "garbage,192.0.2", false},
  };
  for (auto &c : cases) EXPECT_EQ(nsaddrlisted(a(c.addr), c.list), c.allowed) << c.addr << " in [" << c.list << "]";
  EXPECT_TRUE(nsislocal(a("127.0.0.1")));
  EXPECT_TRUE(nsislocal(a("127.5.6.7")));
  EXPECT_FALSE(nsislocal(a("192.0.2.7")));  // a documentation address no host holds
}

TEST(NsAllow, UsersAreTheServersOwnOrListed) {
  EXPECT_TRUE(nsuserlisted(geteuid(), ""));
  const uid_t other = geteuid() == 65534 ? 65533 : 65534;
  EXPECT_FALSE(nsuserlisted(other, ""));
  EXPECT_FALSE(nsuserlisted(other, "6553,655340"));
  EXPECT_TRUE(nsuserlisted(other, "x, " + std::to_string(other)));
  if (other == 65534 && getpwuid(65534) != nullptr) {
    EXPECT_TRUE(nsuserlisted(other, std::string("a,") + getpwuid(65534)->pw_name));
  }
}
