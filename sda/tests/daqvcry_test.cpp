// Table encryption and converted tables: the ciphers' keys (every key byte counts, a wrong key refused
// whatever the open's flags, no key stored in the clear), keystreams never shared by two blocks or two writes
// of one block, the key-encryption key setting, table blocks through every converter and back in another
// process, strongly encrypted tables opened with the right key and refused with a wrong one, and threads
// opening encrypted tables of different libraries at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daqvcry.h"
#include "dariom.h"
#include "datest.h"

namespace {

std::vector<uint8_t> key_bytes(const char *text) {
  std::vector<uint8_t> k(64, 0);
  std::memcpy(k.data(), text, std::strlen(text));
  return k;
}

// One instance of a cipher converter over a record, opened through the registry.
struct Cipher {
  da_xcinst_t *inst = nullptr;
  hs_rc_t rc = 0;
  Cipher(const char *name, std::vector<uint8_t> &rec, const std::vector<uint8_t> &key, uint32_t mode,
         int32_t type = 0) {
    da_xcreq_t xr;
    xr.key = key.data();
    xr.keylen = static_cast<int32_t>(key.size());
    xr.rec = rec.data();
    xr.type = type;
    da_xcargs_t a;
    a.arg[0] = &xr;
    a.arg[7] = reinterpret_cast<void *>(static_cast<uintptr_t>(mode));
    rc = daxcopen(a, name, &inst);
  }
  ~Cipher() { daxcclose(inst); }
  std::vector<uint8_t> encode(int64_t block, const std::vector<uint8_t> &text) const {
    std::vector<uint8_t> out(text.size() + DA_CRY_OVERHEAD);
    int64_t n = static_cast<int64_t>(out.size());
    EXPECT_EQ(daxcencode(inst, block, text.data(), static_cast<int64_t>(text.size()), out.data(), &n), DA_XC_DONE);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  int decode(int64_t block, const std::vector<uint8_t> &code, std::vector<uint8_t> *text) const {
    text->assign(code.size(), 0);
    int64_t n = static_cast<int64_t>(text->size());
    int r = daxcdecode(inst, block, code.data(), static_cast<int64_t>(code.size()), text->data(), &n);
    if (r == DA_XC_DONE) text->resize(static_cast<size_t>(n));
    return r;
  }
};

struct CipherCase {
  const char *name;
  int32_t type;
};
const CipherCase kCiphers[] = {{"VORNCRYP", 0}, {".VORNCR6", 0}, {"STRONGEN", DA_CRY_AES}, {"STRONGEN", DA_CRY_RC4}};

TEST(TableCiphers, RegisteredInOrderWithTheirCapabilities) {
  datest::init();
  const char *names[] = {"VORNRLC2", "VORNRLLC", "VORNRDC ", "VORNCRYP", "STRONGEN", ".VORNCR6", "VORNLZWC"};
  size_t i = 0;
  for (void *v : da_gcb->converters) {
    std::string name(static_cast<da_xc_t *>(v)->name, 8);
    // Behind the start-up's converters only those the registry's own tests appended in this process.
    if (i >= std::size(names))
      EXPECT_EQ(name.compare(0, 4, "TEST"), 0) << i << " " << name;
    else
      EXPECT_EQ(name, names[i]) << i;
    ++i;
  }
  EXPECT_GE(i, std::size(names));
  for (const char *n : names) {
    da_xc_t *xc = nullptr;
    ASSERT_EQ(daxcfind(n, &xc), 0) << n;
    const bool cipher = n[0] == '.' || std::strncmp(n, "VORNCRYP", 8) == 0 || std::strncmp(n, "STRONGEN", 8) == 0;
    EXPECT_EQ(xc->initstate, cipher ? 11 : 4) << n;
    daxcfree(xc);
  }
}

// Every key byte counts, and a key that fails the proof is refused whatever flags the open carries.
TEST(TableCiphers, WrongKeysAreRefusedWhateverTheFlags) {
  datest::init();
  for (const CipherCase &c : kCiphers) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
    std::vector<uint8_t> rec(DA_XCREC_LEN, 0);
    std::vector<uint8_t> key = key_bytes("the right key");
    key[63] = 0x5a;  // a byte far past the first 16
    {
      Cipher made(c.name, rec, key, DA_XCM_CREATE, c.type);
      ASSERT_EQ(made.rc, 0);
    }
    // The record holds no key byte sequence.
    EXPECT_EQ(std::search(rec.begin(), rec.end(), key.begin(), key.begin() + 13), rec.end());
    for (uint32_t mode : {DA_XCM_READ, DA_XCM_UPDATE, DA_XCM_READ | DA_XCM_STORED, DA_XCM_READ | DA_XCM_ACCREC,
                          DA_XCM_READ | DA_XCM_PROOF, 0x8u, DA_XCM_STORED | DA_XCM_ACCREC | 0x8u}) {
      SCOPED_TRACE(mode);
      Cipher right(c.name, rec, key, mode);
      EXPECT_EQ(right.rc, 0);
      std::vector<uint8_t> other = key;
      other[63] = 0x5b;
      EXPECT_EQ(Cipher(c.name, rec, other, mode).rc, DA_RC_WRONGKEY);
      std::vector<uint8_t> none(64, 0);
      EXPECT_EQ(Cipher(c.name, rec, none, mode).rc, DA_RC_NOKEY);
    }
    // A record whose verifier was changed refuses the right key too.
    rec[40] ^= 1;
    EXPECT_EQ(Cipher(c.name, rec, key, DA_XCM_READ).rc, DA_RC_WRONGKEY);
    // A record that is not one is refused as such.
    std::vector<uint8_t> blank(DA_XCREC_LEN, 0);
    EXPECT_EQ(Cipher(c.name, blank, key, DA_XCM_READ).rc, DA_RC_CONVOPEN);
    // A record of format 1 (its blocks would carry no tags) is not taken.
    rec[40] ^= 1;
    ASSERT_EQ(rec[0], 2);
    rec[0] = 1;
    EXPECT_EQ(Cipher(c.name, rec, key, DA_XCM_READ).rc, DA_RC_CONVOPEN);
  }
  std::vector<uint8_t> rec(DA_XCREC_LEN, 0);
  EXPECT_EQ(Cipher("STRONGEN", rec, key_bytes("k"), DA_XCM_CREATE, 4).rc, DA_RC_CONVOPEN);  // unknown type
}

// Equal blocks at different places, and one block written twice, never share a keystream; each comes back.
TEST(TableCiphers, NoTwoBlocksOrWritesShareAKeystream) {
  datest::init();
  for (const CipherCase &c : kCiphers) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
    std::vector<uint8_t> rec(DA_XCREC_LEN, 0);
    std::vector<uint8_t> key = key_bytes("blocks");
    Cipher ci(c.name, rec, key, DA_XCM_CREATE, c.type);
    ASSERT_EQ(ci.rc, 0);
    const std::vector<uint8_t> text(4096, 0);  // zeros: the ciphertext is the keystream itself
    std::vector<std::vector<uint8_t>> codes;
    for (int64_t b : {0, 1, 2, 0x7ffffffe}) codes.push_back(ci.encode(b, text));
    codes.push_back(ci.encode(1, text));  // block 1 rewritten with the same text
    codes.push_back(ci.encode(1, text));
    for (size_t i = 0; i < codes.size(); ++i) {
      ASSERT_EQ(codes[i].size(), text.size() + DA_CRY_OVERHEAD);
      for (size_t j = i + 1; j < codes.size(); ++j) {
        // No 16-byte piece of one keystream appears at the same place in another.
        size_t equal = 0;
        for (size_t o = DA_CRY_IVLEN; o + 16 <= codes[i].size() - DA_CRY_TAGLEN; o += 16)
          equal += std::memcmp(&codes[i][o], &codes[j][o], 16) == 0;
        EXPECT_EQ(equal, 0u) << i << " " << j;
      }
    }
    const int64_t blocks[] = {0, 1, 2, 0x7ffffffe, 1, 1};
    std::vector<uint8_t> back;
    for (size_t i = 0; i < codes.size(); ++i) {
      ASSERT_EQ(ci.decode(blocks[i], codes[i], &back), DA_XC_DONE);
      EXPECT_EQ(back, text);
    }
    // A block read back under another number is refused rather than deciphered into garbage.
    EXPECT_EQ(ci.decode(3, codes[2], &back), DA_XC_DAMAGED);
    std::vector<uint8_t> tiny(DA_CRY_OVERHEAD - 1, 0);
    EXPECT_EQ(ci.decode(0, tiny, &back), DA_XC_FAIL);
  }
}

// An enciphered block is vector, text and tag: a change of any bit of it (the vector's number, random and
// counter bytes, the text, the tag), a block of another table under the same key, and a block moved to
// another number are all refused as damage, never deciphered.
TEST(TableCiphers, ChangedBlocksFailTheirTag) {
  datest::init();
  for (const CipherCase &c : kCiphers) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
    std::vector<uint8_t> rec(DA_XCREC_LEN, 0), rec2(DA_XCREC_LEN, 0);
    const std::vector<uint8_t> key = key_bytes("tags");
    Cipher ci(c.name, rec, key, DA_XCM_CREATE, c.type);
    Cipher other(c.name, rec2, key, DA_XCM_CREATE, c.type);  // same key, its own salt
    ASSERT_EQ(ci.rc, 0);
    ASSERT_EQ(other.rc, 0);
    EXPECT_EQ(ci.inst->overhead, DA_CRY_OVERHEAD);
    std::vector<uint8_t> text(48);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 5 + 3);
    const std::vector<uint8_t> code = ci.encode(9, text);
    ASSERT_EQ(code.size(), text.size() + DA_CRY_OVERHEAD);
    std::vector<uint8_t> back;
    ASSERT_EQ(ci.decode(9, code, &back), DA_XC_DONE);
    EXPECT_EQ(back, text);
    for (size_t bit = 0; bit < code.size() * 8; ++bit) {
      std::vector<uint8_t> changed = code;
      changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      EXPECT_EQ(ci.decode(9, changed, &back), DA_XC_DAMAGED) << "bit " << bit;
    }
    EXPECT_EQ(other.decode(9, code, &back), DA_XC_DAMAGED);
    // The text cut short or lengthened moves the tag: refused too.
    std::vector<uint8_t> cut(code.begin(), code.end() - 1), longer = code;
    longer.push_back(0);
    EXPECT_EQ(ci.decode(9, cut, &back), DA_XC_DAMAGED);
    EXPECT_EQ(ci.decode(9, longer, &back), DA_XC_DAMAGED);
    // A block whose vector is made to name another number fails the tag as well as the number check.
    std::vector<uint8_t> moved = code;
    moved[0] ^= 1;
    EXPECT_EQ(ci.decode(8, moved, &back), DA_XC_DAMAGED);
  }
}

TEST(TableCiphers, KeyEncryptionKeyIsASettingWithOneDefault) {
  datest::init();
  uint8_t a[64], b[64], c[64], d[64];
  ASSERT_EQ(daqvenckey("user key", 8, a), 0);
  ASSERT_EQ(daqvenckey("user key", 8, b), 0);
  EXPECT_EQ(std::memcmp(a, b, 64), 0);  // every program with the same setting computes the same bytes
  uint8_t padded[64] = {};
  std::memcpy(padded, "user key", 8);
  EXPECT_NE(std::memcmp(a, padded, 64), 0);
  ASSERT_EQ(daqvenckey("user kez", 8, c), 0);
  size_t same = 0;
  for (int i = 8; i < 64; ++i) same += a[i] == c[i];
  EXPECT_LT(same, 8u) << "two keys differing in one byte must not share a keystream";
  ASSERT_EQ(daqvsetkek("site key", 8), 0);
  ASSERT_EQ(daqvenckey("user key", 8, d), 0);
  EXPECT_NE(std::memcmp(a, d, 64), 0);
  ASSERT_EQ(daqvsetkek(nullptr, 0), 0);
  ASSERT_EQ(daqvenckey("user key", 8, d), 0);
  EXPECT_EQ(std::memcmp(a, d, 64), 0);
  EXPECT_NE(daqvsetkek("x", 65), 0);
  EXPECT_NE(daqvenckey("x", 65, d), 0);
}

// ---- tables ----

constexpr char kAccess[] = "open sesame, all forty bytes of it count";  // longer than 16
const uint8_t kStrong[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                             23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42,
                             43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 99};

struct TableCase {
  const char *conv;
  uint32_t options;
  int32_t type;
};
const TableCase kTables[] = {
    {"VORNRLC2", DA_OPT_COMPRESS, 0}, {"VORNRLLC", DA_OPT_COMPRESS, 0}, {"BINARY  ", DA_OPT_COMPRESS, 0},
    {"vornlzwc", DA_OPT_COMPRESS, 0}, {"DEFAULT ", DA_OPT_ENCRYPT, 0},  {".VORNCR6", DA_OPT_ENCRYPT, 0},
    {"STRONGEN", DA_OPT_STRONG, DA_CRY_AES}, {"STRONGEN", DA_OPT_STRONG, DA_CRY_RC4},
};

da_openreq_t table_request(const char *name, int mode, const TableCase &t) {
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(r.name, name, r.namelen);
  r.mode = mode;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  std::memcpy(r.conv, t.conv, 8);
  r.options = t.options;
  r.blockvals[0] = t.type;
  if (t.options & DA_OPT_ENCRYPT) {
    r.acclen = static_cast<int32_t>(std::strlen(kAccess));
    std::memcpy(r.access, kAccess, static_cast<size_t>(r.acclen));
  }
  if (t.options & DA_OPT_STRONG) std::memcpy(r.strongkey, kStrong, 64);
  return r;
}

// Block v of the test layout: a compressible half and a half that is not, different for every block.
std::vector<uint8_t> block_text(int v, size_t len) {
  std::vector<uint8_t> b = datest::pattern(len, static_cast<uint32_t>(v));
  std::fill(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len / 2), static_cast<uint8_t>(v));
  return b;
}
constexpr size_t kBlock = 3000;
constexpr int kBlocks = 5;
constexpr int64_t kSlot = 8 + kBlock + 64;  // length word, the block and room for a converter's extra bytes

// Writes kBlocks blocks through the table's converter into its data file: each slot holds the stored
// length (negative: kept as it is) and the bytes.
int write_blocks(da_fcb_t *f) {
  if (f->xc == nullptr || f->xc->inst == nullptr) return 1;
  std::vector<uint8_t> out(kBlock + 64);
  for (int v = 0; v < kBlocks; ++v) {
    std::vector<uint8_t> text = block_text(v, kBlock);
    int64_t n = static_cast<int64_t>(out.size());
    int r = daxcencode(f->xc->inst, v, text.data(), kBlock, out.data(), &n);
    std::vector<uint8_t> slot(kSlot, 0);
    if (r == DA_XC_KEEP) {
      int64_t neg = -static_cast<int64_t>(kBlock);
      std::memcpy(slot.data(), &neg, 8);
      std::memcpy(slot.data() + 8, text.data(), kBlock);
    } else if (r == DA_XC_DONE) {
      std::memcpy(slot.data(), &n, 8);
      std::memcpy(slot.data() + 8, out.data(), static_cast<size_t>(n));
    } else {
      return 2;
    }
    int64_t pos = -1;
    if (f->dpf->ops.write(f->dpf, slot.data(), static_cast<int32_t>(kSlot), &pos) != 0) return 3;
  }
  return 0;
}

int read_blocks(da_fcb_t *f) {
  if (f->xc == nullptr || f->xc->inst == nullptr) return 11;
  std::vector<uint8_t> slot(kSlot), text(kBlock);
  for (int v = 0; v < kBlocks; ++v) {
    int32_t got = 0;
    if (f->dpf->ops.read(f->dpf, slot.data(), static_cast<int32_t>(kSlot), v * kSlot, &got) != 0 || got != kSlot)
      return 12;
    int64_t n;
    std::memcpy(&n, slot.data(), 8);
    if (n < 0) {
      std::memcpy(text.data(), slot.data() + 8, kBlock);
    } else {
      int64_t cap = kBlock;
      if (n > kSlot - 8 || daxcdecode(f->xc->inst, v, slot.data() + 8, n, text.data(), &cap) != DA_XC_DONE ||
          cap != static_cast<int64_t>(kBlock))
        return 13;
    }
    if (text != block_text(v, kBlock)) return 14;
  }
  return 0;
}

class ConvertedTables : public datest::LibTest {
 protected:
  // Runs `fn` in a child process with its own library open on the same directory; its exit code.
  template <class F>
  int in_child(F fn) {
    pid_t pid = fork();
    if (pid == 0) {
      da_libparm_t lp;
      lp.path = dir;
      da_lib_t *l = nullptr;
      if (daoplib(&lp, &l) != 0) _exit(100);
      int r = fn(l);
      dafrlib(l);
      _exit(r);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
  }
  std::vector<uint8_t> all_bytes() const {
    std::vector<uint8_t> all;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::vector<uint8_t> b = datest::file_bytes(e.path().string());
      all.insert(all.end(), b.begin(), b.end());
    }
    return all;
  }
};

// Blocks written through every converter come back in another process that opens the table by name.
TEST_F(ConvertedTables, BlocksOfEveryConverterRoundTripThroughAnotherProcess) {
  int i = 0;
  for (const TableCase &t : kTables) {
    SCOPED_TRACE(t.conv);
    std::string name = "conv" + std::to_string(i++);
    da_openreq_t r = table_request(name.c_str(), 1, t);
    da_fcb_t *f = nullptr;
    ASSERT_EQ(dacrfcb(lib, &r, nullptr, &f), 0);
    const bool cipher = (t.options & (DA_OPT_ENCRYPT | DA_OPT_STRONG)) != 0;
    EXPECT_EQ(f->hdr.org, cipher ? 4u : 3u);
    EXPECT_EQ(f->dsfhead.slot[DA_SLOT_XCHEAD] >= 0, cipher);
    EXPECT_EQ(f->xc->inst->overhead, cipher ? DA_CRY_OVERHEAD : 0);
    EXPECT_EQ(f->xc->inst->kind, t.type);
    ASSERT_EQ(write_blocks(f), 0);
    ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
    const std::string nm = name;
    EXPECT_EQ(in_child([&](da_lib_t *l) {
                da_openreq_t o = table_request(nm.c_str(), 0, t);
                da_fcb_t *g = nullptr;
                if (daopfcb(l, &o, nullptr, &g) != 0) return 20;
                int rc = read_blocks(g);
                if (rc == 0 && (g->hdr.flags & DA_HF_BLOCKS) == 0) rc = 21;
                dafrfcb(g, DA_FR_WRITE);
                return rc;
              }),
              0);
  }
  // Neither the access text nor the strong key is anywhere in the library's files.
  std::vector<uint8_t> all = all_bytes();
  EXPECT_EQ(std::search(all.begin(), all.end(), kAccess, kAccess + 12), all.end());
  EXPECT_EQ(std::search(all.begin(), all.end(), kStrong, kStrong + 12), all.end());
}

TEST_F(ConvertedTables, CreateRefusesConvertersThatCannotDoWhatIsAsked) {
  struct {
    TableCase t;
    hs_rc_t want;
  } cases[] = {
      {{"VORNRLC2", DA_OPT_ENCRYPT, 0}, hs_rc(0x8000022C)},  // a compressor cannot encrypt
      {{"VORNCRYP", DA_OPT_COMPRESS, 0}, hs_rc(0x8000022A)}, // a cipher cannot compress
      {{"NOSUCHCV", DA_OPT_COMPRESS, 0}, DA_RC_NOCONV},
      {{"STRONGEN", DA_OPT_STRONG, 7}, DA_RC_CONVOPEN},        // unknown encryption type
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.t.conv);
    da_openreq_t r = table_request("refused", 1, c.t);
    da_fcb_t *f = nullptr;
    EXPECT_EQ(dacrfcb(lib, &r, nullptr, &f), c.want);
    EXPECT_EQ(f, nullptr);
    EXPECT_TRUE(lib->list2.empty());
  }
  // An encrypted table needs a key to be made.
  da_openreq_t r = table_request("nokey", 1, {"VORNCRYP", DA_OPT_ENCRYPT, 0});
  r.acclen = 0;
  da_fcb_t *f = nullptr;
  EXPECT_EQ(dacrfcb(lib, &r, nullptr, &f), DA_RC_CONVOPEN);
}

// A strongly encrypted table opens with its key, here and in another process, and is refused with a wrong
// key or none, also when another handle already holds the table open.
TEST_F(ConvertedTables, StrongTableNeedsItsKey) {
  const TableCase t{"STRONGEN", DA_OPT_STRONG, DA_CRY_AES};
  da_openreq_t c = table_request("Vault", 1, t);
  da_fid_t *h = nullptr;
  ASSERT_EQ(daropen(lib, &c, nullptr, &h), 0);
  ASSERT_EQ(write_blocks(h->fcb), 0);
  ASSERT_EQ(darclos(h), 0);

  auto wrong = [&](da_openreq_t r) {
    r.strongkey[40] ^= 0x80;
    return r;
  };
  auto none = [&](da_openreq_t r) {
    std::memset(r.strongkey, 0, 64);
    return r;
  };
  const da_openreq_t good = table_request("Vault", 0, t);
  EXPECT_EQ(in_child([&](da_lib_t *l) {
              da_openreq_t r = wrong(good);
              da_fid_t *x = nullptr;
              if (daropen(l, &r, nullptr, &x) != DA_RC_WRONGKEY || x != nullptr) return 30;
              r = none(good);
              if (daropen(l, &r, nullptr, &x) != DA_RC_BADARG || x != nullptr) return 31;
              r = good;
              if (daropen(l, &r, nullptr, &x) != 0) return 32;
              int rc = read_blocks(x->fcb);
              darclos(x);
              return rc;
            }),
            0);

  // With the table open here, a further open still proves its own key.
  da_openreq_t r = good;
  ASSERT_EQ(daropen(lib, &r, nullptr, &h), 0);
  da_openreq_t w = wrong(good);
  da_fid_t *x = nullptr;
  EXPECT_EQ(daropen(lib, &w, nullptr, &x), DA_RC_WRONGKEY);
  EXPECT_EQ(x, nullptr);
  w = none(good);
  EXPECT_EQ(daropen(lib, &w, nullptr, &x), DA_RC_BADARG);
  EXPECT_EQ(dachkkey(h, &good, nullptr), 0);
  w = wrong(good);
  EXPECT_EQ(dachkkey(h, &w, nullptr), DA_RC_WRONGKEY);
  r = good;
  ASSERT_EQ(daropen(lib, &r, nullptr, &x), 0);
  EXPECT_EQ(x->fcb, h->fcb);
  EXPECT_EQ(read_blocks(x->fcb), 0);
  EXPECT_EQ(darclos(x), 0);
  EXPECT_EQ(darclos(h), 0);
}

// In a table's data file, equal blocks and a block written again never show the same ciphertext.
TEST_F(ConvertedTables, EqualAndRewrittenBlocksOfATableDiffer) {
  for (const TableCase &t : {TableCase{"VORNCRYP", DA_OPT_ENCRYPT, 0}, TableCase{"STRONGEN", DA_OPT_STRONG, DA_CRY_RC4}}) {
    SCOPED_TRACE(t.conv);
    const std::string name = std::string("same") + (t.type != 0 ? "s" : "v");
    da_openreq_t r = table_request(name.c_str(), 1, t);
    da_fcb_t *f = nullptr;
    ASSERT_EQ(dacrfcb(lib, &r, nullptr, &f), 0);
    const std::vector<uint8_t> text(1024, 0x41);
    constexpr int64_t slot = 1024 + DA_CRY_OVERHEAD;
    auto put = [&](int64_t v) {
      std::vector<uint8_t> out(slot);
      int64_t n = slot;
      ASSERT_EQ(daxcencode(f->xc->inst, v, text.data(), 1024, out.data(), &n), DA_XC_DONE);
      ASSERT_EQ(n, slot);
      int64_t pos = v * slot;
      if (pos >= *f->dpf->psize) pos = -1;
      ASSERT_EQ(f->dpf->ops.write(f->dpf, out.data(), static_cast<int32_t>(slot), &pos), 0);
    };
    auto get = [&](int64_t v) {
      std::vector<uint8_t> b(slot);
      int32_t got = 0;
      EXPECT_EQ(f->dpf->ops.read(f->dpf, b.data(), static_cast<int32_t>(slot), v * slot, &got), 0);
      return b;
    };
    for (int64_t v = 0; v < 4; ++v) put(v);
    std::vector<std::vector<uint8_t>> seen;
    for (int64_t v = 0; v < 4; ++v) seen.push_back(get(v));
    put(2);  // block 2 written again with the same rows
    seen.push_back(get(2));
    for (size_t i = 0; i < seen.size(); ++i) {
      for (size_t j = i + 1; j < seen.size(); ++j) {
        EXPECT_FALSE(std::equal(seen[i].begin() + DA_CRY_IVLEN, seen[i].end(), seen[j].begin() + DA_CRY_IVLEN))
            << i << " " << j;
      }
      std::vector<uint8_t> back(1024);
      int64_t n = 1024;
      const int64_t v = i < 4 ? static_cast<int64_t>(i) : 2;
      ASSERT_EQ(daxcdecode(f->xc->inst, v, seen[i].data(), slot, back.data(), &n), DA_XC_DONE);
      EXPECT_EQ(back, text);
    }
    ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  }
}

// An encrypted table's access text is the key: a wrong one is refused at open, the header's verifier never
// stands in for it.
TEST_F(ConvertedTables, EncryptedTableNeedsItsAccessText) {
  const TableCase t{"VORNCRYP", DA_OPT_ENCRYPT | DA_OPT_STOREACC, 0};
  da_openreq_t c = table_request("Locked", 1, t);
  da_fcb_t *f = nullptr;
  ASSERT_EQ(dacrfcb(lib, &c, nullptr, &f), 0);
  EXPECT_NE(f->hdr.flags & DA_HF_ACCESS, 0u);
  ASSERT_EQ(write_blocks(f), 0);
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  da_openreq_t r = table_request("Locked", 0, t);
  r.access[30] ^= 1;  // only a byte past the first 16 differs
  EXPECT_EQ(daopfcb(lib, &r, nullptr, &f), DA_RC_WRONGKEY);
  r.acclen = 0;  // no text: the verifier in the header is no key
  EXPECT_EQ(daopfcb(lib, &r, nullptr, &f), DA_RC_NOKEY);
  EXPECT_TRUE(lib->list2.empty());
  r = table_request("Locked", 2, t);
  ASSERT_EQ(daopfcb(lib, &r, nullptr, &f), 0);
  EXPECT_EQ(read_blocks(f), 0);
  EXPECT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
}

// Eight threads, each with a library of its own, create, open, write, read and close encrypted and
// compressed tables at the same time (the converter registry is shared by all of them).
TEST_F(ConvertedTables, EightThreadsOpenTablesOfDifferentLibraries) {
  constexpr int kThreads = 8;
  std::vector<int> result(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      da_libparm_t lp;
      lp.path = tmp.sub("lib" + std::to_string(i));
      da_lib_t *l = nullptr;
      if (daoplib(&lp, &l) != 0) {
        result[i] = 1;
        return;
      }
      int rc = 0;
      for (int k = 0; k < 2 && rc == 0; ++k) {
        const TableCase &t = kTables[(i + k * 3) % std::size(kTables)];
        const std::string nm = "t" + std::to_string(k);
        da_openreq_t c = table_request(nm.c_str(), 1, t);
        da_fid_t *h = nullptr;
        if (daropen(l, &c, nullptr, &h) != 0) rc = 2;
        else if (write_blocks(h->fcb) != 0) rc = 3;
        if (h != nullptr && darclos(h) != 0) rc = 4;
        da_openreq_t o = table_request(nm.c_str(), 0, t);
        if (rc == 0 && daropen(l, &o, nullptr, &h) != 0) rc = 5;
        if (rc == 0) {
          if (read_blocks(h->fcb) != 0) rc = 6;
          darclos(h);
        }
      }
      if (dafrlib(l) != 0 && rc == 0) rc = 7;
      result[i] = rc;
    });
  }
  for (auto &t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(result[i], 0) << "thread " << i;
}

}  // namespace
