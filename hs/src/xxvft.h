// The member and virtual-file table that the portable layer keeps in VGCB slot 8 (the access-method list and
// the fileref list are filled by the virtual-file layer).
#pragma once

#include "hsrc.h"
#include "hsthread.h"

struct xx_table_t {
  char tag[4];       // "XXTB"
  hs_holder_t lock;  // guards the lists
  void *methods;     // access-method list
  void *filerefs;    // fileref list
  void *members;     // open members
};

// A new, empty table; null when memory runs out.
xx_table_t *xxinit(void);
void xxfree(xx_table_t *table);
