// LIBNAME options parsed from the test host's token streams into the connection-options record: one table
// of cases (SERVER forms and counts, doubled quotes, the PROMPT/ASYNCINDEX/LIBGEN interplay, sticky TEMP,
// refused values, prefixes, unknown options), passwords through the host's decoder, path lists, and the
// record freed and wiped.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hpxlib.h"
#include "hpxopts.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

struct HpxOpts : ::testing::Test {
  zorhost::Host host;
  hpxlibrec_t librec{};
  hpxconopt_t *o = nullptr;
  void SetUp() override { mcnctxset(host.ctx(), nullptr); }
  void TearDown() override {
    hpxlibfree(o);
    mcnctxset(nullptr, nullptr);
  }
  // Parses the options of the text up to the first that fails: the status and count of each.
  struct Step {
    hs_rc_t rc;
    int32_t count;
  };
  std::vector<Step> parse(const std::string &text) {
    zorhost::TokenStream *ts = host.tokens(text);
    std::vector<Step> out;
    while (ts->pos < ts->toks.size() && ts->toks[ts->pos].kind != HPX_TK_END) {
      Step s{0, 0};
      s.rc = hpxlibopts(nullptr, &librec, ts, &s.count, &o);
      out.push_back(s);
      if (s.rc != 0) break;
      ts->pos += static_cast<size_t>(s.count);
    }
    return out;
  }
  static std::string field(const char *f, int32_t n) { return std::string(f, static_cast<size_t>(n)); }
};

TEST_F(HpxOpts, TableOfCases) {
  struct Case {
    const char *text;
    hs_rc_t rc;        // of the last option
    int32_t count;     // of the last option
    const char *error; // the name of an option-error line, or null for none
    std::function<void(const hpxconopt_t &)> check;
  };
  const std::string g100(100, 'g');
  const std::string grouptext = "GROUP='" + g100 + "'";
  const Case cases[] = {
      {"SERVER=myhost . 5400", 0, 5, nullptr,
       [](const hpxconopt_t &r) {
         EXPECT_EQ(field(r.host, r.hostlen), "myhost");
         EXPECT_EQ(field(r.service, r.servlen), "5400");
       }},
      {"SERVER=myhost.5400", 0, 3, nullptr,
       [](const hpxconopt_t &r) {
         EXPECT_EQ(field(r.host, r.hostlen), "myhost");
         EXPECT_EQ(r.servlen, 4);
         EXPECT_EQ(field(r.service, 4), "5400");
       }},
      {"SERVER=myhost 5400", HPX_RC_BADVALUE, 1, "SERVER",
       [](const hpxconopt_t &r) { EXPECT_EQ(field(r.host, r.hostlen), "myhost"); }},
      {"SERVER='myhost'", HPX_RC_BADVALUE, 2, "SERVER", nullptr},
      {"USER='o''brien'", 0, 3, nullptr, [](const hpxconopt_t &r) { EXPECT_STREQ(r.user, "o'brien"); }},
      {"UID=\"a\"\"b\"", 0, 3, nullptr, [](const hpxconopt_t &r) { EXPECT_STREQ(r.user, "a\"b"); }},
      {"ASYNCINDEX=NO", 0, 3, nullptr, [](const hpxconopt_t &r) { EXPECT_EQ(r.optword & HPX_O_PROMPT, HPX_O_PROMPT); }},
      {"PROMPT=YES ASYNCINDEX=MAYBE", 0, 3, nullptr, [](const hpxconopt_t &r) { EXPECT_EQ(r.optword & HPX_O_PROMPT, 0u); }},
      {"PROMPT=YES LIBGEN=NO", 0, 3, nullptr,
       [](const hpxconopt_t &r) { EXPECT_EQ(r.optword & (HPX_O_PROMPT | HPX_O_LIBGEN), 0u); }},
      {"LIBGEN=YES", 0, 3, nullptr, [](const hpxconopt_t &r) { EXPECT_EQ(r.optword & HPX_O_LIBGEN, HPX_O_LIBGEN); }},
      {"TEMP=YES TEMP=NO", 0, 3, nullptr, [](const hpxconopt_t &r) {
         EXPECT_EQ(r.optword & HPX_O_TEMP, HPX_O_TEMP);
         EXPECT_EQ(r.tempdir, nullptr);  // TEMP is TEMP, not an abbreviation of TEMPDIR
       }},
      {"BYTESWAP=NO", HPX_RC_BADVALUE, 3, "BYTESWAP", [](const hpxconopt_t &r) { EXPECT_EQ(r.optword & HPX_O_BYTESWAP, 0u); }},
      {"BYTESWAP=YES", 0, 3, nullptr, [](const hpxconopt_t &r) { EXPECT_NE(r.optword & HPX_O_BYTESWAP, 0u); }},
      {"BACKUP=YES", 0, 3, nullptr, [](const hpxconopt_t &r) { EXPECT_EQ(r.backup, 1); }},
      {"BACKUP=NO", 0, 3, nullptr, [](const hpxconopt_t &r) { EXPECT_EQ(r.backup, 0); }},
      {"ACLRES='ABCDEFGHI'", HPX_RC_BADVALUE, 3, "ACLRES", [](const hpxconopt_t &r) { EXPECT_EQ(r.aclres, nullptr); }},
      {"ACLRES='ONE' ACLRES='TWO'", 0, 3, nullptr,
       [](const hpxconopt_t &r) {
         ASSERT_NE(r.aclres, nullptr);
         EXPECT_EQ(std::string(r.aclres->name, 32), "TWO" + std::string(29, ' '));
         ASSERT_NE(r.aclres->next, nullptr);
         EXPECT_EQ(std::string(r.aclres->next->name, 3), "ONE");
       }},
      {"R=4096", 0, 3, nullptr, [](const hpxconopt_t &r) { EXPECT_EQ(r.rpcsize, 4096); }},
      {"RPCSIZE='big'", HPX_RC_BADVALUE, 2, "RPCSIZE", nullptr},
      {"BOGUS=1", HPX_RC_UNKNOWN, 0, nullptr, nullptr},
      {grouptext.c_str(), 0, 3, nullptr,
       [&](const hpxconopt_t &r) { EXPECT_EQ(std::string(r.group, 100), g100); }},
      {"SERV=5400", HPX_RC_BADVALUE, 3, "SERV", nullptr},
      {"STARTOBS=0", HPX_RC_BADVALUE, 3, "STARTOBS", [](const hpxconopt_t &r) { EXPECT_EQ(r.startobs, 0); }},
      {"STARTOBS=12 ENDOBS=99", 0, 3, nullptr, [](const hpxconopt_t &r) {
         EXPECT_EQ(r.startobs, 12);
         EXPECT_EQ(r.endobs, 99);
       }},
      {"WHERESIZE=-1", HPX_RC_BADVALUE, 3, "WHERESIZE", [](const hpxconopt_t &r) { EXPECT_EQ(r.wheresize, -1); }},
      {"ACLWRITE YES", HPX_RC_BADVALUE, 1, "ACLWRITE", nullptr},
      {"ACLREAD=YES ACLREAD=NO", 0, 3, nullptr,
       [](const hpxconopt_t &r) { EXPECT_EQ(r.optword & (HPX_O_ACLREAD | HPX_O_NOACLREAD), HPX_O_NOACLREAD); }},
      {"NETCOMP=NO FASTOPT=NO INDEXTYPE=BITMAP", 0, 3, nullptr, [](const hpxconopt_t &r) {
         EXPECT_EQ(r.optword, HPX_O_DEFAULT | HPX_O_NETCOMP | HPX_O_FASTOPT | HPX_O_BITMAP);
       }},
      {"DEBUG=CORE ALTPATH=YES", 0, 3, nullptr, [](const hpxconopt_t &r) { EXPECT_EQ(r.debugword, 0xEu); }},
      {"SHARE=YES SHARE=NO", 0, 3, nullptr, [](const hpxconopt_t &r) { EXPECT_EQ(r.gridword, 0x4u); }},
      {"ACLGRP='dev'", 0, 3, nullptr, [](const hpxconopt_t &r) { EXPECT_STREQ(r.aclgrp, "DEV"); }},
      {"SQLDEFENG='vorn'", 0, 3, nullptr, [](const hpxconopt_t &r) { EXPECT_EQ(std::string(r.sqldefeng, 8), "vorn    "); }},
      {"DBQ='sales' TEMPDIR='/t/w'", 0, 3, nullptr, [](const hpxconopt_t &r) {
         EXPECT_STREQ(r.domain, "sales");
         EXPECT_EQ(std::string(r.tempdir, static_cast<size_t>(r.tempdirlen)), "/t/w");
       }},
      {"METAPATH=('/a' '/b' , x)", 0, 8, nullptr, [](const hpxconopt_t &r) {
         EXPECT_EQ(std::string(r.meta, static_cast<size_t>(r.metalen)), "'/a' '/b' x");
       }},
      {"DATAPATH='/a'", HPX_RC_BADVALUE, 2, "DATAPATH", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    hpxlibfree(o);
    o = nullptr;
    host.optionerrors.clear();
    const auto steps = parse(c.text);
    ASSERT_FALSE(steps.empty());
    for (size_t i = 0; i + 1 < steps.size(); ++i) EXPECT_EQ(steps[i].rc, 0) << "option " << i;
    EXPECT_EQ(steps.back().rc, c.rc);
    EXPECT_EQ(steps.back().count, c.count);
    if (c.error != nullptr) {
      EXPECT_EQ(host.optionerrors, std::vector<std::string>{c.error});
    } else {
      EXPECT_TRUE(host.optionerrors.empty());
    }
    ASSERT_NE(o, nullptr);
    if (c.check) c.check(*o);
  }
}

TEST_F(HpxOpts, DefaultsMarksAndTheQuotedValueMessage) {
  parse("SERV=5400");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->wheresize, 65536);
  EXPECT_EQ(o->backup, 1);
  bool said = false;
  for (const auto &m : host.messages()) said = said || (m.set == 611 && m.number == 337);
  EXPECT_TRUE(said);
  // The value token carries the mark; an unknown option marks its name and writes no line.
  EXPECT_EQ(host.stream.toks[2].mark & 1, 1);
  parse("NOSUCH=1");
  EXPECT_EQ(host.stream.toks[0].mark & 1, 1);
  EXPECT_TRUE(host.log().empty());
  int32_t count = 7;
  EXPECT_EQ(hpxlibopts(nullptr, &librec, nullptr, &count, &o), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(HpxOpts, PasswordsGoThroughTheSecretServiceAndTheDecoder) {
  host.decoder = false;
  ASSERT_EQ(parse("PASSWORD='Plain''1' NEWPASSWORD='New2'").back().rc, 0);
  EXPECT_STREQ(o->password, "Plain'1");
  EXPECT_STREQ(o->newpassword, "New2");
  EXPECT_EQ(host.secrets, 2);
  // An encoded password becomes its plain form; one the decoder refuses is an invalid value.
  host.decoder = true;
  ASSERT_EQ(parse("PWD='{ZORJIX}terces'").back().rc, 0);
  EXPECT_STREQ(o->password, "secret");
  EXPECT_TRUE(host.decwiped);
  const auto bad = parse("PASSWD='garbage'");
  EXPECT_EQ(bad.back().rc, HPX_RC_BADVALUE);
  EXPECT_EQ(bad.back().count, 3);
  EXPECT_EQ(o->password[0], '\0');  // the old one is gone too
  // No password reached a message, a log line or an option-error line.
  for (const auto &m : host.messages())
    for (const auto &a : m.args) EXPECT_EQ(a.find("terces"), std::string::npos);
  for (const auto &l : host.log()) EXPECT_EQ(l.find("Plain"), std::string::npos);
  EXPECT_EQ(host.optionerrors, std::vector<std::string>{"PASSWD"});
}

TEST_F(HpxOpts, FreeGivesBackEveryBlock) {
  const int64_t live = host.liveblocks();
  parse("PASSTHRU='x' TEMPDIR='/t' PROJDIR=p ACLLIST='a b' ACLRES='R1' ACLRES='R2' METAPATH=('/m') "
        "INDEXPATH=('/i') DATAPATH=('/d') WORKPATH=('/w') SQLDEFOPT='o=1' PASSWORD='pw1'");
  ASSERT_NE(o, nullptr);
  EXPECT_GT(host.liveblocks(), live + 10);
  EXPECT_EQ(hpxlibfree(o), 0);
  o = nullptr;
  EXPECT_EQ(host.liveblocks(), live);
}

}  // namespace

namespace {

TEST(HpxKwMatch, NamesMatchWithoutRegardToCaseAndByPrefix) {
  const char *const kw[] = {"DBQ", "DBQUOTE", "SERV", "SERVER", "PASSWD"};
  const struct {
    const char *name;
    int32_t want;
  } cases[] = {{"DBQ", 0},   {"dbq", 0},   {"Dbq  ", 0}, {"dbquote", 1}, {"serv", 2}, {"SERVE", 3},
               {"passwd", 4}, {"pass", 4}, {"dbx", 5},   {"", 5},        {"   ", 5}, {"serverx", 5}};
  for (const auto &c : cases)
    EXPECT_EQ(hpxkwmatch(c.name, static_cast<int32_t>(std::strlen(c.name)), kw, 5), c.want) << c.name;
}

}  // namespace
