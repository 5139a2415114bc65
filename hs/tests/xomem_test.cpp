// The member interface over the stub engine module: reads through the two operation sets, positioning,
// requests, writes, the view rules, member information, deletion, and assignments kept while members are open.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stubroot.h"
#include "xhlib.h"
#include "xomem.h"

namespace {

constexpr hs_rc_t kEod = hs_rc(0x00010001);

void blank(char *field, size_t n, const char *text) {
  std::memset(field, ' ', n);
  std::memcpy(field, text, std::strlen(text));
}

stub_member *add_member(stub_state *s, const char *name, const char *type, int64_t rows) {
  for (auto &m : s->members) {
    if (!m.used) {
      m.used = 1;
      blank(m.name, 32, name);
      blank(m.type, 8, type);
      m.nrows = rows;
      m.reclen = 16;
      return &m;
    }
  }
  return nullptr;
}

xo_openreq_t request(const char *libref, const char *name, uint32_t flags, const char *type = "") {
  xo_openreq_t r{};
  blank(r.nb.libref, 8, libref);
  r.nb.namelen = static_cast<int16_t>(std::strlen(name));
  blank(r.nb.name, 32, name);
  blank(r.nb.type, 8, type);
  r.flags = flags;
  r.one = 1;
  return r;
}

int64_t rowno(const void *row) {
  int64_t v;
  std::memcpy(&v, row, 8);
  return v;
}

hpde_req_t req(char letter, int64_t value = 0) {
  hpde_req_t r{};
  r.letter = letter;
  r.value = value;
  return r;
}

bool has_line(const std::vector<std::string> &lines, const std::string &part) {
  for (const auto &l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

class XoMem : public stubroot::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    ASSERT_EQ(xhlassign("MEMLIB  ", "VORNENG ", nullptr, 0, 0, ""), 0);
    take();
  }
  void TearDown() override {
    xhldasgn("MEMLIB  ");
    Fixture::TearDown();
  }
  xo_member_t *open(const char *name, uint32_t flags, hs_rc_t want = 0, const char *type = "") {
    xo_openreq_t r = request("MEMLIB", name, flags, type);
    xo_member_t *m = nullptr;
    EXPECT_EQ(xoopen(&m, &r), want) << name;
    return m;
  }
};

TEST_F(XoMem, ReadsAHundredThousandRowsThroughBothSets) {
  add_member(eng, "BIG", "DATA", 100000);
  xo_member_t *m = open("BIG", 0x1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::memcmp(m->tag, "OFID", 4), 0);
  EXPECT_EQ(std::string(m->nb.type, 8), "DATA    ");  // a blank type opens as DATA
  EXPECT_EQ(m->ncols, 2);                             // columns are fetched for input opens
  EXPECT_EQ(m->cur, &m->setB);
  int64_t n = 0;
  void *row = nullptr;
  hs_rc_t rc;
  while ((rc = m->cur->read(m->cur->context, &row)) == 0) {
    ASSERT_EQ(rowno(row), ++n);
    if (n == 1) {
      EXPECT_EQ(m->cur, &m->setA);  // after the first row, rows come straight from the engine
      EXPECT_EQ(m->counter, 1);
    }
  }
  EXPECT_EQ(rc, kEod);
  EXPECT_EQ(n, 100000);
  EXPECT_EQ(eng->reads, 100001);
  EXPECT_EQ(xoseteof(m, rc, nullptr, &row), 0);
  EXPECT_EQ(row, nullptr);
  EXPECT_TRUE(m->status & XO_EOD);
  EXPECT_EQ(m->cur, &m->setB);
  EXPECT_EQ(xoread(m, &row), kEod);
  EXPECT_EQ(row, nullptr);
  // Every read answers end of data at once with bit 0x4000, without the engine.
  ASSERT_EQ(xcrewind(m), 0);
  EXPECT_EQ(m->counter, 0);
  EXPECT_EQ(eng->last_req, 'd');
  m->flags2 |= XO_ALLEOD;
  int reads = eng->reads;
  EXPECT_EQ(xoread(m, &row), kEod);
  EXPECT_EQ(eng->reads, reads);
  m->flags2 &= ~XO_ALLEOD;
  ASSERT_EQ(xoread(m, &row), 0);  // rewound: the first row again
  EXPECT_EQ(rowno(row), 1);
  EXPECT_EQ(xonext(m, &row, nullptr), 0);
  EXPECT_EQ(rowno(row), 2);
  EXPECT_EQ(eng->readnexts, 1);
  EXPECT_EQ(xoclose(m, 3), 0);
  EXPECT_EQ(eng->closes, 1);
  EXPECT_EQ(eng->last_close_mode, 3);
}

TEST_F(XoMem, Positioning) {
  add_member(eng, "TEN", "DATA", 10);
  void *row = nullptr;
  struct SkipCase {
    int before;     // rows read first
    int64_t count;  // rows skipped
    hs_rc_t rc;
    int64_t row;    // row delivered, 0 none
    bool eod;
  } skips[] = {
      {2, 3, 0, 6, false},   // the 4th row after the current one
      {8, 3, 0, 0, true},    // fewer rows remain: the end flag
      {0, 1, hs_rc(0x8004002C), 0, false},  // no row read yet
  };
  for (const auto &c : skips) {
    SCOPED_TRACE(c.before);
    xo_member_t *m = open("TEN", 0x1);
    ASSERT_NE(m, nullptr);
    m->status |= XO_POINTOK;
    for (int i = 0; i < c.before; i++) ASSERT_EQ(m->cur->read(m->cur->context, &row), 0);
    hpde_req_t r = req('&', c.count);
    row = nullptr;
    EXPECT_EQ(xopoint(m, &r, &row), c.rc);
    if (c.row != 0) {
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(rowno(row), c.row);
    }
    EXPECT_EQ((m->status & XO_EOD) != 0, c.eod);
    if (c.eod) {
      EXPECT_EQ(xopoint(m, &r, &row), hs_rc(0x8004002C));  // at end of data
    }
    xoclose(m, 0);
  }

  // '@': the engine takes the key with capability 0x20, else the key becomes the engine's request.
  for (unsigned char cap : {0x00, 0x20}) {
    eng->caps[8] = cap;
    xo_member_t *m = open("TEN", 0x1);
    ASSERT_NE(m, nullptr);
    m->status |= XO_POINTOK;
    hpde_req_t r = req('@', 7);
    ASSERT_EQ(xopoint(m, &r, &row), 0);
    EXPECT_EQ(rowno(row), 7);
    EXPECT_EQ(eng->last_req, cap ? '@' : '\0');
    EXPECT_EQ(eng->last_req_value, 7);
    if (cap) {
      EXPECT_EQ(m->cur, &m->setA);
    }
    xoclose(m, 0);
  }
  eng->caps[8] = 0;

  // Letters 'l' and 'p' need both positioning rights, or 0x100 with capability 0x40.
  struct LetterCase {
    uint32_t flags;
    unsigned char cap;
    char letter;
    hs_rc_t rc;
  } letters[] = {
      {0x1, 0, 'p', hs_rc(0x8004002B)},   {0x1, 0, 'l', hs_rc(0x8004002B)},
      {0x201, 0, 'p', 0},                 {0x101, 0x40, 'l', 0},
      {0x101, 0, 'l', hs_rc(0x8004002B)}, {0x1, 0, 'c', 0},
      {0x1, 0, '*', 0},
  };
  for (const auto &c : letters) {
    SCOPED_TRACE(std::string(1, c.letter) + " flags " + std::to_string(c.flags));
    eng->caps[8] = c.cap;
    xo_member_t *m = open("TEN", c.flags);
    ASSERT_NE(m, nullptr);
    hpde_req_t r = req(c.letter);
    EXPECT_EQ(xosetreq(m, &r), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(eng->last_req, c.letter == '*' ? '\0' : c.letter);
      EXPECT_EQ(m->reqkind, c.letter == 'p' || c.letter == 'l' ? 'p' : c.letter == 'c' ? 'n' : 0);
    }
    xoclose(m, 0);
  }
  eng->caps[8] = 0;

  // Positioning needs the caller's permission and a member that is not written.
  xo_member_t *m = open("TEN", 0x1);
  hpde_req_t n = req('n');
  EXPECT_EQ(xopoint(m, &n, &row), hs_rc(0x8004000D));
  m->status |= XO_DIRECT;  // straight to the engine
  ASSERT_EQ(xopoint(m, &n, &row), 0);
  EXPECT_EQ(rowno(row), 1);
  xoclose(m, 0);
  m = open("OUT", 0x2);
  m->status |= XO_POINTOK;
  EXPECT_EQ(xopoint(m, &n, &row), hs_rc(0x80040028));
  xoclose(m, 0);
}

TEST_F(XoMem, RewindAndDeferredRequests) {
  add_member(eng, "FIVE", "DATA", 5);
  xo_member_t *m = open("FIVE", 0x1);
  m->status |= XO_POINTOK;
  void *row;
  ASSERT_EQ(xoread(m, &row), 0);
  ASSERT_EQ(m->cur->read(m->cur->context, &row), 0);
  hpde_req_t d = req('d');
  EXPECT_EQ(xosetreq(m, &d), 0);
  EXPECT_EQ(m->counter, 0);
  EXPECT_EQ(m->cur, &m->setB);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&eng->last_req_value), 8), "ALL     ");
  ASSERT_EQ(xoread(m, &row), 0);
  EXPECT_EQ(rowno(row), 1);
  // Deferred: the request is kept and sent with the next read.
  m->deferred = 1;
  hpde_req_t at = req('@', 4);
  ASSERT_EQ(xosetreq(m, &at), 0);
  EXPECT_NE(m->pending, nullptr);
  ASSERT_EQ(m->cur->read(m->cur->context, &row), 0);
  EXPECT_EQ(eng->last_req, '#');
  EXPECT_EQ(rowno(row), 4);
  EXPECT_EQ(m->pending, nullptr);
  xoclose(m, 0);
}

TEST_F(XoMem, Writes) {
  unsigned char data[16] = {'r', 'o', 'w'};
  void *row = nullptr;
  // Output: the first write asks the engine to prepare loading, then rows are appended.
  xo_member_t *m = open("NEW", 0x2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(xowrite(m, &row), hs_rc(0x8004002E));  // no row to append
  EXPECT_EQ(eng->loads, 1);
  row = data;
  ASSERT_EQ(xowrite(m, &row), 0);
  EXPECT_EQ(eng->appends, 1);
  EXPECT_EQ(eng->loads, 1);
  EXPECT_EQ(std::memcmp(eng->members[0].lastrow, "row", 3), 0);
  EXPECT_EQ(m->counter, 1);
  EXPECT_EQ(m->cur, &m->setA);  // further appends go straight to the engine
  ASSERT_NE(row, nullptr);
  std::memcpy(row, "two", 3);
  ASSERT_EQ(m->cur->write(m->cur->context, &row), 0);
  EXPECT_EQ(std::memcmp(eng->members[0].lastrow, "two", 3), 0);
  xoclose(m, 0);
  // The engine prepares the row itself.
  eng->load_gives_row = 1;
  m = open("NEW", 0x2);
  row = nullptr;
  EXPECT_EQ(xowrite(m, &row), 0);
  EXPECT_EQ(eng->appends, 3);
  xoclose(m, 0);
  // A failed load is kept in the handle.
  eng->load_status = hs_rc(0x80040099);
  m = open("NEW", 0x2);
  row = data;
  EXPECT_EQ(xowrite(m, &row), hs_rc(0x80040099));
  EXPECT_EQ(m->uservalue, hs_rc(0x80040099));
  xoclose(m, 0);
  eng->load_status = 0;
  // Input members refuse writes; an update the engine does not support is named.
  m = open("NEW", 0x1);
  EXPECT_EQ(xowrite(m, &row), hs_rc(0x80040028));
  xoclose(m, 0);
  m = open("NEW", 0x8);
  take();
  eng->write_status = hs_rc(0x8001000B);
  row = data;
  EXPECT_EQ(xowrite(m, &row), hs_rc(0x80040007));
  auto lines = take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("The operation is not supported by the engine of this library: VORNENG"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(m->status & XO_EOD);
  eng->write_status = 0;
  EXPECT_EQ(xowrite(m, &row), 0);
  EXPECT_EQ(m->reqkind, 'n');
  EXPECT_FALSE(m->status & XO_EOD);
  eng->caps[2] = 0x10;  // a write ends the row stream
  EXPECT_EQ(xowrite(m, &row), 0);
  EXPECT_TRUE(m->status & XO_EOD);
  eng->caps[2] = 0;
  xoclose(m, 0);
}

TEST_F(XoMem, ViewRules) {
  struct Case {
    uint32_t flags;
    uint64_t header;
    hs_rc_t rc;
  } cases[] = {
      {0x2, 0x1, hs_rc(0x8004003E)},    {0x4008, 0x1, hs_rc(0x8004003F)}, {0x8, 0x2, hs_rc(0x80040008)},
      {0x1, 0x2, hs_rc(0x80040028)},    {0x2, 0x4, hs_rc(0x80040028)},    {0x1, 0x0, 0},
      {0x1001, 0x2, 0},                 {0x1, 0x1, 0},                    {0x4008, 0x4, 0},
      {0x400A, 0x7, hs_rc(0x80010005)},
  };
  stub_member *v = add_member(eng, "V1", "VIEW", 0);
  std::memcpy(v->header, "ZORDSV  ", 8);
  add_member(dsv, "V1", "VIEW", 3);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + " header " + std::to_string(c.header));
    std::memcpy(v->header + 8, &c.header, 8);
    int dsvopens = dsv->opens, engopens = eng->opens;
    take();
    xo_member_t *m = open("V1", c.flags, c.rc);
    auto lines = take();
    // The header cursor lives as long as the member: closed with a refused open or at the member's close.
    EXPECT_EQ(eng->cursors_open, c.rc == 0 ? 1 : 0);
    if (c.rc != 0) {
      EXPECT_EQ(m, nullptr);
      ASSERT_FALSE(lines.empty());
      if (c.rc == hs_rc(0x8004003E))
        EXPECT_EQ(lines[0], "MEMLIB.V1.DATA MEMLIB.V1.VIEW");
      else if (c.rc == hs_rc(0x80010005))
        EXPECT_NE(lines[0].find("The view MEMLIB.V1.VIEW cannot be opened for output or update."), std::string::npos)
            << lines[0];
      else
        EXPECT_EQ(lines[0], "MEMLIB.V1.VIEW");
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(dsv->opens, dsvopens + 1);  // served by the engine the header names
    EXPECT_EQ(eng->opens, engopens);
    EXPECT_EQ(dsv->viewcursor_seen, 1);
    dsv->viewcursor_seen = 0;
    void *row;
    if (!(c.flags & 0x4008)) {
      ASSERT_EQ(xoread(m, &row), 0);
      EXPECT_EQ(rowno(row), 1);
    }
    EXPECT_EQ(xoclose(m, 0), 0);
    EXPECT_EQ(eng->cursors_open, 0);
  }
}

// A cursor on a view that a table of the same name shadows is refused for writing.
TEST_F(XoMem, ViewCursorBesideATable) {
  stub_member *v = add_member(eng, "W", "VIEW", 0);
  std::memcpy(v->header, "VORNDSV ", 8);
  add_member(eng, "W", "DATA", 1);
  for (uint32_t flags : {0x2u, 0x8u, 0x1u}) {
    xc_openreq_t r{};
    r.nb = request("MEMLIB", "W", 0, "VIEW").nb;
    r.flags = flags;
    xc_cursor_t *c = nullptr;
    take();
    if (flags == 0x1u) {
      ASSERT_EQ(xcopen2(&c, &r), 0);
      EXPECT_EQ(std::memcmp(c->tag, "CFID", 4), 0);
      EXPECT_EQ(c->flags, 0x401u);
      char buf[120];
      int32_t len = sizeof buf;
      ASSERT_EQ(xcread(c, buf, &len), 0);
      EXPECT_EQ(std::string(buf, 8), "VORNDSV ");
      EXPECT_EQ(xcclose(c, 0), 0);
      continue;
    }
    EXPECT_EQ(xcopen2(&c, &r), hs_rc(0x80010005));
    EXPECT_EQ(c, nullptr);
    auto lines = take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("The view MEMLIB.W.VIEW cannot be opened for output or update."), std::string::npos);
  }
  EXPECT_EQ(eng->cursors_open, 0);
}

TEST_F(XoMem, InformationCodes) {
  add_member(eng, "INFO", "DATA", 12);
  xo_member_t *m = open("INFO", 0x1);
  ASSERT_NE(m, nullptr);
  unsigned char v[300];
  auto i32 = [&] { int32_t x; std::memcpy(&x, v, 4); return x; };
  auto i64 = [&] { int64_t x; std::memcpy(&x, v, 8); return x; };
  struct Case {
    int32_t code;
    int64_t want;
    bool wide;
  } local[] = {{3, 12, true}, {41, 12, true}, {4, 7, false}, {5, 0, true}, {11, 12, true},
               {15, 2, false}, {28, 1, false}, {35, 0, false}, {37, 0, false}, {42, 1, true}};
  for (const auto &c : local) {
    std::memset(v, 0xEE, sizeof v);
    ASSERT_EQ(xoinfo(m, c.code, v), 0) << c.code;
    EXPECT_EQ(c.wide ? i64() : i32(), c.want) << c.code;
  }
  EXPECT_EQ(eng->nmeminfo, 0);  // none of these reached the engine as themselves
  ASSERT_EQ(xoinfo(m, 46, v), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(v), 8), "DATA    ");
  ASSERT_EQ(xoinfo(m, 12, v), 0);
  int16_t ll;
  std::memcpy(&ll, v, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(v) + 2, ll), "LABEL");
  int32_t mine = 99;
  ASSERT_EQ(xoinfo(m, 20, &mine), 0);
  EXPECT_EQ(m->uservalue, 99);
  void *p = nullptr;
  ASSERT_EQ(xoinfo(m, 25, &p), 0);
  EXPECT_EQ(p, m->rowbuf);
  void *row;
  ASSERT_EQ(xoread(m, &row), 0);
  ASSERT_EQ(xoinfo(m, 18, &p), 0);
  EXPECT_EQ(p, row);
  // Other codes reach the engine unchanged.
  for (int32_t code : {47, 1000, 16}) {
    ASSERT_EQ(xoinfo(m, code, v), 0);
    EXPECT_EQ(i32(), code * 10);
  }
  ASSERT_EQ(xoinfo(m, 2, v), 0);
  EXPECT_EQ(i64(), 12);
  EXPECT_EQ(std::vector<int32_t>(eng->meminfo_codes, eng->meminfo_codes + eng->nmeminfo),
            (std::vector<int32_t>{47, 1000, 16}));
  EXPECT_EQ(xoforce(m, -999), 0);
  EXPECT_EQ(eng->force_code, -999);
  xoclose(m, 0);
}

TEST_F(XoMem, DeleteAndExists) {
  add_member(eng, "GONE", "DATA", 1);
  add_member(eng, "HELD", "DATA", 1)->locked = 1;
  xo_nameblk_t nb = request("MEMLIB", "GONE", 0, "DATA").nb;
  EXPECT_EQ(xdxst(&nb), 0);
  EXPECT_EQ(std::memcmp(nb.libhandle, "LIBHNDL1", 8), 0);
  EXPECT_EQ(xddel(&nb, 0), 0);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(xdxst(&nb), hs_rc(0x80040011));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(xddel(&nb, 0), hs_rc(0x80040011));
  EXPECT_EQ(take(), std::vector<std::string>{"MEMLIB.GONE.DATA"});
  nb = request("MEMLIB", "HELD", 0, "DATA").nb;
  EXPECT_EQ(xddel(&nb, 0), hs_rc(0x80040013));
  EXPECT_EQ(take(), std::vector<std::string>{"MEMLIB.HELD.DATA"});
  nb = request("NOLIB", "HELD", 0, "DATA").nb;
  EXPECT_EQ(xddel(&nb, 0), hs_rc(0x80040040));
  xo_openreq_t r = request("NOLIB", "X", 0x1);
  xo_member_t *m = nullptr;
  EXPECT_EQ(xoopen(&m, &r), hs_rc(0x80010005));
  r = request("MEMLIB", "NOSUCH", 0x1);
  take();
  EXPECT_EQ(xoopen(&m, &r), hs_rc(0x8004000A));
  EXPECT_TRUE(has_line(take(), "MEMLIB.NOSUCH.DATA"));
}

TEST_F(XoMem, SubHandlesAreFreedAtClose) {
  add_member(eng, "SUBS", "DATA", 1);
  xo_member_t *m = open("SUBS", 0x1);
  for (int list : {1, 2, 1}) {
    auto *s = static_cast<xo_sub_t *>(xmalloc(m->pool, sizeof(xo_sub_t), XM_ZERO));
    s->owner = m;
    s->objsize = 32;
    s->object = xmalloc(m->pool, 32, 0);
    xo_sub_t **head = list == 1 ? &m->subs1 : &m->subs2;
    s->next = *head;
    if (*head != nullptr) (*head)->prev = s;
    *head = s;
  }
  xo_sub_t *second = m->subs1->next;
  EXPECT_EQ(xvputt(m->subs1), 0);
  EXPECT_EQ(m->subs1, second);
  EXPECT_EQ(second->prev, nullptr);
  EXPECT_EQ(xoclose(m, 0), 0);  // frees the rest
}

// The plans a layer hung on the member go first at close, while the member is still whole.
int g_planfrees = 0;
void *g_plans_seen = nullptr;
void count_planfree(xo_member_t *m) {
  ++g_planfrees;
  g_plans_seen = m->getplans;
  m->getplans = nullptr;
}

TEST_F(XoMem, PlansAreFreedAtCloseThroughTheMembersHook) {
  add_member(eng, "PLANS", "DATA", 1);
  xo_member_t *m = open("PLANS", 0x1);
  int token = 0;
  m->getplans = &token;
  m->planfree = count_planfree;
  g_planfrees = 0;
  EXPECT_EQ(xoclose(m, 0), 0);
  EXPECT_EQ(g_planfrees, 1);
  EXPECT_EQ(g_plans_seen, &token);
}

// A libref deassigned or reassigned while members are open stays until its last member closes.
TEST_F(XoMem, AssignmentKeptWhileMembersAreOpen) {
  add_member(eng, "KEEP", "DATA", 3);
  ASSERT_EQ(xhlassign("HOLD    ", "VORNENG ", nullptr, 0, 0, "x=1"), 0);
  xo_openreq_t r = request("HOLD", "KEEP", 0x1);
  xo_member_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(xoopen(&a, &r), 0);
  r = request("HOLD", "KEEP", 0x1);
  ASSERT_EQ(xoopen(&b, &r), 0);
  xh_libent_t *old = a->lib;
  EXPECT_EQ(old->members, b);
  EXPECT_EQ(xhldasgn("HOLD    "), 0);
  EXPECT_EQ(eng->deassigns, 0);
  xh_libinfo_t info{};
  std::memcpy(info.libref, "HOLD    ", 8);
  EXPECT_EQ(xhlinfo(&info), hs_rc(0x80040040));
  void *row;
  ASSERT_EQ(xoread(a, &row), 0);
  ASSERT_EQ(xhlassign("HOLD    ", "VORNENG ", nullptr, 0, 0, "x=2"), 0);
  EXPECT_EQ(xoclose(a, 0), 0);
  EXPECT_EQ(eng->deassigns, 0);
  EXPECT_EQ(xoclose(b, 0), 0);  // the last member: the old assignment goes
  EXPECT_EQ(eng->deassigns, 1);
  ASSERT_EQ(xhlinfo(&info), 0);
  EXPECT_STREQ(info.options, "x=2");
  // The same when a reassignment finds the members.
  r = request("HOLD", "KEEP", 0x1);
  ASSERT_EQ(xoopen(&a, &r), 0);
  ASSERT_EQ(xhlassign("HOLD    ", "VORNENG ", nullptr, 0, 0, "x=3"), 0);
  EXPECT_EQ(eng->deassigns, 1);
  EXPECT_EQ(xoclose(a, 0), 0);
  EXPECT_EQ(eng->deassigns, 2);
  EXPECT_EQ(xhldasgn("HOLD    "), 0);
  EXPECT_EQ(eng->deassigns, 3);
}

// One thread reassigns a libref while another opens, reads and closes a member through it.
TEST_F(XoMem, ReassignWhileAnotherThreadReads) {
  add_member(eng, "RACE", "DATA", 50);
  ASSERT_EQ(xhlassign("RACE    ", "VORNENG ", nullptr, 0, 0, "n=0"), 0);
  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  std::thread reader([&] {
    while (!done.load()) {
      xo_openreq_t r = request("RACE", "RACE", 0x1);
      xo_member_t *m = nullptr;
      if (xoopen(&m, &r) != 0) continue;  // between two assignments
      void *row;
      int64_t n = 0;
      while (m->cur->read(m->cur->context, &row) == 0) n++;
      EXPECT_EQ(n, 50);
      xoclose(m, 0);
      opened++;
    }
  });
  for (int i = 1; i <= 300 || opened.load() < 20; i++) {
    std::string opts = "n=" + std::to_string(i);
    ASSERT_EQ(xhlassign("RACE    ", "VORNENG ", nullptr, 0, 0, opts.c_str()), 0);
  }
  done = true;
  reader.join();
  EXPECT_EQ(xhldasgn("RACE    "), 0);
  EXPECT_EQ(eng->assigns, eng->deassigns + 1);  // MEMLIB stays
  EXPECT_EQ(eng->opens, eng->closes);
  EXPECT_EQ(xhgcb()->first->next, nullptr);  // only MEMLIB is left
}

}  // namespace
