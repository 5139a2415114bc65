// Shared by the member tests against the real data server: a table of domain DOM2 made through table
// storage before the servers start, owned by alice, with the columns given (and what `more` adds to it).
// `segrows` is the segment size of the create request: rows can be deleted only from a table made with one.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "../../eng/tests/realserver.h"

namespace realtable {

inline void make(const std::string &dir, const char *name, da_namestr_t *cols, int32_t ncols,
                 const std::function<void(da_fid_t *)> &more = nullptr, int64_t segrows = 0) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir + "/d2";
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r;
  r.namelen = static_cast<int16_t>(std::strlen(name));
  std::memcpy(r.name, name, std::strlen(name));
  r.mode = 1;
  r.encnum = 20;
  r.dmrows = segrows;
  std::memset(r.encname, ' ', 32);
  std::memcpy(r.memtype, "DATA    ", 8);
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake("alice   ", nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  ASSERT_EQ(DADEFVARS(f, ncols, cols), 0);
  if (more) more(f);
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

}  // namespace realtable
