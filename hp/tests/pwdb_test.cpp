// The password database on real tables: the three layouts reopened in another process, unpacked and packed
// back; name clashes between users and groups; the verifier stored in place of any reversible form of the
// password (the library's files searched for both); group lists; command-line splitting.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "actest.h"
#include "dariom.h"
#include "pwdb.h"

namespace {

// The reversible chain the field must never hold: t(k+2) = (t(k) + t(k+1)) XOR P(k), seeded by the
// lower-cased last two characters of the name.
std::string chain(const std::string &name, const std::string &pw) {
  uint8_t t[13];
  const size_t n = name.size();
  t[0] = static_cast<uint8_t>(std::tolower(name[n >= 2 ? n - 2 : 0]));
  t[1] = static_cast<uint8_t>(std::tolower(name[n - 1]));
  std::string p = (pw + "        ").substr(0, 8);
  for (int k = 0; k < 8; ++k) t[k + 2] = static_cast<uint8_t>((t[k] + t[k + 1]) ^ static_cast<uint8_t>(p[k]));
  for (int k = 8; k < 11; ++k) t[k + 2] = static_cast<uint8_t>((t[k] + t[k + 1]) ^ t[0]);
  return std::string(reinterpret_cast<char *>(t + 2), 11);
}

std::string field(const pw_rec_t &r, int off, int len) { return std::string(reinterpret_cast<const char *>(r.b + off), len); }

class PwDb : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    dir = tmp.sub("pw");
    pw_fmtversion = 301;
  }
  void TearDown() override {
    if (db != nullptr) pwclose(db);
    pw_fmtversion = 301;
  }
  hs_rc_t add(const char *name, const char *pw, const char *groups = "staff", const char *ip = "") {
    return pwadduser(db, name, pw, nullptr, ip, 0x21, 86400, groups, nullptr, 0, 0x7FFFFFFF, nullptr, 0, nullptr, 3);
  }
  hs_rc_t addgroup(const char *name) {
    return pwadduser(db, name, name, nullptr, PW_GROUPMARK, 0, 0x7FFFFFFF, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, 0);
  }
  datest::TmpDir tmp;
  std::string dir;
  pw_db_t *db = nullptr;
};

TEST_F(PwDb, ThreeLayoutsReopenInAnotherProcessAndPackBack) {
  struct Case {
    const char *label;
    int32_t version;
    int groups, rowlen;
  } cases[] = {{"Ver 5.00", 500, 32, 424}, {"Ver 3.01", 301, 5, 208}, {"Ver 2.10", 301, 5, 208}, {"Custom 7", 301, 0, 168}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    pw_fmtversion = c.version;
    ASSERT_EQ(pwopen(&db, dir.c_str(), AC_UPDATE), PW_RC_NOTABLE);
    ASSERT_NE(db, nullptr);
    // The first user makes the table; the others are appended with their index keys.
    ASSERT_EQ(pwsetrec(db, "root", "Adm1nPw", "", 0x84, 3600, "wheel", 0x7FFFFFFF, nullptr), 0);
    ASSERT_EQ(pwcreatelabel(db, c.label), 0);
    ASSERT_NE(db->fid, nullptr);
    ASSERT_EQ(pwlayout(db), c.groups);
    ASSERT_EQ(pwadduser(db, "alice", "Pass1234", nullptr, "10.1.2.3", 0x41, 7200, "g1 g2 g3 g4 g5 g6", nullptr, 0,
                        600, "12345", 1, nullptr, 3), 0);
    ASSERT_EQ(add("bob", "Bob12345"), 0);
    ASSERT_EQ(pwclose(db), 0);
    db = nullptr;
    pw_fmtversion = 301;  // the other process's default: the table's label decides
    const std::string d = dir;
    const Case cc = c;
    actest::Child child([d, cc](actest::Child &) {
      pw_db_t *h = nullptr;
      if (pwopen(&h, d.c_str(), AC_INPUT) != 0) return 1;
      if (pwlayout(h) != cc.groups || pwrowlen(h) != cc.rowlen) return 2;
      char label[8];
      pwlabel(h, label);
      if (std::memcmp(label, cc.label, 8) != 0) return 3;
      pwsetrec(h, "ALICE", "", "", 0, 0, "", 0, nullptr);
      if (pwfind(h) != 0 || h->lastrows != 1) return 4;
      pw_rec_t r;
      pwunpack(h, h->rbuf, &r);
      if (field(r, PW_USERNAME, 8) != "ALICE   " || field(r, PW_IPADDR, 16) != "10.1.2.3        ") return 5;
      if (pwget32(&r, PW_EXPSECS) != 7200 || pwget32(&r, PW_TIMEOUT) != 600 || pwget64(&r, PW_LASTLOG) != 12345 ||
          pwget32(&r, PW_FAILS) != 3 || pwget32(&r, PW_STRIKES) != 1 || r.b[PW_SPECIAL] != 0x41)
        return 6;
      // Group slots the layout has hold the words; the rest of the 32 are blank.
      const char *want[6] = {"G1      ", "G2      ", "G3      ", "G4      ", "G5      ", "G6      "};
      for (int i = 0; i < 32; ++i) {
        std::string s = field(r, PW_GROUPS + 8 * i, 8);
        std::string w = i < 6 && i < cc.groups ? want[i] : "        ";
        if (s != w) return 7;
      }
      uint8_t v[PW_PWLEN];
      if (pwverifier("alice", "Pass1234", v) != 0 || !pwsame(v, r.b + PW_PASSWORD)) return 8;
      uint8_t back[PW_RECLEN];
      pwpack(h, &r, back);
      if (std::memcmp(back, h->rbuf, static_cast<size_t>(cc.rowlen)) != 0) return 9;
      pwclose(h);
      return 0;
    });
    EXPECT_EQ(child.join(), 0);
  }
}

// A writer killed while it extended the index leaves the index file longer than its recorded size: the
// table's open then answers the index-check warning with the table open. The store keeps that open (and
// its member lock) instead of taking it for a failure: the users are found, and the table is closed.
TEST_F(PwDb, AnOpenWarningStillOpensTheTable) {
  ASSERT_EQ(pwopen(&db, dir.c_str(), AC_UPDATE), PW_RC_NOTABLE);
  ASSERT_EQ(add("alice", "Pass1234"), 0);
  ASSERT_EQ(pwclose(db), 0);
  db = nullptr;
  int grown = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".idx") == std::string::npos) continue;
    std::ofstream(e.path(), std::ios::app | std::ios::binary) << std::string(8192, '\0');
    ++grown;
  }
  ASSERT_EQ(grown, 1);
  for (int32_t mode : {AC_UPDATE, AC_INPUT}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(pwopen(&db, dir.c_str(), mode), 0);
    ASSERT_NE(db->fid, nullptr);
    pwsetrec(db, "ALICE", "", "", 0, 0, "", 0, nullptr);
    EXPECT_EQ(pwfind(db), 0);
    EXPECT_EQ(db->lastrows, 1);
    ASSERT_EQ(pwclose(db), 0);
    db = nullptr;
    // Nothing of the store is left open: another process takes the table for update.
    actest::Child child([d = dir](actest::Child &) {
      pw_db_t *h = nullptr;
      const hs_rc_t rc = pwopen(&h, d.c_str(), AC_UPDATE);
      const bool open = h != nullptr && h->fid != nullptr;
      pwclose(h);
      return rc == 0 && open ? 0 : 1;
    });
    EXPECT_EQ(child.join(), 0);
  }
}

TEST_F(PwDb, NameClashesBetweenUsersAndGroups) {
  ASSERT_EQ(pwopen(&db, dir.c_str(), AC_UPDATE), PW_RC_NOTABLE);
  ASSERT_EQ(addgroup("staff"), 0);
  ASSERT_EQ(add("alice", "Pass1234"), 0);
  EXPECT_EQ(add("Alice", "Other123"), PW_RC_USEREXISTS);
  EXPECT_EQ(add("STAFF", "Other123"), PW_RC_GROUPEXISTS);
  EXPECT_EQ(addgroup("alice"), PW_RC_USEREXISTS);
  // The group record: its marker, its name's verifier as password, no groups, no limits.
  pwsetrec(db, "staff", "", "", 0, 0, "", 0, nullptr);
  ASSERT_EQ(pwfind(db), 0);
  ASSERT_EQ(db->lastrows, 1);
  pw_rec_t r;
  pwunpack(db, db->rbuf, &r);
  EXPECT_EQ(field(r, PW_IPADDR, 16), PW_GROUPMARK);
  uint8_t v[PW_PWLEN];
  ASSERT_EQ(pwverifier("staff", "staff", v), 0);
  EXPECT_TRUE(pwsame(v, r.b + PW_PASSWORD));
  // Deleted, the name is free again.
  ASSERT_EQ(pwdelete(db, "alice"), 0);
  EXPECT_EQ(add("alice", "Pass9876"), 0);
}

TEST_F(PwDb, NoPasswordNorReversibleFormReachesTheFiles) {
  ASSERT_EQ(pwopen(&db, dir.c_str(), AC_UPDATE), PW_RC_NOTABLE);
  const std::string names[3] = {"alice", "zed", "operator"}, pws[3] = {"Secret12", "Zz9zZz9z", "Op3rat0r"};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(add(names[i].c_str(), pws[i].c_str()), 0);
  ASSERT_EQ(pwclose(db), 0);
  db = nullptr;
  std::string all;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(all.empty());
  for (int i = 0; i < 3; ++i) {
    std::string upper = names[i];
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(all.find((upper + "        ").substr(0, 8)), std::string::npos) << "the name is stored";
    EXPECT_EQ(all.find(pws[i]), std::string::npos) << pws[i];
    EXPECT_EQ(all.find(chain(upper, pws[i])), std::string::npos) << "reversible form of " << pws[i];
    uint8_t v[PW_PWLEN];
    ASSERT_EQ(pwverifier(names[i].c_str(), pws[i].c_str(), v), 0);
    EXPECT_NE(all.find(std::string(reinterpret_cast<char *>(v), PW_PWLEN)), std::string::npos) << "the verifier is";
  }
}

TEST_F(PwDb, VerifierDependsOnTheWholeNameAndTheFirstEightCharacters) {
  uint8_t a[PW_PWLEN], b[PW_PWLEN];
  struct Case {
    const char *n1, *p1, *n2, *p2;
    bool same;
  } cases[] = {
      {"alice", "Pass1234", "ALICE", "Pass1234", true},          // names are upper-cased
      {"alice", "Pass1234", "alice", "Pass1234xyz", true},       // only 8 characters count
      {"alice", "Pass1234", "alice", "pass1234", false},         // passwords keep their case
      {"alice", "Pass1234", "malice", "Pass1234", false},        // same last two characters, other name
      {"alice", "abc", "alice", "abc     ", true},               // blank-padded
      {"alice", "Pass1234", "bob", "Pass1234", false},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(pwverifier(c.n1, c.p1, a), 0);
    ASSERT_EQ(pwverifier(c.n2, c.p2, b), 0);
    EXPECT_EQ(pwsame(a, b) != 0, c.same) << c.n1 << "/" << c.p1 << " vs " << c.n2 << "/" << c.p2;
    EXPECT_EQ(std::memcmp(a, b, PW_PWLEN) == 0, c.same);
  }
}

TEST_F(PwDb, GroupListKeepsTheFirstThirtyTwoWords) {
  pw_fmtversion = 500;
  ASSERT_EQ(pwopen(&db, dir.c_str(), AC_UPDATE), PW_RC_NOTABLE);
  std::string list;
  for (int i = 0; i < 40; ++i) list += "grp" + std::to_string(i) + (i % 3 == 0 ? "\n" : " ");
  ASSERT_EQ(add("alice", "Pass1234", list.c_str()), 0);
  pwsetrec(db, "alice", "", "", 0, 0, "", 0, nullptr);
  ASSERT_EQ(pwfind(db), 0);
  pw_rec_t r;
  pwunpack(db, db->rbuf, &r);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(field(r, PW_GROUPS + 8 * i, 8), ("GRP" + std::to_string(i) + "     ").substr(0, 8));
}

TEST(PwCmdSplit, WordsQuotesAndLimits) {
  struct Case {
    const char *line;
    int max;
    std::vector<std::string> want;
  } cases[] = {
      {"  adduser 'John Smith' secret  ", 8, {"adduser", "John Smith", "secret"}},
      {"passwd \"a b\" c", 8, {"passwd", "a b", "c"}},
      {"one two three four", 2, {"one", "two"}},
      {"open 'unterminated word", 8, {"open", "unterminated word"}},
      {"   ", 8, {}},
      // A plain word ends at a blank; white space of any kind after a word is cleared.
      {"tab\tinside\nwords", 8, {"tab\tinside\nwords"}},
      {"tab \t\nafter  words", 8, {"tab", "after", "words"}},
      {"'quoted'next word", 8, {"quoted", "next", "word"}},
  };
  for (const Case &c : cases) {
    std::string buf = c.line;
    char *words[8];
    int n = pwcmdsplit(buf.data(), words, c.max);
    std::vector<std::string> got(words, words + n);
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST(PwOpen, RefusesPathsItCannotUse) {
  datest::init();
  pw_db_t *db = nullptr;
  std::string longpath(1100, 'x');
  EXPECT_EQ(pwopen(&db, longpath.c_str(), AC_UPDATE), PW_RC_NOLIB);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(pwopen(&db, "/nonexistent/dir/for/passwords", AC_UPDATE), PW_RC_NOLIB);
  EXPECT_EQ(db, nullptr);
}

}  // namespace
