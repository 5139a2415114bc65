// Row-change target preparation on members whose engine answers the undo and control attributes as a case
// needs: the undo mode under each UNDO_POLICY, the switch to record-level control (attribute 27 set, the
// member reopened in its mode, set back when the reopen fails), tables whose options settle CNTLLEV, the
// reopen for update of a table the statement also reads, each failure with its messages and status bits;
// and the note composed of message pieces on the rows a failed statement changed.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hsengvec.h"
#include "sqlprepfix.h"
#include "sqxundochk.h"
#include "xomem.h"

namespace {

// What the member's engine answers and what it was asked.
struct Engine {
  hs_rc_t undorc = 0x80000001;  // attribute 61: not available unless a case sets it
  int32_t undo = 0;
  hs_rc_t cntlrc = 0;           // attribute 26
  int16_t before[2] = {0, 7};   // its words before a reopen in the member's own mode
  int16_t after[2] = {0, 7};    // and after one
  std::vector<hs_rc_t> reopenrc;  // one status per reopen (0 after the list)
  // Record.
  std::vector<int32_t> asked;     // attribute codes read
  std::vector<std::vector<int16_t>> levels;  // the words set through attribute 27
  std::vector<uint32_t> reopens;  // the modes of the reopens
  int reopened = 0;               // reopens in the member's own mode that succeeded
};

hs_rc_t meminfo(void *h, int32_t code, void *value) {
  auto *e = static_cast<Engine *>(h);
  if (code == 27) {
    int16_t w[2];
    std::memcpy(w, value, 4);
    e->levels.push_back({w[0], w[1]});
    return 0;
  }
  e->asked.push_back(code);
  if (code == 61) {
    if (e->undorc == 0) std::memcpy(value, &e->undo, 4);
    return e->undorc;
  }
  if (code == 26) {
    if (e->cntlrc == 0) std::memcpy(value, e->reopened ? e->after : e->before, 4);
    return e->cntlrc;
  }
  return 0x80000001;
}

hs_rc_t reopen(void *h, uint32_t mode) {
  auto *e = static_cast<Engine *>(h);
  e->reopens.push_back(mode);
  const size_t i = e->reopens.size() - 1;
  const hs_rc_t rc = i < e->reopenrc.size() ? e->reopenrc[i] : 0;
  if (rc == 0 && mode != SQX_REOPEN_UPDATE) e->reopened = 1;
  return rc;
}

class UndoChk : public SqlPrepFix {
 protected:
  // The target entry of table LIB.T (opened to read) on a member of the engine, listed as the statement's
  // only open table; a second entry on the same table when `twice`.
  void target(Engine &e, const char *options, bool twice) {
    vec = hpde_vector_t{};
    vec.slot[HPDE_MEMINFO] = reinterpret_cast<hpde_fn_t>(meminfo);
    vec.slot[20] = reinterpret_cast<hpde_fn_t>(reopen);
    member = xo_member_t{};
    member.vector = &vec;
    member.memh = &e;
    std::memcpy(member.tag, "OFID", 4);
    member.openflags = 1 | 0x400;
    for (sql_opentab_t *t : {&t1, &t2}) {
      *t = sql_opentab_t{};
      std::memcpy(t->libref, "LIB     ", 8);
      std::memset(t->name, ' ', 32);
      t->name[0] = 'T';
      t->namelen = 1;
      t->member = &member;
      t->openmode = 1;
    }
    opts = options;
    t1.opttext = opts.data();
    t1.optlen = static_cast<int16_t>(opts.size());
    t1.next = twice ? &t2 : nullptr;
    ctx->opentabs = &t1;
    ctx->status = 0;
    lines.clear();
  }

  hpde_vector_t vec{};
  xo_member_t member{};
  sql_opentab_t t1{}, t2{};
  std::string opts;
};

// Each policy and engine answer: the attributes read, the control words set, the reopens with their modes,
// the undo mode, the not-reopened flag, the answer, the status bits and the messages.
TEST_F(UndoChk, UndoModesUnderEachPolicy) {
  using V = std::vector<int32_t>;
  using M = std::vector<uint32_t>;
  using L = std::vector<std::vector<int16_t>>;
  const struct {
    const char *name;
    int32_t policy;
    hs_rc_t undorc;
    int16_t before, after;
    const char *options;
    bool twice;
    std::vector<hs_rc_t> reopenrc;
    V asked;
    L levels;
    M reopens;
    int32_t undo, notreopened, answer, status;
    std::vector<int32_t> msgs;
  } cases[] = {
      // NONE asks nothing and warns; the same table read as well is reopened for update.
      {"none", SQL_UNDO_NONE, 0, 0, 0, "", false, {}, {}, {}, {}, 0, 1, 0, SQL_ST_WARN, {662}},
      {"none, read too", SQL_UNDO_NONE, 0, 0, 0, "", true, {}, {}, {}, {0x4408}, 0, 0, 0, SQL_ST_WARN, {662}},
      // A table that undoes its own changes.
      {"table undoes", SQL_UNDO_REQUIRED, 0, 0, 0, "", false, {}, {61}, {}, {}, 2, 1, 0, 0, {}},
      {"table undoes, read too", SQL_UNDO_OPTIONAL, 0, 0, 0, "", true, {}, {61}, {}, {0x4408}, 2, 0, 0, 0, {}},
      // Record-level control already on (the engines answer 8, with more bits too): undo through it, the
      // reopen forced.
      {"record level on", SQL_UNDO_OPTIONAL, 1, 8, 8, "", false, {}, {61, 26}, {}, {0x4408}, 1, 0, 0, 0, {}},
      {"record level on, more bits", SQL_UNDO_REQUIRED, 1, 0xB, 0xB, "", false, {}, {61, 26}, {}, {0x4408}, 1, 0, 0, 0, {}},
      // Switched on: level 8 set with the lock kind kept, reopened in its mode, then for update. The
      // answer 2 (no record locks) has a low bit set and still is no record-level control.
      {"switched on", SQL_UNDO_REQUIRED, 1, 2, 8, "", false, {}, {61, 26, 26}, {{8, 7}}, {1, 0x4408}, 1, 0, 0, 0, {}},
      // The switch does not take: REQUIRED fails with 661, OPTIONAL goes on without undo.
      {"switch without effect", SQL_UNDO_REQUIRED, 1, 2, 2, "", false, {}, {61, 26, 26}, {{8, 7}}, {1}, 0, 1, 1, SQL_ST_ERROR, {661}},
      {"switch without effect, optional", SQL_UNDO_OPTIONAL, 1, 2, 2, "", false, {}, {61, 26, 26}, {{8, 7}}, {1}, 0, 1, 0, SQL_ST_WARN, {662}},
      // Options that settle the control level, in any letter case: no switch.
      {"CNTLLEV given", SQL_UNDO_REQUIRED, 1, 2, 2, "CNTLLEV=MEM", false, {}, {61, 26}, {}, {}, 0, 1, 1, SQL_ST_ERROR, {661}},
      {"cntllev given", SQL_UNDO_REQUIRED, 1, 2, 2, "pw=x cntllev=rec", false, {}, {61, 26}, {}, {}, 0, 1, 1, SQL_ST_ERROR, {661}},
      {"CNTLLEV given, optional, read too", SQL_UNDO_OPTIONAL, 1, 2, 2, "CNTLLEV=MEM", true, {}, {61, 26}, {}, {0x4408}, 0, 0, 0, SQL_ST_WARN, {662}},
      // The reopen in the member's mode answering 0x4000B ends the statement; another failure sets the
      // control words back and, under REQUIRED, is reported before 661.
      {"reopen refused", SQL_UNDO_OPTIONAL, 1, 2, 8, "", false, {0x4000B}, {61, 26}, {{8, 7}}, {1}, 0, 1, 1, SQL_ST_ERROR, {}},
      {"reopen fails", SQL_UNDO_REQUIRED, 1, 2, 8, "", false, {hs_rc(0x80040013)}, {61, 26}, {{8, 7}, {2, 7}}, {1}, 0, 1, 1, SQL_ST_ERROR, {661}},
      {"reopen fails, optional", SQL_UNDO_OPTIONAL, 1, 2, 8, "", false, {hs_rc(0x80040013)}, {61, 26}, {{8, 7}, {2, 7}}, {1}, 0, 1, 0, SQL_ST_WARN, {662}},
      // The reopen for update failing: 672 with the word after the status message; 0x4000B without it.
      {"update reopen fails", SQL_UNDO_NONE, 0, 0, 0, "", true, {hs_rc(0x80040013)}, {}, {}, {0x4408}, 0, 1, 1, SQL_ST_ERROR, {672}},
      {"update reopen refused", SQL_UNDO_OPTIONAL, 1, 8, 8, "", false, {0x4000B}, {61, 26}, {}, {0x4408}, 0, 1, 1, SQL_ST_ERROR, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    e.undorc = c.undorc == 0 ? 0 : hs_rc(0x80000001);
    e.undo = 1;
    e.before[0] = c.before;
    e.after[0] = c.after;
    e.reopenrc = c.reopenrc;
    target(e, c.options, c.twice);
    ctx->undopolicy = c.policy;
    int32_t undo = -1, notreopened = -1;
    EXPECT_EQ(sqxundochk(ctx, &t1, "INSERT", &undo, &notreopened), c.answer);
    EXPECT_EQ(e.asked, c.asked);
    EXPECT_EQ(e.levels, c.levels);
    EXPECT_EQ(e.reopens, c.reopens);
    if (c.answer == 0) {
      EXPECT_EQ(undo, c.undo);
      EXPECT_EQ(notreopened, c.notreopened);
      EXPECT_EQ(t1.openmode, c.notreopened ? 1 : 0x4408);
    }
    EXPECT_EQ(ctx->status, c.status);
    for (const int32_t m : {661, 662, 672}) {
      const bool want = std::find(c.msgs.begin(), c.msgs.end(), m) != c.msgs.end();
      EXPECT_EQ(sawmsg(m), want) << m << "\n" << all();
    }
    // A status message goes before the numbered ones when a reopen failed.
    const bool reported = !c.reopenrc.empty() && c.answer == 1;
    EXPECT_EQ(lines.size(), c.msgs.size() + (reported ? 1 : 0)) << all();
    if (std::find(c.msgs.begin(), c.msgs.end(), 662) != c.msgs.end()) {
      EXPECT_TRUE(saw("INSERT")) << all();
    }
  }
}

// The statement word goes into 662 and 672; the entry compared with another on the same library and
// member over the longer name length, so a different library or a longer name is another table.
TEST_F(UndoChk, SameTableIsTheSameLibraryAndMember) {
  const struct {
    const char *lib, *name;
    bool same;
  } cases[] = {{"LIB     ", "T", true}, {"LIB2    ", "T", false}, {"LIB     ", "T2", false}, {"LIB     ", "U", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.lib) + c.name);
    Engine e;
    target(e, "", true);
    std::memcpy(t2.libref, c.lib, 8);
    std::memset(t2.name, ' ', 32);
    std::memcpy(t2.name, c.name, std::strlen(c.name));
    t2.namelen = static_cast<int16_t>(std::strlen(c.name));
    ctx->undopolicy = SQL_UNDO_NONE;
    int32_t undo = -1, notreopened = -1;
    EXPECT_EQ(sqxundochk(ctx, &t1, "UPDATE", &undo, &notreopened), 0);
    EXPECT_EQ(notreopened, c.same ? 0 : 1);
    EXPECT_EQ(e.reopens.size(), c.same ? 1u : 0u);
    EXPECT_TRUE(saw("UPDATE")) << all();
  }
}

// The note on the rows of a failed statement: the pieces in order for INSERT and UPDATE, singular and
// plural forms chosen by each count and by their difference.
TEST_F(UndoChk, TheNoteIsComposedOfMessagePieces) {
  const struct {
    int32_t msgno;
    int64_t first, second;
    const char *text;
  } cases[] = {
      {674, 1, 1,
       "1 row was to be inserted into LIB.TAB: 1 row failed and 0 rows were changed. The rows inserted stay in "
       "the table, since the changes cannot be undone."},
      {676, 5, 2,
       "5 rows were to be updated in LIB.TAB: 2 rows failed and 3 rows were changed. The rows updated keep "
       "their new values, since the changes cannot be undone."},
      {674, 2, 1,
       "2 rows were to be inserted into LIB.TAB: 1 row failed and 1 row was changed. The rows inserted stay in "
       "the table, since the changes cannot be undone."},
  };
  char member[32];
  std::memset(member, ' ', 32);
  std::memcpy(member, "TAB", 3);
  for (const auto &c : cases) {
    lines.clear();
    sqxundomsg(c.msgno, "LIB     ", member, c.first, c.second);
    ASSERT_EQ(lines.size(), 1u) << all();
    EXPECT_TRUE(sawmsg(673));
    EXPECT_NE(lines[0].find(c.text), std::string::npos) << lines[0];
  }
}

}  // namespace
