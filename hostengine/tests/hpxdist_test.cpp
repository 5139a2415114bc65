// Distribution options: the DIST* option parser as one table of cases over the test host's token streams
// (lists, "()", refused words and numbers, the DISTMSG words with a bad one in a list, counts and marked
// tokens), its trace lines, and the validation of whole option sets with their defaults and messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gridfix.h"
#include "hpxdist.h"
#include "hpxdsopts.h"
#include "hpxopts.h"
#include "mcnctx.h"
#include "mesgridc.h"
#include "zorhost.h"

namespace {

struct GridFixture : GridHost {
  hpxdsopt_t rec{};
  struct Step {
    hs_rc_t rc;
    int32_t count;
  };
  // Parses the options of the text one after another, each from where the last one's count left the
  // stream, up to the first that fails.
  std::vector<Step> parse(const std::string &text) {
    zorhost::TokenStream *ts = host.tokens(text);
    std::vector<Step> out;
    while (ts->pos < ts->toks.size() && ts->toks[ts->pos].kind != HPX_TK_END) {
      Step s{0, -1};
      s.rc = hpxdistopts(ecb, &rec, ts, &s.count);
      out.push_back(s);
      if (s.rc != 0 || s.count <= 0) break;
      ts->pos += static_cast<size_t>(s.count);
    }
    return out;
  }
  std::string marked() {
    std::string out;
    for (const auto &t : host.stream.toks)
      if (t.mark & 1) out += (out.empty() ? "" : ",") + std::string(t.text, t.len);
    return out;
  }
};

std::string nm(const mesgridname_t &n) { return std::string(n.name, static_cast<size_t>(n.len)); }

using HpxDistOpts = GridFixture;

TEST_F(HpxDistOpts, TableOfCases) {
  using check_t = std::function<void(const mesgridopts_t &, const mesgridecb_t &)>;
  struct Case {
    const char *text;
    hs_rc_t rc;       // of the last option parsed
    int32_t count;    // of the last option parsed
    const char *mark; // the marked tokens
    check_t check;
  };
  const check_t none = [](const mesgridopts_t &, const mesgridecb_t &) {};
  const std::vector<Case> cases = {
      {"DISTTYPE=LINEAR DISTTYPE=BYGROUP", 0, 3, "",
       [](const mesgridopts_t &o, const mesgridecb_t &) { EXPECT_EQ(o.disttype, MG_LINEAR | MG_BYGROUP); }},
      {"DISTTYPE=linear", HPX_RC_BADVALUE, 0, "linear", none},
      {"DISTBLOCKSIZE=2000000 DISTBLOCKNO=3 DISTOBSCOUNT=10 DISTNODEBLOCKSIZE=50", 0, 3, "",
       [](const mesgridopts_t &o, const mesgridecb_t &) {
         EXPECT_EQ(o.blocksize, 2000000u);
         EXPECT_EQ(o.blockno, 3u);
         EXPECT_EQ(o.obscount, 10u);
         EXPECT_EQ(o.nodeblocksize, 50u);
         EXPECT_EQ(o.append, MG_COMPRESS);
       }},
      // A negative number is refused, never taken as 2^64-1.
      {"DISTBLOCKSIZE=-1", HPX_RC_BADVALUE, 0, "-1",
       [](const mesgridopts_t &o, const mesgridecb_t &) { EXPECT_EQ(o.blocksize, 0u); }},
      {"DISTBLOCKSIZE=4294967296", HPX_RC_BADVALUE, 0, "4294967296", none},
      {"DISTBLOCKNO=X", HPX_RC_BADVALUE, 0, "X", none},
      {"DISTVARNAME=(a b c)", 0, 7, "",
       [](const mesgridopts_t &o, const mesgridecb_t &) {
         ASSERT_EQ(o.nvars, 3);
         EXPECT_EQ(nm(o.vars[0]) + nm(o.vars[1]) + nm(o.vars[2]), "abc");
       }},
      {"DISTVARNAME=()", HPX_RC_NOVALUE, 3, "", none},
      {"DISTVARNAME=(a 3)", HPX_RC_BADVALUE, 0, "3", none},
      {"DISTVARNAME=(a ,)", HPX_RC_BADVALUE, 0, ",", none},
      {"DISTVARNAME=(abcdefghijabcdefghijabcdefghijabc)", HPX_RC_BADVALUE, 0,
       "abcdefghijabcdefghijabcdefghijabc", none},
      // A repeated DISTVARNAME replaces the earlier names; a quoted name is read through the host.
      {"DISTVARNAME=x DISTVARNAME=(y 'z z')", 0, 6, "",
       [](const mesgridopts_t &o, const mesgridecb_t &) {
         ASSERT_EQ(o.nvars, 2);
         EXPECT_EQ(nm(o.vars[0]), "y");
         EXPECT_EQ(nm(o.vars[1]), "z z");
       }},
      {"DISTSEED=N4096", 0, 3, "",
       [](const mesgridopts_t &o, const mesgridecb_t &) {
         EXPECT_EQ(o.seed, 4096);
         EXPECT_EQ(o.seedunit, 1);
       }},
      {"DISTSEED=C8", 0, 3, "", [](const mesgridopts_t &o, const mesgridecb_t &) { EXPECT_EQ(o.seedunit, 2); }},
      {"DISTSEED=N4097", HPX_RC_BADVALUE, 0, "N4097", none},
      {"DISTSEED=X4", HPX_RC_BADVALUE, 0, "X4", none},
      {"DISTSEED=N12X", HPX_RC_BADVALUE, 0, "N12X", none},
      // Words of a list take effect as they are read: TIMER stays set.
      {"DISTMSG=(TIMER FOO)", HPX_RC_BADVALUE, 0, "FOO",
       [](const mesgridopts_t &, const mesgridecb_t &e) { EXPECT_EQ(e.msgflags, MG_TIMER); }},
      {"DISTMSG=()", HPX_RC_NOVALUE, 3, "", none},
      {"DISTMSG=(DEBUG QVEQU_SUM DEBUG_OFF WSTRACE)", 0, 8, "",
       [](const mesgridopts_t &, const mesgridecb_t &e) { EXPECT_EQ(e.msgflags, MG_QVEQU_SUM | MG_WSTRACE); }},
      {"DISTMSG=QVEQU_TERSE", 0, 3, "",
       [](const mesgridopts_t &, const mesgridecb_t &e) { EXPECT_EQ(e.msgflags, MG_QVEQU_TERSE); }},
      {"DISTMSG=LOUD", HPX_RC_BADVALUE, 0, "LOUD", none},
      {"DISTPARTFACTOR=0", HPX_RC_BADVALUE, 0, "0", none},
      {"DISTPARTFACTOR=8 DISTREPFACTOR=1 CLIENTBLOCKNO=4", 0, 3, "",
       [](const mesgridopts_t &o, const mesgridecb_t &) {
         EXPECT_EQ(o.partfactor, 8);
         EXPECT_EQ(o.repfactor, 1);
         EXPECT_EQ(o.clientblockno, 4);
       }},
      {"DISTCOMPRESS=NO DISTAPPEND=ADD", 0, 3, "",
       [](const mesgridopts_t &o, const mesgridecb_t &) { EXPECT_EQ(o.append, MG_ADD); }},
      {"DISTAPPEND=MERGE", HPX_RC_BADVALUE, 0, "MERGE", none},
      {"DISTMAP=m1 DISTAFFINITYVAR=v1 DISTAFFINITYMAP='map two'", 0, 3, "",
       [](const mesgridopts_t &o, const mesgridecb_t &) {
         EXPECT_EQ(std::string(o.mapname, static_cast<size_t>(o.mapnamelen)), "m1");
         ASSERT_NE(o.affvar, nullptr);
         EXPECT_EQ(nm(*o.affvar), "v1");
         EXPECT_EQ(std::string(o.affmap, static_cast<size_t>(o.affmaplen)), "map two");
       }},
      {"DISTFOO=1", HPX_RC_UNKNOWN, 1, "DISTFOO", none},
      {"DISTTYPE LINEAR", HPX_RC_NOEQUALS, 1, "LINEAR", none},
      {"DISTTYPE=;", HPX_RC_NOVALUE, 2, "", none},
      {";", 0, 0, "", none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    rec.distopts = nullptr;
    ecb->msgflags = 0;
    auto steps = parse(c.text);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().rc, c.rc);
    EXPECT_EQ(steps.back().count, c.count);
    EXPECT_EQ(marked(), c.mark);
    if (c.text[0] != ';') {
      ASSERT_NE(rec.distopts, nullptr);
      c.check(*rec.distopts, *ecb);
    }
  }
  // DISTPARTFACTOR=0 said why.
  const auto n = numbers();
  EXPECT_NE(std::find(n.begin(), n.end(), 568), n.end());
}

TEST_F(HpxDistOpts, TraceLines) {
  // TRACE and TIMER from off: both set, then the nine status lines.
  auto steps = parse("DISTMSG=(TRACE TIMER)");
  ASSERT_EQ(steps.back().rc, 0);
  EXPECT_EQ(ecb->msgflags, MG_TRACE | MG_TIMER);
  const std::vector<std::string> status = {
      "TRACE: Message option INFORM is disabled",  "TRACE: Message option TRACE is enabled",
      "TRACE: Message option DATATRACE is disabled", "TRACE: Message option DEBUG is disabled",
      "TRACE: Message option TIMER is enabled",    "TRACE: Message option WSTRACE is disabled",
      "TRACE: Message option QVEQU is disabled",   "TRACE: Message option QVEQU_TERSE is disabled",
      "TRACE: Message option QVEQU_SUM is disabled"};
  EXPECT_EQ(host.log(), status);
  host.log_.clear();
  parse("DISTBLOCKSIZE=5 DISTTYPE=LINEAR DISTTYPE=BYGROUP DISTVARNAME=(a b) DISTSEED=C3 DISTMAP=m DISTBLOCKNO=7");
  const std::vector<std::string> lines = {
      "TRACE: DISTBLOCKSIZE option value set to 5",   "TRACE: DISTTYPE option value set to LINEAR (2)",
      "TRACE: DISTTYPE option value set to BYGROUP (6)", "TRACE: DISTVARNAME option value set to 2 variables",
      "TRACE: BYGROUP var 1 = a",                      "TRACE: BYGROUP var 2 = b",
      "TRACE: DISTSEED option value is set to 3 per CPU", "TRACE: DISTMAP name value is set to m",
      "TRACE: DISTBLOCKNO option value set to 7"};
  EXPECT_EQ(host.log(), lines);
  // TRACE_OFF alone writes nothing; nothing after it either.
  host.log_.clear();
  parse("DISTMSG=TRACE_OFF DISTBLOCKSIZE=6");
  EXPECT_TRUE(host.log().empty());
  EXPECT_EQ(ecb->msgflags, MG_TIMER);
}

using HpxDistValidate = GridFixture;

TEST_F(HpxDistValidate, TableOfCases) {
  using check_t = std::function<void(const mesgridopts_t &, const mesgridtab_t &)>;
  constexpr int32_t IN = 0x2, OUT = 0x8, UPD = 0x10000000;
  struct Case {
    const char *text;
    int32_t mode;
    int32_t nnodes;
    std::vector<int32_t> messages;  // of set 611, in order
    check_t check;
  };
  const check_t none = [](const mesgridopts_t &, const mesgridtab_t &) {};
  const std::vector<Case> cases = {
      {"DISTTYPE=LINEAR", IN, 3, {506, 525}, none},
      {"DISTTYPE=LINEAR DISTOBSCOUNT=9", OUT, 3, {564, 525}, none},
      {"DISTTYPE=LINEAR DISTTYPE=BYGROUP DISTVARNAME=X", IN, 3, {506, 525}, none},
      {"DISTTYPE=BYGROUP DISTVARNAME=X DISTBLOCKSIZE=2000000", OUT, 3, {},
       [](const mesgridopts_t &o, const mesgridtab_t &t) {
         EXPECT_EQ(o.nodeblocksize, 400000u);
         EXPECT_EQ(o.append, MG_COMPRESS | MG_ADD);
         EXPECT_EQ(o.blockno, 2u);
         EXPECT_EQ(t.nbufs, 2);
       }},
      {"DISTTYPE=BYGROUP", IN, 3, {507, 525},
       [](const mesgridopts_t &o, const mesgridtab_t &) { EXPECT_EQ(o.nodeblocksize, 20u); }},
      {"DISTTYPE=BYGROUP DISTVARNAME=X DISTNODEBLOCKSIZE=5", IN, 3, {553, 525}, none},
      {"DISTNODEBLOCKSIZE=5", IN, 3, {552, 525}, none},
      {"DISTOBSCOUNT=5 DISTVARNAME=v", IN, 3, {552, 552, 525}, none},
      {"DISTAPPEND=ADD", IN, 3, {562, 525}, none},
      {"DISTAPPEND=REPLACE", UPD, 3, {566, 563, 525}, none},
      {"DISTTYPE=BYGROUP DISTVARNAME=(a b) DISTAPPEND=REPLACE", OUT, 3, {}, none},
      {"DISTREPFACTOR=3", IN, 3, {565, 525}, none},
      {"DISTREPFACTOR=2", IN, 3, {}, none},
      {"DISTTYPE=LINEAR DISTOBSCOUNT=9 DISTPARTFACTOR=2", IN, 3, {566, 525}, none},
      {"DISTPARTFACTOR=2000", IN, 3, {567, 525}, none},
      {"DISTAFFINITYVAR=v", IN, 3, {570, 525}, none},
      {"DISTAFFINITYMAP=m", IN, 3, {570, 525}, none},
      {"CLIENTBLOCKNO=5", UPD, 3, {},
       [](const mesgridopts_t &o, const mesgridtab_t &t) {
         EXPECT_EQ(o.blocksize, 1048576u);
         EXPECT_EQ(o.disttype, MG_ROUNDROBIN);
         EXPECT_EQ(o.append, MG_COMPRESS | MG_ADD);
         EXPECT_EQ(t.nbufs, 5);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    rec.distopts = nullptr;
    for (const auto &s : parse(c.text)) ASSERT_EQ(s.rc, 0);
    host.messages_.clear();
    mesgridtab_t tab{};
    tab.opts = rec.distopts;
    tab.openmode = c.mode;
    const hs_rc_t rc = ValidateDistributionParms(ecb, &tab, c.nnodes);
    EXPECT_EQ(rc, c.messages.empty() ? 0 : HPX_RC_DISTINVALID);
    EXPECT_EQ(numbers(), c.messages);
    c.check(*tab.opts, tab);
  }
}

TEST_F(HpxDistValidate, MessageInsertsAndTraces) {
  ecb->msgflags = MG_TRACE;
  parse("DISTOBSCOUNT=5 DISTAPPEND=REPLACE");
  host.messages_.clear();
  host.log_.clear();
  mesgridtab_t tab{};
  tab.opts = rec.distopts;
  tab.openmode = 0x2;
  EXPECT_EQ(ValidateDistributionParms(ecb, &tab, 3), HPX_RC_DISTINVALID);
  const auto m = host.messages();
  ASSERT_EQ(m.size(), 5u);
  using args_t = std::vector<std::string>;
  EXPECT_EQ(m[0].number, 552);
  EXPECT_EQ(m[0].args, (args_t{"DISTOBSCOUNT", "LINEAR"}));
  EXPECT_EQ(m[1].number, 562);
  EXPECT_EQ(m[1].args, (args_t{"DISTAPPEND"}));
  EXPECT_EQ(m[2].number, 566);
  EXPECT_EQ(m[2].args, (args_t{"DISTAPPEND=REPLACE", "ROUNDROBIN"}));
  EXPECT_EQ(m[3].number, 563);
  EXPECT_EQ(m[4].number, 525);
  const std::vector<std::string> lines = {"TRACE: Set DistBlockSize to default of 1048576",
                                          "TRACE: Set DistBlockNo to default of 2",
                                          "TRACE: Set DistType to default of 1"};
  EXPECT_EQ(host.log(), lines);
  // A BYGROUP open's node block size in bytes, traced.
  rec.distopts = nullptr;
  parse("DISTTYPE=BYGROUP DISTVARNAME=X DISTBLOCKSIZE=2000000");
  host.log_.clear();
  tab = {};
  tab.opts = rec.distopts;
  tab.openmode = 0x8;
  EXPECT_EQ(ValidateDistributionParms(ecb, &tab, 3), 0);
  const std::vector<std::string> bygroup = {"TRACE: Set DistBlockNo to default of 2",
                                            "TRACE: Set DISTAPPEND to default of ADD (2)",
                                            "TRACE: Set DistNodeBlockSize to default of 20%",
                                            "TRACE: Set DistNodeBlockSize to 400000"};
  EXPECT_EQ(host.log(), bygroup);
}

}  // namespace
