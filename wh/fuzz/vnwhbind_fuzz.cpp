// The local bridge's WHERE binding on a real table: the fuzzer's bytes are a stored WHERE tree, read with
// whunpack and bound to the columns of a table kept in real files (ID numeric 8, K numeric 4, S character 6,
// T character 1), first by name, then by the column numbers the stored tree carries. A bound tree must
// reference only columns of the table, inside its row, in the column's own type; it is evaluated over a row
// of exactly the row's length on the heap (so that a read past the row is seen), its character columns are
// flagged, its operator lists packed, and its plan released whole.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "fuzz_util.h"
#include "hsmem.h"
#include "vnwhere.h"
#include "wheval.h"
#include "whunpack.h"

namespace {

constexpr int kRow = 19;

// The table, made once in a scratch directory, and one input open of it for every run.
da_fid_t *table() {
  static da_fid_t *fid = [] {
    if (dainit() != 0) fuzz::fail("dainit");
    char t[] = "/tmp/vnwhbindXXXXXX";
    if (mkdtemp(t) == nullptr) fuzz::fail("mkdtemp");
    static std::string dir = t;
    std::atexit([] { std::filesystem::remove_all(dir); });
    da_libparm_t lp;
    lp.path = dir;
    static da_lib_t *lib = nullptr;
    if (daoplib(&lp, &lib) != 0) fuzz::fail("daoplib");
    const char *names[] = {"ID", "K", "S", "T"};
    const int32_t lens[] = {8, 4, 6, 1};
    da_namestr_t cols[4];
    int32_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      cols[i].name = names[i];
      cols[i].namelen = static_cast<int16_t>(std::strlen(names[i]));
      cols[i].type = i < 2 ? DA_VT_NUM : DA_VT_CHAR;
      cols[i].nlng = lens[i];
      cols[i].nlng2 = lens[i];
      cols[i].npos = pos;
      cols[i].nvar0 = i + 1;
      pos += lens[i];
    }
    auto open = [](int mode) {
      da_openreq_t r;
      r.namelen = 1;
      std::memcpy(r.name, "t", 1);
      r.mode = mode;
      r.encnum = 20;
      std::memset(r.encname, ' ', 32);
      da_fid_t *f = nullptr;
      if (daropen(lib, &r, nullptr, &f) != 0) fuzz::fail("daropen");
      return f;
    };
    da_fid_t *w = open(1);
    if (dadefvars(w, 4, cols) != 0) fuzz::fail("dadefvars");
    if (darclos(w) != 0) fuzz::fail("darclos");
    return open(0);
  }();
  return fid;
}

// Every column reference of a bound tree names a column of the table in that column's type and place.
void check(const da_fid_t *fid, const wh_node_t *node, int depth) {
  if (node == nullptr || depth > WH_MAXDEPTH) return;
  if (node->kind == WH_NAME) {
    int32_t c = node->u.name.colnum;
    if (c < 1 || c > fid->ncols) fuzz::fail("bound column number outside the table");
    const da_namestr_t &v = fid->vars[c - 1];
    if (node->u.name.offset != v.npos || node->u.name.collen != v.nlng) fuzz::fail("bound place not the column's");
    if ((v.type == DA_VT_NUM) != (node->vtype < 0)) fuzz::fail("bound type not the column's");
    if (node->u.name.offset + node->u.name.collen > kRow) fuzz::fail("bound column outside the row");
    return;
  }
  int32_t n = whkidcount(node);
  for (int32_t i = 0; i < n; ++i) check(fid, whgetkid(node, i), depth + 1);
}

void pack(wh_node_t *node, int depth) {
  if (node == nullptr || node->kind < WH_FIRSTOP || depth > WH_MAXDEPTH) return;
  int32_t n = whkidcount(node);
  for (int32_t i = 0; i < n; ++i) pack(whgetkid(node, i), depth + 1);
  if (vnwhpack(node, nullptr) != 0) fuzz::fail("packing a bound tree failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  da_fid_t *fid = table();
  std::unique_ptr<uint8_t[]> copy = fuzz::copy(data, size);
  auto row = fuzz::buffer(kRow);
  double id = 3;
  std::memcpy(row.get(), &id, 8);
  std::memcpy(row.get() + 8, "\x40\x3e\0\0", 4);
  std::memcpy(row.get() + 12, "row3  x", 7);
  for (int byname : {1, 0}) {
    wh_plan_t *plan = nullptr;
    if (whplanalloc(&plan) != 0) fuzz::fail("plan");
    plan->table = fid;
    if (whunpackplan(copy.get(), size, plan, &plan->root) == 0 && plan->root != nullptr) {
      if (vnwhbind(plan, plan->root, byname) == 0) {
        check(fid, plan->root, 0);
        int t = 0;
        (void)wheval(&plan->ctx, plan->root, row.get(), nullptr, 1, &fid->fnstate, &t);
        (void)vnwhcols(plan, plan->root);
        pack(plan->root, 0);
      }
    }
    if (vnwhfree(plan) != 0) fuzz::fail("plan release failed");
  }
  return 0;
}
