// COPY output streams over local members of the I/O bridge (see sqpcopy.h): output cursors, transcoded block
// writes, pre-extension of the data file, member properties by code, column descriptors and TMPDOMAIN.
#include "sqpcopy.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "damdf.h"
#include "dafidops.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsnlscol.h"
#include "hsopt.h"
#include "vnlocal.h"

namespace {

// Cursor modes of an output cursor: buffered, sequential, positions as row numbers; 512 adds the row-I/O
// lock that the caller holds.
constexpr uint32_t kOutMode = 21, kOutLocked = 512;

// The ordinary missing value.
constexpr uint64_t kMissing = 0xFFFFD10000000000ull;

// The rows of one partition of the data file, the unit the file is extended by (0: one file, no unit).
int64_t rowsperblock(const da_dshdr_t &h) {
  return dariorpp(h);
}

// The data file's size in bytes.
hs_rc_t filesize(da_fd_t *fd, int64_t *size) {
  da_fdinfo_t info{};
  const hs_rc_t rc = fd->ops.info(fd, &info);
  if (rc == 0) *size = info.size;
  return rc;
}

// The end in bytes of the file holding rows 1 to `row`: whole fixed blocks for a table that stores them,
// else whole records.
int64_t rowsend(const da_dshdr_t &h, int64_t row) {
  if ((h.flags & DA_HF_BLKLAYOUT) != 0 && h.rowsperblock > 0)
    return (row + h.rowsperblock - 1) / h.rowsperblock * static_cast<int64_t>(h.blocklen);
  return row * static_cast<int64_t>(h.rowlen);
}

// The work area of one transcoded value: each thread its own, so that writer threads of one member never
// share it; it grows to the longest value and stays.
thread_local std::vector<uint8_t> t_work;

}  // namespace

hs_rc_t sqpcopyopen(vn_mem_t *mem, int32_t bufsize, void *rows, uint32_t mode, sqp_copycur_t **out) {
  *out = nullptr;
  if (rows == nullptr || bufsize <= 0 || mem == nullptr || mem->fid == nullptr) return HSTRACE(SQP_RC_BADARG);
  da_fid_t *fid = mem->fid;
  da_iocb_t *cb = nullptr;
  hs_rc_t rc = DAGETIOCB(fid, (mode & 1) ? kOutMode | kOutLocked : kOutMode, &cb);
  if (rc != 0) return rc;
  const da_dshdr_t &h = *fid->hdr;
  if ((h.flags & DA_HF_BLKLAYOUT) == 0 && h.rowlen > 0)
    bufsize = bufsize / static_cast<int32_t>(h.rowlen) * static_cast<int32_t>(h.rowlen);
  auto *c = static_cast<sqp_copycur_t *>(hsmemcal(1, sizeof(sqp_copycur_t)));
  if (c == nullptr) {
    DAFREEIOCB(cb);
    return HSTRACE(SQP_RC_NOMEM);
  }
  c->vec.buf = rows;
  c->vec.pos = -1;
  c->owner = mem;
  c->flags = SQP_IO_OPEN;
  c->cb = cb;
  rc = DASETBUF(cb, &c->vec, bufsize);
  if (rc != 0) {
    hsmemfre(c);
    DAFREEIOCB(cb);
    return rc;
  }
  *out = c;
  return 0;
}

hs_rc_t sqpcopyclose(sqp_copycur_t *cur) {
  if (cur == nullptr) return 0;
  const hs_rc_t rc = cur->cb != nullptr ? DAFREEIOCB(cur->cb) : 0;
  hsmemfre(cur);
  return rc;
}

hs_rc_t sqpcopyput(sqp_copycur_t *cur, int32_t bytes, void *rows) {
  cur->vec.buf = rows;
  return DASETBUF(cur->cb, &cur->vec, bytes);
}

int64_t sqpcopypos(const sqp_copycur_t *cur) {
  return (cur->flags & SQP_IO_BLOCK) != 0 ? cur->currow : cur->cb->currow;
}

hs_rc_t sqpcopyflush(sqp_copycur_t *cur, int32_t rows) {
  vn_mem_t *m = cur->owner;
  if ((m->flags & 0x2) != 0) {
    int32_t done = 0;
    if (const hs_rc_t rc = sqpcopytrans(m, cur->vec.buf, rows, &done); rc != 0) return rc;
  }
  cur->vec.count = rows;
  // Writer threads of one copy, each with a cursor of its own, write one at a time under the update share
  // mode; a table without share handling answers "not supported" and is written as it is.
  da_fid_t *fid = m->fid;
  const hs_rc_t shared = DASETSHARE(fid, DA_SHRUPDATE);
  if (shared != 0 && shared != DA_RC_UNSUPP) return shared;
  const hs_rc_t rc = DAWRITEV(cur->cb, 1);
  if (shared == 0) {
    const hs_rc_t clr = DASETSHARE(fid, DA_SHRCLEAR);
    if (clr < 0) hslog("sqpcopyflush: DASETSHARE failed: Member=%.*s Reason=%s\n", m->namelen, m->name, hserrtxt(clr));
  }
  return rc;
}

hs_rc_t sqpcopytrans(vn_mem_t *m, void *rows, int32_t count, int32_t *done) {
  *done = 0;
  if (m->outpipe == nullptr || m->xcols.empty()) {
    *done = count;
    return 0;
  }
  const hs_colxlat_t x{m->outpipe, m->enc, m->memenc, m->outascii};
  const bool tolerate = (m->openflags & 0x1) != 0;
  const da_namestr_t *vars = m->fid->vars;
  const size_t stride = m->fid->hdr->rowlen;
  auto *row = static_cast<uint8_t *>(rows);
  for (int32_t r = 0; r < count; r++, row += stride) {
    for (const int32_t c : m->xcols) {
      const da_namestr_t &v = vars[c - 1];
      uint8_t *col = row + v.npos;
      const auto len = static_cast<size_t>(v.nlng);
      if (x.asciisame && hscolascii(col, len)) continue;
      if (t_work.size() < len) t_work.resize(len);
      std::memcpy(t_work.data(), col, len);
      qv_rc_t st = 0;
      const hs_colloss_t loss = hscolconv(&x, t_work.data(), col, len, tolerate, &st);
      if (loss == hs_colloss_t::none) continue;
      if (loss == hs_colloss_t::other) {
        hslog("QVNLS_ERROR(line %d): Unexpected TP failure: Member=%.*s Var=%.*s QVSTAT=0x%x\n", 327, m->namelen,
              m->name, v.namelen, v.name, static_cast<unsigned>(st));
        return HSTRACE(SQP_RC_XPIPE);
      }
      if (tolerate) {
        if (loss == hs_colloss_t::trunc) m->outtrunc++;
        else m->outmap++;
        continue;
      }
      hslog("QVNLS_ERROR(line %d): Member=%.*s Var=%.*s QVSTAT=0x%x\n", 337, m->namelen, m->name, v.namelen, v.name,
            static_cast<unsigned>(st));
      return HSTRACE(loss == hs_colloss_t::trunc ? SQP_RC_XTRUNC : SQP_RC_XMAP);
    }
    *done = r + 1;
  }
  return 0;
}

hs_rc_t sqpcopyext(vn_mem_t *m, int64_t rows) {
  da_fid_t *fid = m->fid;
  da_dshdr_t &h = *fid->hdr;
  if ((h.flags & DA_HF_COMPRESS) != 0) return HSTRACE(SQP_RC_NOEXTEND);
  da_fd_t *fd = nullptr;
  hs_rc_t rc = DAINFO(fid, 3, &fd, nullptr);
  if (rc != 0) return rc;
  if (fd == nullptr) return HSTRACE(SQP_RC_BADARG);
  int64_t start = 0;
  if ((rc = filesize(fd, &start)) != 0) return rc;
  // A negative count would lower the row count below rows that are there: it adds nothing.
  const int64_t add = std::max<int64_t>(rows, 0);
  if (add > 0) {
    const int64_t rpb = rowsperblock(h), last = h.rows + add;
    int64_t next = h.rows + 1;
    // The rows go where the writers would put them: a row that opens a partition after a full one starts
    // the next partition file.
    if (rpb > 0 && h.rows > 0 && h.rows % rpb == 0) rc = fd->ops.cntl(fd, 11, nullptr);
    while (rc == 0 && next <= last) {
      const int64_t end = rpb > 0 ? std::min(((next - 1) / rpb + 1) * rpb, last) : last;
      int64_t bytes = rowsend(h, end);
      if ((rc = fd->ops.cntl(fd, 12, &bytes)) != 0) break;
      next = end + 1;
      if (next <= last) rc = fd->ops.cntl(fd, 11, nullptr);
    }
  }
  if (rc == 0) {
    h.rows += add;
    rc = DAFLUSH(fid, 1);
    // The header did not reach the file, which is cut back below: memory keeps the count the file has.
    if (rc != 0) h.rows -= add;
  }
  if (rc != 0) {
    const hs_rc_t trc = fd->ops.truncate(fd, start);
    if (trc != 0) hslog("Failed to truncate file to start size: Reason=%s\n", hserrtxt(trc));
  }
  return rc;
}

int32_t sqpcopyinfo(vn_mem_t *m, int32_t code, void *out) {
  const da_fid_t *fid = m->fid;
  const da_dshdr_t &h = *fid->hdr;
  auto put32 = [out](int32_t v) { std::memcpy(out, &v, 4); };
  switch (code) {
    case 0: put32(static_cast<int32_t>(h.rowlen)); return 0;
    case 1: std::memcpy(out, &h.rows, 8); return 0;
    case 2: {
      sqp_attr_t a{};
      std::memcpy(a.memtype, h.memtype, 8);
      a.rows = h.rows;
      a.deleted = h.deleted;
      a.partsize = h.partsize;
      a.rowsperpart = h.rowsperpart;
      a.dmrows = h.dmrows;
      a.ncols = static_cast<int32_t>(h.ncols);
      a.rowlen = static_cast<int32_t>(h.rowlen);
      a.storedrowlen = static_cast<int32_t>(h.storedrowlen);
      a.nidx = static_cast<int32_t>(h.nidx);
      a.org = static_cast<int32_t>(h.org);
      std::memcpy(&a.crdt, (h.flags & 0x1) ? static_cast<const void *>(h.crdt) : &kMissing, 8);
      std::memcpy(&a.crdt2, (h.flags & 0x2) ? static_cast<const void *>(h.crdt) : &kMissing, 8);
      a.labellen = std::min<int32_t>(h.labellen, sizeof a.label);
      std::memcpy(a.label, h.label, static_cast<size_t>(a.labellen));
      std::memcpy(out, &a, sizeof a);
      return 0;
    }
    case 3: put32(static_cast<int32_t>(h.org)); return 0;
    case 4: std::memcpy(out, &h.valD, 8); return 0;
    case 5: {
      auto *p = static_cast<uint8_t *>(out);
      std::memcpy(p, &m->namelen, 2);
      std::memset(p + 2, ' ', 32);
      std::memcpy(p + 2, m->name, static_cast<size_t>(std::clamp<int16_t>(m->namelen, 0, 32)));
      return 0;
    }
    case 6: put32(static_cast<int32_t>(h.encnum)); return 0;
    case 7: {
      auto *p = static_cast<uint8_t *>(out);
      int16_t n = 0;
      std::memset(p + 2, ' ', 32);
      if (h.conv[0] != 0) {
        n = static_cast<int16_t>(sizeof h.conv);
        while (n > 0 && (h.conv[n - 1] == ' ' || h.conv[n - 1] == 0)) --n;
        std::memcpy(p + 2, h.conv, static_cast<size_t>(n));
      }
      std::memcpy(p, &n, 2);
      return 0;
    }
    case 8: {
      const da_fid_t *f = fid;
      std::memcpy(out, &f, sizeof f);
      return 0;
    }
    case 9: put32(static_cast<int32_t>(h.rowlen) + 8); return 0;
    case 10: put32(static_cast<int32_t>(h.blocklen)); return 0;
    case 11: put32(static_cast<int32_t>(h.rowsperblock)); return 0;
    case 12: put32((h.flags & DA_HF_MINMAX) != 0 ? 1 : 0); return 0;
    case 13: put32(m->openflags); return 0;
    default: return -1;
  }
}

hs_rc_t sqpcopycol(vn_mem_t *m, int32_t column, da_namestr_t **out) {
  da_fid_t *fid = m->fid;
  if (column < 1 || column > fid->ncols) return HSTRACE(SQP_RC_NOCOL);
  *out = &fid->vars[column - 1];
  return 0;
}

hs_rc_t sqltmpdom(char *value, int32_t *length) {
  *length = 0;
  const hs_opttab_t *t = hsopttab();
  if (t == nullptr) return 0;
  if (hsoptget(t, "TMPDOMAIN", value, length) != 0) {
    *length = 0;
    return HSTRACE(SQP_RC_NOMEM);
  }
  return 0;
}

sqp_ldvec_t *sqpldvec(void) {
  static sqp_ldvec_t v{};
  return &v;
}

hs_rc_t sqpcopyrows(vn_mem_t *src, int64_t first, int64_t last, void *loader, int64_t *copied) {
  *copied = 0;
  const sqp_ldvec_t *lv = sqpldvec();
  if (lv->add == nullptr) return HSTRACE(hs_rc(0x8001000B));
  const int64_t rowlen = static_cast<int64_t>(src->fid->hdr->rowlen);
  // Reads of about 1 MiB, whole rows.
  const int64_t bufsize = std::max<int64_t>(rowlen, (int64_t{1} << 20) / std::max<int64_t>(rowlen, 1) * rowlen);
  vn_rd_t *rd = nullptr;
  hs_rc_t rc = vnwhopen(src, bufsize, &rd);
  if (rc != 0) return rc;
  if (first >= 2) rc = vnseek(rd, first);
  while (rc == 0) {
    int32_t n = 0;
    const uint8_t *rows = nullptr;
    const int64_t *nums = nullptr;
    rc = vnreadv(rd, &n, &rows, &nums);
    if (rc != 0 || n <= 0) break;
    // Rows past the last one asked for are dropped from the end of the vector.
    bool done = false;
    if (last > 0) {
      while (n > 0 && nums[n - 1] > last) {
        --n;
        done = true;
      }
    }
    if (n > 0) {
      rc = lv->add(loader, rows, n);
      if (rc == 0) *copied += n;
    }
    if (done) break;
  }
  vnwhclose(rd);
  return rc;
}
