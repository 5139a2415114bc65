// The row trees of WHERE worker threads: the scan for per-thread state made at planning, which trees are
// copied and which are shared, the wrapper with the INDEX tree and its release, the private copy (texts
// copied, value lists shared); eight threads asking at once for copies of a tree with two PRXMATCH calls,
// each copy bound to function-instance entries of its own thread (one per pattern); the server planner's
// entry and the range-key holder of a plain table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dariom.h"
#include "hsthread.h"
#include "vnwhere.h"
#include "wheval.h"
#include "whfntab.h"
#include "whgetrowtree.h"
#include "whinitsrv.h"
#include "whkfn.h"
#include "whpkload.h"
#include "whprepfn.h"
#include "whtotext.h"
#include "whtree.h"

using namespace whtest;

namespace {

// Builds small WHERE trees over a 40-byte row and checks what whgetrowtree hands back for them. A
// plan goes through whscanrowtree first, since that sets the flags on the root; then whgetrowtree
// yields a tree, wheval may run it on rows, and whtreerel gives it back before the plan is freed.
// Function-instance entries live in the table's fnstate, which the source tree and its copies
// share. N1 is the double at offset 0 and T1 the 32 characters from offset 8.
constexpr int kT1 = 8, kRow = 40;
// With no argument a row is N1 = 0 and a blank T1. A text longer than 32 characters is cut to fit
// the column, a shorter one is padded with blanks.
struct Row {
  uint8_t b[kRow];
  explicit Row(const std::string &t1 = "") {
    std::memset(b, 0, 8);
    std::memset(b + kT1, ' ', kRow - kT1);
    std::memcpy(b + kT1, t1.data(), std::min<size_t>(t1.size(), kRow - kT1));
  }
};
wh_node_t *n1() { return col("N1", 0, -8); }
wh_node_t *t1() { return col("T1", kT1, kRow - kT1); }
wh_node_t *fname(const std::string &name) {
  wh_node_t *n = node(WH_FUNC);
  std::memcpy(n->u.func.name, name.data(), name.size());
  n->u.func.namelen = static_cast<int16_t>(name.size());
  return n;
}
// The function's name node becomes kid 0, ahead of the arguments; slotof reads the binding from
// that kid.
wh_node_t *call(const std::string &name, std::vector<wh_node_t *> args) {
  args.insert(args.begin(), fname(name));
  return opv(WH_FLST, args);
}

// PRXMATCH: the 1-based position of the pattern in the text.
std::u16string wide(const wh_text_t *t) { return std::u16string(reinterpret_cast<const char16_t *>(t->data), t->len); }
// Slot 0 holds the pattern and slot 1 the text, both as 16-bit characters. Trailing blanks of the
// pattern are dropped before the search, so padding cannot prevent a match.
int32_t k_prx(wh_kcall_t *b, void *r, wh_kfnobj_t *) {
  std::u16string p = wide(static_cast<const wh_text_t *>(b->slots[0].buf));
  while (!p.empty() && p.back() == u' ') p.pop_back();
  // find counts from 0 and the result from 1: 'ab' in "xxabxxcd" is found at 2 and gives 3. No
  // match gives 0, which is why the trees test for > 0.
  const size_t at = wide(static_cast<const wh_text_t *>(b->slots[1].buf)).find(p);
  *static_cast<double *>(r) = at == std::u16string::npos ? 0 : static_cast<double>(at + 1);
  return 0;
}
const int32_t kChrChr[] = {2, 2};
const wh_kfndesc_t dPrx{0, 2, 2, kChrChr, 2};

// The low 16 bits of the name node's code hold the bound entry counted from 1, so entry s is
// cache[s - 1], and 0 means that the call is bound to none.
int32_t slotof(const wh_node_t *flst) { return static_cast<int32_t>(whgetkid(flst, 0)->u.func.code & 0xFFFF); }

// The function table is filled once for the suite, while the plan and the table with its fnstate
// are new for each test. Tests hang their tree on plan->root and leave it to TearDown; only trees
// obtained from whgetrowtree are released by the tests themselves.
class WhRowTree : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    whkfnclear();
    ASSERT_EQ(whkfnreg("PRXMATCH", &dPrx, reinterpret_cast<void *>(k_prx)), 0);
  }
  static void TearDownTestSuite() { whkfnclear(); }
  void SetUp() override {
    ASSERT_EQ(whplanalloc(&plan), 0);
    plan->table = &fid;
  }
  void TearDown() override {
    vnwhfree(plan);
    whfnstatefree(&fid.fnstate);
  }
  // PRXMATCH('ab', T1) > 0 and PRXMATCH('cd', T1) > 0, prepared.
  wh_node_t *twocalls() {
    wh_node_t *a = call("PRXMATCH", {str("ab"), t1()});
    wh_node_t *b = call("PRXMATCH", {str("cd"), t1()});
    // Preparing a call adds its entries to fid.fnstate, as many as fnstate.instances asks for. A
    // test therefore has to set instances before it calls twocalls().
    EXPECT_EQ(whprepfn(a, &fid.fnstate, nullptr), 0);
    EXPECT_EQ(whprepfn(b, &fid.fnstate, nullptr), 0);
    return op(WH_LAND, {op(WH_CGT, {a, num(0)}), op(WH_CGT, {b, num(0)})});
  }
  da_fid_t fid{};
  wh_plan_t *plan = nullptr;
};

}  // namespace

TEST_F(WhRowTree, WhichTreesAreCopiedMarkedAndWrapped) {
  const std::string longtext(60, 'q');
  struct Case {
    const char *what;
    // A function rather than a finished tree, because each case builds fresh nodes for a plan of
    // its own.
    std::function<wh_node_t *()> row;  // the plan's row tree (may be null)
    bool index;                         // the plan has an INDEX tree
    uint32_t request;
    bool state;                         // the scan finds per-thread state
    const char *gives;                  // "row", "index", "copy", "wrap", "wrapcopy" or "none"
  } cases[] = {
      {"comparison only", [] { return op(WH_CGT, {n1(), num(1)}); }, false, WH_RT_COPY, false, "row"},
      {"a single leaf", [] { return n1(); }, false, WH_RT_COPY, false, "row"},
      {"like", [&] { return op(WH_LIKE, {t1(), str("a%")}); }, false, WH_RT_COPY, true, "copy"},
      {"like deep under or/and", [&] {
         // The only operator with per-thread state sits two levels down in the second branch, so
         // the scan must go past the plain comparisons and still mark the root.
         return op(WH_LOR, {op(WH_CEQ, {n1(), num(2)}),
                            op(WH_LAND, {op(WH_CGT, {n1(), num(0)}), op(WH_NLKE, {t1(), str(longtext)})})});
       }, false, WH_RT_COPY, true, "copy"},
      {"concatenation", [] { return op(WH_CEQ, {op(WH_CONC, {t1(), str("x")}), str("ax")}); }, false, WH_RT_COPY,
       true, "copy"},
      {"like without the copy request", [] { return op(WH_LIKE, {t1(), str("a%")}); }, false, 0, true, "row"},
      {"index tree only", [] { return nullptr; }, true, WH_RT_INDEX, false, "index"},
      {"neither tree", [] { return nullptr; }, false, WH_RT_INDEX | WH_RT_COPY, false, "none"},
      {"both trees", [] { return op(WH_CGT, {n1(), num(1)}); }, true, WH_RT_INDEX | WH_RT_COPY, false, "wrap"},
      {"both trees, row tree copied", [] { return op(WH_LIKE, {t1(), str("b%")}); }, true,
       WH_RT_INDEX | WH_RT_COPY, true, "wrapcopy"},
  };
  for (const Case &c : cases) {
    wh_plan_t *p = nullptr;
    ASSERT_EQ(whplanalloc(&p), 0);
    p->table = &fid;
    p->root = c.row();
    if (c.index) p->idxtree = op(WH_CEQ, {n1(), num(5)});
    whscanrowtree(p);
    if (p->root != nullptr) {
      // The scanned mark is expected whether or not state was found; only the second flag tells
      // the cases apart.
      EXPECT_NE(p->root->flags & WH_NF_SCANNED, 0) << c.what;
      EXPECT_EQ((p->root->flags & WH_NF_THRSTATE) != 0, c.state) << c.what;
    }
    wh_node_t *t = nullptr;
    ASSERT_EQ(whgetrowtree(p, &t, c.request, nullptr), 0) << c.what;
    const std::string g = c.gives;
    if (g == "row") {
      EXPECT_EQ(t, p->root) << c.what;
    }
    if (g == "index") {
      EXPECT_EQ(t, p->idxtree) << c.what;
    }
    if (g == "none") {
      EXPECT_EQ(t, nullptr) << c.what;
    }
    if (g == "copy") {
      ASSERT_NE(t, nullptr);
      EXPECT_NE(t, p->root) << c.what;
      // The mask checks two things at once: the copy is marked as owned, and the source's scanned
      // mark has not been carried over to it.
      EXPECT_EQ(t->flags & (WH_NF_OWNCOPY | WH_NF_SCANNED), WH_NF_OWNCOPY) << c.what;
      EXPECT_EQ(t->kind, p->root->kind) << c.what;
    }
    if (g == "wrap" || g == "wrapcopy") {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->kind, WH_LAND) << c.what;
      // The wrapper carries its own flag and no other, so it is not marked as an owned copy even
      // when its second kid is one.
      EXPECT_EQ(t->flags, WH_NF_WRAPPER) << c.what;
      // The INDEX tree is kid 0 and the plan's own node in both wrapped cases; only the row tree,
      // kid 1, may be a copy.
      EXPECT_EQ(whgetkid(t, 0), p->idxtree) << c.what;
      if (g == "wrap") {
        EXPECT_EQ(whgetkid(t, 1), p->root) << c.what;
      }
      if (g == "wrapcopy") {
        EXPECT_NE(whgetkid(t, 1), p->root) << c.what;
        EXPECT_NE(whgetkid(t, 1)->flags & WH_NF_OWNCOPY, 0) << c.what;
      }
    }
    // The release leaves the plan's trees whole (the address checker sees any use after a free).
    ASSERT_EQ(whtreerel(t, nullptr, &fid), 0) << c.what;
    char *text = nullptr;
    ASSERT_EQ(whtotext(p, &text), 0);
    hsfree(text);
    if (p->idxtree != nullptr) {
      EXPECT_EQ(whkidcount(p->idxtree), 2) << c.what;
    }
    vnwhfree(p);
  }
}

TEST_F(WhRowTree, TheCopyOwnsItsTextsAndSharesValueLists) {
  const std::string longtext(70, 'z');
  // Only the LIKE calls for a copy, yet the copy is made from the root, so the IN and the equality
  // are copied along with it and can be compared below.
  plan->root = op(WH_LOR, {op(WH_LIKE, {t1(), str(longtext)}), op(WH_IN, {n1(), op(WH_SET, {setn({1, 2, 3})})}),
                           op(WH_CEQ, {t1(), str("short")})});
  whscanrowtree(plan);
  wh_node_t *t = nullptr;
  ASSERT_EQ(whgetrowtree(plan, &t, WH_RT_COPY, nullptr), 0);
  ASSERT_NE(t, plan->root);
  const wh_node_t *srclike = whgetkid(whgetkid(plan->root, 0), 1), *like = whgetkid(whgetkid(t, 0), 1);
  EXPECT_NE(like->u.litc.text, srclike->u.litc.text);
  EXPECT_EQ(std::string(like->u.litc.text, 70), longtext);
  const wh_node_t *srcshort = whgetkid(whgetkid(plan->root, 2), 1), *shrt = whgetkid(whgetkid(t, 2), 1);
  // A short text lies in the node's own buffer. The copy's pointer has to lead to the copy's
  // buffer; taken over unchanged it would still point into the source node.
  EXPECT_EQ(shrt->u.litc.text, shrt->u.litc.buf);
  EXPECT_NE(shrt->u.litc.text, srcshort->u.litc.text);
  const wh_node_t *srclist = whgetkid(whgetkid(whgetkid(plan->root, 1), 1), 0);
  const wh_node_t *list = whgetkid(whgetkid(whgetkid(t, 1), 1), 0);
  // Both nodes point to one list, and the flag checked next marks the copy's node as not owning
  // it.
  EXPECT_EQ(list->u.set.list, srclist->u.set.list);
  EXPECT_NE(list->flags & WH_NF_SHARED, 0);
  // Both evaluate alike; the copy's LIKE keeps its compiled pattern on its own node.
  for (const char *v : {"zzz", "2", "short", "other"}) {
    // "2" leaves T1 blank and sets N1 to 2, which is in the list {1, 2, 3}. "zzz" stands for the
    // 70-character text, of which the row keeps 32. The other two go into T1 as they are, with N1
    // = 0.
    Row r(std::string(v) == "2" ? "" : std::string(v) == "zzz" ? longtext : v);
    if (std::string(v) == "2") {
      const double two = 2;
      std::memcpy(r.b, &two, 8);
    }
    int a = -1, b = -1;
    ASSERT_EQ(wheval(nullptr, plan->root, r.b, nullptr, 1, &fid.fnstate, &a), 0);
    ASSERT_EQ(wheval(nullptr, t, r.b, nullptr, 1, &fid.fnstate, &b), 0);
    EXPECT_EQ(a, b) << v;
  }
  ASSERT_EQ(whtreerel(t, nullptr, &fid), 0);
  // The shared list is still the source's.
  EXPECT_EQ(static_cast<const double *>(srclist->u.set.list)[2], 3.0);
}

TEST_F(WhRowTree, EightThreadsGetCopiesBoundToEntriesOfTheirOwn) {
  constexpr int kThreads = 8;
  // Must come before twocalls(): two patterns for 8 threads make the 16 entries asserted below.
  fid.fnstate.instances = kThreads;
  plan->root = twocalls();
  ASSERT_EQ(fid.fnstate.count, 2 * kThreads);  // one entry per thread and pattern
  whscanrowtree(plan);
  struct Job {
    wh_plan_t *plan;
    da_fid_t *fid;
    std::atomic<int> *ready;
    wh_node_t *tree = nullptr;
    // Starts as a failure, so a thread that never reached whgetrowtree is noticed after the join.
    hs_rc_t rc = -1;
    void *id = nullptr;
    int good = 0;
  };
  std::atomic<int> ready{0};
  // Sized once and not grown afterwards, because each thread keeps a pointer to its element.
  std::vector<Job> jobs(kThreads);
  std::vector<hs_thread_t *> thr(kThreads, nullptr);
  for (int i = 0; i < kThreads; ++i) {
    jobs[i].plan = plan;
    jobs[i].fid = &fid;
    jobs[i].ready = &ready;
    ASSERT_EQ(hsthrcreate(nullptr, nullptr,
                          [](void *p) -> void * {
                            auto *j = static_cast<Job *>(p);
                            j->id = hsthrid();
                            // All threads ask at once.
                            j->ready->fetch_add(1);
                            while (j->ready->load() < kThreads) std::this_thread::yield();
                            // The null last argument stands for the calling thread: the entries
                            // are later found owned by the id that hsthrid gave here.
                            j->rc = whgetrowtree(j->plan, &j->tree, WH_RT_COPY, nullptr);
                            if (j->rc != 0) return nullptr;
                            const char *texts[4] = {"xxabxxcd", "ab", "cd", "cdab"};
                            // A row passes only if both patterns occur: "ab" fails on the second
                            // call, while "cdab" passes since the order does not matter. The 200
                            // rounds use each text 50 times.
                            const int want[4] = {1, 0, 0, 1};
                            for (int r = 0; r < 200; ++r) {
                              Row row(texts[r % 4]);
                              int t = -1;
                              if (wheval(nullptr, j->tree, row.b, nullptr, 1, &j->fid->fnstate, &t) == 0 &&
                                  t == want[r % 4]) {
                                ++j->good;
                              }
                            }
                            return nullptr;
                          },
                          &jobs[i], 0, &thr[i]),
              0);
  }
  for (int i = 0; i < kThreads; ++i) hsthrjoin(thr[i], &thr[i], nullptr);
  std::set<int32_t> slots;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(jobs[i].rc, 0);
    ASSERT_NE(jobs[i].tree, plan->root);
    EXPECT_EQ(jobs[i].good, 200);
    // From the AND down to the comparison, and from there to the call whose name node holds the
    // binding.
    const wh_node_t *a = whgetkid(whgetkid(jobs[i].tree, 0), 0), *b = whgetkid(whgetkid(jobs[i].tree, 1), 0);
    const int32_t sa = slotof(a), sb = slotof(b);
    ASSERT_GE(sa, 1);
    ASSERT_GE(sb, 1);
    EXPECT_NE(sa, sb);  // two patterns, two entries
    for (int32_t s : {sa, sb}) {
      // A repeated insert means that two calls share an entry. With 8 threads and 2 calls each, 16
      // distinct entries are needed, which is all there are.
      EXPECT_TRUE(slots.insert(s).second) << "entry " << s << " taken twice";
      EXPECT_EQ(whfnowner(&fid.fnstate.cache[s - 1]), jobs[i].id);
    }
    EXPECT_EQ(std::string(fid.fnstate.cache[sa - 1].pattern, 2), "ab");
    EXPECT_EQ(std::string(fid.fnstate.cache[sb - 1].pattern, 2), "cd");
  }
  // The source tree was never bound; releasing the copies gives every entry back.
  EXPECT_EQ(slotof(whgetkid(whgetkid(plan->root, 0), 0)), 0);
  // The main thread releases copies whose entries belong to other threads, and the entries must
  // come free all the same.
  for (Job &j : jobs) ASSERT_EQ(whtreerel(j.tree, nullptr, &fid), 0);
  for (int32_t i = 0; i < fid.fnstate.count; ++i) EXPECT_EQ(whfnowner(&fid.fnstate.cache[i]), nullptr);
}

TEST_F(WhRowTree, ACopyReusesItsThreadsEntriesAndFindsNoneWhenAllAreTaken) {
  // One entry per pattern, so a single thread can use up all of them.
  fid.fnstate.instances = 1;
  plan->root = twocalls();
  whscanrowtree(plan);
  // Only the addresses matter: they serve as the ids of two different threads.
  int me = 0, other = 0;
  wh_node_t *t1c = nullptr, *t2c = nullptr, *t3c = nullptr;
  ASSERT_EQ(whgetrowtree(plan, &t1c, WH_RT_COPY, &me), 0);
  ASSERT_EQ(whgetrowtree(plan, &t2c, WH_RT_COPY, &me), 0);  // the same thread again: its own entries
  // The copy itself succeeds although no entry is free; its calls just stay unbound.
  ASSERT_EQ(whgetrowtree(plan, &t3c, WH_RT_COPY, &other), 0);
  const wh_node_t *a1 = whgetkid(whgetkid(t1c, 0), 0), *a2 = whgetkid(whgetkid(t2c, 0), 0);
  const wh_node_t *a3 = whgetkid(whgetkid(t3c, 0), 0);
  EXPECT_GE(slotof(a1), 1);
  EXPECT_EQ(slotof(a1), slotof(a2));
  EXPECT_EQ(slotof(a3), 0);  // no entry left: never the other thread's
  Row row("ab cd");
  int t = -1;
  // An unbound call makes the evaluation fail with a status instead of giving a truth value.
  EXPECT_EQ(wheval(nullptr, t3c, row.b, nullptr, 1, &fid.fnstate, &t), WH_RC_BADTREE);
  for (wh_node_t *c : {t3c, t2c}) ASSERT_EQ(whtreerel(c, nullptr, &fid), 0);
  // t2's release gave the entries back while t1 still holds its copy: t1 keeps evaluating by its binding.
  ASSERT_EQ(whtreerel(t1c, nullptr, &fid), 0);
}

TEST(WhPkLoad, PlainTablesAndMissingArguments) {
  Writer w;
  w.head();
  w.op(WH_CEQ, 2);
  w.name(WH_NAME, "x");
  w.litn(1);
  w.tag();
  wh_stored_t s{w.b.data(), w.b.size()};
  int32_t members = -1;
  // Preset to a non-null value, so the check below proves that the failing call cleared it.
  wh_rangekeys_t *h = reinterpret_cast<wh_rangekeys_t *>(1);
  EXPECT_EQ(whpkload(nullptr, &s, &members, &h), WH_RC_BADARGS);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(whpkfree(static_cast<wh_rangekeys_t *>(nullptr)), 0);
  wh_plan_t *p = nullptr;
  ASSERT_EQ(whplanalloc(&p), 0);
  EXPECT_EQ(whgetseglist(p, nullptr), WH_RC_BADARGS);
  ix_rowset_t *sl = reinterpret_cast<ix_rowset_t *>(1);
  // This plan was given no table and no strategy: the call succeeds and sets the list to null,
  // whereas a missing plan or a missing output pointer is an argument error.
  EXPECT_EQ(whgetseglist(p, &sl), 0);
  EXPECT_EQ(sl, nullptr);
  EXPECT_EQ(whgetseglist(nullptr, &sl), WH_RC_BADARGS);
  vnwhfree(p);
}
