// The distribution map of a closed distributed table: an XML file in the working directory, named after the
// member (lower-cased, extension "xml"), listing the members the grid made with their hosts, node paths,
// clusters and partitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hpxrc.h"

struct mesgridtab_t;
struct mesgriddist_t;
struct mesgridnamelist_t;

// What the close hands to the map: the member and host names (n/2 of each, UTF-16, lengths in code units,
// one after the other), each member's cluster count with the cluster names in order, and each cluster's
// partition count with the partition names in order.
struct mesgriddistmap_t {
  const char16_t *names;
  const int32_t *lengths;
  int32_t n;
  const mesgridnamelist_t *clusters;
  const int32_t *clustercounts;
  const mesgridnamelist_t *parts;
  const int32_t *partcounts;
};

// The open map file and its text under way (written out every 8192 bytes).
struct mesgriddistfile_t {
  int fd;
  hs_rc_t rc;
  std::string text;
  const mesgriddistmap_t *map;
};

// The Unicode simple lower-case mapping of one code unit.
char16_t hpxlower16(char16_t c);

// Writes the map file: a new file in "." opened exclusively (no link followed), renamed over the name. An
// existing entry of that name that is not a regular file is left alone and fails the write. 0 or the first
// failing status.
hs_rc_t hpxdistinfo(mesgridtab_t *tab, const mesgriddist_t *dist, const mesgriddistmap_t *map);
// The map's text into the file record. 0 or the first failing status.
hs_rc_t hpxdistxml(mesgridtab_t *tab, mesgriddistfile_t *file, const mesgriddist_t *dist);
