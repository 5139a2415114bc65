// Shared by the member tests against the real data server: a table of domain DOM2 made through table
// storage before the servers start, owned by alice, with the columns given (and what `more` adds to it); the
// requests that open such tables through the host engine. `segrows` is the segment size of the create request:
// rows can be deleted only from a table made with one.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "../../eng/tests/realserver.h"
#include "hpxdsopts.h"

namespace realtable {

// The host's open request of member `name` of a libref (8 characters) with the host's flags word and
// read-routine record.
inline hpxmemreq_t memreq(const char *libref8, hpxlib_t *lib, const char *name, uint32_t flags, void **hostrd) {
  hpxmemreq_t req{};
  std::memcpy(req.libref, libref8, 8);
  req.lib = lib;
  req.namelen = static_cast<int16_t>(std::strlen(name));
  std::memset(req.name, ' ', 32);
  std::memcpy(req.name, name, std::strlen(name));
  std::memcpy(req.type, "DATA    ", 8);
  std::memcpy(req.compress, "NO      ", 8);
  std::memset(req.encrypt, ' ', 8);
  req.flags = flags;
  req.hostrd = hostrd;
  return req;
}

inline void make(const std::string &dir, const char *name, da_namestr_t *cols, int32_t ncols,
                 const std::function<void(da_fid_t *)> &more = nullptr, int64_t segrows = 0) {
  maketable(dir + "/d2", name, cols, ncols, more, segrows);
}

}  // namespace realtable
