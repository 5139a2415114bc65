// Helpers of the table-services bridge's tests: the text a connection's in-memory journal holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hsglobal.h"

namespace hptstest {

// Reads out (and clears) a journal: each entry followed by a new-line.
inline std::string drain(qv_journal_t *j) {
  char *text = nullptr;
  EXPECT_EQ(hsjrnread(j, nullptr, &text, nullptr, nullptr, 0), 0);
  std::string s = text != nullptr ? text : "";
  std::free(text);
  return s;
}

}  // namespace hptstest
