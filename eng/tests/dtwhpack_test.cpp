// The stored WHERE form writer and the base-16 floating form: a golden stored tree, read back by the
// stored-tree reader, refused node kinds, the block chain, and the edges of the base-16 form.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "datran.h"
#include "dtwhpack.h"
#include "hsbigend.h"
#include "hsxltab.h"
#include "zfield.h"
#include "hsmem.h"
#include "whnode.h"
#include "whunpack.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char *text) {
  Bytes out;
  for (const char *p = text; *p != '\0';) {
    if (*p == ' ' || *p == '\n') {
      ++p;
      continue;
    }
    if (*p == '\'') {  // a quoted character
      out.push_back(static_cast<uint8_t>(p[1]));
      p += 3;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

wh_node_t *mk(int16_t kind, int16_t vtype) {
  wh_node_t *n = nullptr;
  EXPECT_EQ(whnewnode(&n), 0);
  n->kind = kind;
  n->vtype = vtype;
  return n;
}

wh_node_t *name(const char *s, int16_t vtype, int16_t collen, int64_t offset, int32_t colnum) {
  wh_node_t *n = mk(WH_NAME, vtype);
  n->u.name.namelen = static_cast<int16_t>(std::strlen(s));
  std::memcpy(n->u.name.name, s, std::strlen(s));
  n->u.name.collen = collen;
  n->u.name.offset = offset;
  n->u.name.colnum = colnum;
  return n;
}

wh_node_t *op(int16_t kind, std::initializer_list<wh_node_t *> kids) {
  wh_node_t *n = mk(kind, 0);
  int32_t i = 0;
  for (wh_node_t *k : kids) EXPECT_EQ(whsetkid(n, i++, k), 0);
  return n;
}

// a > 1 and b in (1,2,3) and c = 'x'
wh_node_t *sample() {
  wh_node_t *one = mk(WH_LITN, -8);
  one->u.litn.value = 1.0;
  wh_node_t *set = mk(WH_SETN, 0);
  set->u.set.width = 8;
  set->u.set.count = 3;
  auto *vals = static_cast<double *>(hsmalloc(3 * sizeof(double)));
  vals[0] = 1;
  vals[1] = 2;
  vals[2] = 3;
  set->u.set.list = vals;
  wh_node_t *x = mk(WH_LITC, 1);
  x->u.litc.len = 1;
  x->u.litc.buf[0] = 'x';
  x->u.litc.text = x->u.litc.buf;
  return op(WH_LAND, {op(WH_LAND, {op(WH_CGT, {name("a", -8, 8, 0, 1), one}),
                                   op(WH_IN, {name("b", -8, 8, 8, 2), set})}),
                      op(WH_CEQ, {name("c", 1, 1, 16, 3), x})});
}

Bytes flatten(const dt_blk_t *head) {
  Bytes out(static_cast<size_t>(dtblklen(head)));
  dtblkcopy(head, out.data());
  return out;
}

TEST(StoredWhere, GoldenFormOfASampleTree) {
  wh_node_t *tree = sample();
  dt_blk_t *head = nullptr;
  ASSERT_EQ(dtwhpack(tree, XM_POOL_PROCESS, &head), 0);
  Bytes got = flatten(head);
  const Bytes want = hex(
      "'0''0''0''6'00 'S''U''N''O''S'202020 'S''U''N''O''S'202020"
      "000000DD 00000002 00000000"                          // and
      " 000000DD 00000002 00000000"                         //  and
      "  00000108 00000002 00000000"                        //   >
      "   00000001 00000000 FFFFFFF8 00000001 'a' 00000008 00000000 00000001"  // a
      "   00000002 00000000 FFFFFFF8 4110000000000000 000000000000F03F 00000000"  // 1
      "  000000F1 00000002 00000000"                        //   in
      "   00000001 00000000 FFFFFFF8 00000001 'b' 00000008 00000008 00000002"  // b
      "   0000001E 00000000 00000000 00000008 00000003"     //   (1,2,3)
      "    4110000000000000 4120000000000000 4130000000000000"
      " 00000104 00000002 00000000"                         //  =
      "  00000001 00000000 00000001 00000001 'c' 00000001 00000010 00000003"  // c
      "  00000003 00000002 00000001 'x'00"                  // 'x'
      "'0''0''0''6'00");
  ASSERT_EQ(got.size(), want.size() + 4);
  EXPECT_EQ(dtibget(got.data(), 4), static_cast<int64_t>(want.size()));
  EXPECT_EQ(Bytes(got.begin() + 4, got.end()), want);

  // The stored-tree reader rebuilds the same tree.
  wh_node_t *back = nullptr;
  ASSERT_EQ(whunpack(got.data(), got.size(), &back, nullptr), 0);
  dt_blk_t *again = nullptr;
  ASSERT_EQ(dtwhpack(back, XM_POOL_PROCESS, &again), 0);
  EXPECT_EQ(flatten(again), got);
  dtblkfree(XM_POOL_PROCESS, head);
  dtblkfree(XM_POOL_PROCESS, again);
  whfree(&back, nullptr, nullptr);
  whfree(&tree, nullptr, nullptr);
}

TEST(StoredWhere, LongFormsSpanBlocksWithoutSplittingAField) {
  // An operator with 300 name children: more than one 500-byte block and more than the 13 children of one
  // node record. A text literal longer than a block gets a block of its own size.
  wh_node_t *root = mk(WH_LOR, 0);
  for (int32_t i = 0; i < 300; ++i) ASSERT_EQ(whsetkid(root, i, name("col", -8, 8, 8 * i, i + 1)), 0);
  wh_node_t *big = mk(WH_LITC, 700);
  std::string text(700, 'q');
  big->u.litc.len = 700;
  big->u.litc.text = static_cast<char *>(hsmalloc(701));
  std::memcpy(big->u.litc.text, text.c_str(), 701);
  ASSERT_EQ(whsetkid(root, 300, big), 0);
  dt_blk_t *head = nullptr;
  ASSERT_EQ(dtwhpack(root, XM_POOL_PROCESS, &head), 0);
  int blocks = 0;
  for (const dt_blk_t *b = head; b != nullptr; b = b->next) {
    ++blocks;
    EXPECT_TRUE(b->used <= DT_BLKDATA || b->used == 700) << b->used;
  }
  EXPECT_GT(blocks, 10);
  Bytes got = flatten(head);
  wh_node_t *back = nullptr;
  ASSERT_EQ(whunpack(got.data(), got.size(), &back, nullptr), 0);
  ASSERT_EQ(whkidcount(back), 301);
  EXPECT_EQ(whgetkid(back, 299)->u.name.colnum, 300);
  EXPECT_EQ(std::string(whgetkid(back, 300)->u.litc.text, 700), text);
  dtblkfree(XM_POOL_PROCESS, head);
  whfree(&back, nullptr, nullptr);
  whfree(&root, nullptr, nullptr);
}

TEST(StoredWhere, KindsWithoutAStoredFormAreRefused) {
  for (int16_t kind : {WH_SUBQ, WH_SYM, WH_TABL, WH_NTGR, WH_EXTL}) {
    wh_node_t *root = op(WH_CEQ, {name("a", -8, 8, 0, 1), mk(kind, 0)});
    dt_blk_t *head = reinterpret_cast<dt_blk_t *>(1);
    EXPECT_EQ(dtwhpack(root, XM_POOL_PROCESS, &head), DT_RC_FAILED) << kind;
    EXPECT_EQ(head, nullptr);
    whfree(&root, nullptr, nullptr);
  }
}

TEST(Base16Float, EdgeCases) {
  auto missing = [](uint8_t kind) {
    return std::bit_cast<double>(0xFFFF000000000000ULL | (static_cast<uint64_t>(kind) << 40));
  };
  struct Case {
    double v;
    const char *want;
  } cases[] = {
      {1.0, "4110000000000000"},        {-1.0, "C110000000000000"},       {0.0, "0000000000000000"},
      {-0.0, "0000000000000000"},       {1e300, "7FFFFFFFFFFFFFFF"},      {-1e300, "FFFFFFFFFFFFFFFF"},
      {1e-300, "0010000000000000"},     {-1e-300, "8010000000000000"},    {0.5, "4080000000000000"},
      {missing(0xD1), "2E00000000000000"}, {missing(0xD2), "5F00000000000000"},
      {missing(0xBE), "4100000000000000"}, {missing(0xA5), "5A00000000000000"},
  };
  for (const auto &c : cases) {
    unsigned char out[8];
    dtrbput(c.v, out, 8);
    EXPECT_EQ(Bytes(out, out + 8), hex(c.want)) << c.v;
    double back = dtrbget(out, 8);
    if (std::fabs(c.v) < 1e70 && std::fabs(c.v) > 1e-70) {
      EXPECT_EQ(back, c.v);
    }
  }
  // Missing values come back as the same missing value.
  unsigned char m[8];
  dtrbput(missing(0xBE), m, 8);
  EXPECT_EQ(std::bit_cast<uint64_t>(dtrbget(m, 8)), std::bit_cast<uint64_t>(missing(0xBE)));
  // A shorter store keeps the first n bytes and leaves the rest alone.
  unsigned char part[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  dtrbput(1.0, part, 3);
  EXPECT_EQ(Bytes(part, part + 8), hex("41 10 00 09 09 09 09 09"));
  // Within range every double survives the round trip.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; ++i) {
    double v = std::ldexp(static_cast<double>(rng() >> 11) / 9007199254740992.0 + 0.5, static_cast<int>(rng() % 400) - 200);
    if (rng() & 1) v = -v;
    unsigned char b[8];
    dtrbput(v, b, 8);
    ASSERT_EQ(dtrbget(b, 8), v);
  }
  unsigned char in[3] = {'a', 'b', 0xFE}, out[3];
  dtxlfrom(in, 3, out);
  EXPECT_EQ(std::memcmp(in, out, 3), 0);
}

}  // namespace
