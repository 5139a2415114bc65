// Temporary work files (deleted when closed) in a library's work directories or the process's work
// directories, and utility files of a member: byte streams with a 156-byte owner header.
#pragma once

#include <cstdint>
#include <string>

#include "daio.h"
#include "damdf.h"
#include "dapub.h"
#include "hsrc.h"

constexpr int DA_UTIL_HDRLEN = 156;
constexpr uint32_t DA_UTIL_KIND = 0x05000002;
constexpr uint32_t DA_UTIL_CREATOR = 0x400000;
// Tries of hstmpfile and daoptemp before a run of name collisions is reported.
constexpr int DA_TMP_TRIES = 1000;

struct da_util_t;
// The operations of a utility file, in slot order. Offsets and lengths count from the start of the body.
struct da_utilops_t {
  hs_rc_t (*close)(da_util_t *u, uint32_t flagword);
  hs_rc_t (*truncate)(da_util_t *u, int64_t length);
  hs_rc_t (*rename)(da_util_t *u, const void *newname, const char *member8);
  hs_rc_t (*read)(da_util_t *u, void *buf, int32_t length, int64_t offset, int32_t *count);
  hs_rc_t (*write)(da_util_t *u, const void *buf, int32_t length, int64_t offset);
  hs_rc_t (*lockctl)(da_util_t *u, uint32_t flags, void *arg);
  hs_rc_t (*del)(da_util_t *u);
  hs_rc_t (*setflags)(da_util_t *u, uint32_t flags, void *arg);
};

struct da_util_t {
  da_utilops_t ops = {};
  da_fd_t *fd = nullptr;
  int64_t bodystart = DA_UTIL_HDRLEN;
  int64_t bodysize = 0;
  uint32_t oflags = 0;
  uint8_t header[DA_UTIL_HDRLEN] = {};
  std::string name;
};

hs_rc_t daoptemp(da_lib_t *lib, uint32_t flags, da_fd_t **out);
hs_rc_t hstmpfile(const char *prefix, da_fdparm_t *req, int32_t startpath, da_fd_t **out);
// `name` holds a 16-bit length (host order) and room for at least 32 characters after it; a name made here
// (8 characters) is returned in it. `member8` is 8 characters, blank-padded: one with a NUL in it or with
// anything but blanks after its first blank is refused with 0x80000216, as the rename refuses it.
hs_rc_t daoputil(da_lib_t *lib, void *name, const char *member8, da_owner_t *owner, uint32_t flags, da_util_t **out);
