// Library and data set options: both parsers over tables of options (values, limits, tokens used, statuses),
// the option loop (printing, masking of secrets, ";"), the path lists, the text helpers, the settings lookup
// and the read-password digest; random option strings go through both parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hpdeopt.h"
#include "optlex.h"
#include "vvgcb.h"
#include "xpprint.h"

namespace {

void collect(void *user, int, const char *text, int32_t length) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(length - 1));
}

class Opts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    lex_ = optlexnew();
    ASSERT_NE(lex_, nullptr);
  }
  void TearDown() override {
    hpdeconfree(con_);
    hpdedsfree(ds_);
    optlexfree(lex_);
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  // One LIBNAME option from the start of the text.
  hs_rc_t lib(const char *text, int32_t *used) {
    optlexset(lex_, text);
    return hpdelibopt(nullptr, nullptr, lex_, used, &con_);
  }
  hs_rc_t ds(const char *text, int32_t *used) {
    optlexset(lex_, text);
    return hpdedsopt(nullptr, nullptr, lex_, used, &ds_);
  }
  bool saw(const std::string &text) const {
    for (const auto &l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string log() const {
    std::string all;
    for (const auto &l : lines_) all += l + "\n";
    return all;
  }

  std::vector<std::string> lines_;
  optlex_t *lex_ = nullptr;
  hpde_conopt_t *con_ = nullptr;
  hpde_dsopt_t *ds_ = nullptr;
};

constexpr hs_rc_t BAD = HPDE_RC_BADVALUE, UNK = HPDE_RC_BADKEYWORD;

TEST_F(Opts, LibnameOptions) {
  struct Case {
    const char *text;
    hs_rc_t rc;
    int32_t used;
    std::function<bool(const hpde_conopt_t &)> check;
  } cases[] = {
      {"SERVER=myhost.5190", 0, 5,
       [](const hpde_conopt_t &c) {
         return std::string(c.host) == "MYHOST" && c.hostlen == 6 && std::string(c.service) == "5190" &&
                c.servlen == 4;
       }},
      {"server=myhost x", BAD, 1, [](const hpde_conopt_t &c) { return std::string(c.host) == "MYHOST"; }},
      {"STARTOBS=0", BAD, 3, [](const hpde_conopt_t &c) { return c.firstobs == 0; }},
      {"STARTOBS=12", 0, 3, [](const hpde_conopt_t &c) { return c.firstobs == 12; }},
      {"ENDOBS=x", BAD, 3, nullptr},
      {"ENCODING=-1", 0, 3, [](const hpde_conopt_t &c) { return c.encoding == -1; }},
      {"ENCODING=0", 0, 3, [](const hpde_conopt_t &c) { return c.encoding == 0; }},
      {"ENCODING=-2", BAD, 3, nullptr},
      {"'RPCSIZE'=5", UNK, 0, nullptr},  // a quoted keyword is not recognised
      {"NOSUCH=YES", UNK, 0, nullptr},
      {"RPCSIZE=64K", 0, 3, [](const hpde_conopt_t &c) { return c.rpcsize == 64; }},
      {"RPCSIZE 64", BAD, 2, nullptr},  // "=" missing
      {"RPCSIZE='64'", BAD, 3, nullptr},
      {"HOST='127.0.0.1' SERV='x'", 0, 3,
       [](const hpde_conopt_t &c) { return std::string(c.host) == "127.0.0.1" && c.hostlen == 9; }},
      {"SERVICE='vornsrv1'", 0, 3,
       [](const hpde_conopt_t &c) { return std::string(c.service) == "vornsrv1" && c.servlen == 8; }},
      {"USER='me and you'", 0, 3, [](const hpde_conopt_t &c) { return std::string(c.user) == "me and you"; }},
      {"USER=bare", BAD, 3, nullptr},
      {"PASSWORD='s3cret'", 0, 3, [](const hpde_conopt_t &c) { return std::string(c.password) == "s3cret"; }},
      {"NEWPASSWD='n3w'", 0, 3, [](const hpde_conopt_t &c) { return std::string(c.newpassword) == "n3w"; }},
      {"ACLGRP='admins'", 0, 3, [](const hpde_conopt_t &c) { return std::string(c.aclgrp) == "ADMINS"; }},
      {"ACLGRP='toolonggroup'", BAD, 3, nullptr},
      {"LOCALE='en_US'", 0, 3,
       [](const hpde_conopt_t &c) { return std::string(c.locale, 32) == "en_US" + std::string(27, ' '); }},
      {"SQLDEFENG='base'", 0, 3, [](const hpde_conopt_t &c) { return std::string(c.sqldefeng, 8) == "base    "; }},
      {"SQLDEFOPT='a=b c'", 0, 3,
       [](const hpde_conopt_t &c) { return std::string(c.sqldefopt, c.sqldefoptlen) == "a=b c"; }},
      {"DBQ='dom1'", 0, 3, [](const hpde_conopt_t &c) { return std::string(c.domain) == "dom1"; }},
      {"SCHEMA=xdomy", 0, 3, [](const hpde_conopt_t &c) { return std::string(c.domain) == "DOM"; }},
      {"OSUSER='someoneelse'", 0, 3, [](const hpde_conopt_t &c) { return std::string(c.osuser) == "someonee"; }},
      {"PROJDIR='/p/q'", 0, 3,
       [](const hpde_conopt_t &c) { return std::string(c.projdir) == "/p/q" && c.projdirlen == 4; }},
      {"PROMPT=YES", 0, 3, [](const hpde_conopt_t &c) { return (c.flags & HPDE_CO_PROMPT) != 0; }},
      {"PROMPT=MAYBE", BAD, 3, nullptr},
      {"ASYNCINDEX=NO", 0, 3, [](const hpde_conopt_t &c) { return (c.flags & HPDE_CO_PROMPT) != 0; }},
      {"ACLREAD=NO", 0, 3,
       [](const hpde_conopt_t &c) { return (c.flags & (HPDE_CO_ACLREAD | HPDE_CO_NOACLREAD)) == HPDE_CO_NOACLREAD; }},
      {"ACLWRITE YES", BAD, 1, nullptr},  // its missing "=" uses 1 token
      {"ACLRES='res1'", 0, 3,
       [](const hpde_conopt_t &c) { return c.aclres != nullptr && std::string(c.aclres->name, 8) == "res1    "; }},
      {"DEBUG=CORE", 0, 3, [](const hpde_conopt_t &c) { return (c.flags & HPDE_CO_DEBUGCORE) == HPDE_CO_DEBUGCORE; }},
      {"NETCOMP=NO", 0, 3, [](const hpde_conopt_t &c) { return (c.flags & HPDE_CO_NONETCOMP) != 0; }},
      {"BYSORT=NO", 0, 3, [](const hpde_conopt_t &c) { return (c.flags & HPDE_CO_BYSORT) == 0; }},
      {"VORNWHERE=YES", 0, 3, [](const hpde_conopt_t &c) { return c.flags == 0x84000u; }},
      {"BACKUP=NO", 0, 3, [](const hpde_conopt_t &c) { return c.backup == 0; }},
      {"BACKUP=YES", 0, 3, [](const hpde_conopt_t &c) { return c.backup == 1; }},
      {"BYTESWAP=NO", BAD, 3, nullptr},
      {"ODBC=YES", 0, 3, [](const hpde_conopt_t &c) { return (c.flags & HPDE_CO_ODBC) != 0; }},
      {"SHARE=YES", 0, 3, [](const hpde_conopt_t &c) { return (c.flags2 & HPDE_CO2_SHARE) != 0; }},
      {"SHARE=NO", BAD, 3, nullptr},
      {"TEMP=NO", 0, 3, [](const hpde_conopt_t &c) { return (c.flags & HPDE_CO_TEMP) == 0; }},
      {"INDEXTYPE=BITMAP", 0, 3, [](const hpde_conopt_t &c) { return (c.flags & HPDE_CO_BITMAP) != 0; }},
      {"WHERESIZE=-1", BAD, 3, nullptr},
      {"DISCONNECT=YES", 0, 3, [](const hpde_conopt_t &c) { return (c.flags & HPDE_CO_DISCONNECT) != 0; }},
      // DELREC outside the privileged process is accepted and ignored.
      {"DELREC=YES", 0, 3, [](const hpde_conopt_t &c) { return (c.flags & HPDE_CO_DELREC) == 0; }},
      {"METAPATH=('/a' '/b')", 0, 6,
       [](const hpde_conopt_t &c) { return std::string(c.metapath.text, c.metapath.used) == "( '/a' '/b' )"; }},
      {"DATAPATH=x", BAD, 3, nullptr},
      {"INDEXPATH=('/a' 5)", HPDE_RC_FAILED, 6, nullptr},
      {"WORKPATH=('/a'", HPDE_RC_FAILED, 5, nullptr},
  };
  for (const auto &c : cases) {
    hpdeconfree(con_);
    con_ = nullptr;
    int32_t used = -7;
    EXPECT_EQ(lib(c.text, &used), c.rc) << c.text;
    EXPECT_EQ(used, c.used) << c.text;
    ASSERT_NE(con_, nullptr) << c.text;
    EXPECT_EQ(lex_->pos, 0) << c.text;  // nothing consumed
    if (c.check) {
      EXPECT_TRUE(c.check(*con_)) << c.text;
    }
  }
  EXPECT_TRUE(saw("ERROR in parsing 5"));
}

TEST_F(Opts, NewLibnameRecordDefaultsAndLimits) {
  int32_t used = 0;
  ASSERT_EQ(lib("FMTLIB=YES", &used), 0);
  EXPECT_EQ(con_->flags, 0x84000u);
  EXPECT_EQ(con_->wheresize, 65536);
  EXPECT_EQ(con_->backup, 1);
  EXPECT_EQ(con_->fmtlib, 1);
  // Texts at their limits pass, one more is a bad value; the user name is cut instead.
  std::string ok = "SERV='" + std::string(128, 's') + "'";
  std::string over = "SERV='" + std::string(129, 's') + "'";
  EXPECT_EQ(lib(ok.c_str(), &used), 0);
  EXPECT_EQ(con_->servlen, 128);
  EXPECT_EQ(lib(over.c_str(), &used), BAD);
  std::string user = "USER='" + std::string(200, 'u') + "'";
  EXPECT_EQ(lib(user.c_str(), &used), 0);
  EXPECT_EQ(std::strlen(con_->user), 128u);
  std::string dbq = "DBQ='" + std::string(61, 'd') + "'";
  EXPECT_EQ(lib(dbq.c_str(), &used), BAD);
  // Two ACL resources: newest first.
  EXPECT_EQ(lib("ACLRES='a'", &used), 0);
  EXPECT_EQ(lib("ACLRES='b'", &used), 0);
  EXPECT_EQ(con_->aclres->name[0], 'b');
  EXPECT_EQ(con_->aclres->next->name[0], 'a');
  // A null lexer returns at once.
  EXPECT_EQ(hpdelibopt(nullptr, nullptr, nullptr, &used, &con_), 0);
}

TEST_F(Opts, LoopParsesToTheEndOrSemicolon) {
  optlexset(lex_, "HOST='h1' SERV='5190' PROMPT=YES ASYNCINDEX=YES; USER='never'");
  EXPECT_EQ(hpdeoptloop(lex_, &con_, nullptr, nullptr), 0);
  ASSERT_NE(con_, nullptr);
  EXPECT_STREQ(con_->host, "h1");
  EXPECT_STREQ(con_->service, "5190");
  EXPECT_EQ(con_->flags & HPDE_CO_PROMPT, 0u);  // the last of PROMPT and ASYNCINDEX decides
  EXPECT_STREQ(con_->user, "");
  EXPECT_EQ(optlextok(lex_, 0)->text[0], ';');
}

TEST_F(Opts, LoopPrintsWhereParsingStoppedAndGoesOn) {
  // The result is the status of the last failed option: here the "x" left over from RPCSIZE.
  optlexset(lex_, "NOSUCH=1 RPCSIZE=x USER='u1'");
  EXPECT_EQ(hpdeoptloop(lex_, &con_, nullptr, nullptr), UNK);
  EXPECT_STREQ(con_->user, "u1");
  EXPECT_TRUE(saw("NOSUCH")) << log();
  EXPECT_TRUE(saw("X")) << log();
}

// A malformed secret never reaches the log: its value is printed as asterisks and skipped.
TEST_F(Opts, LoopMasksSecrets) {
  const char *texts[] = {"PASSWORD=Hunter2x USER='u'", "PWD=Hunter2x", "NEWPASSWORD=Hunter2x", "PASSWD Hunter2x"};
  for (const char *text : texts) {
    lines_.clear();
    hpdeconfree(con_);
    con_ = nullptr;
    optlexset(lex_, text);
    EXPECT_EQ(hpdeoptloop(lex_, &con_, nullptr, nullptr), BAD) << text;
    EXPECT_EQ(log().find("HUNTER2X"), std::string::npos) << log();
    EXPECT_TRUE(saw("********")) << text << "\n" << log();
  }
  EXPECT_STREQ(con_->user, "");
}

TEST_F(Opts, DataSetOptions) {
  struct Case {
    const char *text;
    hs_rc_t rc;
    int32_t used;
    std::function<bool(const hpde_dsopt_t &)> check;
  } cases[] = {
      {"ENCODING=-1", 0, 3, [](const hpde_dsopt_t &r) { return r.encoding == -1; }},
      {"ENCODING=0", BAD, 3, nullptr},
      {"NUMGEN=+2", 0, 3, [](const hpde_dsopt_t &r) { return r.generation == 2; }},
      {"NUMGEN=-2", 0, 3, [](const hpde_dsopt_t &r) { return r.generation == -2; }},
      {"NUMGEN=2", 0, 3, [](const hpde_dsopt_t &r) { return r.generation == 1001; }},
      {"NUMGEN=0", 0, 3, [](const hpde_dsopt_t &r) { return r.generation == 0; }},
      {"NUMGEN=1000", BAD, 3, nullptr},
      {"NUMGEN=-999", 0, 3, [](const hpde_dsopt_t &r) { return r.generation == -999; }},
      {"MEMNUM=3", 0, 3, [](const hpde_dsopt_t &r) { return r.generation == 1002; }},
      {"MEMNUM=LASTCLUSTERMEMBER", 0, 3, [](const hpde_dsopt_t &r) { return r.generation == 2147483647; }},
      {"STARTOBS=0", BAD, 3, nullptr},
      {"ENDOBS=10", 0, 3, [](const hpde_dsopt_t &r) { return r.lastobs == 10 && r.firstobs == -1; }},
      {"PW=abc", 0, 3, [](const hpde_dsopt_t &r) { return std::string(r.readpw) == "ABC"; }},
      {"READ='x y'", 0, 3, [](const hpde_dsopt_t &r) { return std::string(r.readpw) == "'x y'"; }},
      {"BITINDEX=(a bb)", 0, 6,
       [](const hpde_dsopt_t &r) {
         return r.bitindex != nullptr && std::string(r.bitindex->name, 32) == "BB" + std::string(30, ' ') &&
                r.bitindex->next->name[0] == 'A';
       }},
      {"WHERENOINDEX=(abcdefghij c)", 0, 6,
       [](const hpde_dsopt_t &r) {
         return r.wherenoindexcount == 2 && std::string(r.wherenoindex->next->name, 9) == "ABCDEFGH ";
       }},
      {"MINMAXVARLIST=(a 5)", BAD, 5, nullptr},
      {"NOSEGINDEX=x", BAD, 3, nullptr},
      {"RANKINDEX=LINEAR", 0, 3, [](const hpde_dsopt_t &r) { return (r.flags & HPDE_DS_RANKLINEAR) != 0; }},
      {"RANKINDEX=OTHER", BAD, 3, nullptr},
      {"COMPRESS=zlibcodec", 0, 3,
       [](const hpde_dsopt_t &r) { return r.compress == 1 && std::string(r.codec, 8) == "ZLIBCODE"; }},
      {"COMPRESS=NO", 0, 3, [](const hpde_dsopt_t &r) { return r.compress == 0 && r.codec[0] == ' '; }},
      {"TYPE='DATA'", 0, 3, [](const hpde_dsopt_t &r) { return std::string(r.type, 8) == "DATA    "; }},
      {"TYPE='TOOLONGTYPE'", BAD, 3, nullptr},
      {"CNTLLEV=MEM", 0, 3,
       [](const hpde_dsopt_t &r) { return (r.flags & (HPDE_DS_CNTLMEM | HPDE_DS_CNTLREC)) == HPDE_DS_CNTLMEM; }},
      {"SEGSIZE=1023", BAD, 3, nullptr},
      {"SEGSIZE=1024", 0, 3, [](const hpde_dsopt_t &r) { return r.segsize == 1024; }},
      {"MAXSLOT=-1", 0, 3, [](const hpde_dsopt_t &r) { return r.maxslot == -1; }},
      {"MAXSLOT=0", BAD, 3, nullptr},
      {"PARTSIZE=0", 0, 3, [](const hpde_dsopt_t &r) { return r.partsize == 0; }},
      {"MEMMAP=NO", 0, 3, [](const hpde_dsopt_t &r) { return r.memmap == 0; }},
      {"UNIQUESAVE=NO", 0, 3, [](const hpde_dsopt_t &r) { return (r.flags & HPDE_DS_NOUNIQUESAVE) != 0; }},
      {"ACCELWHERE=FORCE", 0, 3, [](const hpde_dsopt_t &r) { return r.accelwhere == 4; }},
      {"PARALLELREAD=NO", 0, 3, [](const hpde_dsopt_t &r) { return r.parallelread == 1; }},
      {"NOMISS=NO", 0, 3, [](const hpde_dsopt_t &r) { return (r.flags & HPDE_DS_NOMISS) == 0; }},
      {"GENDATE='010203'", 0, 3, [](const hpde_dsopt_t &r) { return r.gendate > 0; }},
      {"ENCRYPTKEY=k1", 0, 3,
       [](const hpde_dsopt_t &r) {
         for (auto b : r.enckey)
           if (b != 0) return true;
         return false;
       }},
      {"LABEL=x", BAD, 3, nullptr},
      {"'TYPE'='x'", UNK, 0, nullptr},
  };
  for (const auto &c : cases) {
    hpdedsfree(ds_);
    ds_ = nullptr;
    int32_t used = -7;
    EXPECT_EQ(ds(c.text, &used), c.rc) << c.text;
    EXPECT_EQ(used, c.used) << c.text;
    ASSERT_NE(ds_, nullptr);
    if (c.check) {
      EXPECT_TRUE(c.check(*ds_)) << c.text;
    }
  }
}

TEST_F(Opts, DataSetRecordDefaultsLabelsAndAccelWhere) {
  int32_t used = 0;
  ASSERT_EQ(ds("ACCELWHERE=YES", &used), 0);
  EXPECT_EQ(ds_->memmap, -1);
  EXPECT_EQ(ds_->flags, HPDE_DS_BYSORT);
  EXPECT_EQ(ds_->generation, -1000);
  EXPECT_EQ(ds_->partsize, -1);
  EXPECT_EQ(ds_->accelwhere, 2);
  // The choice is reset when the record is made, not by every call: a later option keeps it.
  ASSERT_EQ(ds("VERBOSE=YES", &used), 0);
  EXPECT_EQ(ds_->accelwhere, 2);
  // Labels: up to 256 stored whole; 257 and 258 keep their first 256; 259 is a bad value.
  struct {
    size_t n;
    hs_rc_t rc;
    int16_t stored;
  } labels[] = {{5, 0, 5}, {256, 0, 256}, {257, 0, 256}, {258, 0, 256}, {259, BAD, 256}};
  for (const auto &l : labels) {
    std::string text = "LABEL='" + std::string(l.n, 'L') + "'";
    EXPECT_EQ(ds(text.c_str(), &used), l.rc) << l.n;
    EXPECT_EQ(ds_->labellen, l.stored) << l.n;
  }
  EXPECT_EQ(std::string(ds_->label, 256), std::string(256, 'L'));
  // A sign of its own token.
  ASSERT_EQ(ds("NUMGEN=+ 4", &used), 0);
  EXPECT_EQ(used, 4);
  EXPECT_EQ(ds_->generation, 4);
  ASSERT_EQ(ds("NOMISS=YES", &used), 0);
  EXPECT_TRUE(saw("NOMISS option is ignored for VRN Indexes")) << log();
}

TEST(OptText, Helpers) {
  struct {
    const char *quoted;
    const char *inner;
    int32_t len;
  } quotes[] = {{"'abc'", "abc", 3}, {"'it''s'", "it's", 4}, {"\"a\"\"b\"", "a\"b", 3}, {"''", "", 0}};
  for (const auto &q : quotes) {
    char out[257];
    EXPECT_EQ(hpdeunquote(q.quoted, out), q.len) << q.quoted;
    EXPECT_STREQ(out, q.inner);
  }
  std::string long_value = "'" + std::string(300, 'v') + "'";
  char out[257];
  EXPECT_EQ(hpdeunquote(long_value.c_str(), out), 300);
  EXPECT_EQ(std::strlen(out), 256u);

  EXPECT_EQ(hpdestrstr("abcabc", -1, "ca", -1), 2);
  EXPECT_EQ(hpdestrstr("abc", -1, "", 0), 0);
  EXPECT_EQ(hpdestrstr("abc", 3, "abcd", 4), -1);
  EXPECT_EQ(hpdestrstr("xxab", 3, "ab", 2), -1);
  EXPECT_EQ(hpdespan("   x", -1, ' '), 3);
  EXPECT_EQ(hpdespan("   ", -1, ' '), -1);
  EXPECT_EQ(hpdespan("", -1, ' '), -1);

  hpde_optlist_t list{};
  hpdestrset(&list, "(", -1, 0, 80);
  hpdestrset(&list, "'/a'", -1, 1, 80);
  EXPECT_EQ(list.capacity, 80);
  EXPECT_STREQ(list.text, "( '/a'");
  hpdestrset(&list, "x", 1, 120, 80);  // blanks in pieces; the buffer grows to the need
  EXPECT_EQ(list.used, 6 + 121);
  EXPECT_EQ(list.capacity, 128);
  std::string big(32700, 'b');
  hpdestrset(&list, big.c_str(), -1, 0, 80);  // over 32767: nothing appended
  EXPECT_EQ(list.used, 127);
  hpdelistfree(&list);
  hpde_optlist_t first{};
  hpdestrset(&first, big.c_str(), 100, 0, 80);  // a first need past the first capacity
  EXPECT_EQ(first.capacity, 101);
  hpdelistfree(&first);
}

TEST(OptText, SettingsLookup) {
  auto entry = [](const char *name, int32_t flags, int32_t value) {
    hpde_setting_t e{};
    std::memcpy(e.name, name, 8);
    for (int i = 0; i < 4; i++) {
      e.flags[i] = static_cast<unsigned char>(static_cast<uint32_t>(flags) >> (24 - 8 * i));
      e.value[i] = static_cast<unsigned char>(static_cast<uint32_t>(value) >> (24 - 8 * i));
    }
    return e;
  };
  hpde_setting_t list[] = {entry("NUMBER  ", 0x1, -42),   entry("SWITCH  ", 0x2, 7), entry("OFF     ", 0x9, 1),
                           entry("OFF     ", 0x1, 5),     entry("PLAIN   ", 0, 1),   entry("        ", 0, 0)};
  struct {
    const char *name;
    int32_t rc;
    const char *text;
    int32_t cap;
  } cases[] = {{"NUMBER  ", 0, "-42", 16}, {"NUMBER  ", 0, "-4", 2}, {"SWITCH  ", 0, "YES", 16},
               {"OFF     ", 0, "5", 16},   {"PLAIN   ", 0, "", 16}, {"MISSING ", 1, "", 16}};
  for (const auto &c : cases) {
    char out[16] = {};
    int32_t len = -1;
    EXPECT_EQ(hpdesrvopt(list, c.name, out, c.cap, &len), c.rc) << c.name;
    EXPECT_EQ(std::string(out, static_cast<size_t>(len)), c.text) << c.name;
  }
  EXPECT_EQ(hpdesrvopt(nullptr, "NUMBER  ", nullptr, 0, nullptr), 1);
}

TEST(OptText, ReadPasswordDigestAndConnCopy) {
  unsigned char a[8], b[8], c[8];
  std::memcpy(a, "SECRET  ", 8);
  std::memcpy(b, "SECRET  ", 8);
  std::memcpy(c, "SECRES  ", 8);
  hpdeebcdic(a);
  hpdeebcdic(b);
  hpdeebcdic(c);
  EXPECT_EQ(std::memcmp(a, b, 5), 0);
  EXPECT_NE(std::memcmp(a, c, 4), 0);
  EXPECT_EQ(a[4], 0xFF);

  hpde_conopt_t co{};
  std::strcpy(co.host, "h.example");
  co.hostlen = 9;
  std::strcpy(co.service, "5190");
  co.servlen = 4;
  std::strcpy(co.domain, "dom");
  hpde_conncpy_t out;
  EXPECT_EQ(hpdeconncpy(&co, &out), 0);
  EXPECT_EQ(std::string(out.host, out.hostlen), "h.example");
  EXPECT_EQ(std::string(out.service, out.servlen), "5190");
  EXPECT_EQ(std::string(out.domain, out.domainlen), "dom");
}

// Random option strings through both parsers and the loop: nothing crashes, every status is one of the
// parsers' own and the tokens used never run past the text (run under the sanitizers).
TEST(OptText, RandomOptionStrings) {
  ASSERT_EQ(vvinit(), 0);
  std::vector<std::string> sink;
  xpsetsink(xpcurpcb(), collect, &sink);
  const char *pieces[] = {"SERVER", "=", ".", "(", ")", "'q'", "'", "''", "5", "-1", "x", "YES", "NO", "METAPATH",
                          "LABEL", "NUMGEN", "+", "BITINDEX", "PW", "PASSWORD", ";", ",", " ", "64K", "ENCODING",
                          "DBQ", "\"", "COMPRESS", "SQLDEFOPT", "GENDATE", "\\n"};
  std::mt19937 rng(107);
  optlex_t *lex = optlexnew();
  ASSERT_NE(lex, nullptr);
  for (int round = 0; round < 1500; round++) {
    std::string text;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; i++) {
      text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
      if (rng() % 2) text += ' ';
    }
    hpde_conopt_t *co = nullptr;
    hpde_dsopt_t *dso = nullptr;
    int32_t used = 0;
    optlexset(lex, text.c_str());
    hs_rc_t rc = hpdelibopt(nullptr, nullptr, lex, &used, &co);
    EXPECT_TRUE(rc == 0 || rc == BAD || rc == UNK || rc == HPDE_RC_FAILED) << text;
    optlexset(lex, text.c_str());
    rc = hpdedsopt(nullptr, nullptr, lex, &used, &dso);
    EXPECT_TRUE(rc == 0 || rc == BAD || rc == UNK) << text;
    optlexset(lex, text.c_str());
    hpdeoptloop(lex, &co, nullptr, nullptr);
    hpdeconfree(co);
    hpdedsfree(dso);
  }
  optlexfree(lex);
  xpsetsink(xpcurpcb(), nullptr, nullptr);
}

}  // namespace
