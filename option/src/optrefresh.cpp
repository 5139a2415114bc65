// Publication of the option levels: each level that has a block of its own lives in a shared memory block
// that data servers map; a refresh rewrites the live blocks in place.
#include "optdef.h"

#include <sys/mman.h>

#include "hsmem.h"
#include "hsshm.h"

namespace {
const char *const g_level_names[OPT_LEVELS] = {"LOW", "MED", "HIGH", "LOCKING"};
}

int optrefresh(FILE *file, hpsmsgbuf_t *mb, int ids[OPT_LEVELS], hs_opttab_t *addrs[OPT_LEVELS], int32_t nameport,
               const char *namenode) {
  hpsmsg(mb, 1, "Server Parmfile is being refreshed\n");
  hs_opttab_t *fresh[OPT_LEVELS];
  int rc = optparm(file, mb, fresh, nameport, namenode);
  if (rc != 0) return rc;

  const size_t size = optblksz();
  int new_ids[OPT_LEVELS];
  hs_opttab_t *new_addrs[OPT_LEVELS];
  bool created[OPT_LEVELS] = {};
  for (int l = 0; l < OPT_LEVELS; ++l) {
    new_ids[l] = ids[l];
    new_addrs[l] = addrs[l];
  }
  // Levels with a new block that have no shared block of their own get one.
  for (int l = 0; l < OPT_LEVELS; ++l) {
    if (fresh[l] == nullptr) continue;
    bool needs = ids[l] == -1 || (l != 0 && ids[l] == ids[0]);
    if (!needs) continue;
    int id = hsshmget(1, size, 0600);
    void *addr = id < 0 ? nullptr : hsshmat(id, nullptr, 0);
    if (id < 0 || addr == nullptr) {
      hpsmsg(mb, 1, id < 0 ? "ERROR: Failed to acquire shmid: level=%d\n" : "ERROR: Failed to attach shmid: level=%d\n", l);
      if (id >= 0) hsshmdt(id, 1);
      for (int k = 0; k < l; ++k) {
        if (!created[k]) continue;
        munmap(new_addrs[k], size);
        hsshmdt(new_ids[k], 1);
      }
      for (auto *b : fresh) hsfree(b);
      return -1;
    }
    created[l] = true;
    new_ids[l] = id;
    new_addrs[l] = static_cast<hs_opttab_t *>(addr);
  }
  // Publish in level order.
  for (int l = 0; l < OPT_LEVELS; ++l) {
    if (fresh[l] != nullptr) {
      hsoptpublish(new_addrs[l], fresh[l], size);
      hsfree(fresh[l]);
      fresh[l] = nullptr;
    } else if (new_ids[l] == -1) {
      new_ids[l] = new_ids[0];
      new_addrs[l] = new_addrs[0];
    } else if (new_ids[l] != new_ids[0]) {
      hsoptpublish(new_addrs[l], new_addrs[0], size);
    }
    ids[l] = new_ids[l];
    addrs[l] = new_addrs[l];
  }
  // Report.
  for (int l = 0; l < OPT_LEVELS; ++l) {
    if (l == 0 || addrs[l] != addrs[0])
      optprint(addrs[l], l, mb);
    else
      hpsmsg(mb, 0, "\nOptions in effect for level=%s same as level=LOW\n", g_level_names[l]);
  }
  hpsmsg(mb, 0, "\n");
  return 0;
}
