// Test fixture: a full process option table with the given values, installed for the life of the object
// and the previous table put back at its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hsopt.h"
#include "optdef.h"

namespace vorntest {

class Options {
 public:
  Options() {
    block_.resize(optblksz() / 8 + 1);
    tab_ = reinterpret_cast<hs_opttab_t *>(block_.data());
    EXPECT_EQ(optlayout(tab_), 0);
    EXPECT_EQ(optdefi(tab_), 0);
    saved_ = hsopttab();
    hsoptset(tab_);
  }
  ~Options() { hsoptset(saved_); }
  Options(const Options &) = delete;
  Options &operator=(const Options &) = delete;

  void text(const char *name, const std::string &v) {
    EXPECT_EQ(hsoptput(tab_, name, v.data(), static_cast<int32_t>(v.size())), 0) << name;
  }
  void num(const char *name, int32_t v) { EXPECT_EQ(hsoptput(tab_, name, &v, 4), 0) << name; }
  void dbl(const char *name, double v) { EXPECT_EQ(hsoptput(tab_, name, &v, 8), 0) << name; }
  void yes(const char *name, bool v) { num(name, v ? 1 : 0); }

 private:
  std::vector<uint64_t> block_;
  hs_opttab_t *tab_ = nullptr;
  hs_opttab_t *saved_ = nullptr;
};

}  // namespace vorntest
