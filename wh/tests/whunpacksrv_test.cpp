// The server's readers of stored WHERE trees and the WHERE text of stored trees: special names resolved only
// through the planner's reader with a connection block (buffer sizes, lengths offered, parents reordered),
// the stored-tree text of the operator table's cases, and damaged streams refused with no tree.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hpgcb.h"
#include "hptok.h"
#include "hsmem.h"
#include "vnwhere.h"
#include "whpktext.h"
#include "whspecname.h"
#include "whtotext.h"
#include "whtree.h"
#include "whunpacksrv.h"

using namespace whtest;

namespace {

// A connection block with the token of user and group (blank-padded to 8) and the special class bit.
struct Gcb {
  std::unique_ptr<HPDGCB> g{new HPDGCB{}};
  Gcb(const char *user, const char *group, int special) {
    char u[8], gr[8];
    std::memset(u, ' ', 8);
    std::memset(gr, ' ', 8);
    std::memcpy(u, user, std::strlen(user));
    std::memcpy(gr, group, std::strlen(group));
    hp_usertok_t t{};
    EXPECT_EQ(hptokmkgrp(u, gr, special, &t), 0);
    std::memcpy(g->token, t.b, HP_TOKLEN);
  }
};

// name = '<lit>' in the given version.
std::vector<uint8_t> cmpstream(const std::string &lit, int version = 9) {
  Writer w;
  w.version = version;
  w.head();
  w.op(WH_CEQ, 2);
  w.name(WH_NAME, "name", 8, 0, 1, 8);
  w.litc(lit);
  w.tag();
  return w.b;
}

std::string littext(const wh_node_t *n) {
  return std::string(n->u.litc.text, static_cast<size_t>(n->u.litc.len));
}

// The constant of `name = '<lit>'` read through the planner's reader with the block (or none).
std::string viactx(HPDGCB *g, const std::string &lit, int version = 9) {
  std::vector<uint8_t> b = cmpstream(lit, version);
  wh_plan_t *plan = nullptr;
  EXPECT_EQ(whplanalloc(&plan), 0);
  wh_stored_t s{b.data(), b.size()};
  EXPECT_EQ(whunpackctx(g, &s, plan, &plan->root), 0);
  std::string r = plan->root != nullptr ? littext(whgetkid(plan->root, 1)) : "<none>";
  EXPECT_EQ(plan->version, version);
  vnwhfree(plan);
  return r;
}

std::string pktext(const std::vector<uint8_t> &b) {
  wh_stored_t s{b.data(), b.size()};
  char *t = nullptr;
  EXPECT_EQ(whpktext(&s, &t), 0);
  std::string r = t != nullptr ? t : "<none>";
  hsfree(t);
  return r;
}

}  // namespace

TEST(WhSpecName, NamesBuffersAndTokens) {
  hp_usertok_t tok{}, plain{}, bad{};
  ASSERT_EQ(hptokmkgrp("smith   ", "sales   ", 1, &tok), 0);
  ASSERT_EQ(hptokmkgrp("JONES   ", nullptr, 0, &plain), 0);
  std::memset(bad.b, '!', HP_TOKLEN);
  struct Case {
    const char *name;
    int32_t room;
    const hp_usertok_t *tok;
    hs_rc_t rc;
    const char *value;
  } cases[] = {
      {"VORNUSR", 8, &tok, 0, "SMITH"},
      {"VORNGRP", 8, &tok, 0, "SALES"},
      {"VORNSPEC", 5, &tok, 0, "TRUE"},
      {"VORNSPEC", 5, &plain, 0, "FALSE"},
      {"VORNGRP", 8, &plain, 0, ""},           // no group: length 0
      {"VORNUSR", 48, &plain, 0, "JONES"},
      {"VORNSPEC", 4, &tok, WH_RC_SPECROOM, nullptr},
      {"VORNUSR", 7, &tok, WH_RC_SPECROOM, nullptr},
      {"VORNUSER", 48, &tok, 1, nullptr},      // eight characters, not special
      {"vornusr", 48, &tok, 1, nullptr},       // case sensitive
      {"VORNUS", 48, &tok, 1, nullptr},
      {"VORNUSR", 8, &bad, HP_RC_BADTOKEN, nullptr},
  };
  for (const Case &c : cases) {
    char out[48];
    std::memset(out, '#', sizeof out);
    int32_t len = c.room;
    EXPECT_EQ(whspecname(c.name, static_cast<int32_t>(std::strlen(c.name)), out, &len, c.tok), c.rc) << c.name;
    if (c.value != nullptr) {
      EXPECT_EQ(std::string(out, static_cast<size_t>(len)), c.value) << c.name;
      EXPECT_EQ(out[len], '#') << c.name;  // not terminated, nothing written past the value
    } else {
      EXPECT_EQ(out[0], '#') << c.name;   // the buffer is unchanged
      EXPECT_EQ(len, c.room) << c.name;
    }
  }
  char out[8];
  int32_t len = 8;
  EXPECT_EQ(whspecnamegcb("VORNUSR", 7, out, &len, nullptr), 1);
  Gcb g("ab", "", 0);
  EXPECT_EQ(whspecnamegcb("VORNUSR", 7, out, &len, g.g.get()), 0);
  EXPECT_EQ(std::string(out, static_cast<size_t>(len)), "AB");
}

TEST(WhUnpackSrv, SpecialNamesOnlyThroughThePlannersReaderWithABlock) {
  Gcb g("smith", "dev", 1);
  const std::string long48 = "@VORNUSR" + std::string(40, 'x');
  struct Case {
    std::string lit;
    std::string withblock;  // through whunpackctx with the block
  } cases[] = {
      {"@VORNUSR", "SMITH"},
      {"@VORNGRP", "DEV"},
      {"@VORNSPEC", "TRUE"},
      {"@VORNUSER", "@VORNUSER"},  // not a special name: stays as read
      {"@V", "@V"},                // too short to offer
      {long48, long48},            // 48 bytes and more: stays
      {"VORNUSR", "VORNUSR"},      // no at sign
  };
  for (const Case &c : cases) {
    for (int version : {9, 6}) {
      EXPECT_EQ(viactx(g.g.get(), c.lit, version), c.withblock) << c.lit << " v" << version;
      EXPECT_EQ(viactx(nullptr, c.lit, version), c.lit) << c.lit << " v" << version;
      std::vector<uint8_t> b = cmpstream(c.lit, version);
      wh_stored_t s{b.data(), b.size()};
      wh_node_t *t = nullptr;
      ASSERT_EQ(whunpacksrv(&s, &t, nullptr), 0);
      EXPECT_EQ(littext(whgetkid(t, 1)), c.lit);
      whfree(&t, nullptr, nullptr);
    }
  }
}

TEST(WhUnpackSrv, LengthsOfferedToTheResolver) {
  // Every constant length from 1 to 60 beginning with the at sign; only 3 to 47 reach the resolver.
  struct Seen {
    std::vector<int32_t> lens;
  } seen;
  wh_specname_t sp{[](void *ctx, const char *, int32_t len, char *, int32_t *outlen) -> hs_rc_t {
                     static_cast<Seen *>(ctx)->lens.push_back(len);
                     EXPECT_EQ(*outlen, WH_INLINE);
                     return 1;
                   },
                   &seen};
  std::vector<int32_t> want;
  for (int32_t n = 1; n <= 60; ++n) {
    std::vector<uint8_t> b = cmpstream("@" + std::string(static_cast<size_t>(n - 1), 'Q'));
    wh_rdstate_t st{0, 0, 0};
    wh_node_t *t = nullptr;
    ASSERT_EQ(whunpackspec(&sp, nullptr, b.data(), b.size(), &st, nullptr, &t, nullptr, nullptr), 0);
    whfree(&t, nullptr, nullptr);
    if (n >= 3 && n <= 47) want.push_back(n - 1);
  }
  EXPECT_EQ(seen.lens, want);
  // A failing lookup fails the read with 0x8000060b and no tree.
  wh_specname_t failing{[](void *, const char *, int32_t, char *, int32_t *) -> hs_rc_t { return hs_rc(0x8000000f); },
                        nullptr};
  std::vector<uint8_t> b = cmpstream("@VORNUSR");
  wh_rdstate_t st{0, 0, 0};
  wh_node_t *t = reinterpret_cast<wh_node_t *>(1);
  EXPECT_EQ(whunpackspec(&failing, nullptr, b.data(), b.size(), &st, nullptr, &t, nullptr, nullptr), WH_RC_BADSET);
  EXPECT_EQ(t, nullptr);
}

TEST(WhUnpackSrv, AResolvedSetMemberMarksAndReordersItsSet) {
  // name in ('ZED', '@VORNUSR', 'ABE'): the resolved value takes its place in order and the set is marked.
  Gcb g("kim", "", 0);
  Writer w;
  w.head();
  w.op(WH_IN, 2);
  w.name(WH_NAME, "name", 8, 0, 1, 8);
  w.op(WH_SET, 3);
  w.litc("ZED");
  w.litc("@VORNUSR");
  w.litc("ABE");
  w.tag();
  wh_plan_t *plan = nullptr;
  ASSERT_EQ(whplanalloc(&plan), 0);
  wh_stored_t s{w.b.data(), w.b.size()};
  ASSERT_EQ(whunpackctx(g.g.get(), &s, plan, &plan->root), 0);
  const wh_node_t *set = whgetkid(plan->root, 1);
  EXPECT_EQ(set->flags, WH_NF_RAWITEM);
  std::vector<std::string> got;
  for (int32_t i = 0; i < whkidcount(set); ++i) got.push_back(littext(whgetkid(set, i)));
  EXPECT_EQ(got, (std::vector<std::string>{"ABE", "KIM", "ZED"}));
  vnwhfree(plan);
  // Unresolved, the set stays as written and unmarked.
  wh_node_t *t = nullptr;
  ASSERT_EQ(whunpacksrv(&s, &t, nullptr), 0);
  EXPECT_EQ(whgetkid(t, 1)->flags, 0);
  EXPECT_EQ(littext(whgetkid(whgetkid(t, 1), 0)), "ZED");
  whfree(&t, nullptr, nullptr);
  // A set that holds a range beside the resolved constant cannot be ordered: 0x8000060b, no tree.
  Writer m;
  m.head();
  m.op(WH_IN, 2);
  m.name(WH_NAME, "name", 8, 0, 1, 8);
  m.op(WH_SET, 2);
  m.litc("@VORNUSR");
  m.op(WH_RANB, 2);
  m.litc("A");
  m.litc("C");
  m.tag();
  ASSERT_EQ(whplanalloc(&plan), 0);
  wh_stored_t s2{m.b.data(), m.b.size()};
  EXPECT_EQ(whunpackctx(g.g.get(), &s2, plan, &plan->root), WH_RC_BADSET);
  EXPECT_EQ(plan->root, nullptr);
  vnwhfree(plan);
}

TEST(WhUnpackSrv, TreeAndKidReadersFollowThePosition) {
  // Two stored trees back to back: whunpacktree reads each and advances; whunpackkid reads a node alone.
  Gcb g("lee", "", 0);
  std::vector<uint8_t> a = cmpstream("@VORNUSR"), b = cmpstream("plain");
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  size_t pos = 0;
  wh_rdstate_t st{0, 0, 0};
  uint8_t flag = 9;
  wh_node_t *t1 = nullptr, *t2 = nullptr;
  ASSERT_EQ(whunpacktree(g.g.get(), nullptr, both.data(), both.size(), &pos, &st, &flag, &t1, nullptr), 0);
  EXPECT_EQ(pos, a.size());
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(st.version, 9);
  ASSERT_EQ(whunpacktree(g.g.get(), nullptr, both.data(), both.size(), &pos, &st, &flag, &t2, nullptr), 0);
  EXPECT_EQ(pos, both.size());
  EXPECT_EQ(littext(whgetkid(t1, 1)), "LEE");
  EXPECT_EQ(littext(whgetkid(t2, 1)), "plain");
  whfree(&t1, nullptr, nullptr);
  whfree(&t2, nullptr, nullptr);
  // Past the end: refused, position kept.
  EXPECT_EQ(whunpacktree(g.g.get(), nullptr, both.data(), both.size(), &pos, &st, &flag, &t1, nullptr), WH_RC_BADKIND);
  EXPECT_EQ(pos, both.size());
  Writer k;
  k.op(WH_CEQ, 2);
  k.name(WH_NAME, "name", 8, 0, 1, 8);
  k.litc("@VORNUSR");
  wh_node_t *n = nullptr;
  ASSERT_EQ(whnewnode(&n), 0);
  size_t kp = 0;
  wh_rdstate_t st9{1, 9, 0};
  ASSERT_EQ(whunpackkid(g.g.get(), nullptr, &st9, k.b.data(), k.b.size(), &kp, nullptr, n), 0);
  EXPECT_EQ(kp, k.b.size());
  EXPECT_EQ(littext(whgetkid(n, 1)), "LEE");
  whfree(&n, nullptr, nullptr);
  // A node cut short fails and leaves its partial children with the caller's node.
  ASSERT_EQ(whnewnode(&n), 0);
  kp = 0;
  EXPECT_EQ(whunpackkid(g.g.get(), nullptr, &st9, k.b.data(), k.b.size() - 3, &kp, nullptr, n), WH_RC_BADKIND);
  whfree(&n, nullptr, nullptr);
}

TEST(WhPkText, StoredTreesRenderByTheOperatorTable) {
  auto build = [](const std::function<void(Writer &)> &body, int version = 9) {
    Writer w;
    w.version = version;
    w.head();
    body(w);
    w.tag();
    return w.b;
  };
  struct Case {
    std::vector<uint8_t> stream;
    const char *text;
  } cases[] = {
      {build([](Writer &w) {
         w.op(WH_LAND, 2);
         w.op(WH_CEQ, 2);
         w.name(WH_NAME, "a");
         w.name(WH_NAME, "b");
         w.op(WH_CLT, 2);
         w.name(WH_NAME, "c");
         w.name(WH_NAME, "d");
       }),
       "((a=b) and (c<d))"},
      {build([](Writer &w) {
         w.op(WH_IN, 2);
         w.name(WH_NAME, "x");
         w.op(WH_SET, 3);
         w.litn(1);
         w.litn(2);
         w.litc("z");
       }),
       "x in (1, 2, 'z')"},
      {build([](Writer &w) {
         w.op(WH_NIN, 2);
         w.name(WH_NAME, "x");
         w.op(WH_SET, 2);
         w.litn(1);
         w.op(WH_RANB, 2);
         w.litn(3);
         w.litn(7);
       }),
       "x not in (1, 3 thru 7)"},
      {build([](Writer &w) {
         w.op(WH_BETW, 3);
         w.name(WH_NAME, "x");
         w.litn(10);
         w.litn(20);
       }),
       "x between 10 and 20"},
      {build([](Writer &w) {
         w.op(WH_CGT, 2);
         w.name(WH_NAME, "x");
         w.op(WH_ANEG, 1);
         w.name(WH_NAME, "y");
       }),
       "(x>-y)"},
      {build([](Writer &w) {
         w.op(WH_LNOT, 1);
         w.op(WH_ISNL, 1);
         w.name(WH_NAME, "x");
       }),
       "(not (x is null ))"},
      {build([](Writer &w) { w.hdr(WH_NULL, 0, 0); }), "/* NULL */"},
      // A special name is never resolved in listings.
      {build([](Writer &w) {
         w.op(WH_CEQ, 2);
         w.name(WH_NAME, "u");
         w.litc("@VORNUSR");
       }),
       "(u='@VORNUSR')"},
      {build(
           [](Writer &w) {
             w.op(WH_CNE, 2);
             w.name(WH_NAME, "a");
             w.litn(5);
           },
           6),
       "(a not = 5)"},
  };
  for (const Case &c : cases) EXPECT_EQ(pktext(c.stream), c.text);
  // No stored tree, and a damaged one.
  char *t = reinterpret_cast<char *>(1);
  EXPECT_EQ(whpktext(nullptr, &t), WH_RC_BADARGS);
  EXPECT_EQ(t, nullptr);
  std::vector<uint8_t> cut = cases[0].stream;
  cut.resize(cut.size() - 2);
  wh_stored_t s{cut.data(), cut.size()};
  t = reinterpret_cast<char *>(1);
  EXPECT_EQ(whpktext(&s, &t), WH_RC_BADKIND);
  EXPECT_EQ(t, nullptr);
}

TEST(WhUnpackSrv, DamagedStreamsFailWithNoTree) {
  // Cut at every length and with random bytes at random places: 0x80000604 (or 0x8000060b where a mutated
  // constant became a special name inside a set), never a tree on failure; through every server reader.
  Gcb g("ann", "", 0);
  Writer w;
  w.head();
  w.op(WH_LOR, 2);
  w.op(WH_IN, 2);
  w.name(WH_NAME, "name", 8, 0, 1, 8);
  w.op(WH_SET, 2);
  w.litc("@VORNUSR");
  w.litc("bob");
  w.op(WH_BETW, 3);
  w.name(WH_NAME, "x");
  w.litn(1);
  w.litn(2);
  w.tag();
  auto check = [&](const std::vector<uint8_t> &b, bool mustfail) {
    // Exactly sized (and never null), so that a read past it is seen under the address checker.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.empty() ? 1 : b.size()]);
    if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
    wh_stored_t s{exact.get(), b.size()};
    wh_node_t *t = reinterpret_cast<wh_node_t *>(1);
    hs_rc_t rc = whunpacksrv(&s, &t, nullptr);
    if (mustfail) {
      EXPECT_EQ(rc, WH_RC_BADKIND);
    }
    if (rc != 0) {
      EXPECT_TRUE(rc == WH_RC_BADKIND || rc == WH_RC_BADSET) << std::hex << rc;
      EXPECT_EQ(t, nullptr);
    }
    whfree(&t, nullptr, nullptr);
    wh_plan_t *plan = nullptr;
    ASSERT_EQ(whplanalloc(&plan), 0);
    rc = whunpackctx(g.g.get(), &s, plan, &plan->root);
    if (mustfail) {
      EXPECT_NE(rc, 0);
    }
    if (rc != 0) {
      EXPECT_TRUE(rc == WH_RC_BADKIND || rc == WH_RC_BADSET || rc == WH_RC_NOMEM) << std::hex << rc;
      EXPECT_EQ(plan->root, nullptr);
    }
    vnwhfree(plan);
  };
  for (size_t len = 0; len < w.b.size(); ++len) {
    check(std::vector<uint8_t>(w.b.begin(), w.b.begin() + static_cast<long>(len)), true);
  }
  std::mt19937 rng(53);
  for (int i = 0; i < 4000; ++i) {
    std::vector<uint8_t> m = w.b;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) m[rng() % m.size()] = static_cast<uint8_t>(rng());
    check(m, false);
  }
  for (int i = 0; i < 500; ++i) {
    std::vector<uint8_t> m(rng() % 200);
    for (auto &x : m) x = static_cast<uint8_t>(rng());
    check(m, false);
  }
}

namespace {

// `name = '<lit>'` as the nodes of one section of the given version, closed by its tag.
void cmpnodes(Writer &w, const std::string &lit) {
  w.op(WH_CEQ, 2);
  w.name(WH_NAME, "name", 8, 0, 1, 8);
  w.litc(lit);
  w.tag();
}

// A stream of `chain` "0006" sections (the first with the prefix), each pointing at the next, then a "0009"
// section with `name = '<lit9>'`; chain 1 with point false: one "0006" section that points nowhere.
std::vector<uint8_t> embedded(const std::string &lit6, const std::string &lit9, int chain = 1, bool point = true) {
  std::vector<uint8_t> out;
  for (int i = 0; i < chain; ++i) {
    Writer w6;
    w6.version = 6;
    if (i == 0) {
      w6.head();
    } else {
      w6.section(false);
    }
    const size_t root = w6.b.size();
    cmpnodes(w6, lit6);
    if (point) {
      // The distance from the end of the host fields to the next section rides in the high halves of the
      // root's kind and child count words.
      const uint32_t dist = static_cast<uint32_t>(w6.b.size() - root);
      w6.b[root] = static_cast<uint8_t>(dist >> 24);
      w6.b[root + 1] = static_cast<uint8_t>(dist >> 16);
      w6.b[root + 4] = static_cast<uint8_t>(dist >> 8);
      w6.b[root + 5] = static_cast<uint8_t>(dist);
    }
    out.insert(out.end(), w6.b.begin(), w6.b.end());
  }
  if (point) {
    Writer w9;
    w9.section(false);
    cmpnodes(w9, lit9);
    out.insert(out.end(), w9.b.begin(), w9.b.end());
  }
  return out;
}

}  // namespace

TEST(WhUnpackSrv, TreesEmbeddedInATree) {
  Gcb g("ada", "", 0);
  // A "0006" section that points at its "0009" copy: every reader gives the embedded tree, special names
  // resolved through the block, and the position ends after the embedded section.
  const std::vector<uint8_t> both = embedded("six", "@VORNUSR");
  struct Case {
    const char *what;
    std::vector<uint8_t> stream;
    hs_rc_t rc;
    const char *lit;   // the constant read through whunpacktree with the block
    int version;       // the reading state after the read
  } cases[] = {
      {"0006 pointing at 0009", both, 0, "ADA", 9},
      {"0006 pointing nowhere", embedded("@VORNUSR", "", 1, false), 0, "ADA", 6},
      {"a chain of 16 sections", embedded("six", "nine", 16), 0, "nine", 9},
      {"a chain of 17 sections is refused", embedded("six", "nine", 17), WH_RC_BADKIND, nullptr, 0},
  };
  for (const Case &c : cases) {
    size_t pos = 0;
    wh_rdstate_t st{0, 0, 0};
    uint8_t flag = 7;
    wh_node_t *t = reinterpret_cast<wh_node_t *>(1);
    EXPECT_EQ(whunpacktree(g.g.get(), nullptr, c.stream.data(), c.stream.size(), &pos, &st, &flag, &t, nullptr),
              c.rc)
        << c.what;
    if (c.rc != 0) {
      EXPECT_EQ(t, nullptr) << c.what;
      EXPECT_EQ(pos, 0u) << c.what;
      continue;
    }
    ASSERT_NE(t, nullptr) << c.what;
    EXPECT_EQ(littext(whgetkid(t, 1)), c.lit) << c.what;
    EXPECT_EQ(pos, c.stream.size()) << c.what;
    EXPECT_EQ(st.version, c.version) << c.what;
    EXPECT_EQ(flag, 0) << c.what;
    whfree(&t, nullptr, nullptr);
  }
  // The planner's reader and the plain reader take the embedded tree as well.
  wh_stored_t s{both.data(), both.size()};
  wh_node_t *t = nullptr;
  ASSERT_EQ(whunpacksrv(&s, &t, nullptr), 0);
  EXPECT_EQ(littext(whgetkid(t, 1)), "@VORNUSR");
  whfree(&t, nullptr, nullptr);
  wh_plan_t *plan = nullptr;
  ASSERT_EQ(whplanalloc(&plan), 0);
  ASSERT_EQ(whunpackctx(g.g.get(), &s, plan, &plan->root), 0);
  EXPECT_EQ(littext(whgetkid(plan->root, 1)), "ADA");
  EXPECT_EQ(plan->version, 9);
  vnwhfree(plan);
  // A distance past the end of the stream: refused, no tree.
  std::vector<uint8_t> far = both;
  far.resize(far.size() - 20);
  size_t pos = 0;
  wh_rdstate_t st{0, 0, 0};
  EXPECT_EQ(whunpacktree(g.g.get(), nullptr, far.data(), far.size(), &pos, &st, nullptr, &t, nullptr), WH_RC_BADKIND);
  EXPECT_EQ(t, nullptr);
}

TEST(WhUnpackSrv, AVersion6StateReadsFromTheSectionIntoTheCallersRoot) {
  Gcb g("bo", "", 0);
  const std::vector<uint8_t> one = embedded("@VORNUSR", "", 1, false);
  // Positioned at the section tag with the state saying version 6: no prefix, the caller's root is filled.
  wh_node_t *root = nullptr;
  ASSERT_EQ(whnewnode(&root), 0);
  wh_node_t *t = root;
  size_t pos = 4;
  wh_rdstate_t st{0, 6, 0};
  uint8_t flag = 7;
  ASSERT_EQ(whunpacktree(g.g.get(), nullptr, one.data(), one.size(), &pos, &st, &flag, &t, nullptr), 0);
  EXPECT_EQ(t, root);
  EXPECT_EQ(t->kind, WH_CEQ);
  EXPECT_EQ(littext(whgetkid(t, 1)), "BO");
  EXPECT_EQ(pos, one.size());
  EXPECT_EQ(flag, 7);  // no prefix was read
  whfree(&t, nullptr, nullptr);
  // The same position read without the state: the tag is taken for a prefix and the rest is refused.
  pos = 4;
  st = wh_rdstate_t{0, 0, 0};
  EXPECT_EQ(whunpacktree(g.g.get(), nullptr, one.data(), one.size(), &pos, &st, &flag, &t, nullptr), WH_RC_BADKIND);
  EXPECT_EQ(t, nullptr);
  // Version 6 without a root to fill.
  t = nullptr;
  pos = 4;
  st = wh_rdstate_t{0, 6, 0};
  EXPECT_EQ(whunpacktree(g.g.get(), nullptr, one.data(), one.size(), &pos, &st, &flag, &t, nullptr), WH_RC_BADTREE);
  // A damaged section releases the caller's root too.
  ASSERT_EQ(whnewnode(&t), 0);
  std::vector<uint8_t> cut(one.begin(), one.end() - 3);
  pos = 4;
  st = wh_rdstate_t{0, 6, 0};
  EXPECT_EQ(whunpacktree(g.g.get(), nullptr, cut.data(), cut.size(), &pos, &st, &flag, &t, nullptr), WH_RC_BADKIND);
  EXPECT_EQ(t, nullptr);
}
