// The table storage's own files, damaged: tables of every way of storing rows (plain rows with a two-page
// delete map, plain rows in three partition files, padded blocks, enciphered rows, concurrent access, raw
// variable-length blocks, blocks compressed by RLC2, RDC and LZW, fixed blocks enciphered by VORNCRYP) are
// made once in a scratch directory and their files kept. Each input replaces one file of one table (the
// metadata file with its information blocks, directory, header, columns, string pool and delete map, or a
// data partition) by its own bytes or by the kept bytes with patches; the table is then opened for input and
// read whole by three cursors (plain-row tables also through the mapped cursor), positioned to rows, its
// column texts, delete bitmaps and information asked. Everything must work or answer a status; the kept
// bytes go back after every input.
//
// Input: byte 0 picks the table (its top bit asks for an update open, a delete and its close after the
// reads), byte 1 the file (byte 1 / 2) and the kind: bit 0 set, the rest of the input is the file; clear, the
// rest is patches of 4 bytes {place, offset low, offset high, value}: in a metadata file the place picks the
// start of one of its structures, in a data file a 256th of the file; the offset counts from there (modulo
// 1024 for a place below 0x80); place 0xff cuts the file to offset x 16 bytes.
//
// With DATABLE_SEEDS=<dir> in the environment the target writes every kept file as a seed (whole and as a
// patch list that changes nothing, for input and for update) into <dir> and exits, e.g.
//   DATABLE_SEEDS=seeds build-fuzz/bin/fuzz_datable; build-fuzz/bin/fuzz_datable -close_fd_mask=1 corpus seeds
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dadelbm.h"
#include "daiocb.h"
#include "daiom.h"
#include "daliom.h"
#include "damdf.h"
#include "dapub.h"
#include "dafidops.h"
#include "dariom.h"
#include "daviocb.h"
#include "fuzz_util.h"

namespace {

constexpr int32_t kRowLen = 64;  // an 8-byte number and a 56-byte text
constexpr int64_t kRows = 600;

struct Layout {
  const char *name;
  int32_t org = 0;
  uint32_t options = 0;
  const char *conv = nullptr;
  bool blocks = false;
  int64_t dmrows = 64;
  int64_t partsize = 0;
};

const Layout kLayouts[] = {
    {"p", 0, 0, nullptr, false, 8},           // plain rows; 8-row segments: a delete map of two pages
    {"q", 0, 0, nullptr, false, 64, 200 * kRowLen},  // plain rows in three partition files
    {"b", 0, 0, nullptr, true},               // plain rows in padded blocks
    {"e", 2, 0, nullptr, false, 64, 200 * ((kRowLen + 5) / 3 * 4)},  // enciphered rows in partitions
    {"a", 1},                                 // concurrent access
    {"v", 3},                                 // raw variable-length blocks
    {"c", 0, DA_OPT_COMPRESS, "VORNRLC2"},    // compressed variable-length blocks
    {"r", 0, DA_OPT_COMPRESS, "VORNRDC "},
    {"l", 0, DA_OPT_COMPRESS, "VORNLZWC"},
    {"x", 0, DA_OPT_ENCRYPT, "VORNCRYP"},     // enciphered fixed blocks (every open derives the key)
};
constexpr int kTables = sizeof kLayouts / sizeof kLayouts[0];

void fill_row(uint8_t *p, int64_t r) {
  dale_put64(p, static_cast<uint64_t>(r));
  std::memset(p + 8, 'A' + static_cast<int>(r % 26), 24);
  char t[33];
  std::snprintf(t, sizeof t, "row %-28lld", static_cast<long long>(r));
  std::memcpy(p + 32, t, 32);
}

da_openreq_t request(const Layout &l, int mode) {
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(std::strlen(l.name));
  std::memcpy(r.name, l.name, r.namelen);
  r.mode = mode;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  r.org = l.org;
  if (mode == 1) {
    r.options = l.options;
    r.dmrows = l.dmrows;
    r.partsize = l.partsize;
  }
  if (l.conv != nullptr) std::memcpy(r.conv, l.conv, 8);
  if (l.options & DA_OPT_ENCRYPT) {
    static const char key[] = "datable fuzz key";
    r.acclen = static_cast<int32_t>(sizeof key - 1);
    std::memcpy(r.access, key, sizeof key - 1);
  }
  return r;
}

struct Table {
  const Layout *layout;
  std::vector<std::string> paths;        // the member's files, sorted; the metadata file among them
  std::vector<std::vector<uint8_t>> bytes;  // their valid bytes
  std::vector<bool> meta;                // which path is the metadata file
  std::vector<int64_t> starts;           // where the metadata file's structures begin
};

struct World {
  std::string dir;
  da_lib_t *lib = nullptr;
  Table tables[kTables];
};

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const uint8_t *p, size_t n) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fuzz::fail("a table file cannot be written");
  if (n > 0 && std::fwrite(p, 1, n, f) != n) fuzz::fail("a table file was written short");
  std::fclose(f);
}

void make(da_lib_t *lib, const Layout &l) {
  da_openreq_t r = request(l, 1);
  da_fid_t *fid = nullptr;
  if (daropen(lib, &r, nullptr, &fid) != 0) fuzz::fail("create");
  if (l.blocks) fid->fcb->hdr.flags |= DA_HF_BLKLAYOUT;
  const char *names[] = {"n", "text"}, *labels[] = {"Row number", "Row text"}, *formats[] = {"BEST12", "$CHAR"};
  da_namestr_t v[2];
  for (int i = 0; i < 2; ++i) {
    v[i].name = names[i];
    v[i].namelen = static_cast<int16_t>(std::strlen(names[i]));
    v[i].label = labels[i];
    v[i].labellen = static_cast<int16_t>(std::strlen(labels[i]));
    v[i].format = v[i].informat = formats[i];
    v[i].formlen = v[i].iformlen = static_cast<int16_t>(std::strlen(formats[i]));
    v[i].flags = DA_VF_MINMAX;  // a minimum/maximum area per column
    v[i].type = i == 0 ? DA_VT_NUM : DA_VT_CHAR;
    v[i].nlng = v[i].nlng2 = i == 0 ? 8 : kRowLen - 8;
    v[i].npos = i == 0 ? 0 : 8;
    v[i].nvar0 = i + 1;
  }
  if (dadefvars(fid, 2, v) != 0) fuzz::fail("dadefvars");
  dasetiocbops(fid);
  da_iocb_t *cb = nullptr;
  if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0) fuzz::fail("write cursor");
  constexpr int32_t per = 50;
  std::vector<uint8_t> buf(per * kRowLen);
  da_iovec_t el;
  el.buf = buf.data();
  if (DASETBUF(cb, &el, per * kRowLen) != 0) fuzz::fail("write buffer");
  for (int64_t row = 1; row <= kRows; row += per) {
    for (int32_t i = 0; i < per; ++i) fill_row(&buf[static_cast<size_t>(i) * kRowLen], row + i);
    el.count = per;
    el.pos = row;
    if (DAWRITEV(cb, 1) != 0 || el.count != per) fuzz::fail("append");
  }
  if (DAFREEIOCB(cb) != 0 || darclos(fid) != 0) fuzz::fail("close after the append");
  // Deleted rows: one in every segment but a few for the plain table (two map pages), a few elsewhere.
  r = request(l, 2);
  if (daropen(lib, &r, nullptr, &fid) != 0) fuzz::fail("update open");
  for (int64_t g = 3; g <= kRows; g += l.dmrows == 8 ? 8 : 97)
    if (g % 5 != 0 && DADELOBS(fid, g) != 0) fuzz::fail("delete");
  if (darclos(fid) != 0) fuzz::fail("close after the deletes");
}

// The structures of the metadata file, as the damage tests find them.
std::vector<int64_t> structures(da_lib_t *lib, const Layout &l) {
  std::vector<int64_t> at = {0};
  da_openreq_t r = request(l, 0);
  da_fid_t *fid = nullptr;
  if (daropen(lib, &r, nullptr, &fid) != 0) fuzz::fail("open of a valid table");
  da_fcb_t *f = fid->fcb;
  at.push_back(f->diroff);
  for (int i = 0; i < 13; ++i)
    if (f->dsfhead.slot[i] > 0) at.push_back(f->dsfhead.slot[i]);
  if (f->dmap != nullptr) {
    at.push_back(static_cast<int64_t>(dale_get64(f->dmap->header + DMH_FIRST)));
    for (int64_t g = 1; g <= f->hdr.rows; g += f->hdr.dmrows)
      if (da_dmseg_t *seg = dadmfind(f->dmap, g); seg != nullptr) at.push_back(seg->bmoff);
  }
  if (da_vbcb_t *vb = f->vbcb; vb != nullptr) {
    at.push_back(vb->head.root);
    da_vbloc_t loc;
    bool piece = false, comp = false;
    if (davbloc(vb, 0, &vb->vec, &loc, &piece, &comp) == 0) at.push_back(vb->vec.off);
  }
  if (darclos(fid) != 0) fuzz::fail("close of a valid table");
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

World *world() {
  static World *w = [] {
    if (dainit() != 0) fuzz::fail("dainit");
    char t[] = "/tmp/datableXXXXXX";
    if (mkdtemp(t) == nullptr) fuzz::fail("mkdtemp");
    auto *w = new World;
    w->dir = t;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(world()->dir, ec);
    });
    da_libparm_t lp;
    lp.path = w->dir;
    if (daoplib(&lp, &w->lib) != 0) fuzz::fail("daoplib");
    for (int k = 0; k < kTables; ++k) {
      const Layout &l = kLayouts[k];
      make(w->lib, l);
      Table &tb = w->tables[k];
      tb.layout = &l;
      for (const auto &e : std::filesystem::directory_iterator(w->dir)) {
        const std::string f = e.path().filename().string();
        if (f.rfind(std::string(l.name) + ".", 0) == 0 && f.find("vorn9") != std::string::npos &&
            f.find("lock") == std::string::npos)
          tb.paths.push_back(e.path().string());
      }
      std::sort(tb.paths.begin(), tb.paths.end());
      for (const std::string &p : tb.paths) {
        tb.bytes.push_back(read_file(p));
        tb.meta.push_back(std::filesystem::path(p).filename().string().rfind(std::string(l.name) + ".mdf.", 0) == 0);
      }
      if (std::count(tb.meta.begin(), tb.meta.end(), true) != 1) fuzz::fail("no metadata file");
      tb.starts = structures(w->lib, l);
    }
    return w;
  }();
  return w;
}

// The bytes the input gives file `f` of table `tb`.
std::vector<uint8_t> damaged(const Table &tb, size_t f, bool whole, const uint8_t *p, size_t n) {
  if (whole) return std::vector<uint8_t>(p, p + n);
  std::vector<uint8_t> b = tb.bytes[f];
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const uint8_t place = p[i];
    // A place below 0x80 patches the first KiB of its structure (its fields), one above anywhere in 64 KiB.
    const int64_t off = (p[i + 1] | (p[i + 2] << 8)) & (place & 0x80 ? 0xffff : 0x3ff);
    if (place == 0xff) {
      if (off * 16 < static_cast<int64_t>(b.size())) b.resize(static_cast<size_t>(off * 16));
      continue;
    }
    const int64_t base = tb.meta[f] ? tb.starts[place % tb.starts.size()]
                                    : static_cast<int64_t>(b.size()) * place / 256;
    const int64_t at = base + off;
    if (at < static_cast<int64_t>(b.size())) b[static_cast<size_t>(at)] = p[i + 3];
  }
  return b;
}

// Reads with a cursor of `flags`: every row in order, elements of `per` rows, then rows asked by position.
void read_rows(da_fid_t *fid, uint32_t flags, int32_t per) {
  const int64_t rowlen = fid->hdr->rowlen;
  if (rowlen <= 0 || rowlen > (1 << 20)) return;
  da_iocb_t *cb = nullptr;
  if (DAGETIOCB(fid, flags, &cb) != 0) return;
  if (cb == nullptr) fuzz::fail("a cursor open answered 0 without a cursor");
  const size_t bytes = static_cast<size_t>(per) * static_cast<size_t>(rowlen);
  auto buf = fuzz::buffer(static_cast<int64_t>(bytes));
  auto nums = std::unique_ptr<int64_t[]>(new int64_t[static_cast<size_t>(per)]);
  da_iovec_t el;
  el.buf = buf.get();
  el.rownums = nums.get();
  if (DASETBUF(cb, &el, static_cast<int32_t>(bytes)) == 0) {
    const int64_t rows = fid->hdr->rows;
    el.pos = 1;
    int64_t seen = 0, last = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      el.count = 0;
      if (DAREADV(cb, 1) != 0 || el.count < 1) break;
      if (el.count > per) fuzz::fail("a read gave more rows than its element holds");
      for (int32_t i = 0; i < el.count; ++i) {
        const int64_t n = nums[static_cast<size_t>(i)];
        if ((flags & DA_IOF_ALLROWS) == 0 && (n <= last || n > rows)) fuzz::fail("a row number out of order");
        last = n;
      }
      seen += el.count;
      if (seen > rows) fuzz::fail("a read gave more rows than the table counts");
      el.pos = -1;
    }
    for (int64_t at : {int64_t{1}, rows / 2, rows - 1, rows, rows + 1, int64_t{0}, int64_t{-5}}) {
      el.pos = at;
      el.count = 0;
      if (DAREADV(cb, 1) == 0 && el.count > per) fuzz::fail("a positioned read gave more rows than it holds");
      (void)DASETLOC(cb, at);
    }
  }
  if (DAFREEIOCB(cb) != 0) {
    // A release may report a failure; the cursor is gone all the same.
  }
}

// The mapped cursor of plain rows: positioned to rows, every byte of every mapped entry touched.
void map_rows(da_fid_t *fid) {
  const int64_t rowlen = fid->hdr->rowlen;
  if (rowlen <= 0 || rowlen > (1 << 20)) return;
  da_iocb_t *cb = nullptr;
  if (DAGETIOCB(fid, DA_IOF_MAPPED, &cb) != 0) return;
  const int64_t rows = fid->hdr->rows;
  if (DASETBUF(cb, nullptr, static_cast<int32_t>(std::min<int64_t>(rowlen * 256, 1 << 24))) == 0)
    for (int64_t at : {int64_t{1}, rows / 2 + 1, rows - 3, rows, rows + 1}) {
      if (DASETLOC(cb, at) != 0) continue;
      uint32_t sum = 0;
      for (int32_t e = 0; e < cb->nvec; ++e) {
        const auto *p = static_cast<const uint8_t *>(cb->vec[e].buf);
        if (cb->vec[e].count < 0 || (cb->vec[e].count > 0 && p == nullptr)) fuzz::fail("a mapped entry without rows");
        for (int64_t i = 0; i < cb->vec[e].count * rowlen; ++i) sum += p[i];  // a page past a file would be SIGBUS
      }
      (void)sum;
    }
  (void)DAFREEIOCB(cb);
}

// Every byte of a column's texts and minimum/maximum area must be readable.
uint32_t touch(const void *p, int64_t n) {
  if (n <= 0) return 0;
  if (p == nullptr) fuzz::fail("a column text or area without its bytes");
  uint32_t sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += static_cast<const uint8_t *>(p)[i];
  return sum;
}

void columns(da_fid_t *fid) {
  uint32_t sum = 0;
  for (int32_t c = 0; c < fid->ncols; ++c) {
    const da_namestr_t &v = fid->vars[c];
    sum += touch(v.name, v.namelen) + touch(v.label, v.labellen) + touch(v.format, v.formlen) +
           touch(v.informat, v.iformlen);
    if (v.min != nullptr || v.max != nullptr) sum += touch(v.min, damm_size(v) / 2) + touch(v.max, damm_size(v) / 2);
  }
  (void)sum;
}

void ask(da_fid_t *fid) {
  columns(fid);
  uint8_t rec[64];
  std::memset(rec, 0, sizeof rec);
  (void)dafidinfo(fid, 1, rec, nullptr);
  int32_t nparts = 0;
  if (dafidinfo(fid, 2, &nparts, nullptr) == 0)
    for (int32_t n = 0; n < std::min(nparts, 8) + 1; ++n) {
      int64_t r[2] = {};
      std::memcpy(r, &n, 4);
      (void)dafidinfo(fid, 4, r, nullptr);
    }
  std::memset(rec, 0, sizeof rec);
  (void)dafidinfo(fid, 5, rec, nullptr);
  (void)dafidinfo(fid, 13, rec, nullptr);
  int32_t count = 0;
  da_icbpub_t *const *list = nullptr;
  for (int32_t c = 0; c <= fid->ncols && c < 4; ++c) (void)DAIDXINFO(fid, c, &count, &list);
  da_delbm_t *rd = nullptr;
  if (DAGETDELBM(fid, &rd) == 0 && rd != nullptr) {
    const int64_t seg = fid->hdr->dmrows > 0 ? fid->hdr->dmrows : 64;
    for (int64_t g = 1, k = 0; g <= fid->hdr->rows && k < 200; g += seg, ++k) {
      const uint32_t *bm = nullptr;
      int32_t n = 0;
      if (rd->get(rd, g, &bm, &n) == 0 && bm != nullptr) {
        uint32_t sum = 0;
        for (int32_t i = 0; i < n / 4; ++i) sum += bm[i];  // every byte it gives must be readable
        (void)sum;
      }
    }
    (void)rd->free(rd);
  }
  // A layout without the first column (the close frees it): the kept columns renumbered.
  const int32_t left = 1;
  if (fid->ncols >= 1 && dasetlayout(fid, 1, &left) == 0) columns(fid);
}

void seeds(World *w, const char *dir) {
  std::filesystem::create_directories(dir);
  for (int k = 0; k < kTables; ++k) {
    const Table &tb = w->tables[k];
    for (size_t f = 0; f < tb.paths.size(); ++f) {
      std::vector<uint8_t> s = {static_cast<uint8_t>(k), static_cast<uint8_t>(f * 2 + 1)};
      s.insert(s.end(), tb.bytes[f].begin(), tb.bytes[f].end());
      const std::string base = std::string(dir) + "/" + tb.layout->name + std::to_string(f);
      write_file(base + "-whole", s.data(), s.size());
      // A patch list touching byte 0 of every structure with its own value (the valid file).
      std::vector<uint8_t> p = {static_cast<uint8_t>(k), static_cast<uint8_t>(f * 2)};
      const size_t places = tb.meta[f] ? tb.starts.size() : 8;
      for (size_t i = 0; i < places; ++i) {
        const int64_t at = tb.meta[f] ? tb.starts[i] : static_cast<int64_t>(tb.bytes[f].size() * (i * 32) / 256);
        const uint8_t place = static_cast<uint8_t>(tb.meta[f] ? i : i * 32);
        if (at < static_cast<int64_t>(tb.bytes[f].size()))
          p.insert(p.end(), {place, 0, 0, tb.bytes[f][static_cast<size_t>(at)]});
      }
      write_file(base + "-patch", p.data(), p.size());
      p[0] |= 0x80;
      write_file(base + "-update", p.data(), p.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *dir = std::getenv("DATABLE_SEEDS")) {
    seeds(world(), dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World *w = world();
  if (size < 2) return 0;
  Table &tb = w->tables[(data[0] & 0x7f) % kTables];
  const size_t f = (data[1] >> 1) % tb.paths.size();
  const std::vector<uint8_t> bad = damaged(tb, f, data[1] & 1, data + 2, size - 2);
  write_file(tb.paths[f], bad.data(), bad.size());

  da_openreq_t r = request(*tb.layout, 0);
  da_fid_t *fid = nullptr;
  const hs_rc_t rc = daropen(w->lib, &r, nullptr, &fid);
  if (rc >= 0 && fid != nullptr) {
    read_rows(fid, DA_IOF_ROWPOS, 40);
    read_rows(fid, DA_IOF_ROWPOS | DA_IOF_ALLROWS, 7);
    read_rows(fid, DA_IOF_SEQ, 128);
    map_rows(fid);
    ask(fid);
    if (darclos(fid) != 0) fuzz::fail("the close of an input open failed");
  } else if (fid != nullptr) {
    fuzz::fail("a failed open handed out a handle");
  }
  // With the top bit of byte 0, an update open too (which writes corrected counts back), a delete and its
  // close; then every file of the table goes back and whatever the writer added is removed.
  if (data[0] & 0x80) {
    r = request(*tb.layout, 2);
    if (daropen(w->lib, &r, nullptr, &fid) >= 0 && fid != nullptr) {
      if (fid->hdr->rows > 0) (void)DADELOBS(fid, fid->hdr->rows / 2 + 1);
      (void)darclos(fid);
    }
    for (size_t k = 0; k < tb.paths.size(); ++k) write_file(tb.paths[k], tb.bytes[k].data(), tb.bytes[k].size());
    for (const auto &e : std::filesystem::directory_iterator(w->dir)) {
      const std::string p = e.path().string(), n = e.path().filename().string();
      if (n.rfind(std::string(tb.layout->name) + ".", 0) == 0 && n.find("vorn9") != std::string::npos &&
          n.find("lock") == std::string::npos && std::find(tb.paths.begin(), tb.paths.end(), p) == tb.paths.end())
        std::filesystem::remove(p);
    }
    return 0;
  }
  write_file(tb.paths[f], tb.bytes[f].data(), tb.bytes[f].size());
  return 0;
}
