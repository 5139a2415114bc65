// Helpers of the cluster table tests: the columns every test cluster has, create and open requests of
// clusters, row images, and readers of the records of a cluster's metadata file.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dacdf.h"
#include "dafidops.h"
#include "daliom.h"
#include "dariom.h"
#include "datest.h"
#include "zdate.h"

namespace dactest {

// Two columns: ID (numeric, 8 bytes) and TAG (character, 8 bytes); rows of 16 bytes.
struct Cols {
  std::vector<da_namestr_t> d;
  Cols() {
    d.resize(2);
    d[0].name = "ID";
    d[0].namelen = 2;
    d[0].type = DA_VT_NUM;
    d[0].nlng = d[0].nlng2 = 8;
    d[0].npos = 0;
    d[0].nvar0 = 1;
    d[1].name = "TAG";
    d[1].namelen = 3;
    d[1].type = DA_VT_CHAR;
    d[1].nlng = d[1].nlng2 = 8;
    d[1].npos = 8;
    d[1].nvar0 = 2;
  }
};
constexpr int32_t kRowLen = 16;

// A row: ID as a double, TAG as 8 characters.
inline void row(uint8_t *p, double id, const char *tag) {
  std::memcpy(p, &id, 8);
  std::memset(p + 8, ' ', 8);
  std::memcpy(p + 8, tag, std::min<size_t>(std::strlen(tag), 8));
}
inline double row_id(const uint8_t *p) {
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

// Appends the n rows of `buf` after the table's last row through a cursor of an open handle; the rows the
// write reports in *written.
inline void append_buf(da_fid_t *fid, std::vector<uint8_t> &buf, int n, int *written) {
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
  da_iovec_t v;
  v.buf = buf.data();
  v.count = n;
  v.pos = fid->hdr->rows + 1;
  ASSERT_EQ(DASETBUF(cb, &v, n * kRowLen), 0);
  EXPECT_EQ(DAWRITEV(cb, 1), 0);
  *written = static_cast<int>(v.count);
  EXPECT_EQ(DAFREEIOCB(cb), 0);
}

// Appends rows with ids first .. first + n - 1 (TAG "x") through a cursor of an open handle.
inline void append(da_fid_t *fid, double first, int n) {
  std::vector<uint8_t> buf(static_cast<size_t>(n) * kRowLen);
  for (int i = 0; i < n; ++i) row(buf.data() + i * kRowLen, first + i, "x");
  int written = -1;
  append_buf(fid, buf, n, &written);
  EXPECT_EQ(written, n);
}

// A create request of a cluster: option 0x80000 with the kind's option, slot count and partition date.
inline da_openreq_t create_req(const char *name, uint32_t kindopt, int32_t slots, double date) {
  da_openreq_t r = datest::request(name, 1);
  r.options = DA_COPT_CLUSTER | kindopt;
  r.nslots = slots;
  r.partdate = date;
  r.dmrows = 64;  // the segment size the members' delete maps use
  std::memcpy(r.owner, "owner text of the cluster...", 28);
  return r;
}

// A monthly cluster `name` of six slots whose members in slots 1 to 3 are its generations: member k holds
// k + 1 rows with ids 100 k + 1, 100 k + 2, ...; `owner` (28 bytes, null: the test text) owns it.
inline void generations(da_lib_t *lib, const char *name, const char *owner = nullptr) {
  da_openreq_t r = create_req(name, DA_COPT_MONTHLY, 6, zmdy(1, 15, 2020));
  if (owner != nullptr) std::memcpy(r.owner, owner, 28);
  std::memcpy(r.memtype, "DATA    ", 8);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols c;
  ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
  ASSERT_EQ(DACLOSE(fid), 0);
  for (int k = 1; k <= 3; ++k) {
    da_openreq_t u = datest::request(name, 2);
    u.partdate = zmdy(k, 15, 2020);
    ASSERT_EQ(DAOPEN(lib, &u, nullptr, &fid), 0);
    append(fid, 100.0 * k + 1, k + 1);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
}

// The file of a cluster's metadata component in a library directory.
inline std::string mdf_path(const std::string &dir, const std::string &lname) { return dir + "/" + lname + ".cdf.0.0.0.vorn9"; }
inline bool member_file(const std::string &dir, const std::string &lname) {
  return access((dir + "/" + lname + ".mdf.0.0.0.vorn9").c_str(), F_OK) == 0;
}

// Reads the records of a closed cluster through its metadata file.
struct Records {
  da_fd_t *fd = nullptr;
  da_dsfhead_t dir;
  std::vector<uint8_t> dirbytes, head, xoe, sort, owner;
  hs_rc_t rc = 0;
  Records(da_lib_t *lib, const char *name) {
    da_fdparm_t p;
    std::string ln;
    for (const char *c = name; *c; ++c) ln.push_back(static_cast<char>(std::tolower(*c)));
    dacompnm(6, ln.data(), static_cast<int>(ln.size()), nullptr, 0, &p.name);
    p.paths = lib->meta;
    p.flags = DAF_RDONLY;
    if ((rc = dafdopn(&p, nullptr, &fd)) < 0) return;
    rc = 0;
    if ((rc = dacrdvar(fd, fd->datastart, &dirbytes)) != 0) return;
    if ((rc = dsfhead_decode(dirbytes.data(), dirbytes.size(), &dir)) != 0) return;
    if ((rc = dacrdvar(fd, dir.slot[DA_CS_HEAD], &head)) != 0) return;
    if ((rc = dacrdvar(fd, dir.slot[DA_CS_XOE], &xoe)) != 0) return;
    if ((rc = dacrdvar(fd, dir.slot[DA_CS_SORT], &sort)) != 0) return;
    rc = dacrdvar(fd, dir.slot[DA_CS_OWNER], &owner);
  }
  ~Records() {
    if (fd != nullptr) dafdclo(fd);
  }
  std::vector<uint8_t> at(int slot) {
    std::vector<uint8_t> v;
    if (dir.slot[slot] >= 0) {
      EXPECT_EQ(dacrdvar(fd, dir.slot[slot], &v), 0);
    }
    return v;
  }
  const uint8_t *slotp(int i) const { return head.data() + DA_CDF_HEAD_FIX + 64 * i; }
  int32_t pos(int i) const { return static_cast<int32_t>(dale_get32(slotp(i) + CS_POS)); }
  int32_t memnum(int i) const { return static_cast<int32_t>(dale_get32(slotp(i) + CS_MEMNUM)); }
  double date(int i) const { return dale_getdbl(slotp(i) + CS_DATE); }
  int32_t nslots() const { return static_cast<int32_t>(dale_get32(head.data() + CH_NSLOTS)); }
  int32_t high() const { return static_cast<int32_t>(dale_get32(head.data() + CH_HIGH)); }
  uint32_t flags() const { return dale_get32(head.data() + CH_FLAGS); }
  double base() const { return dale_getdbl(head.data() + CH_BASE); }
  int64_t rows() const { return static_cast<int64_t>(dale_get64(xoe.data() + 8)); }
};

}  // namespace dactest
