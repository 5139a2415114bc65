// Column changes of the SQL member layer on a real table of a real data server, through the storage engine's
// own routine vector: the descriptors the engine hands out are the layer's column descriptors, a lookup
// finds a column by name in any letter case, and a change of a column's letter case and label goes to the
// server, which stores the label cut to its slot, while the session's name table, the descriptor and the
// engine's index list take the new spelling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../sda/tests/dataset.h"
#include "../../eng/tests/realserver.h"
#include "daidx.h"
#include "daliom.h"
#include "dariom.h"
#include "hpcie.h"
#include "hpdememb.h"
#include "xomrow.h"
#include "xvcol.h"
#include "xvgridvars.h"
#include "dacgridcr.h"

namespace {

constexpr int kCols = 2;

class ColumnsServer : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    std::filesystem::create_directories(domdir());
    ns_->domain("COLDOM", domdir());
    // Table CT of alice: AMOUNT numeric 8, Code character 4, and a simple index named after the first column.
    datest::init();
    da_libparm_t lp;
    lp.path = domdir();
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    da_openreq_t r = dataset::request("CT", 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    hp_usertok_t tok;
    ASSERT_EQ(hptokmake("alice   ", nullptr, &tok), 0);
    std::memcpy(r.owner, tok.b, 28);
    da_fid_t *f = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &f), 0);
    da_namestr_t v[kCols];
    dataset::column(v[0], "Amount", DA_VT_NUM, 0, 8, 1);
    dataset::column(v[1], "Code", DA_VT_CHAR, 8, 4, 2);
    // A format on the first column, an informat and a label on the second (the grid column hook carries them).
    v[0].format = "COMMA";
    v[0].formlen = 5;
    v[0].nfl = 12;
    v[0].nfd = 2;
    v[1].informat = "$CHAR";
    v[1].iformlen = 5;
    v[1].nifl = 4;
    v[1].label = "Product code";
    v[1].labellen = 12;
    ASSERT_EQ(dadefvars(f, kCols, v), 0);
    const int32_t col[1] = {1};
    ASSERT_EQ(dacridx(f, "Amount", 6, DA_IXF_IDX, 1, col), 0);
    ASSERT_EQ(darclos(f), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  static std::string domdir() { return *dir_ + "/coldom"; }
  void TearDown() override {
    if (lib_ != nullptr) hpchelda(anchor_, "CL");
    if (opts_ != nullptr) hpdeconfree(opts_);
    RealServer::TearDown();
  }
  // The member CT opened as a utility (columns may change) on library CL, wrapped as the SQL layers see an open member.
  hpde_mem_t *open() {
    opts_ = options("USER='alice' PASSWORD='Alice123'");
    if (assign("CL", "coldom", opts_) != 0) return nullptr;
    lib_ = hpdelibfind(anchor_, "CL");
    xo_openrec_t r{};
    std::memset(r.libref, ' ', 8);
    std::memcpy(r.libref, "CL", 2);
    r.lib = lib_;
    r.namelen = 2;
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, "CT", 2);
    std::memcpy(r.type, "DATA    ", 8);
    r.flags = XO_OF_UTILITY;
    std::memset(r.typeattr, ' ', 8);
    r.hostslots = slots_.data();
    hpde_mem_t *m = nullptr;
    if (hpcoeopn(anchor_, &m, &r, nullptr) != 0) return nullptr;
    // The member handle of the SQL layers: the engine's vector, its member, the column name table and the
    // descriptor pointers slot 26 fills.
    mem_ = xo_member_t{};
    mem_.vector = static_cast<hpde_vector_t *>(vector_);
    mem_.memh = m;
    std::memcpy(mem_.tag, "OFID", 4);
    mem_.reqcopy.flags = XO_OF_UTILITY;  // the utility bit 0x8000 lets columns change
    mem_.reqcopy.nb.namelen = 2;
    std::memcpy(mem_.reqcopy.nb.name, "CT", 2);
    mem_.req = &mem_.reqcopy;
    mem_.openflags = mem_.reqcopy.flags | 0x400;
    mem_.pool = XM_POOL_PROCESS;
    mem_.ncols = kCols;
    mem_.coldesc = table_;
    mem_.colptr = ptrs_;
    auto colinfo = hpde_slot<hs_rc_t (*)(void *, void *, void **)>(mem_.vector, 26);
    if (colinfo == nullptr || colinfo(m, table_, ptrs_) != 0) return nullptr;
    return m;
  }
  hpde_conopt_t *opts_ = nullptr;
  hpde_lib_t *lib_ = nullptr;
  std::array<void *, 8> slots_{};
  xo_member_t mem_{};
  xo_colent_t table_[kCols]{};
  void *ptrs_[kCols]{};
};

TEST_F(ColumnsServer, LetterCaseAndLabelChangeThroughTheEngine) {
  hpde_mem_t *m = open();
  ASSERT_NE(m, nullptr) << pendingtext();
  // The engine's descriptors are the layer's: name, type, offset, length and column number in place.
  void *d = nullptr;
  ASSERT_EQ(xvname(&mem_, 1, &d), 0);
  auto *col = static_cast<xv_var_t *>(d);
  ASSERT_NE(col->name, nullptr);
  EXPECT_EQ(std::string(col->name, static_cast<size_t>(col->namelen)), "Amount");
  EXPECT_EQ(col->flag[0], 1);
  EXPECT_EQ(col->length, 8);
  EXPECT_EQ(col->pos, 1);
  ASSERT_EQ(xvname(&mem_, 2, &d), 0);
  EXPECT_EQ(static_cast<xv_var_t *>(d)->offset, 8);
  int32_t n = 0;
  ASSERT_EQ(xvfind(&mem_, "CODE", 4, &n), 0);
  EXPECT_EQ(n, 2);
  // The new spelling and a label longer than its slot.
  xv_var_t nv = *col;
  std::string name = "AMOUNT", label(300, 'L');
  label[255] = 'E';
  nv.name = name.data();
  nv.label = label.data();
  nv.labellen = 300;
  ASSERT_EQ(xvupdate(&mem_, 1, &nv), 0) << pendingtext();
  EXPECT_EQ(std::string(table_[0].name, 6), "AMOUNT");
  EXPECT_EQ(std::string(col->name, static_cast<size_t>(col->namelen)), "AMOUNT");
  EXPECT_EQ(col->labellen, XV_LABELCAP);
  hpde_index_t *list = nullptr;
  ASSERT_EQ(hpcieobt(m, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list->name, static_cast<size_t>(list->namelen)), "AMOUNT");
  ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();

  // The table as stored.
  da_libparm_t lp;
  lp.path = domdir();
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = dataset::request("CT", 0);
  da_fid_t *f = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &f), 0);
  ASSERT_GE(f->ncols, 1);
  const da_namestr_t &v = f->vars[0];
  // Table storage keeps a stored name whose letter case alone changed; the new spelling is the session's.
  EXPECT_EQ(std::string(v.name, static_cast<size_t>(v.namelen)), "Amount");
  ASSERT_EQ(v.labellen, XV_LABELCAP);
  EXPECT_EQ(std::string(v.label, static_cast<size_t>(v.labellen)), label.substr(0, XV_LABELCAP));
  EXPECT_EQ(darclos(f), 0);
  EXPECT_EQ(dafrlib(lib), 0);
}

// The grid column hook: the definitions it makes from the engine's descriptors of a real member are the
// member's stored columns, and a table created from them has the same columns (texts, widths, offsets).
TEST_F(ColumnsServer, GridColumnHookGivesTheMembersColumns) {
  hpde_mem_t *m = open();
  ASSERT_NE(m, nullptr) << pendingtext();
  xvgridvarsinst();
  ASSERT_EQ(dacgridvarsfn, &xvgridvars);
  dac_gridvars_t g;
  ASSERT_EQ(dacgridvarsfn(&mem_, &g), 0) << pendingtext();
  dacgridvarsfn = nullptr;
  ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  ASSERT_EQ(g.defs.size(), static_cast<size_t>(kCols));
  // The informat of the first column and the format of the second are blank: no text at all.
  EXPECT_EQ(g.defs[0].informat, nullptr);
  EXPECT_EQ(g.defs[0].iformlen, 0);
  EXPECT_EQ(g.defs[1].format, nullptr);

  da_libparm_t lp;
  lp.path = domdir();
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  auto text = [](const char *p, int16_t n) { return p != nullptr && n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string(); };
  auto same = [&](const da_namestr_t &a, const da_namestr_t &b, const char *what) {
    SCOPED_TRACE(std::string(what) + " column " + std::to_string(a.nvar0));
    EXPECT_EQ(text(a.name, a.namelen), text(b.name, b.namelen));
    EXPECT_EQ(text(a.label, a.labellen), text(b.label, b.labellen));
    EXPECT_EQ(text(a.format, a.formlen), text(b.format, b.formlen));
    EXPECT_EQ(text(a.informat, a.iformlen), text(b.informat, b.iformlen));
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.nlng, b.nlng);
    EXPECT_EQ(a.npos, b.npos);
    EXPECT_EQ(a.nvar0, b.nvar0);
    EXPECT_EQ(a.nfl, b.nfl);
    EXPECT_EQ(a.nfd, b.nfd);
    EXPECT_EQ(a.nifl, b.nifl);
    EXPECT_EQ(a.nifd, b.nifd);
  };
  da_openreq_t r = dataset::request("CT", 0);
  da_fid_t *f = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &f), 0);
  ASSERT_EQ(f->ncols, kCols);
  EXPECT_EQ(text(f->vars[0].format, f->vars[0].formlen), "COMMA");
  EXPECT_EQ(text(f->vars[1].label, f->vars[1].labellen), "Product code");
  for (int i = 0; i < kCols; ++i) same(g.defs[static_cast<size_t>(i)], f->vars[i], "hook");

  // A table defined from the hook's columns.
  da_openreq_t c = dataset::request("GRIDCOLS", 1);
  std::memcpy(c.memtype, "DATA    ", 8);
  da_fid_t *n = nullptr;
  ASSERT_EQ(daropen(lib, &c, nullptr, &n), 0);
  ASSERT_EQ(dadefvars(n, kCols, g.defs.data()), 0);
  ASSERT_EQ(darclos(n), 0);
  da_openreq_t rr = dataset::request("GRIDCOLS", 0);
  ASSERT_EQ(daropen(lib, &rr, nullptr, &n), 0);
  ASSERT_EQ(n->ncols, kCols);
  for (int i = 0; i < kCols; ++i) same(n->vars[i], f->vars[i], "created");
  EXPECT_EQ(darclos(n), 0);
  EXPECT_EQ(darclos(f), 0);
  EXPECT_EQ(dafrlib(lib), 0);
}

}  // namespace
