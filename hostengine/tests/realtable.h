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
  maketable(dir + "/d2", name, cols, ncols, more, segrows);
}

}  // namespace realtable
