// The backup file format: sections written and read back (full with indexes and deleted rows, incremental,
// raw and coded blocks, old 368-byte descriptors), the header checks, the reader's limits on what the file
// says, and the table-of-contents line.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bkfile.h"

namespace {

// Tests the backup file format in memory, without a real file or server. The helpers build
// sections with known contents, write writes them in the order the backup program uses, and
// readall follows the header and next-positions to get them back. The tests compare the two sides,
// rebuild a file with older descriptors, or change bytes of a valid file and expect an error
// status. The random rows come from fixed seeds, so a failure repeats on the next run.
void setname(int16_t *len, char *field, int width, const std::string &name) {
  *len = static_cast<int16_t>(name.size());
  std::memset(field, ' ', static_cast<size_t>(width));
  std::memcpy(field, name.data(), name.size());
}

// Column type 1 is a number and 2 is text, with a format name to match. Only K gets a nonzero
// flag, so a test can tell whether flags were carried over or lost.
bk_coldesc_t column(const std::string &name, int32_t type, int32_t length, int32_t offset) {
  bk_coldesc_t c;
  std::memset(&c, 0, sizeof c);
  c.type = type;
  c.length = length;
  c.offset = offset;
  setname(&c.namelen, c.name, 32, name);
  setname(&c.labellen, c.label, 256, "label of " + name);
  setname(&c.fmtlen, c.fmt, 32, type == 1 ? "BEST" : "$CHAR");
  c.fmtw = 12;
  c.fmtd = type == 1 ? 2 : 0;
  setname(&c.infmtlen, c.infmt, 32, "");
  c.flags = name == "K" ? 0x1000u : 0u;
  return c;
}

// A table of rows of 32 bytes: K (number), S (16 characters), then _BK0001_, _BK0003_ (numbers) and _BK0002_.
constexpr int32_t ROWLEN = 41;

// Fills only what a caller of the writer must supply. Positions such as next and rowpos, and the
// index count, stay 0 here, and the tests check the values found after reading back.
bk_section_t section(bool full, const std::string &name) {
  bk_section_t s;
  std::memset(&s.ent, 0, sizeof s.ent);
  std::memset(&s.attr, 0, sizeof s.attr);
  s.ent.version = BK_ENTVERSION;
  setname(&s.ent.namelen, s.ent.name, 32, name);
  s.ent.created = 2000000000.5;
  s.ent.lastfull = 2000001000.25;
  s.ent.incseq = full ? 1 : 3;
  s.ent.count = 4;
  s.ent.rowlen = ROWLEN;
  s.ent.full = full ? 1 : 0;
  s.cols = {column("K", 1, 8, 0), column("S", 2, 16, 8), column("_BK0001_", 1, 8, 24), column("_BK0003_", 1, 8, 32),
            column("_BK0002_", 2, 1, 40)};
  // Zero-based positions in s.cols. _BK0003_ stands before _BK0002_ in the row, hence bk2 is 4 and
  // bk3 is 3.
  s.ent.bk1 = 2;
  s.ent.bk2 = 4;
  s.ent.bk3 = 3;
  if (full) {
    // The bytes vary with their position, so a block copied with a shift or cut short would show
    // up in the later comparisons.
    for (int i = 0; i < 664; i++) s.attr.header[i] = static_cast<uint8_t>(i * 7);
    for (int i = 0; i < 28; i++) s.attr.ext[i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < 528; i++) s.attr.sortinfo[i] = static_cast<uint8_t>(i);
    bk_section_t::index_t x;
    std::memset(&x.desc, 0, sizeof x.desc);
    setname(&x.desc.namelen, x.desc.name, 32, "KS");
    x.desc.flags = 0x41;
    // A key over two columns, so that the reader has to handle more than one key name for an
    // index.
    for (const char *k : {"K", "S"}) {
      bk_keyname_t kn;
      setname(&kn.len, kn.name, 32, k);
      x.keys.push_back(kn);
    }
    s.indexes.push_back(x);
  }
  return s;
}

// Row i: a repetitive row when `plain`, else random bytes; every seventh row is marked deleted.
std::vector<uint8_t> row(int64_t i, bool plain, std::mt19937 *rng) {
  std::vector<uint8_t> r(ROWLEN, ' ');
  double k = static_cast<double>(i), stamp = 2000002000.0 + static_cast<double>(i), rn = static_cast<double>(i + 1);
  std::memcpy(r.data(), &k, 8);
  std::memcpy(r.data() + 24, &stamp, 8);
  std::memcpy(r.data() + 32, &rn, 8);
  // Rows 6, 13, 20 and so on carry the deleted flag.
  r[40] = i % 7 == 6 ? 1 : 0;
  // Random bytes do not compress, which forces a raw block. The loop stops at byte 40, so the
  // deleted flag survives.
  if (!plain) {
    for (int j = 0; j < 40; j++) r[static_cast<size_t>(j)] = static_cast<uint8_t>((*rng)());
  }
  return r;
}

// Keeps what was written next to the bytes, as the expected side of the comparisons; starts holds
// the position before each section's entry.
struct Written {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> starts;
  std::vector<std::vector<uint8_t>> rows;  // each section's rows laid end to end
  std::vector<int64_t> rawblocks, codedblocks;
};

// Overwrites the first 88 bytes in place, so the vector must already be at least that long.
void putheader(std::vector<uint8_t> *b, int32_t ntables, int64_t firstent) {
  bk_hdr_t h;
  std::memset(&h, 0, sizeof h);
  h.magic = BK_MAGIC;
  h.version = BK_VERSION;
  h.ntables = ntables;
  h.datetime = 2000003000.0;
  std::memcpy(h.systype, BK_SYSTYPE, 8);
  h.firstent = firstent;
  std::memcpy(b->data(), &h, sizeof h);
}

// Writes the sections after an 88-byte header; each section's rows: n rows, the first half repetitive.
Written write(std::vector<bk_section_t> secs, const std::vector<int64_t> &counts, int32_t rowsperblk) {
  Written w;
  bk_file_t f;
  f.mem = &w.bytes;
  int64_t pos = 0;
  std::vector<uint8_t> zero(88, 0);
  // Reserves room for the header, so the first section starts at 88. The real header is put in at
  // the end.
  EXPECT_EQ(bkwrite(&f, zero.data(), 88, &pos), 0);
  std::mt19937 rng(5);
  for (size_t n = 0; n < secs.size(); n++) {
    bk_section_t &s = secs[n];
    bk_blockwriter_t bw;
    EXPECT_EQ(bkblkinit(&bw, &f, &pos, ROWLEN), 0);
    // The writer fills its buffer with as many whole rows as fit; the next line lowers that
    // number.
    EXPECT_EQ(bw.rowsperblk, BK_MAXBUF / ROWLEN);
    bw.rowsperblk = rowsperblk;  // small blocks, so that a few rows make several
    // The entry must name the same number as the writer, because the reader takes the block size
    // from the entry.
    s.ent.rowsperblk = rowsperblk;
    w.starts.push_back(pos);
    EXPECT_EQ(bkwritehead(&f, &s, &pos), 0);
    std::vector<uint8_t> all;
    for (int64_t i = 0; i < counts[n]; i++) {
      // With 1000 rows, rows 0 to 499 are repetitive and 500 to 999 are random.
      std::vector<uint8_t> r = row(i, i < counts[n] / 2, &rng);
      all.insert(all.end(), r.begin(), r.end());
      EXPECT_EQ(bkblkadd(&bw, r.data()), 0);
    }
    EXPECT_EQ(bkblkflush(&bw), 0);
    // The count is final only after the flush, and bkwriteend then completes the section with it.
    s.ent.rows = bw.rows;
    EXPECT_EQ(bkwriteend(&f, &s, pos), 0);
    w.rows.push_back(all);
  }
  putheader(&w.bytes, static_cast<int32_t>(secs.size()), 88);
  return w;
}

// Reads every section back through the header and the next-positions.
std::vector<std::pair<bk_section_t, std::vector<uint8_t>>> readall(std::vector<uint8_t> *bytes, hs_rc_t *rc) {
  // Stops at the first failure and returns the sections read so far, with the status in *rc. A
  // header that fails gives an empty list.
  std::vector<std::pair<bk_section_t, std::vector<uint8_t>>> out;
  bk_file_t f;
  f.mem = bytes;
  bk_hdr_t h;
  if ((*rc = ReadHDR(&f, &h, "/d/", "b")) != 0) return out;
  int64_t pos = h.firstent;
  for (int32_t t = 0; t < h.ntables; t++) {
    bk_section_t s;
    if ((*rc = bkreadsect(&f, pos, &s)) != 0) return out;
    bk_rowreader_t r;
    if ((*rc = bkrowsopen(&r, &f, &s)) != 0) return out;
    std::vector<uint8_t> rows;
    for (;;) {
      const uint8_t *d;
      int64_t n;
      if ((*rc = bkrowsnext(&r, &d, &n)) != 0) return out;
      // A status of 0 with no rows is the regular end of the section.
      if (n == 0) break;
      rows.insert(rows.end(), d, d + n * s.ent.rowlen);
    }
    // Has to be read before s is moved into the result on the next line.
    pos = s.ent.next;
    out.emplace_back(std::move(s), std::move(rows));
  }
  *rc = 0;
  return out;
}

TEST(BkFile, FullAndIncrementalSectionsComeBackWhole) {
  // The second section is incremental and the third has no rows, so both special layouts follow a
  // large full one.
  Written w = write({section(true, "ALPHA"), section(false, "BETA"), section(true, "EMPTY")}, {1000, 77, 0}, 64);
  hs_rc_t rc = -1;
  auto back = readall(&w.bytes, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(back.size(), 3u);
  // The first block of the repetitive half is coded, a block of the random half stays raw.
  int32_t first, later;
  std::memcpy(&first, w.bytes.data() + back[0].first.ent.rowpos, 4);
  // Each block starts with a length: positive for a coded block, negative for a raw one. A coded
  // block must be smaller than its 64 rows of 41 bytes, 2624 in all.
  EXPECT_GT(first, 0);
  EXPECT_LT(first, 64 * ROWLEN);
  int64_t p = back[0].first.ent.rowpos;
  // Steps over ten blocks of 64 rows and so lands on row 640, well inside the random half that
  // starts at row 500.
  for (int b = 0; b < 10; b++) {
    int32_t len;
    std::memcpy(&len, w.bytes.data() + p, 4);
    p += 4 + (len < 0 ? -static_cast<int64_t>(len) : len);
  }
  std::memcpy(&later, w.bytes.data() + p, 4);
  // Raw and full, so the length is -2624.
  EXPECT_EQ(later, -64 * ROWLEN);
  for (size_t n = 0; n < 3; n++) {
    const bk_section_t &s = back[n].first;
    EXPECT_EQ(s.start, w.starts[n]);
    EXPECT_EQ(back[n].second, w.rows[n]) << n;
    EXPECT_EQ(s.rows(), static_cast<int64_t>(w.rows[n].size() / ROWLEN));
    ASSERT_EQ(s.cols.size(), 5u);
    EXPECT_EQ(std::string(s.cols[4].name, 8), "_BK0002_");
    EXPECT_EQ(s.cols[0].flags, 0x1000u);
    EXPECT_EQ(s.ent.bk1, 2);
    EXPECT_EQ(s.ent.bk2, 4);
    EXPECT_EQ(s.ent.bk3, 3);
    // Each section points to the next one, and the last points to the end of the file.
    EXPECT_EQ(s.ent.next, n + 1 < 3 ? w.starts[n + 1] : static_cast<int64_t>(w.bytes.size()));
  }
  // Deleted rows travel as rows with their flag set.
  EXPECT_EQ(back[0].second[6 * ROWLEN + 40], 1);
  const bk_section_t &full = back[0].first, &inc = back[1].first, &empty = back[2].first;
  EXPECT_EQ(full.ent.nidx, 1);
  ASSERT_EQ(full.indexes.size(), 1u);
  EXPECT_EQ(full.indexes[0].desc.flags, 0x41u);
  ASSERT_EQ(full.indexes[0].keys.size(), 2u);
  EXPECT_EQ(std::string(full.indexes[0].keys[1].name, 1), "S");
  EXPECT_EQ(full.attr.extlen, 28);
  EXPECT_EQ(full.attr.ext[27], 0xA0 + 27);
  EXPECT_EQ(full.attr.sortinfo[527], static_cast<uint8_t>(527));
  // The expected value is cut to a byte as it was when filled in: 663 * 7 is 4641, which leaves
  // 33.
  EXPECT_EQ(full.attr.header[663], static_cast<uint8_t>(663 * 7));
  // An incremental section has neither attribute block nor indexes: its rows follow its descriptors.
  EXPECT_EQ(inc.ent.full, 0);
  EXPECT_TRUE(inc.indexes.empty());
  // An entry of 184 bytes and five descriptors of 424 put the rows 2304 bytes behind the start.
  EXPECT_EQ(inc.ent.rowpos, inc.start + 184 + 5 * 424);
  EXPECT_EQ(inc.ent.incseq, 3);
  // A full backup of an empty table keeps its section with no blocks.
  EXPECT_EQ(empty.rows(), 0);
  // With no blocks, the next section starts where the rows would have been.
  EXPECT_EQ(empty.ent.next, empty.ent.rowpos);
}

TEST(BkFile, OldEntriesWithShortDescriptorsReadAsLongOnes) {
  Written w = write({section(false, "OLD")}, {10}, 64);
  // Rewrite the section as entry versions 2 and 3: 368-byte descriptors; version 2 keeps the row count in the
  // int32 at 100.
  bk_section_t s;
  {
    hs_rc_t rc;
    auto back = readall(&w.bytes, &rc);
    ASSERT_EQ(rc, 0);
    s = back[0].first;
  }
  for (int32_t version : {2, 3}) {
  std::vector<uint8_t> b(88, 0);
  bk_tblent_t e = s.ent;
  e.version = version;
  // Clearing the 64-bit count makes sure the reader takes the number from the older field; version
  // 3 leaves it in the newer one.
  if (version == 2) {
    e.rows32 = static_cast<int32_t>(e.rows);
    e.rows = 0;
  }
  // 88 + 184 + 5 * 368 = 2112. The shorter descriptors move the rows forward, so rowpos and next
  // must be set anew.
  const int64_t rowpos = 88 + 184 + 5 * BK_COLDESC3;
  e.rowpos = rowpos;
  // The blocks are reused byte for byte, since the row data is the same for these versions.
  const std::vector<uint8_t> blocks(w.bytes.begin() + s.ent.rowpos, w.bytes.end());
  e.next = rowpos + static_cast<int64_t>(blocks.size());
  b.insert(b.end(), reinterpret_cast<uint8_t *>(&e), reinterpret_cast<uint8_t *>(&e) + 184);
  for (const bk_coldesc_t &c : s.cols) {
    uint8_t old[BK_COLDESC3];
    std::memset(old, 0, sizeof old);
    // The two layouts agree up to byte 304, through the label. After it the old one has format
    // names of eight characters without a length, so the reader must find the length itself.
    std::memcpy(old, &c, 304);
    std::memcpy(old + 304, c.type == 1 ? "BEST    " : "$CHAR   ", 8);
    std::memcpy(old + 312, &c.fmtw, 4);
    std::memcpy(old + 316, &c.fmtd, 4);
    std::memcpy(old + 320, "DATE    ", 8);
    int32_t w9 = 9;
    std::memcpy(old + 328, &w9, 4);
    b.insert(b.end(), old, old + BK_COLDESC3);
  }
  b.insert(b.end(), blocks.begin(), blocks.end());
  putheader(&b, 1, 88);
  hs_rc_t rc;
  auto back = readall(&b, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(back.size(), 1u);
  const bk_section_t &o = back[0].first;
  EXPECT_EQ(o.rows(), 10);
  EXPECT_EQ(back[0].second, w.rows[0]);
  // "$CHAR   " ends at its first blank, which makes the length 5; "DATE    " gives 4 below.
  EXPECT_EQ(o.cols[1].fmtlen, 5);
  EXPECT_EQ(std::string(o.cols[1].fmt, 8), "$CHAR   ");
  EXPECT_EQ(o.cols[0].infmtlen, 4);
  EXPECT_EQ(o.cols[0].infmtw, 9);
  EXPECT_EQ(o.cols[0].fmtw, 12);
  // K was written with 0x1000, but nothing puts flags into the old descriptor, so they read as 0.
  EXPECT_EQ(o.cols[0].flags, 0u);
  EXPECT_EQ(std::string(o.cols[3].label, 17), "label of _BK0003_");
  }
}

// Spoils one header field per case and expects a negative status and no sections. For the magic
// number and the version the message text is checked as well.
TEST(BkFile, AHeaderOfAnotherKindIsRefusedBeforeAnyTable) {
  Written w = write({section(true, "T")}, {3}, 64);
  struct Case {
    const char *what;
    std::function<void(bk_hdr_t *)> spoil;
  } cases[] = {
      {"magic", [](bk_hdr_t *h) { h->magic = 0x1face152; }},
      {"system", [](bk_hdr_t *h) { std::memcpy(h->systype, "UNIX    ", 8); }},
      {"version", [](bk_hdr_t *h) { h->version = 3; }},
      {"count", [](bk_hdr_t *h) { h->ntables = -1; }},
      {"first entry", [](bk_hdr_t *h) { h->firstent = 1 << 30; }},
  };
  for (const Case &c : cases) {
    // Each case starts from a fresh copy, so the faults do not add up.
    std::vector<uint8_t> b = w.bytes;
    bk_hdr_t h;
    std::memcpy(&h, b.data(), 88);
    c.spoil(&h);
    std::memcpy(b.data(), &h, 88);
    testing::internal::CaptureStdout();
    hs_rc_t rc;
    auto back = readall(&b, &rc);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(rc, 0) << c.what;
    EXPECT_TRUE(back.empty()) << c.what;
    if (std::string(c.what) == "magic") {
      EXPECT_NE(out.find("ERROR:    File '/d/b' is not a backup file\n"), std::string::npos);
    }
    if (std::string(c.what) == "version") {
      EXPECT_NE(out.find("The file version is 3 and the \n          vornrstr version is 2"), std::string::npos);
    }
  }
  // 40 bytes cannot hold the header of 88, so the read itself fails before a field can be judged.
  std::vector<uint8_t> shortfile(40, 0);
  hs_rc_t rc;
  testing::internal::CaptureStdout();
  readall(&shortfile, &rc);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR:    cannot read backup file\n"), std::string::npos);
  EXPECT_LT(rc, 0);
}

// Every length and count the file gives is checked before it is used: each spoiled field gives an error, never a
// read past a buffer (the tests run under the sanitizers too) nor an allocation of what the field says.
TEST(BkFile, SpoiledLengthsAndCountsAreRefused) {
  Written w = write({section(true, "T")}, {200}, 64);
  // Positions of the parts of the single section: entry 88, descriptors 272, attribute block 2392,
  // first index 3648. The cases add field offsets to these, so they depend on five columns and a
  // full section.
  const int64_t ent = 88, cols = ent + 184, attr = cols + 5 * 424, idx = attr + 1256;
  hs_rc_t rc;
  auto good = readall(&w.bytes, &rc);
  ASSERT_EQ(rc, 0);
  // Taken from a good read, since the row position depends on the size of the index part.
  const int64_t rowpos = good[0].first.ent.rowpos;
  auto put32 = [](std::vector<uint8_t> *b, int64_t at, int32_t v) { std::memcpy(b->data() + at, &v, 4); };
  auto put16 = [](std::vector<uint8_t> *b, int64_t at, int16_t v) { std::memcpy(b->data() + at, &v, 2); };
  // says is text the output must contain; null means that the status BK_RC_ENTVER is checked
  // instead. Many values lie just past a limit: name length 33 of 32, extension length 29 of 28,
  // column index 5 of five columns. The text column moved to offset 33 would end at 49 in a row of
  // 41 bytes.
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> *)> spoil;
    const char *says;
  } cases[] = {
      {"entry version 5", [&](auto *b) { put32(b, ent + 16, 5); }, nullptr},
      {"name length", [&](auto *b) { put16(b, ent + 20, 33); }, "cannot read backup file"},
      {"column count", [&](auto *b) { put32(b, ent + 80, 0x7FFFFFFF); }, "cannot read backup file"},
      {"no columns", [&](auto *b) { put32(b, ent + 80, 0); }, "cannot read backup file"},
      {"row length", [&](auto *b) { put32(b, ent + 96, BK_MAXROW + 1); }, "cannot read backup file"},
      {"rows per block 0", [&](auto *b) { put32(b, ent + 104, 0); }, "cannot read backup file"},
      {"rows per block", [&](auto *b) { put32(b, ent + 104, BK_MAXBUF); }, "cannot read backup file"},
      {"row count", [&](auto *b) { int64_t v = -1; std::memcpy(b->data() + ent + 120, &v, 8); }, "cannot read backup file"},
      {"index count", [&](auto *b) { put32(b, ent + 112, 0x10000000); }, "cannot read backup file"},
      {"backup column index", [&](auto *b) { put32(b, ent + 84, 5); }, "cannot read backup file"},
      {"column name", [&](auto *b) { put16(b, cols + 12, -3); }, "cannot read backup file"},
      {"label length", [&](auto *b) { put16(b, cols + 46, 257); }, "cannot read backup file"},
      {"column past the row", [&](auto *b) { put32(b, cols + 424 + 8, ROWLEN - 8); }, "cannot read backup file"},
      {"extension length", [&](auto *b) { put32(b, attr + 664, 29); }, "cannot read backup file"},
      {"key count", [&](auto *b) { put32(b, idx + 40, 0x7FFFFFF0); }, "cannot read backup file"},
      {"key name", [&](auto *b) { put16(b, idx + 76, 40); }, "cannot read backup file"},
      {"row position", [&](auto *b) { int64_t v = 1LL << 40; std::memcpy(b->data() + ent + 8, &v, 8); }, "cannot read backup file"},
      {"block longer than its buffer", [&](auto *b) { put32(b, rowpos, BK_MAXBUF + 1); }, "uncompressing backup file"},
      {"raw block of another size", [&](auto *b) { put32(b, rowpos, -5); }, "uncompressing backup file"},
      {"more rows than blocks", [&](auto *b) { int64_t v = 400; std::memcpy(b->data() + ent + 120, &v, 8); }, "backup file"},
      {"cut file", [&](auto *b) { b->resize(b->size() - 10); }, "cannot read backup file"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> b = w.bytes;
    c.spoil(&b);
    testing::internal::CaptureStdout();
    auto back = readall(&b, &rc);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(rc, 0) << c.what;
    if (c.says != nullptr) {
      EXPECT_NE(out.find(c.says), std::string::npos) << c.what << ": " << out;
    } else {
      EXPECT_EQ(rc, BK_RC_ENTVER) << c.what;
    }
  }
  // A coded block whose expansion is short of its rows.
  std::vector<uint8_t> b = w.bytes;
  int32_t len;
  std::memcpy(&len, b.data() + rowpos, 4);
  // Shows that the first block is coded, since a raw one has a negative length, and that it stays
  // positive after losing two bytes.
  ASSERT_GT(len, 2);
  put32(&b, rowpos, len - 2);
  // Removes the same two bytes that the length was lowered by, so the following blocks still line
  // up and only the expansion of this one comes out wrong.
  b.erase(b.begin() + rowpos + 4 + len - 2, b.begin() + rowpos + 4 + len);
  testing::internal::CaptureStdout();
  readall(&b, &rc);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR:    internal error uncompressing backup file\n"),
            std::string::npos);
  EXPECT_EQ(rc, BK_RC_CODEC);
}

TEST(BkFile, TableOfContentsLines) {
  bk_section_t s = section(true, "SALES");
  s.ent.rows = 1234;
  s.ent.nidx = 1;
  // 2026-12-31 04:05:06 as seconds from 1960-01-01.
  const double dt = 315619200.0 + 1798689906.0;
  // 315619200 is 3653 days, the step from 1960 to 1970. The calls for a table pass 0 as the last
  // argument, so the date printed must come from lastfull.
  s.ent.lastfull = dt;
  std::string line;
  bktocline(&line, &s.ent, "bk_BK__20261231_040506", 0);
  // The table name is padded to 32 characters and the file name of 22 characters to 200, so the
  // date begins at 232.
  const std::string want = std::string("SALES") + std::string(27, ' ') + "bk_BK__20261231_040506" + std::string(178, ' ') +
                           "31Dec2026:04:05:06       1      1234F       1F\n";
  EXPECT_EQ(line, want);
  s.ent.full = 0;
  s.ent.incseq = 2;
  s.ent.nidx = 0;
  // A file name of 210 characters must be cut to 200, or the columns behind it would shift.
  bktocline(&line, &s.ent, std::string(210, 'x'), 0);
  // 279 characters in all, with the F and the newline at the end.
  EXPECT_EQ(line.size(), 32u + 200 + 9 + 9 + 8 + 10 + 1 + 8 + 1 + 1);
  EXPECT_EQ(line.substr(232), "31Dec2026:04:05:06       2      1234I       0F\n");
  // Without an entry the line is the one for the ACLs. Its date comes from the last argument, and
  // sequence, rows and indexes are 0.
  bktocline(&line, nullptr, "f", dt);
  EXPECT_EQ(line.substr(0, 33), "ACLs                            f");
  EXPECT_EQ(line.substr(232), "31Dec2026:04:05:06       0         0F       0F\n");
}

}  // namespace

namespace {

// Random bytes changed in a valid file: the readers end with a row set or a status, within their buffers.
TEST(BkFile, RandomlySpoiledFilesEndInAStatusOrTheirRows) {
  Written w = write({section(true, "T"), section(false, "U")}, {300, 50}, 32);
  std::mt19937 rng(11);
  // The many error lines of the spoiled files are caught here and discarded at the end.
  testing::internal::CaptureStdout();
  for (int round = 0; round < 3000; round++) {
    std::vector<uint8_t> b = w.bytes;
    // One to four bytes are changed per round, so faults that only matter together are met too.
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; c++) {
      // Mostly the heads (header, entries, descriptors), where the lengths and counts lie.
      const size_t at = rng() % 2 == 0 ? rng() % std::min<size_t>(b.size(), 6000) : rng() % b.size();
      b[at] = static_cast<uint8_t>(rng());
    }
    // About one round in eight also cuts the file at a random place, possibly to nothing.
    if (rng() % 8 == 0) b.resize(rng() % b.size());
    hs_rc_t rc;
    auto back = readall(&b, &rc);
    // The status is left open, because a changed byte may be harmless. Sections that do come back
    // must hold exactly as many bytes as their row count and row length say.
    for (auto &s : back) ASSERT_EQ(s.second.size(), static_cast<size_t>(s.first.rows() * s.first.ent.rowlen));
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
