// The SQL text writer. The writer is not built yet: it writes nothing.
#include "sqpdtree.h"

void sqpdtree(sql_stmtctx_t *ctx, sql_node_t *node) {
  (void)ctx;
  (void)node;
}
