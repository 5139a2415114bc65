// The stored-tree reader: both section versions, a "0006" section that points at the "0009" section after it,
// native and base-16 doubles, texts inline and on the heap, value lists, raw items; damaged streams (cut at
// every length, mutated headers, over-long names, bad distances, deep trees) refused with no tree; and
// writer, reader and text rendering round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hsutil.h"
#include "whtotext.h"
#include "whtree.h"
#include "whunpack.h"

using namespace whtest;

namespace {

struct Read {
  hs_rc_t rc;
  wh_node_t *tree;
};

Read read(const std::vector<uint8_t> &b, size_t len = SIZE_MAX) {
  wh_node_t *t = reinterpret_cast<wh_node_t *>(1);
  hs_rc_t rc = whunpack(b.data(), len == SIZE_MAX ? b.size() : len, &t, nullptr);
  return {rc, t};
}

std::string text(wh_node_t *tree) {
  char *s = nullptr;
  EXPECT_EQ(whtotext(&tree, &s), 0);
  std::string r = s != nullptr ? s : "";
  hsfree(s);
  return r;
}

// a = 1 and b in (2, 3) or name like 'Sm%', in the given version.
std::vector<uint8_t> sample(int version, bool native = false) {
  Writer w;
  w.version = version;
  w.head(native);
  w.op(WH_LOR, 2);
  w.op(WH_LAND, 2);
  w.op(WH_CEQ, 2);
  w.name(WH_NAME, "a");
  w.litn(1);
  w.op(WH_IN, 2);
  w.name(WH_NAME, "b", 8, 8, 2);
  w.op(WH_SET, 2);
  w.litn(2);
  w.litn(3);
  w.op(WH_LIKE, 2);
  w.name(WH_NAME, "name", 10, 16, 3, 10);
  w.litc("Sm%");
  w.tag();
  return w.b;
}

TEST(WhUnpack, ReadsBothVersionsIntoTheSameTree) {
  for (int v : {6, 9}) {
    SCOPED_TRACE(v);
    std::vector<uint8_t> b = sample(v);
    Read r = read(b);
    ASSERT_EQ(r.rc, 0);
    Tree t(r.tree);
    EXPECT_EQ(text(t.root), "(((a=1) and b in (2, 3)) or name like 'Sm%')");
    wh_node_t *b_ = whgetkid(whgetkid(whgetkid(t.root, 0), 1), 0);
    EXPECT_EQ(b_->u.name.offset, 8);
    EXPECT_EQ(b_->u.name.colnum, 2);
    EXPECT_EQ(b_->u.name.collen, 8);
    wh_node_t *one = whgetkid(whgetkid(whgetkid(t.root, 0), 0), 1);
    double d = 1;
    uint8_t key[8];
    std::memcpy(key, &d, 8);
    hsdkey(key, 8);
    EXPECT_EQ(std::memcmp(one->u.litn.key, key, 8), 0);
  }
}

TEST(WhUnpack, SectionTagsAndTheSectionThatFollows) {
  std::vector<uint8_t> b = sample(9);
  b[4] = '7';  // "0007"
  Read r = read(b);
  EXPECT_EQ(r.rc, WH_RC_BADKIND);
  EXPECT_EQ(r.tree, nullptr);
  // A "0009" section closed by the tag "0006".
  b = sample(9);
  std::memcpy(b.data() + b.size() - 5, "0006", 5);
  r = read(b);
  EXPECT_EQ(r.rc, WH_RC_BADKIND);
  EXPECT_EQ(r.tree, nullptr);

  // A "0006" section (x = 1) followed by a "0009" section (y = 2): the distance words choose the second.
  auto combined = [](bool withdistance) {
    Writer w6;
    w6.version = 6;
    w6.head();
    size_t rootpos = w6.b.size();
    w6.op(WH_CEQ, 2);
    w6.name(WH_NAME, "x");
    w6.litn(1);
    w6.tag();
    uint32_t dist = static_cast<uint32_t>(w6.b.size() - rootpos);
    if (withdistance) {
      w6.b[rootpos] = static_cast<uint8_t>(dist >> 24);
      w6.b[rootpos + 1] = static_cast<uint8_t>(dist >> 16);
      w6.b[rootpos + 4] = static_cast<uint8_t>(dist >> 8);
      w6.b[rootpos + 5] = static_cast<uint8_t>(dist);
    }
    Writer w9;
    w9.section(false);
    w9.op(WH_CEQ, 2);
    w9.name(WH_NAME, "y");
    w9.litn(2);
    w9.tag();
    std::vector<uint8_t> all = w6.b;
    all.insert(all.end(), w9.b.begin(), w9.b.end());
    all.insert(all.end(), {'0', '0', '0', '6', 0});
    return all;
  };
  r = read(combined(true));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(text(r.tree), "(y=2)");
  whfree(&r.tree, nullptr, nullptr);
  r = read(combined(false));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(text(r.tree), "(x=1)");
  whfree(&r.tree, nullptr, nullptr);
  // A distance that leaves the stream.
  std::vector<uint8_t> far = combined(true);
  far[25] = 0x7F;
  r = read(far);
  EXPECT_EQ(r.rc, WH_RC_BADKIND);
  EXPECT_EQ(r.tree, nullptr);
}

TEST(WhUnpack, NativeDoublesOnlyFromThisPlatform) {
  for (bool native : {true, false}) {
    Writer w;
    w.head(native);
    w.litn(hsmissval('A'), 1, 3.0, true);  // base-16 form of .A, native 3
    w.tag();
    Read r = read(w.b);
    ASSERT_EQ(r.rc, 0);
    Tree t(r.tree);
    if (native) {
      EXPECT_EQ(t->u.litn.value, 3.0);
    } else {
      EXPECT_EQ(hsmisstyp(t->u.litn.value), 3) << "the special missing value of A";
    }
    EXPECT_EQ(t->u.litn.dtmark, 1);
  }
}

TEST(WhUnpack, TextsListsAndRawItemsOfVersion6) {
  Writer w;
  w.version = 6;
  w.head();
  w.op(WH_LAND, 5);
  w.litc("");                       // count 1: empty
  w.litc(std::string(47, 'h'));     // count 48: on the heap
  w.litc(std::string(46, 'i'));     // count 47: inline
  w.op(WH_SET, 2);
  w.litn(1);
  w.litc("raw", 28);
  w.setn({1, 2.5, 4});
  w.tag();
  Read r = read(w.b);
  ASSERT_EQ(r.rc, 0);
  Tree t(r.tree);
  wh_node_t *e = whgetkid(t.root, 0), *h = whgetkid(t.root, 1), *i = whgetkid(t.root, 2);
  EXPECT_EQ(e->u.litc.len, 0);
  EXPECT_EQ(h->u.litc.len, 47);
  EXPECT_NE(h->u.litc.text, h->u.litc.buf);
  EXPECT_EQ(std::string(h->u.litc.text, 47), std::string(47, 'h'));
  EXPECT_EQ(i->u.litc.text, i->u.litc.buf);
  wh_node_t *set = whgetkid(t.root, 3);
  EXPECT_EQ(set->flags, WH_NF_RAWITEM);
  EXPECT_EQ(whgetkid(set, 1)->kind, WH_LITC);
  wh_node_t *sn = whgetkid(t.root, 4);
  ASSERT_EQ(sn->u.set.count, 3);
  EXPECT_EQ(static_cast<double *>(sn->u.set.list)[1], 2.5);
  // Kinds only version 6 knows are refused in version 9.
  for (int kind : {28, 29, 30, 31, 12, 35}) {
    Writer w9;
    w9.head();
    w9.hdr(kind, 0, 0);
    w9.i32(0);
    w9.i32(0);
    w9.tag();
    Read bad = read(w9.b);
    EXPECT_EQ(bad.rc, WH_RC_BADKIND) << kind;
    EXPECT_EQ(bad.tree, nullptr);
  }
}

TEST(WhUnpack, NamesAreCheckedAndCased) {
  Writer w;
  w.head();
  w.op(WH_LAND, 3);
  w.name(WH_FNAM, "upper");
  w.func("put");
  w.fmt("DATE", 9, 0);
  w.tag();
  Read r = read(w.b);
  ASSERT_EQ(r.rc, 0);
  Tree t(r.tree);
  EXPECT_EQ(std::string(whgetkid(t.root, 0)->u.name.name, 5), "UPPER");
  EXPECT_EQ(std::string(whgetkid(t.root, 1)->u.func.name, 3), "PUT");
  EXPECT_EQ(text(t.root), "(UPPER and PUT and DATE9.)");
  // A name of 32 bytes fits; of 33 it does not.
  for (size_t n : {32u, 33u}) {
    Writer x;
    x.head();
    x.name(WH_NAME, std::string(n, 'n'));
    x.tag();
    Read rr = read(x.b);
    EXPECT_EQ(rr.rc, n == 32 ? 0 : WH_RC_BADKIND) << n;
    whfree(&rr.tree, nullptr, nullptr);
  }
}

TEST(WhUnpack, StreamsCutAtEveryLengthAreRefused) {
  Writer w6;
  w6.version = 6;
  w6.head();
  w6.op(WH_LAND, 4);
  w6.litc("text literal");
  w6.setc({"a", "bb"}, 4);
  w6.setn({1, 2});
  w6.fmt("F", 8, 2);
  w6.tag();
  for (const std::vector<uint8_t> &full : {sample(9), sample(6), w6.b}) {
    Read whole = read(full);
    ASSERT_EQ(whole.rc, 0);
    whfree(&whole.tree, nullptr, nullptr);
    for (size_t len = 0; len < full.size(); ++len) {
      // A copy of exactly len bytes, so that a read past it is seen by the address checker.
      std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(len));
      wh_node_t *t = reinterpret_cast<wh_node_t *>(1);
      hs_rc_t rc = whunpack(cut.data(), cut.size(), &t, nullptr);
      EXPECT_EQ(rc, WH_RC_BADKIND) << len;
      EXPECT_EQ(t, nullptr) << len;
    }
  }
}

TEST(WhUnpack, MutatedHeadersNeverLeaveATreeOnFailure) {
  std::vector<uint8_t> base = sample(9);
  std::mt19937 rng(7);
  const uint8_t values[] = {0x00, 0x7F, 0x80, 0xFF, 0x01, 0x20};
  for (size_t pos = 0; pos < base.size(); ++pos) {
    for (uint8_t v : values) {
      std::vector<uint8_t> m = base;
      m[pos] = v;
      wh_node_t *t = reinterpret_cast<wh_node_t *>(1);
      hs_rc_t rc = whunpack(m.data(), m.size(), &t, nullptr);
      if (rc != 0) {
        EXPECT_EQ(t, nullptr) << pos;
      } else {
        whfree(&t, nullptr, nullptr);
      }
    }
  }
  // Specific damage: negative counts and lengths, a count the stream cannot hold.
  struct {
    const char *what;
    std::function<void(Writer &)> body;
  } cases[] = {
      {"negative child count", [](Writer &w) { w.op(WH_LAND, -1); }},
      {"huge child count", [](Writer &w) { w.op(WH_LAND, 0x7FFFFFFF); }},
      {"negative name length", [](Writer &w) { w.hdr(WH_NAME, 0, -8); w.i32(0); w.i32(-5); }},
      {"negative text length", [](Writer &w) { w.hdr(WH_LITC, 0, 1); w.i32(-1); }},
      {"negative kind", [](Writer &w) { w.hdr(-3, 0, 0); }},
      {"kind beyond 16 bits", [](Writer &w) { w.hdr(70000, 0, 0); }},
      {"vtype beyond 16 bits", [](Writer &w) { w.hdr(WH_LITN, 0, 40000); }},
      {"unknown leaf kind", [](Writer &w) { w.hdr(33, 0, 0); }},
  };
  for (auto &c : cases) {
    Writer w;
    w.head();
    c.body(w);
    w.tag();
    Read r = read(w.b);
    EXPECT_EQ(r.rc, WH_RC_BADKIND) << c.what;
    EXPECT_EQ(r.tree, nullptr) << c.what;
  }
  auto setcase = [](int32_t width, int32_t count, size_t bytes) {
    Writer w;
    w.version = 6;
    w.head();
    w.hdr(WH_SETC, 0, 0);
    w.i32(width);
    w.i32(count);
    w.b.insert(w.b.end(), bytes, 'x');
    w.tag();
    return read(w.b);
  };
  EXPECT_EQ(setcase(-1, 2, 0).rc, WH_RC_BADKIND);
  EXPECT_EQ(setcase(4, -2, 0).rc, WH_RC_BADKIND);
  EXPECT_EQ(setcase(0x10000, 0x10000, 8).rc, WH_RC_BADKIND);
  Read ok = setcase(2, 3, 6);
  EXPECT_EQ(ok.rc, 0);
  whfree(&ok.tree, nullptr, nullptr);
}

TEST(WhUnpack, DepthIsLimited) {
  for (int levels : {WH_MAXDEPTH, WH_MAXDEPTH + 1}) {
    Writer w;
    w.head();
    for (int i = 0; i < levels; ++i) w.op(WH_LNOT, 1);
    w.litn(1);
    w.tag();
    Read r = read(w.b);
    EXPECT_EQ(r.rc, levels <= WH_MAXDEPTH ? 0 : WH_RC_BADKIND) << levels;
    if (levels > WH_MAXDEPTH) {
      EXPECT_EQ(r.tree, nullptr);
    }
    whfree(&r.tree, nullptr, nullptr);
  }
}

TEST(WhUnpack, PlanEntryKeepsPrefixFlagAndReadingState) {
  Writer w;
  w.head(true, static_cast<int32_t>(0x80000010u));
  w.litn(1);
  w.tag();
  wh_plan_t *plan = nullptr;
  ASSERT_EQ(whplanalloc(&plan), 0);
  wh_node_t *t = nullptr;
  ASSERT_EQ(whunpackplan(w.b.data(), w.b.size(), plan, &t), 0);
  EXPECT_EQ(plan->prefixflag, 1);
  EXPECT_EQ(plan->dblsource, 2);
  EXPECT_EQ(plan->version, 9);
  whfree(&t, nullptr, nullptr);
  // A failure frees the partial tree.
  w.b.resize(w.b.size() - 3);
  t = reinterpret_cast<wh_node_t *>(1);
  EXPECT_EQ(whunpackplan(w.b.data(), w.b.size(), plan, &t), WH_RC_BADKIND);
  EXPECT_EQ(t, nullptr);
  whplanfree(plan);
}

}  // namespace

namespace {

// One node of each section version read on its own, children included, by the reader of that version; the
// reader of the other version refuses the state and reads nothing.
TEST(WhUnpack, NodeReadersOfEachSectionVersion) {
  for (int v : {6, 9}) {
    SCOPED_TRACE(v);
    Writer w;
    w.version = v;
    w.head();
    const size_t start = w.b.size();
    w.op(WH_CEQ, 2);
    w.name(WH_NAME, "a");
    w.litn(1);
    const size_t end = w.b.size();
    w.tag();
    auto node9 = [](const wh_ctx_t *c, wh_rdstate_t *s, const void *b, size_t n, size_t *p, wh_node_t *par,
                    wh_node_t *nd) { return whunpacknode9(c, s, b, n, p, par, nd); };
    auto node6 = [](const wh_ctx_t *c, wh_rdstate_t *s, const void *b, size_t n, size_t *p, wh_node_t *par,
                    wh_node_t *nd) { return whunpacknode(c, s, b, n, p, par, nd); };
    const std::function<hs_rc_t(const wh_ctx_t *, wh_rdstate_t *, const void *, size_t, size_t *, wh_node_t *,
                                wh_node_t *)>
        mine = v == 9 ? std::function(node9) : std::function(node6),
        other = v == 9 ? std::function(node6) : std::function(node9);
    wh_rdstate_t st{1, v, 0};
    {
      Tree t;
      ASSERT_EQ(whnewnode(&t.root), 0);
      size_t pos = start;
      EXPECT_EQ(other(nullptr, &st, w.b.data(), w.b.size(), &pos, nullptr, t.root), WH_RC_BADTREE);
      EXPECT_EQ(pos, start);
    }
    Tree t;
    ASSERT_EQ(whnewnode(&t.root), 0);
    size_t pos = start;
    ASSERT_EQ(mine(nullptr, &st, w.b.data(), w.b.size(), &pos, nullptr, t.root), 0);
    EXPECT_EQ(pos, end);
    EXPECT_EQ(text(t.root), "(a=1)");
    // Cut inside the node: a status, never a node read past the bytes.
    Tree cut;
    ASSERT_EQ(whnewnode(&cut.root), 0);
    pos = start;
    EXPECT_NE(mine(nullptr, &st, w.b.data(), end - 3, &pos, nullptr, cut.root), 0);
  }
}

}  // namespace
