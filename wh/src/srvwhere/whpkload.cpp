// whpkload: the range-key holder of a value-partitioned cluster from the table's partition information
// (codes 7 to 10) and the request's tree rebuilt by the server reader.
#include "whpkload.h"

#include "dafidops.h"
#include "hslog.h"
#include "hsmem.h"
#include "whunpacksrv.h"

hs_rc_t whpkload(da_fid_t *table, const wh_stored_t *where, int32_t *members, wh_rangekeys_t **holder) {
  if (holder != nullptr) *holder = nullptr;
  if (where == nullptr || where->bytes == nullptr || holder == nullptr || members == nullptr || table == nullptr) {
    return HSTRACE(WH_RC_BADARGS);
  }
  int32_t columns = 0;
  hs_rc_t rc = DAINFO(table, 7, &columns, nullptr);
  if (rc != 0) return rc;
  if (columns == 0) return 0;
  wh_node_t *tree = nullptr;
  if ((rc = whunpacksrv(where, &tree, table)) != 0) return rc;
  auto *h = static_cast<wh_rangekeys_t *>(hscalloc(1, sizeof(wh_rangekeys_t)));
  if (h == nullptr) {
    whfree(&tree, nullptr, whtablefns(table));
    return HSTRACE(WH_RC_NOMEM);
  }
  h->table = table;
  h->tree = tree;
  h->columns = columns;
  int32_t count = 0;
  const void *cols = nullptr, *ranges = nullptr;
  rc = DAINFO(table, 10, &count, &columns);
  if (rc == 0) rc = DAINFO(table, 8, &cols, nullptr);
  if (rc == 0) rc = DAINFO(table, 9, &ranges, nullptr);
  if (rc != 0) {
    // The holder is not handed out: it goes with its tree.
    whpkfree(h);
    return rc;
  }
  h->members = count;
  h->cols = cols;
  h->ranges = ranges;
  *members = count;
  *holder = h;
  return 0;
}
