// Metadata file records: the exact bytes of every record kind, decoders refusing damaged records, the
// single-record reader's capacity and level rules, the access-text verifier and unique member names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "damdf.h"
#include "datest.h"

namespace {
uint32_t g32(const uint8_t *b, int off) { return dale_get32(b + off); }
uint64_t g64(const uint8_t *b, int off) { return dale_get64(b + off); }
// Returns false at the first non-zero byte whose offset is not in used. Listed offsets are not
// checked here, so the caller has to compare those bytes itself.
bool zero_except(const uint8_t *b, int len, const std::set<int> &used) {
  for (int i = 0; i < len; ++i)
    if (b[i] != 0 && used.count(i) == 0) return false;
  return true;
}
// The set is taken by value, so the caller's copy stays as it was and the result must be assigned
// or passed on. For example, span({0}, 8, 2) gives {0, 8, 9}.
std::set<int> span(std::set<int> s, int off, int n) {
  for (int i = 0; i < n; ++i) s.insert(off + i);
  return s;
}
}  // namespace

TEST(DaMdf, DsfheadBytes) {
  da_dsfhead_t h;
  h.ctime = 0x5f001122;
  h.cflag = 1;
  h.slot[0] = 0x158;
  h.slot[3] = 0x0102030405060708;
  uint8_t b[DA_DSFHEAD_LEN];
  dsfhead_encode(h, b);
  // Numbers are stored low byte first. The first word is variant 3 at offset 0 and level 0x0500 at
  // offset 2; the second is the record length, 0x158 = 344 = 24 + 40 * 8.
  const uint8_t head[] = {0x03, 0x00, 0x00, 0x05, 0x58, 0x01, 0x00, 0x00, 0x22, 0x11, 0x00, 0x5f,
                          0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(b, head, sizeof head), 0);
  EXPECT_EQ(g64(b, 24), 0x158u);
  const uint8_t slot3[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(b + 24 + 3 * 8, slot3, 8), 0);
  // These slots were not assigned above, so they must be stored as -1, which reads as all ones
  // through an unsigned 64-bit get.
  for (int s = 13; s < 40; ++s) EXPECT_EQ(g64(b, 24 + 8 * s), ~0ull) << s;
  EXPECT_EQ(24 + 40 * 8, DA_DSFHEAD_LEN);
  da_dsfhead_t back;
  ASSERT_EQ(dsfhead_decode(b, sizeof b, &back), 0);
  EXPECT_EQ(back.ctime, h.ctime);
  EXPECT_EQ(back.slot[3], h.slot[3]);
  EXPECT_EQ(back.slot[39], -1);

  // Level 0x0501 is accepted, 0x0502 refused; another variant is refused too.
  dale_put16(b + 2, 0x0501);
  EXPECT_EQ(dsfhead_decode(b, sizeof b, &back), 0);
  dale_put16(b + 2, 0x0502);
  EXPECT_EQ(dsfhead_decode(b, sizeof b, &back), hs_rc(0x80000212));
  // The good level goes back first, so that the refusal below can only come from the variant, 6 in
  // place of 3.
  dale_put16(b + 2, 0x0500);
  dale_put16(b, 6);
  EXPECT_EQ(dsfhead_decode(b, sizeof b, &back), hs_rc(0x80000212));
}

TEST(DaMdf, DshdrBytes) {
  da_dshdr_t h;
  h.rows = 0x1122334455667788;
  h.deleted = 3;
  h.dmrows = 4;
  h.partsize = 5;
  h.rowsperpart = 6;
  h.storedrowlen = 7;
  h.rowlen = 8;
  h.rowlen2 = 9;
  h.blocklen = 10;
  h.rowsperblock = 11;
  h.valA = 12;
  h.ncols = 13;
  h.nidx = 14;
  h.valB = 15;
  // The text fields have a fixed width, are padded with blanks and carry no terminator, so exactly
  // eight characters are copied.
  std::memcpy(h.conv, "RLE     ", 8);
  h.org = 3;
  std::memcpy(h.memtype, "DATA    ", 8);
  std::memset(h.crdt, 0xC1, 8);
  std::memset(h.moddt, 0xC2, 8);
  h.valD = 16;
  // Stored as the bits of an IEEE double: -1.0 is 0xBFF0000000000000, which the table below
  // compares as an integer at offset 136.
  h.valE = -1.0;
  std::memset(h.encname, ' ', 32);
  std::memcpy(h.encname, "latin1", 6);
  h.encnum = 29;
  h.reuse = 17;
  h.valF = 18;
  h.valG = 19;
  h.valH = 20;
  // The table expects 0x64 at offset 196, so DA_HF_ACCESS has to supply bit 0x04 beside the 0x60
  // given here.
  h.flags = 0x60 | DA_HF_ACCESS;
  std::memset(h.valI, 0xA5, 32);
  std::memset(h.access, 0x5A, 12);
  h.labellen = 5;
  std::memcpy(h.label, "Sales", 5);
  h.valJ = 21;
  h.valK = 22;
  h.rowsperJ = 23;
  h.padding = 24;
  std::memset(h.salt, 0x3C, 16);
  // The buffer is not cleared, so the encoder itself must write the zeros that the gap check at
  // the end looks for.
  uint8_t b[DA_DSHDR_LEN];
  dshdr_encode(h, b);
  EXPECT_EQ(g32(b, 0), 0x05000003u);
  EXPECT_EQ(g32(b, 4), 672u);
  const uint8_t rows[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::memcmp(b + 8, rows, 8), 0);
  // Each row is an offset, the expected value and the width in bytes. Most test values differ from
  // one another, so two swapped fields show up. The 1 at offset 512 is not set above; it comes
  // from the struct's default or from the encoder.
  struct { int off; uint64_t v; int w; } cases[] = {
      {16, 3, 8}, {24, 4, 8}, {32, 5, 8}, {40, 6, 8}, {48, 7, 4}, {52, 8, 4}, {56, 9, 4}, {60, 10, 4},
      {64, 11, 4}, {68, 12, 4}, {72, 13, 4}, {76, 14, 4}, {84, 15, 4}, {96, 3, 4}, {128, 16, 8},
      {136, 0xBFF0000000000000ull, 8}, {176, 29, 4}, {180, 17, 4}, {184, 18, 4}, {188, 19, 4}, {192, 20, 4},
      {196, 0x64, 4}, {512, 1, 8}, {540, 21, 4}, {544, 22, 4}, {548, 23, 4}, {556, 24, 4}};
  // Offsets 0 to 3 hold variant and level, 4 and 5 the low half of the length (672 = 0x02A0). The
  // high half is zero and need not be listed.
  std::set<int> used = {0, 1, 2, 3, 4, 5};
  used = span(used, 8, 8);
  for (auto &c : cases) {
    EXPECT_EQ(c.w == 8 ? g64(b, c.off) : g32(b, c.off), c.v) << c.off;
    used = span(used, c.off, c.w);
  }
  EXPECT_EQ(std::memcmp(b + 88, "RLE     ", 8), 0);
  EXPECT_EQ(std::memcmp(b + 100, "DATA    ", 8), 0);
  EXPECT_EQ(b[108], 0xC1);
  EXPECT_EQ(b[116], 0xC2);
  EXPECT_EQ(std::memcmp(b + 144, "latin1  ", 8), 0);
  EXPECT_EQ(b[200], 0xA5);
  EXPECT_EQ(b[231], 0xA5);
  EXPECT_EQ(b[232], 0x5A);
  EXPECT_EQ(b[243], 0x5A);
  EXPECT_EQ(dale_get16(b + 244), 5);
  EXPECT_EQ(std::memcmp(b + 246, "Sales", 5), 0);
  EXPECT_EQ(b[560], 0x3C);
  EXPECT_EQ(b[575], 0x3C);
  // Adds the fields compared outside the table. The run of 46 bytes at 200 is valI (32), access
  // (12) and the label length (2); the label text follows at 246 with only its five used bytes.
  used = span(span(span(span(span(span(span(used, 88, 8), 100, 8), 108, 16), 144, 32), 200, 46), 246, 5), 560, 16);
  // A failure here means that a field was written at an offset nobody listed, or that a gap was
  // left unfilled. A new field in the record must be added to used.
  EXPECT_TRUE(zero_except(b, DA_DSHDR_LEN, used));

  da_dshdr_t back;
  ASSERT_EQ(dshdr_decode(b, sizeof b, &back), 0);
  uint8_t again[DA_DSHDR_LEN];
  // Encoding the decoded header again compares all stored fields at once: one that the decoder
  // dropped or misplaced would change the bytes.
  dshdr_encode(back, again);
  EXPECT_EQ(std::memcmp(b, again, sizeof b), 0);

  // A header longer than 672 bytes, and a label longer than its field, are refused.
  dale_put32(b + 4, 673);
  EXPECT_NE(dshdr_decode(b, sizeof b, &back), 0);
  // The valid length is restored so that the label length alone decides the next refusal.
  dale_put32(b + 4, 672);
  dale_put16(b + 244, 257);
  EXPECT_EQ(dshdr_decode(b, sizeof b, &back), hs_rc(0x80000212));
}

TEST(DaMdf, IndexRecordBytes) {
  da_idxrec_t r;
  r.next = -1;
  r.idxhdr = 0x400;
  r.idxsize = 0x1000;
  r.statA = 99;
  r.keylen = 5;
  r.kind = 18;
  r.flags = 0x40 | 0x4000;
  r.statD = 7;
  r.idxstate = 1;
  r.namelen = 4;
  std::memcpy(r.name, "byid", 4);
  r.ks.statB = 0x11;
  r.ks.statC = 0x22;
  // Both keys are keylen (5) bytes long; they are stored back to back, low key first.
  r.ks.low = {1, 2, 3, 4, 5};
  r.ks.high = {9, 8, 7, 6, 5};
  r.cols = {3, 1};
  std::vector<uint8_t> b = idxrec_encode(r);
  // align4(0x150 + 10) + 8 = 0x15C + 8
  ASSERT_EQ(b.size(), 0x15Cu + 8);
  EXPECT_EQ(g32(b.data(), 0), 0x05000006u);
  EXPECT_EQ(g32(b.data(), 4), 0x164u);
  EXPECT_EQ(g64(b.data(), 8), ~0ull);
  EXPECT_EQ(g64(b.data(), 16), 0x400u);
  EXPECT_EQ(g64(b.data(), 24), 0x1000u);
  EXPECT_EQ(g64(b.data(), 32), ~0ull);
  // Offsets 48 and 56 hold positions counted from the start of the record: the key statistics at
  // 0x130 and the column numbers at 0x15C, where the checks below read them.
  EXPECT_EQ(g64(b.data(), 48), 0x130u);
  EXPECT_EQ(g64(b.data(), 56), 0x15Cu);
  EXPECT_EQ(g64(b.data(), 64), 99u);
  EXPECT_EQ(g32(b.data(), 80), 5u);
  EXPECT_EQ(g32(b.data(), 84), 18u);
  EXPECT_EQ(g32(b.data(), 88), 0x4040u);
  // The column count is not set by the test; it follows from the size of cols.
  EXPECT_EQ(g32(b.data(), 92), 2u);
  EXPECT_EQ(g32(b.data(), 100), 7u);
  EXPECT_EQ(g32(b.data(), 104), 1u);
  EXPECT_EQ(g64(b.data(), 120), ~0ull);
  EXPECT_EQ(dale_get16(b.data() + 232), 4);
  EXPECT_EQ(std::memcmp(b.data() + 234, "byid", 4), 0);
  EXPECT_EQ(g32(b.data(), 0x130), 0x05000001u);
  // 42 is 32 bytes plus two keys of 5. The block ends at 0x130 + 42 = 0x15A, and rounding up to a
  // multiple of four gives 0x15C for the column numbers.
  EXPECT_EQ(g32(b.data(), 0x134), 42u);
  EXPECT_EQ(g64(b.data(), 0x138), 0x11u);
  EXPECT_EQ(g64(b.data(), 0x140), 0x22u);
  const uint8_t keys[] = {1, 2, 3, 4, 5, 9, 8, 7, 6, 5};
  EXPECT_EQ(std::memcmp(b.data() + 0x148, keys, 10), 0);
  EXPECT_EQ(g32(b.data(), 0x15C), 3u);
  EXPECT_EQ(g32(b.data(), 0x160), 1u);
  da_idxrec_t back;
  ASSERT_EQ(idxrec_decode(b.data(), b.size(), &back), 0);
  EXPECT_EQ(idxrec_encode(back), b);
  // A key length that does not match the record's length is refused before anything is read by it.
  std::vector<uint8_t> bad = b;
  // Twice this key length no longer fits a signed 32-bit number, so a size computed carelessly
  // from it could wrap and look acceptable.
  dale_put32(bad.data() + 80, 0x7fffffff);
  EXPECT_EQ(idxrec_decode(bad.data(), bad.size(), &back), hs_rc(0x80000212));
}

TEST(DaMdf, SmallRecordBytes) {
  da_owner_t o;
  std::memcpy(o.text, "owner-of-the-table", 18);
  uint8_t b[DA_OWNER_LEN];
  owner_encode(o, b);
  EXPECT_EQ(g32(b, 0), 0x05000001u);
  EXPECT_EQ(g32(b, 4), 40u);
  // The stored length is that of the whole 28-byte field, not of the 18 characters set above: 12 +
  // 28 = 40.
  EXPECT_EQ(g32(b, 8), 28u);
  EXPECT_EQ(std::memcmp(b + 12, "owner-of-the-table", 18), 0);
  da_owner_t ob;
  EXPECT_EQ(owner_decode(b, sizeof b, &ob), 0);
  // All 28 bytes are compared, including the ten after the text, so the field must travel whole.
  EXPECT_EQ(std::memcmp(ob.text, o.text, 28), 0);

  struct { int bodylen; } kinds[] = {{528}, {104}, {1028}};  // header block, SORT, XCHEAD
  for (auto k : kinds) {
    std::vector<uint8_t> body = datest::pattern(static_cast<size_t>(k.bodylen), 5);
    std::vector<uint8_t> rec(static_cast<size_t>(k.bodylen + 8));
    // These kinds share one layout, an 8-byte prefix and then the body unchanged, so a 104-byte
    // body makes a 112-byte record.
    body_encode(body.data(), k.bodylen, rec.data());
    EXPECT_EQ(g32(rec.data(), 0), 0x05000001u);
    EXPECT_EQ(g32(rec.data(), 4), static_cast<uint32_t>(k.bodylen + 8));
    EXPECT_EQ(std::memcmp(rec.data() + 8, body.data(), body.size()), 0);
    std::vector<uint8_t> back(body.size());
    EXPECT_EQ(body_decode(rec.data(), rec.size(), k.bodylen, back.data()), 0);
    EXPECT_EQ(back, body);
  }

  da_stextdesc_t t;
  t.form = 2;
  t.reclen = DA_STXT_MAX;
  t.ref0 = 0x1010;
  t.len0 = 100;
  // The count includes the piece in ref0 and len0, so three pieces use two entries of each array.
  t.npieces = 3;
  t.ref[0] = 0x2020;
  t.ref[1] = 0x3030;
  t.len[0] = 200;
  t.len[1] = 300;
  std::vector<uint8_t> s(DA_STXT_MAX);
  stext_encode(t, s.data());
  EXPECT_EQ(g32(s.data(), 0), 2u);
  EXPECT_EQ(g32(s.data(), 8), 0x1010u);
  EXPECT_EQ(g32(s.data(), 16), 3u);
  EXPECT_EQ(g32(s.data(), 20), 0x2020u);
  EXPECT_EQ(g32(s.data(), 24), 0x3030u);
  // The references start at 20 and take four bytes each, so 256 of them end at 20 + 256 * 4 =
  // 1044, where the lengths begin.
  EXPECT_EQ(g32(s.data(), 1044), 200u);
  EXPECT_EQ(g32(s.data(), 1048), 300u);
  da_stextdesc_t tb;
  EXPECT_EQ(stext_decode(s.data(), s.size(), &tb), 0);
  EXPECT_EQ(tb.len[1], 300u);
  dale_put32(s.data() + 16, 258);  // more pieces than a descriptor holds
  EXPECT_EQ(stext_decode(s.data(), s.size(), &tb), hs_rc(0x80000212));
}

TEST(DaMdf, ReaderCapacityAndShortRecords) {
  datest::init();
  datest::TmpDir tmp;
  da_fdparm_t r;
  r.name = "t.mdf";
  r.paths = datest::paths_of({tmp.path});
  r.flags = DAF_CREATE | DAF_RDWR | DAF_FIRSTPATH;
  mdf_encparms enc;
  da_fd_t *fd = nullptr;
  ASSERT_EQ(dafdopn(&r, &enc, &fd), 0);
  da_owner_t o;
  uint8_t b[DA_OWNER_LEN];
  owner_encode(o, b);
  // The writer reports through this variable where the record went, and the reads below depend on
  // it.
  int64_t off = -1;
  ASSERT_EQ(damdfwr(fd, b, DA_OWNER_LEN, &off), 0);
  EXPECT_GE(off, fd->datastart);
  uint8_t buf[64];
  EXPECT_EQ(damdfrd(fd, buf, DA_OWNER_LEN, off), 0);       // exactly the capacity
  EXPECT_EQ(std::memcmp(buf, b, DA_OWNER_LEN), 0);
  // The reader compares the length stored in the record (40) with the capacity it is given (39).
  EXPECT_EQ(damdfrd(fd, buf, DA_OWNER_LEN - 1, off), hs_rc(0x8000022F));  // one byte over
  // A record shorter than the reader's capacity: the bytes past it read as zero, never as what the buffer
  // held before (the decoders read every field of the capacity).
  uint8_t shorter[DA_OWNER_LEN];
  std::memcpy(shorter, b, sizeof shorter);
  // The length word must agree with the 24 bytes written below, because the reader goes by it.
  dale_put32(shorter + 4, 24);
  int64_t off1 = -1;
  ASSERT_EQ(damdfwr(fd, shorter, 24, &off1), 0);
  // A filler other than zero makes both leftovers and writes past the capacity visible.
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(damdfrd(fd, buf, DA_OWNER_LEN, off1), 0);
  EXPECT_EQ(std::memcmp(buf, shorter, 24), 0);
  EXPECT_EQ(std::count(buf + 24, buf + DA_OWNER_LEN, 0), DA_OWNER_LEN - 24);
  EXPECT_EQ(buf[DA_OWNER_LEN], 0xAA);  // nothing past the capacity
  // A record whose length reaches past the end of the file is a short read.
  dale_put32(b + 4, 60);
  int64_t off2 = -1;
  ASSERT_EQ(damdfwr(fd, b, DA_OWNER_LEN, &off2), 0);
  // The capacity of 64 admits the claimed 60 bytes, so the capacity check passes; only 40 bytes
  // exist at the end of the file, and the read runs short.
  EXPECT_EQ(damdfrd(fd, buf, sizeof buf, off2), hs_rc(0x80000237));
  EXPECT_EQ(dafdclo(fd), 0);
}

TEST(DaMdf, VerifierAndUniqueNames) {
  uint8_t d[32];
  dasha256(reinterpret_cast<const uint8_t *>("abc"), 3, d);
  const uint8_t abc[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea};
  // These are the first eight bytes of the well-known SHA-256 digest of "abc".
  EXPECT_EQ(std::memcmp(d, abc, 8), 0);
  std::string m(1000, 'x');
  dasha256(reinterpret_cast<const uint8_t *>(m.data()), m.size(), d);  // several blocks and a two-block tail
  uint8_t salt[16] = {1, 2, 3}, salt2[16] = {4}, v1[12], v2[12], v3[12];
  daaccverify(salt, "secret", 6, v1);
  daaccverify(salt, "secret", 6, v2);
  EXPECT_EQ(std::memcmp(v1, v2, 12), 0);
  // The same salt and text must give the same verifier, while a change of case in one letter, or
  // another salt, must give a different one.
  daaccverify(salt, "secreT", 6, v2);
  EXPECT_NE(std::memcmp(v1, v2, 12), 0);
  daaccverify(salt2, "secret", 6, v3);
  EXPECT_NE(std::memcmp(v1, v3, 12), 0);
  // The string is built with an explicit length because the verifier is binary and may contain
  // zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(v1), 12).find("secret"), std::string::npos);

  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::string n = dauniqname(0);
    ASSERT_EQ(n.size(), 17u);
    EXPECT_EQ(n[0], '$');
    EXPECT_EQ(n[8], '_');
    names.insert(n);
    dauniqnext();
  }
  // The set drops duplicates, so a size of 50 proves that all names differed, with dauniqnext
  // called after each one.
  EXPECT_EQ(names.size(), 50u);
  EXPECT_EQ(dauniqname(6)[7], '#');
}
