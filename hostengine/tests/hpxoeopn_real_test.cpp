// The member open against a real supervisor and data server: a table made through table storage in a
// scratch domain, a libref assigned through slot 6, then input and update opens whose columns, labels,
// formats and index equal the table's metadata, each closed on the server again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../eng/tests/fakepeer.h"
#include "hpxdsopts.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxoeopn.h"
#include "hpxsock.h"
#include "reallib.h"
#include "realtable.h"

namespace {

// Table CARS of domain DOM2: PRICE (numeric, label "Price in euro", format DOLLAR12.2, indexed) and MAKE
// (8 characters, informat $CHAR8.), owned by alice.
void makecars(const std::string &dir) {
  da_namestr_t v[2]{};
  dataset::column(v[0], "PRICE", DA_VT_NUM, 0, 8, 1);
  v[0].label = "Price in euro";
  v[0].labellen = 13;
  v[0].format = "DOLLAR";
  v[0].formlen = 6;
  v[0].nfl = 12;
  v[0].nfd = 2;
  dataset::column(v[1], "MAKE", DA_VT_CHAR, 8, 8, 2);
  v[1].informat = "$CHAR";
  v[1].iformlen = 5;
  v[1].nifl = 8;
  realtable::make(dir, "CARS", v, 2, [](da_fid_t *f) {
    const int32_t col[1] = {1};
    ASSERT_EQ(dacridx(f, "PRICE", 5, DA_IXF_IDX, 1, col), 0);
  });
}

class HpxOeopnReal : public reallib::RealLib {
 protected:
  static void SetUpTestSuite() {
    prestart_ = makecars;
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    prestart_ = nullptr;
  }
};

TEST_F(HpxOeopnReal, InputAndUpdateOpensGiveTheTablesColumnsAndIndex) {
  hpxlibrec_t *r = assigned("CARLIB");
  ASSERT_NE(r->lib, nullptr);
  for (uint32_t flags : {0x1u, 0x10000008u}) {
    SCOPED_TRACE(flags);
    void *hostrd[4] = {};
    hpxmemreq_t req = realtable::memreq("CARLIB  ", r->lib, "CARS", flags, hostrd);
    hpxmrec_t rec{};
    ASSERT_EQ(hpxoeopn(nullptr, &rec, &req), 0) << side_->logtext() << vs_->out();
    hpxmem_t *m = rec.mem;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->oflags, flags == 1 ? 1u : 4u);
    EXPECT_GT(m->mid, 0);
    EXPECT_EQ(rec.ncols, 2);
    EXPECT_EQ(m->rowlen, 16);
    EXPECT_EQ(rec.rowlen, 16);
    EXPECT_EQ(m->nobs, 0);
    EXPECT_GT(m->xfer.dataport, 0);
    EXPECT_EQ(m->xfer.transcode, 0);  // the server announces "NT"
    EXPECT_EQ(m->rowbuf != nullptr, flags != 1);
    const hpxcol_t *c = m->xfer.cols;
    EXPECT_EQ(std::string(c[0].name, static_cast<size_t>(c[0].namelen)), "PRICE");
    EXPECT_EQ(c[0].type, 1);
    EXPECT_EQ(c[0].offset, 0);
    EXPECT_EQ(c[0].length, 8);
    ASSERT_NE(c[0].label, nullptr);
    EXPECT_EQ(std::string(c[0].label, static_cast<size_t>(c[0].labellen)), "Price in euro");
    ASSERT_NE(c[0].fmtname, nullptr);
    EXPECT_EQ(std::string(c[0].fmtname, static_cast<size_t>(c[0].fmtlen)), "DOLLAR");
    EXPECT_EQ(c[0].fmtw, 12);
    EXPECT_EQ(c[0].fmtd, 2);
    EXPECT_EQ(std::string(c[1].name, static_cast<size_t>(c[1].namelen)), "MAKE");
    EXPECT_EQ(c[1].type, 2);
    EXPECT_EQ(c[1].offset, 8);
    EXPECT_EQ(c[1].number, 2);
    ASSERT_NE(c[1].infname, nullptr);
    EXPECT_EQ(std::string(c[1].infname, static_cast<size_t>(c[1].inflen)), "$CHAR");
    EXPECT_EQ(c[1].infw, 8);
    EXPECT_EQ(c[1].label, nullptr);
    EXPECT_EQ(m->nidx, 1);
    ASSERT_NE(m->idxdesc, nullptr);
    EXPECT_EQ(std::string(m->idxdesc->name, 5), "PRICE");
    EXPECT_EQ(m->idxdesc->ncols, 1);
    EXPECT_EQ(m->mattr->flags & 0x40, 0x40u);
    EXPECT_EQ(std::string(m->mattr->engine, 8), "ZORVORN ");
    // The member closes on the server; the connection stays usable for the next open.
    EXPECT_EQ(hpxoecls2(m, 0), 0) << side_->logtext();
    EXPECT_EQ(r->lib->sock->broken, 0);
  }
  // A member that does not exist.
  hpxmemreq_t req{};
  std::memcpy(req.libref, "CARLIB  ", 8);
  req.libctx = &side_->ctx;
  req.namelen = 4;
  std::memset(req.name, ' ', 32);
  std::memcpy(req.name, "NONE", 4);
  std::memcpy(req.type, "DATA    ", 8);
  std::memcpy(req.compress, "NO      ", 8);
  req.flags = 1;
  hpxmrec_t rec{};
  const hs_rc_t rc = hpxoeopn(nullptr, &rec, &req);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(rec.mem, nullptr);
  EXPECT_EQ(r->lib->sock->broken, 0);
}

}  // namespace
