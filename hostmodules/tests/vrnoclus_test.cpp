// The cluster, constraint and truncate statements of the administration procedure and its WHERE-statement
// handlers: lib/zorvrno.so run by the test host over procedure texts against a recording engine table, with
// the messages, return codes, the listing's output-object table, the OUT= data set and VORNLIST the host
// recorded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hpxcrtcl.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "vrnorec.h"
#include "zorhost.h"

namespace {

std::string libdir() {
  const char *b = std::getenv("VORN_TEST_BIN");
  return std::string(b != nullptr ? b : "") + "/../lib/";
}

constexpr int32_t LOCKED = static_cast<int32_t>(0x8001F835), NOOBJ = static_cast<int32_t>(0x80403809);

std::string cut(const char *p, size_t n) {
  std::string s(p, n);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}
// Names of 32 characters each, cut and joined by ",".
std::string names32(const char *p, int32_t count) {
  std::string out;
  for (int32_t i = 0; i < count; ++i) out += (i > 0 ? "," : "") + cut(p + 32 * i, 32);
  return out;
}
// Names each ending with a zero byte, joined by ",".
std::string namesnul(const char *p, int32_t len) {
  std::string out;
  for (int32_t i = 0; i < len;) {
    const std::string n(p + i);
    out += (out.empty() ? "" : ",") + n;
    i += static_cast<int32_t>(n.size()) + 1;
  }
  return out;
}

// The engine: every call recorded; the result of the next request `rc`, a returned text `text`.
struct Engine {
  std::vector<std::string> calls;
  int32_t conn = 0;
  int32_t rc = 0;
  std::string text;  // handed back (from the result pool) when not empty
  int32_t kind = 1;  // DESCRIBE's kind
  // The listing: members, maximum slots, unique-index state, the verbose variables with their value texts
  // (per variable, per member: minimum and maximum).
  std::vector<std::string> members;
  int32_t maxslot = -1, state = 0;
  struct Var {
    std::string name;
    int32_t width;
    std::vector<std::string> mins, maxs;
  };
  std::vector<Var> vars;
  void *item240 = nullptr;
  std::string where;
};
Engine *g = nullptr;

char *restext(int32_t *len) {
  if (g->text.empty()) return nullptr;
  mcnpool_t *pool = zorhost::current()->ctx()->pool2;
  auto *t = static_cast<char *>(pool->alloc(pool, g->text.size() + 1, 6));
  std::memcpy(t, g->text.data(), g->text.size() + 1);
  *len = static_cast<int32_t>(g->text.size()) + 1;  // with its zero byte
  return t;
}

int32_t e_open(void *, const char *, void **out, void *, void *) {
  *out = &g->conn;
  return 0;
}
int32_t e_close(void *) { return 0; }
int32_t e_flag(void *, int32_t *out) {
  *out = 0;
  return 0;
}
int32_t e_crtcl(void *, const char *name, int32_t count, const char *names, int32_t maxslot, int32_t options) {
  g->calls.push_back("create " + cut(name, 32) + " " + names32(names, count) + " " + std::to_string(maxslot) + " " +
                     std::to_string(options));
  return g->rc;
}
int32_t e_addcl(void *, const char *name, int32_t count, const char *names) {
  g->calls.push_back("add " + cut(name, 32) + " " + names32(names, count));
  return g->rc;
}
int32_t e_undocl(void *, const char *name, char **text, int32_t *len) {
  g->calls.push_back("undo " + cut(name, 32));
  *text = restext(len);
  return g->rc;
}
int32_t e_listcl(void *, const char *name, char **names, int32_t *count, int32_t *maxslot, int32_t *state,
                 int32_t verbose, int32_t *nvars, hpxclvar_t **vars, hpxclmm_t **mms) {
  g->calls.push_back("list " + cut(name, 32) + " " + std::to_string(verbose));
  if (g->rc != 0) return g->rc;
  mcnctx_t *ctx = zorhost::current()->ctx();
  const auto n = static_cast<int32_t>(g->members.size());
  *names = static_cast<char *>(ctx->pool2->alloc(ctx->pool2, 32 * g->members.size() + 1, 6));
  for (int32_t i = 0; i < n; ++i) mcpadcpy(g->members[i].data(), static_cast<int64_t>(g->members[i].size()), *names + 32 * i, 32);
  *count = n;
  *maxslot = g->maxslot;
  *state = g->state;
  *nvars = 0;
  if (verbose == 0 || g->vars.empty()) return 0;
  const auto nv = g->vars.size();
  *vars = static_cast<hpxclvar_t *>(ctx->pool2->alloc(ctx->pool2, sizeof(hpxclvar_t) * nv, 6));
  *mms = static_cast<hpxclmm_t *>(ctx->pool2->alloc(ctx->pool2, sizeof(hpxclmm_t) * nv, 6));
  for (size_t j = 0; j < nv; ++j) {
    const Engine::Var &v = g->vars[j];
    mcpadcpy(v.name.data(), static_cast<int64_t>(v.name.size()), (*vars)[j].name, 32);
    (*vars)[j].mm = &(*mms)[j];
    hpxclmm_t &m = (*mms)[j];
    m.type = 2;
    m.width1 = m.width2 = v.width;
    m.block1 = static_cast<char *>(ctx->pool->alloc(ctx->pool, static_cast<size_t>(v.width * n), 4));
    m.block2 = static_cast<char *>(ctx->pool->alloc(ctx->pool, static_cast<size_t>(v.width * n), 4));
    for (int32_t i = 0; i < n; ++i) {
      mcpadcpy(v.mins[i].data(), static_cast<int64_t>(v.mins[i].size()), m.block1 + v.width * i, v.width);
      mcpadcpy(v.maxs[i].data(), static_cast<int64_t>(v.maxs[i].size()), m.block2 + v.width * i, v.width);
    }
  }
  *nvars = static_cast<int32_t>(nv);
  return 0;
}
int32_t e_modcl(void *, const char *name, int32_t count, const char *names, int32_t selector) {
  g->calls.push_back("modify " + cut(name, 32) + " " + names32(names, count) + " " + std::to_string(selector));
  return g->rc;
}
int32_t e_delcl(void *, const char *name, int32_t count, int32_t len, const char *list, int32_t *tl, char **text) {
  g->calls.push_back("delete " + cut(name, 32) + " " + std::to_string(count) + " " + namesnul(list, len));
  *text = restext(tl);
  return g->rc;
}
int32_t e_repcl(void *, const char *name, int32_t pairs, int32_t ol, const char *o, int32_t nl, const char *n,
                int32_t *tl, char **text) {
  g->calls.push_back("replace " + cut(name, 32) + " " + std::to_string(pairs) + " " + namesnul(o, ol) + " " +
                     namesnul(n, nl));
  *text = g->rc != 0 ? restext(tl) : nullptr;
  return g->rc;
}
int32_t e_fixmem(void *, const char *name, int32_t *tl, char **text) {
  g->calls.push_back("fix " + cut(name, 32));
  *text = g->rc != 0 ? restext(tl) : nullptr;
  return g->rc;
}
int32_t e_trunc(void *, const char *name) {
  g->calls.push_back("truncate " + cut(name, 32));
  return g->rc;
}
int32_t e_delcon(void *, const char *name, char **text, int32_t *len) {
  g->calls.push_back("delcon " + cut(name, 32));
  *text = g->rc == 0 ? restext(len) : nullptr;
  return g->rc;
}
int32_t e_lstcon(void *, const char *name, char **text, int32_t *len, int32_t *kind) {
  g->calls.push_back("lstcon " + cut(name, 32));
  *text = g->rc == 0 ? restext(len) : nullptr;
  *kind = g->kind;
  return g->rc;
}
int32_t g_vfyrc = 0, g_oerrc = 0, g_txtrc = 0;
int32_t e_vfycon(void *, int32_t len, const char *where, void *item, int32_t *tl, char **text) {
  g->where.assign(where, static_cast<size_t>(len));
  g->item240 = item;
  g->calls.push_back("vfycon " + std::to_string(len));
  if (g_vfyrc != 0) return g_vfyrc;
  const std::string keep = g->text;
  g->text = "stored";
  *text = restext(tl);
  g->text = keep;
  return 0;
}
int32_t e_oerop(void *item, uint32_t flags, void *, void *) {
  g->calls.push_back(std::string("oerop ") + (item == g->item240 ? "same " : "other ") + std::to_string(flags));
  return g_oerrc;
}
int32_t e_vfytxt(void *, void *item, int32_t tl, const char *text) {
  g->calls.push_back(std::string("vfytxt ") + (item == g->item240 ? "same " : "other ") +
                     std::string(text, static_cast<size_t>(tl)).c_str());
  return g_txtrc;
}

class VrnoClus : public ::testing::Test {
 protected:
  void SetUp() override {
    g = &eng;
    g_vfyrc = g_oerrc = g_txtrc = 0;
    std::string err;
    ASSERT_TRUE(host.load(libdir() + "zorvrno.so", &err)) << err;
    auto set = [&](int32_t slot, auto fn) { table[slot - 192] = reinterpret_cast<mcnfn_t>(fn); };
    set(192, e_open);
    set(193, e_close);
    set(201, e_close);
    set(219, e_flag);
    set(220, e_crtcl);
    set(221, e_addcl);
    set(222, e_undocl);
    set(223, e_listcl);
    set(224, e_modcl);
    set(225, e_delcl);
    set(226, e_repcl);
    set(227, e_fixmem);
    set(228, e_trunc);
    set(232, e_delcon);
    set(233, e_lstcon);
    set(240, e_vfycon);
    set(241, e_vfytxt);
    set(242, e_oerop);
    hstlibref_t ref{};
    std::memcpy(ref.name, "MYLIB   ", 8);
    std::memcpy(ref.engine, "ZORVORN ", 8);
    ref.engtab = table;
    host.procrefs["MYLIB   "] = ref;
  }
  void TearDown() override { g = nullptr; }

  int32_t run(const std::string &body) {
    host.proctext = "PROC VRNO LIB=MYLIB; " + body + " QUIT;";
    return host.runproc();
  }
  // The set-611 messages after the start note (611, 237).
  std::vector<int32_t> shown() {
    std::vector<int32_t> out;
    bool seen = false;
    for (const auto &m : host.messages()) {
      if (m.set != 611 || m.service == 95) continue;
      if (seen) out.push_back(m.number);
      if (m.number == 237) seen = true;
    }
    return out;
  }
  std::vector<std::string> args(int32_t number) {
    for (const auto &m : host.messages())
      if (m.set == 611 && m.number == number) return m.args;
    return {};
  }

  zorhost::Host host;
  Engine eng;
  mcnfn_t table[51] = {};
};

// CREATE: MAXSLOT= absent (default -1 with its note), -1, 0 and below -1 (nothing sent, 999), no members;
// the option bits; the results 1 and 0x80000805 raise the return code, another failure only reports.
TEST_F(VrnoClus, CreateMaxslotRulesAndResults) {
  struct Case {
    const char *stmt;
    int32_t rc;
    int32_t want;
    std::vector<int32_t> msgs;
    const char *call;  // "" for nothing sent
  };
  const Case cases[] = {
      {"CLUSTER CREATE c MEM=a;", 0, 0, {416, 329}, "create C A -1 0"},
      {"CLUSTER CREATE c MEM=a MEM=b MAXSLOT=-1 UNIQUEINDEX=NO DELETE=YES;", 0, 0, {415, 330}, "create C A,B -1 9"},
      {"CLUSTER CREATE c MEM=a MAXSLOT=12;", 0, 0, {329}, "create C A 12 0"},
      {"CLUSTER CREATE c MEM=a MAXSLOT=0;", 0, 999, {328}, ""},
      {"CLUSTER CREATE c MEM=a MAXSLOT=-2;", 0, 999, {328}, ""},
      {"CLUSTER CREATE c;", 0, 0, {327}, ""},
      {"CLUSTER CREATE c MEM=a;", 1, 1012, {416, 336}, "create C A -1 0"},
      {"CLUSTER CREATE c MEM=a;", static_cast<int32_t>(0x80000805), 1012, {416}, "create C A -1 0"},
      {"CLUSTER CREATE c MEM=a;", 77, 0, {416}, "create C A -1 0"},
  };
  for (const Case &c : cases) {
    eng.calls.clear();
    eng.rc = c.rc;
    host.messages_.clear();
    EXPECT_EQ(run(c.stmt), c.want) << c.stmt;
    EXPECT_EQ(shown(), c.msgs) << c.stmt;
    EXPECT_EQ(eng.calls, c.call[0] != '\0' ? std::vector<std::string>{c.call} : std::vector<std::string>{}) << c.stmt;
  }
  host.messages_.clear();
  eng.rc = 0;
  run("CLUSTER CREATE c MEM=a MAXSLOT=0;");
  EXPECT_EQ(args(328), (std::vector<std::string>{"0"}));
}

// ADD, UNDO, MODIFY, DESTROY, REMOVE, REPLACE and FIX: what is sent, the messages and return codes.
TEST_F(VrnoClus, OtherFormsMessagesAndReturnCodes) {
  struct Case {
    const char *stmt;
    int32_t rc;
    const char *text;
    int32_t want;
    std::vector<int32_t> msgs;
    const char *call;
  };
  const Case cases[] = {
      {"CLUSTER ADD c MEM=x MEMBER=y;", 0, "", 0, {332}, "add C X,Y"},
      {"CLUSTER ADD c;", 0, "", 1012, {331}, ""},
      {"CLUSTER ADD c MEM=x;", 5, "", 1012, {}, "add C X"},
      {"CLUSTER UNDO c;", 0, "", 0, {333}, "undo C"},
      {"CLUSTER UNDO c;", 0, "undone with a note", 0, {366}, "undo C"},
      {"CLUSTER UNDO c;", LOCKED, "", 1012, {}, "undo C"},
      {"CLUSTER UNDO c;", 5, "", 1012, {342}, "undo C"},
      {"CLUSTER MODIFY c MINMAXVARLIST=(a b);", 0, "", 0, {339}, "modify C A,B 1"},
      {"CLUSTER MODIFY c;", 0, "", 1012, {338}, ""},
      {"CLUSTER MODIFY c MINMAXVARLIST=(a);", 2, "", 4, {345}, "modify C A 1"},
      {"CLUSTER MODIFY c MINMAXVARLIST=(a);", 1, "", 1012, {343, 341, 345}, "modify C A 1"},
      {"CLUSTER MODIFY c MINMAXVARLIST=(a);", 9, "", 1012, {341, 345}, "modify C A 1"},
      {"CLUSTER DESTROY c;", 0, "", 0, {408}, "delete C 0 "},
      {"CLUSTER DESTROY t;", NOOBJ, "", 1012, {410}, "delete T 0 "},
      {"CLUSTER DESTROY c;", 5, "", 1012, {412}, "delete C 0 "},
      {"CLUSTER REMOVE c MEM=a MEM=b;", 0, "", 0, {409}, "delete C 2 A,B"},
      {"CLUSTER REMOVE c MEM=a;", NOOBJ, "", 1012, {411}, "delete C 1 A"},
      {"CLUSTER REPLACE c OLDMEM=a NEWMEM=b OLDMEM=c;", 0, "", 1012, {440}, ""},
      {"CLUSTER REPLACE c OLDMEM=a NEWMEM=b;", 0, "", 0, {454}, "replace C 1 A B"},
      {"CLUSTER REPLACE c OLDMEMBER=a NEWMEMBER=b;", 5, "", 1012, {441}, "replace C 1 A B"},
      {"CLUSTER REPLACE c OLDMEM=a NEWMEM=b;", 5, "busy", 1012, {442}, "replace C 1 A B"},
      {"CLUSTER FIX MEM=jan;", 0, "", 0, {455}, "fix JAN"},
      {"CLUSTER FIX MEM=jan;", NOOBJ, "", 1012, {456}, "fix JAN"},
      {"CLUSTER FIX MEM=jan;", 5, "", 0, {451}, "fix JAN"},
      {"CLUSTER FIX MEM=jan;", 5, "not a member", 0, {452}, "fix JAN"},
  };
  for (const Case &c : cases) {
    eng.calls.clear();
    eng.rc = c.rc;
    eng.text = c.text;
    host.messages_.clear();
    EXPECT_EQ(run(c.stmt), c.want) << c.stmt;
    EXPECT_EQ(shown(), c.msgs) << c.stmt;
    EXPECT_EQ(eng.calls, c.call[0] != '\0' ? std::vector<std::string>{c.call} : std::vector<std::string>{}) << c.stmt;
  }
  // The server's texts reach the messages: UNDO's without its zero byte, REPLACE's whole.
  eng.rc = 0;
  eng.text = "undone";
  host.messages_.clear();
  run("CLUSTER UNDO c;");
  EXPECT_EQ(args(366), (std::vector<std::string>{"undone"}));
  eng.rc = 5;
  eng.text = "busy";
  host.messages_.clear();
  run("CLUSTER REPLACE c OLDMEM=a NEWMEM=b;");
  EXPECT_EQ(args(442), (std::vector<std::string>{"busy"}));
  // Every block the procedure or the engine handed over went back.
  EXPECT_EQ(host.liveblocks(), 0);
}

// LIST /VERBOSE with OUT= at a host limit of 16: the table through the output objects, the data set's
// variables (lengths and labels cut to 16, MIN_VALUE as long as the longest minimum of 10 characters), one
// row per member and variable, the notes after the table and VORNLIST.
TEST_F(VrnoClus, ListVerboseWithOutAtHostLimit16) {
  char dir[] = "/tmp/vrnoclusXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  host.outdir = dir;
  host.outlimit = 16;
  eng.members = {"JAN", "FEB"};
  eng.maxslot = 12;
  eng.state = 5;
  eng.vars = {{"REGION", 20, {"0123456789", "north"}, {"west", "south-east-xx"}},
              {"DATE", 20, {"1", "22"}, {"333", "4444"}}};
  EXPECT_EQ(run("CLUSTER LIST sales / VERBOSE OUT=work.list;"), 0);
  EXPECT_EQ(eng.calls, (std::vector<std::string>{"list SALES 1"}));
  EXPECT_EQ(shown(), (std::vector<int32_t>{347, 348}));
  ASSERT_EQ(host.tables.size(), 1u);
  const auto &t = host.tables.front();
  EXPECT_EQ(t.tmpl, "VORN.vrno.ClusterList");
  EXPECT_EQ(t.name, "ClusterList");
  EXPECT_EQ(t.title, "The VRNO Procedure");
  EXPECT_EQ(t.label, "Cluster Name");
  EXPECT_EQ(t.columns, (std::vector<std::string>{"Cluster", "Member", "Variable", "Minimum", "Maximum"}));
  EXPECT_EQ(t.widths, (std::vector<int32_t>{32, 32, 32, 10, 13}));
  EXPECT_EQ(t.collabels[1], "Cluster Member Name");
  EXPECT_TRUE(t.ended);
  ASSERT_EQ(t.rows.size(), 4u);
  EXPECT_EQ(t.rows[0], (std::vector<std::string>{"SALES", "JAN", "REGION", "0123456789", "west"}));
  EXPECT_EQ(t.rows[3], (std::vector<std::string>{"SALES", "FEB", "DATE", "22", "4444"}));
  // The OUT= data set as the host's file holds it.
  std::ifstream f(std::string(dir) + "/LIST.out");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(),
            "CLUSTER_NAME:16:Cluster Name\n"
            "MEMBER_NAME:16:Cluster Member N\n"
            "VARIABLE:16:Variable Name\n"
            "MIN_VALUE:10:Minimum Value\n"
            "MAX_VALUE:13:Maximum Value\n"
            "--\n"
            "SALES           |JAN             |REGION          |0123456789|west         \n"
            "SALES           |JAN             |DATE            |1         |333          \n"
            "SALES           |FEB             |REGION          |north     |south-east-xx\n"
            "SALES           |FEB             |DATE            |22        |4444         \n");
  ASSERT_EQ(host.datasets.size(), 1u);
  EXPECT_EQ(host.datasets.front().records, 4);
  EXPECT_EQ(host.settings.at("VORNLIST"), std::string(32 - 3, ' ').insert(0, "JAN") + "FEB" + std::string(29, ' '));
  std::remove((std::string(dir) + "/LIST.out").c_str());
  rmdir(dir);
  EXPECT_EQ(host.liveblocks(), 0);
}

// A plain listing: two columns, one row per member, no data set; the unique-index notes by state; no
// maximum note for -1.
TEST_F(VrnoClus, PlainListingAndTheUniqueIndexNotes) {
  eng.members = {"A", "B"};
  for (const auto &[state, msgs] : std::vector<std::pair<int32_t, std::vector<int32_t>>>{{0, {}}, {4, {349}}, {5, {348}}}) {
    eng.state = state;
    host.messages_.clear();
    host.tables.clear();
    EXPECT_EQ(run("CLUSTER LIST c;"), 0);
    EXPECT_EQ(shown(), msgs) << state;
    ASSERT_EQ(host.tables.size(), 1u);
    EXPECT_EQ(host.tables.front().columns.size(), 2u);
    EXPECT_EQ(host.tables.front().rows, (std::vector<std::vector<std::string>>{{"C", "A"}, {"C", "B"}}));
  }
  EXPECT_TRUE(host.datasets.empty());
  EXPECT_EQ(host.settings.at("VORNLIST").size(), 64u);
}

// VORNLIST at the host's limits: 2047 members give 65504 characters, 2048 the empty value.
TEST_F(VrnoClus, VornlistAtTheHostLimits) {
  for (const auto &[n, want] : std::vector<std::pair<int32_t, size_t>>{{2047, 65504}, {2048, 0}}) {
    eng.members.clear();
    for (int32_t i = 0; i < n; ++i) eng.members.push_back("M" + std::to_string(i));
    EXPECT_EQ(run("CLUSTER LIST big;"), 0);
    EXPECT_EQ(host.settings.at("VORNLIST").size(), want) << n;
  }
}

// A failed listing request ends the step with 1 and empties VORNLIST; a failing output call is reported.
TEST_F(VrnoClus, ListFailuresEndTheStepOrAreReported) {
  eng.rc = 5;
  host.settings["VORNLIST"] = "old";
  EXPECT_EQ(run("CLUSTER LIST c; CLUSTER UNDO c;"), 1);
  EXPECT_EQ(eng.calls, (std::vector<std::string>{"list C 0"}));
  EXPECT_EQ(host.settings.at("VORNLIST"), "");
  eng.rc = 0;
  eng.calls.clear();
  eng.members = {"A"};
  host.outfail = VRNO_OK_ROW;
  EXPECT_EQ(run("CLUSTER LIST c; CLUSTER UNDO c;"), 0);
  EXPECT_EQ(eng.calls, (std::vector<std::string>{"list C 0", "undo C"}));
}

// CONSTRAINT REMOVE and DESCRIBE, TRUNCATE, and a CONSTRAINT of no form.
TEST_F(VrnoClus, ConstraintRemoveDescribeAndTruncate) {
  struct Case {
    const char *stmt;
    int32_t rc, kind;
    const char *text;
    int32_t want;
    std::vector<int32_t> msgs;
  };
  const Case cases[] = {
      {"CONSTRAINT REMOVE t;", 0, 0, "", 0, {358}},
      {"CONSTRAINT REMOVE t;", 0, 0, "removed it", 0, {366}},
      {"CONSTRAINT REMOVE t;", LOCKED, 0, "", 1012, {361}},
      {"CONSTRAINT REMOVE t;", 5, 0, "", 1012, {}},
      {"CONSTRAINT DESCRIBE t;", 0, 1, "X > 5", 0, {360}},
      {"CONSTRAINT DESCRIBE t;", 0, 2, "a warning", 4, {365}},
      {"CONSTRAINT DESCRIBE t;", 0, 3, "a note", 0, {366}},
      {"CONSTRAINT DESCRIBE t;", LOCKED, 1, "", 1012, {361}},
      {"CONSTRAINT DESCRIBE t;", NOOBJ, 1, "", 1012, {373}},
      {"TRUNCATE t;", 0, 0, "", 0, {}},
      {"TRUNCATE nosuch;", NOOBJ, 0, "", 1012, {371}},
      {"TRUNCATE t;", 5, 0, "", 1012, {}},
      {"CONSTRAINT t;", 0, 0, "", 1012, {372}},
  };
  for (const Case &c : cases) {
    eng.rc = c.rc;
    eng.kind = c.kind;
    eng.text = c.text;
    host.messages_.clear();
    host.output.clear();
    host.log_.clear();
    EXPECT_EQ(run(c.stmt), c.want) << c.stmt;
    EXPECT_EQ(shown(), c.msgs) << c.stmt;
  }
  EXPECT_EQ(host.log().back(), "Processing CONSTRAINT ERROR  statement.   ");
  eng.rc = 0;
  eng.kind = 1;
  eng.text = "X > 5";
  host.output.clear();
  run("CONSTRAINT DESCRIBE t;");
  ASSERT_FALSE(host.output.empty());
  EXPECT_NE(host.output.back().find("      X > 5"), std::string::npos) << host.output.back();
  EXPECT_EQ(host.liveblocks(), 0);
}

// CONSTRAINT ADD T; WHERE X > 5;: the text sent with length 12, the table switched to update and the text
// stored on the same item, then (611, 363) with the item's libref, member and type.
TEST_F(VrnoClus, ConstraintAddCompletedByItsWhere) {
  EXPECT_EQ(run("CONSTRAINT ADD t; WHERE X > 5;"), 0);
  EXPECT_EQ(eng.where, "WHERE X > 5 ");
  EXPECT_EQ(eng.calls, (std::vector<std::string>{"vfycon 12", "oerop same 268435464", "vfytxt same stored"}));
  EXPECT_EQ(shown(), (std::vector<int32_t>{363}));
  EXPECT_EQ(args(363), (std::vector<std::string>{"MYLIB   ", "T", "DATA    "}));
  ASSERT_EQ(host.items.size(), 1u);
  EXPECT_TRUE(host.items.front().released);
  EXPECT_EQ(host.liveblocks(), 0);
}

// The WHERE text: a quoted ";" does not cut it, a clause of 5000 bytes (and a token longer than the
// buffer's step) is sent whole.
TEST_F(VrnoClus, WhereTextKeepsQuotedSemicolonsAndLongClauses) {
  EXPECT_EQ(run("CONSTRAINT ADD t; WHERE s = ';' and x > 1;"), 0);
  EXPECT_EQ(eng.where, "WHERE s = ';' and x > 1 ");
  std::string clause = "WHERE x > 0";
  std::string want = "WHERE x > 0 ";
  while (clause.size() < 5000) {
    clause += " or x = 12345";
    want += "or x = 12345 ";
  }
  const std::string big(3000, 'q');
  clause += " or s = '" + big + "'";
  want += "or s = '" + big + "' ";
  EXPECT_EQ(run("CONSTRAINT ADD t; " + clause + ";"), 0);
  EXPECT_EQ(eng.where.size(), want.size());
  EXPECT_EQ(eng.where, want);
  EXPECT_EQ(host.liveblocks(), 0);
}

// The server refusing the clause is a syntax error of the statement: (611, 465), and the return code.
TEST_F(VrnoClus, RefusedClauseGivesTheSyntaxCompletion) {
  g_vfyrc = static_cast<int32_t>(0x80000801);
  EXPECT_EQ(run("CONSTRAINT ADD t; WHERE x >;"), 1012);
  EXPECT_EQ(eng.calls, (std::vector<std::string>{"vfycon 10"}));
  EXPECT_EQ(shown(), (std::vector<int32_t>{465}));
  g_vfyrc = 0;
  g_txtrc = 8;
  host.messages_.clear();
  EXPECT_EQ(run("CONSTRAINT ADD t; WHERE x > 1;"), 8);
  EXPECT_EQ(shown(), (std::vector<int32_t>{465}));
}

// Statements out of place: WHERE with nothing pending (611, 357) with the keyword, after DESCRIBE (611,
// 367); two ADDs in a row (1012, only the second waits); the end with an ADD pending (611, 466).
TEST_F(VrnoClus, WhereOutOfPlaceAndPendingAdds) {
  EXPECT_EQ(run("TRUNCATE t; WHERE x > 1;"), 1012);
  EXPECT_EQ(shown(), (std::vector<int32_t>{357}));
  EXPECT_EQ(args(357)[0].substr(0, 9), "TRUNCATE ");
  host.messages_.clear();
  EXPECT_EQ(run("CONSTRAINT DESCRIBE t; WHERE x > 1;"), 1012);
  EXPECT_EQ(shown(), (std::vector<int32_t>{360, 367}));
  eng.calls.clear();
  host.messages_.clear();
  host.items.clear();
  EXPECT_EQ(run("CONSTRAINT ADD a; CONSTRAINT ADD b; WHERE x > 1;"), 1012);
  ASSERT_EQ(host.items.size(), 2u);
  EXPECT_TRUE(host.items.front().released);
  EXPECT_EQ(eng.item240, &host.items.back());
  EXPECT_EQ(shown(), (std::vector<int32_t>{363}));
  EXPECT_EQ(args(363)[1], "B");
  host.messages_.clear();
  EXPECT_EQ(run("CONSTRAINT ADD a;"), 0);
  EXPECT_EQ(shown(), (std::vector<int32_t>{466}));
  // The statement-state resets of a WHERE out of place.
  int resets = 0;
  for (const auto &c : host.calls()) resets += c.vector == 31 && (c.slot == 171 || c.slot == 170) ? 1 : 0;
  EXPECT_EQ(resets, 4);
}

}  // namespace
