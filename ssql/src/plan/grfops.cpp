// The planner's adjacency-list graphs: creation and destruction with a pool per graph, edges, depth-first
// and breadth-first traversals, degrees, counts and the split into connected components.
#include "grfops.h"

#include <algorithm>

#include "sqlctx.h"
#include "xmkpool.h"

namespace {

constexpr size_t kPoolSize = 2048;

bool inrange(const grf_graph_t *g, int32_t v) { return g != nullptr && v >= 0 && v < g->n; }

void *g_alloc(sql_stmtctx_t *ctx, void *pool, int64_t size) {
  void *p = size >= 0 ? xmkalloc(pool, static_cast<size_t>(size), XMK_ZERO) : nullptr;
  if (p == nullptr) sqlnomem(ctx);
  return p;
}

// The empty graph record with its pool, vertex records and list heads; null (nothing left) when short.
grf_graph_t *makegraph(sql_stmtctx_t *ctx, int32_t n, int32_t kind) {
  if (n < 0) return nullptr;
  void *pool = xmkpoolcr(kPoolSize, kPoolSize, 0);
  if (pool == nullptr) return nullptr;
  auto *g = static_cast<grf_graph_t *>(xmkalloc(pool, sizeof(grf_graph_t), XMK_ZERO));
  void *v = g != nullptr ? xmkalloc(pool, sizeof(grf_vertex_t) * static_cast<size_t>(n), XMK_ZERO) : nullptr;
  void *a = v != nullptr ? xmkalloc(pool, sizeof(lst_cell_t *) * static_cast<size_t>(n), XMK_ZERO) : nullptr;
  if (a == nullptr) {
    xmkpooldel(pool);
    return nullptr;
  }
  g->kind = kind;
  g->n = n;
  g->vertices = static_cast<grf_vertex_t *>(v);
  g->adj = static_cast<lst_cell_t **>(a);
  g->ctx = ctx;
  g->pool = pool;
  for (int32_t i = 0; i < n; ++i) g->vertices[i].parent = GRF_NOPARENT;
  return g;
}

int32_t g_create(sql_stmtctx_t *ctx, const grf_ops_t *, grf_graph_t **out, int32_t n, int32_t kind) {
  *out = makegraph(ctx, n, kind);
  return *out != nullptr ? 0 : -1;
}

int32_t g_destroy(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t **graph, grf_destroyvisit_t visit) {
  grf_graph_t *g = *graph;
  if (g == nullptr) return 0;
  for (int32_t v = 0; v < g->n; ++v) {
    if (visit != nullptr)
      for (lst_cell_t *c = g->adj[v]; c != nullptr; c = c->next) visit(ctx, ops, &static_cast<grf_edge_t *>(c->value)->data);
    ops->lst->destroy(ctx, &g->adj[v], nullptr);
  }
  xmkpooldel(g->pool);
  *graph = nullptr;
  return 0;
}

// The cell of v's list whose edge leads to `to`, or null.
lst_cell_t *edgecell(const grf_graph_t *g, int32_t v, int32_t to) {
  for (lst_cell_t *c = g->adj[v]; c != nullptr; c = c->next)
    if (static_cast<grf_edge_t *>(c->value)->target == to) return c;
  return nullptr;
}

int32_t g_has_edge(const grf_ops_t *, const grf_graph_t *g, int32_t from, int32_t to) {
  if (!inrange(g, from) || !inrange(g, to)) return 0;
  return edgecell(g, from, to) != nullptr ? 1 : 0;
}

grf_edge_t *newedge(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *g, int32_t to, int32_t weight) {
  auto *e = static_cast<grf_edge_t *>(ops->alloc(ctx, g->pool, sizeof(grf_edge_t)));
  e->weight = weight;
  e->target = to;
  e->data = nullptr;
  e->pool = g->pool;
  return e;
}

int32_t g_add_edge(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *g, int32_t from, int32_t to,
                   int32_t weight, grf_edge_t **out) {
  if (out != nullptr) *out = nullptr;
  if (!inrange(g, from) || !inrange(g, to) || weight <= 0 || weight >= 2147483647) return -1;
  grf_edge_t *e = newedge(ctx, ops, g, to, weight);
  if (ops->lst->push_back(ctx, &g->adj[from], e) != 0) {
    xmkfree(g->pool, e, sizeof *e);
    return -1;
  }
  if (g->kind == GRF_UNDIRECTED) {
    grf_edge_t *back = newedge(ctx, ops, g, from, weight);
    if (ops->lst->push_back(ctx, &g->adj[to], back) != 0) {
      xmkfree(g->pool, back, sizeof *back);
      lst_cell_t *c = g->adj[from];
      while (c != nullptr && c->value != e) c = c->next;
      (void)ops->lst->remove(ctx, &g->adj[from], c);
      xmkfree(g->pool, e, sizeof *e);
      return -1;
    }
  }
  if (out != nullptr) *out = e;
  return 0;
}

// Unlinks the edge of v's list that leads to `to`: its data word to the visitor first, the record freed.
int32_t unlink(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *g, int32_t v, int32_t to,
               grf_edgevisit_t visit) {
  lst_cell_t *c = edgecell(g, v, to);
  if (c == nullptr) return -1;
  auto *e = static_cast<grf_edge_t *>(c->value);
  if (visit != nullptr) visit(ctx, e->data);
  if (ops->lst->remove(ctx, &g->adj[v], c) != 0) return -1;
  xmkfree(e->pool, e, sizeof *e);
  return 0;
}

int32_t g_remove_edge(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *g, int32_t from, int32_t to,
                      grf_edgevisit_t visit) {
  if (!inrange(g, from) || !inrange(g, to)) return -1;
  // Both records must be there before either goes, so a failure changes nothing.
  if (edgecell(g, from, to) == nullptr) return -1;
  if (g->kind == GRF_UNDIRECTED && from != to && edgecell(g, to, from) == nullptr) return -1;
  if (unlink(ctx, ops, g, from, to, visit) != 0) return -1;
  if (g->kind == GRF_UNDIRECTED && unlink(ctx, ops, g, to, from, visit) != 0) return -1;
  return 0;
}

int32_t g_get_edge(const grf_ops_t *, const grf_graph_t *g, int32_t from, int32_t to, grf_edge_t **out) {
  lst_cell_t *c = inrange(g, from) && inrange(g, to) ? edgecell(g, from, to) : nullptr;
  *out = c != nullptr ? static_cast<grf_edge_t *>(c->value) : nullptr;
  return c != nullptr ? 0 : -1;
}

// Marks u as reached from v: visited, depth one more than v's, v its parent; then the visitor.
int32_t reach(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *g, int32_t v, int32_t u,
              unsigned char *visited, grf_vertexvisit_t visit) {
  visited[u] = 1;
  g->vertices[u].depth = g->vertices[v].depth + 1;
  g->vertices[u].parent = v;
  return visit != nullptr ? visit(ctx, ops, g, u) : 0;
}

int32_t g_bfs(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *g, int32_t v, unsigned char *visited,
              grf_vertexvisit_t visit) {
  if (!inrange(g, v)) return -1;
  visited[v] = 1;
  if (visit != nullptr && visit(ctx, ops, g, v) == -1) return -1;
  // A queue of the vertices reached, each expanded in the order reached: every vertex is queued once.
  auto *queue = static_cast<int32_t *>(ops->alloc(ctx, g->pool, sizeof(int32_t) * static_cast<int64_t>(g->n)));
  int32_t head = 0, tail = 0, rc = 0;
  queue[tail++] = v;
  while (rc == 0 && head < tail) {
    const int32_t w = queue[head++];
    for (lst_cell_t *c = g->adj[w]; c != nullptr; c = c->next) {
      const int32_t u = static_cast<grf_edge_t *>(c->value)->target;
      if (visited[u]) continue;
      queue[tail++] = u;
      if (reach(ctx, ops, g, w, u, visited, visit) == -1) {
        rc = -1;
        break;
      }
    }
  }
  xmkfree(g->pool, queue, -1);
  return rc;
}

int32_t g_dfs(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *g, int32_t v, unsigned char *visited,
              grf_vertexvisit_t visit) {
  if (!inrange(g, v)) return -1;
  visited[v] = 1;
  if (visit != nullptr && visit(ctx, ops, g, v) == -1) return -1;
  // The recursion's frames: a vertex and the cell of its list to look at next. A vertex is on the stack
  // at most once, so n frames suffice.
  struct frame {
    int32_t v;
    lst_cell_t *next;
  };
  auto *stack = static_cast<frame *>(ops->alloc(ctx, g->pool, sizeof(frame) * static_cast<int64_t>(g->n)));
  int32_t top = 0, rc = 0;
  stack[0] = {v, g->adj[v]};
  while (top >= 0) {
    frame &f = stack[top];
    lst_cell_t *c = f.next;
    while (c != nullptr && visited[static_cast<grf_edge_t *>(c->value)->target]) c = c->next;
    if (c == nullptr) {
      --top;
      continue;
    }
    f.next = c->next;
    const int32_t u = static_cast<grf_edge_t *>(c->value)->target;
    if (reach(ctx, ops, g, f.v, u, visited, visit) == -1) {
      rc = -1;
      break;
    }
    stack[++top] = {u, g->adj[u]};
  }
  xmkfree(g->pool, stack, -1);
  return rc;
}

int32_t g_traverse(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *g, int32_t mode, grf_vertexvisit_t visit) {
  if (g == nullptr || (mode != GRF_DEPTHFIRST && mode != GRF_BREADTHFIRST)) return -1;
  if (g->n == 0) return 0;
  auto *visited = static_cast<unsigned char *>(ops->alloc(ctx, g->pool, g->n));
  int32_t rc = 0;
  for (int32_t v = 0; v < g->n && rc == 0; ++v) {
    if (visited[v]) continue;
    g->vertices[v].depth = 0;
    g->vertices[v].parent = GRF_NOPARENT;
    rc = mode == GRF_DEPTHFIRST ? ops->dfs(ctx, ops, g, v, visited, visit) : ops->bfs(ctx, ops, g, v, visited, visit);
  }
  xmkfree(g->pool, visited, -1);
  return rc;
}

lst_cell_t *g_next_edge(const grf_ops_t *, const grf_graph_t *g, int32_t v, lst_cell_t *cell) {
  if (!inrange(g, v)) return nullptr;
  return cell == nullptr ? g->adj[v] : cell->next;
}

int32_t g_counts(const grf_ops_t *, const grf_graph_t *g, int32_t *vertices, int64_t *edges) {
  if (g == nullptr) return -1;
  int64_t e = 0;
  for (int32_t v = 0; v < g->n; ++v)
    for (const lst_cell_t *c = g->adj[v]; c != nullptr; c = c->next) ++e;
  if (g->kind == GRF_UNDIRECTED) e /= 2;
  if (vertices != nullptr) *vertices = g->n;
  if (edges != nullptr) *edges = e;
  return 0;
}

int32_t g_in_degree(const grf_ops_t *, const grf_graph_t *g, int32_t v, int32_t *count) {
  if (!inrange(g, v)) return -1;
  int32_t k = 0;
  for (int32_t w = 0; w < g->n; ++w)
    for (const lst_cell_t *c = g->adj[w]; c != nullptr; c = c->next)
      if (static_cast<const grf_edge_t *>(c->value)->target == v) ++k;
  *count = k;
  return 0;
}

int32_t g_out_degree(const grf_ops_t *, const grf_graph_t *g, int32_t v, int32_t *count) {
  if (!inrange(g, v)) return -1;
  int32_t k = 0;
  for (const lst_cell_t *c = g->adj[v]; c != nullptr; c = c->next) ++k;
  *count = k;
  return 0;
}

int32_t g_destroy_components(sql_stmtctx_t *ctx, const grf_ops_t *ops, lst_cell_t **list) {
  for (lst_cell_t *c = *list; c != nullptr; c = c->next) {
    auto *g = static_cast<grf_graph_t *>(c->value);
    if (g == nullptr) continue;
    for (int32_t v = 0; v < g->n; ++v) ops->lst->destroy(ctx, &g->adj[v], nullptr);
    xmkpooldel(g->pool);
    c->value = nullptr;
  }
  return ops->lst->destroy(ctx, list, nullptr);
}

int32_t g_components(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *g, int32_t *count, lst_cell_t **out) {
  *count = 0;
  *out = nullptr;
  if (g == nullptr) return -1;
  const int32_t n = g->n;
  // Numbering: a depth-first search from each unvisited vertex in order; every vertex it reached (all of
  // them above the start, since those below are numbered already) takes the component's number.
  auto *visited = static_cast<unsigned char *>(ops->alloc(ctx, g->pool, n > 0 ? n : 1));
  auto *comp = static_cast<int32_t *>(ops->alloc(ctx, g->pool, sizeof(int32_t) * static_cast<int64_t>(n > 0 ? n : 1)));
  std::fill(comp, comp + n, -1);
  int32_t ncomp = 0;
  for (int32_t v = 0; v < n; ++v) {
    if (visited[v]) continue;
    g->vertices[v].depth = 0;
    g->vertices[v].parent = GRF_NOPARENT;
    (void)ops->dfs(ctx, ops, g, v, visited, nullptr);
    for (int32_t u = v; u < n; ++u)
      if (visited[u] && comp[u] < 0) comp[u] = ncomp;
    ++ncomp;
  }
  // In a directed graph an edge may lead back into a component found earlier, which no component could
  // hold: such a graph is refused, whole.
  for (int32_t v = 0; v < n; ++v)
    for (const lst_cell_t *c = g->adj[v]; c != nullptr; c = c->next)
      if (comp[static_cast<const grf_edge_t *>(c->value)->target] != comp[v]) {
        xmkfree(g->pool, comp, -1);
        xmkfree(g->pool, visited, -1);
        return -1;
      }
  // Every component graph is made before any takes anything over, so a shortage leaves the graph whole.
  auto *sizes = static_cast<int32_t *>(ops->alloc(ctx, g->pool, sizeof(int32_t) * static_cast<int64_t>(ncomp > 0 ? ncomp : 1)));
  for (int32_t v = 0; v < n; ++v) ++sizes[comp[v]];
  lst_cell_t *list = nullptr;
  int32_t rc = 0;
  for (int32_t k = 0; k < ncomp; ++k) {
    grf_graph_t *c = makegraph(ctx, sizes[k], g->kind);
    int32_t *map = c != nullptr ? static_cast<int32_t *>(xmkalloc(c->pool, sizeof(int32_t) * static_cast<size_t>(sizes[k]), XMK_ZERO)) : nullptr;
    if (map == nullptr) {
      if (c != nullptr) xmkpooldel(c->pool);
      rc = -1;
      break;
    }
    c->map = map;
    ops->lst->push_back(ctx, &list, c);
  }
  if (rc != 0) {
    (void)g_destroy_components(ctx, ops, &list);
  } else {
    // The maps in increasing vertex order, then the lists taken over with their targets renumbered.
    std::fill(sizes, sizes + ncomp, 0);
    auto *local = static_cast<int32_t *>(ops->alloc(ctx, g->pool, sizeof(int32_t) * static_cast<int64_t>(n > 0 ? n : 1)));
    auto *byno = static_cast<grf_graph_t **>(ops->alloc(ctx, g->pool, sizeof(grf_graph_t *) * static_cast<int64_t>(ncomp > 0 ? ncomp : 1)));
    int32_t k = 0;
    for (lst_cell_t *c = list; c != nullptr; c = c->next) byno[k++] = static_cast<grf_graph_t *>(c->value);
    for (int32_t v = 0; v < n; ++v) {
      grf_graph_t *c = byno[comp[v]];
      local[v] = sizes[comp[v]]++;
      c->map[local[v]] = v;
    }
    for (int32_t v = 0; v < n; ++v) {
      grf_graph_t *c = byno[comp[v]];
      const int32_t i = local[v];
      c->vertices[i].word = g->vertices[v].word;
      c->vertices[i].depth = g->vertices[v].depth;
      c->vertices[i].parent = g->vertices[v].parent == GRF_NOPARENT ? GRF_NOPARENT : local[g->vertices[v].parent];
      c->adj[i] = g->adj[v];
      g->adj[v] = nullptr;
      for (lst_cell_t *e = c->adj[i]; e != nullptr; e = e->next) {
        auto *edge = static_cast<grf_edge_t *>(e->value);
        // The target's number in the component: its place in the component's ordered map.
        const int32_t *at = std::lower_bound(c->map, c->map + c->n, edge->target);
        edge->target = static_cast<int32_t>(at - c->map);
      }
    }
    xmkfree(g->pool, local, -1);
    xmkfree(g->pool, byno, -1);
    *count = ncomp;
    *out = list;
  }
  xmkfree(g->pool, sizes, -1);
  xmkfree(g->pool, comp, -1);
  xmkfree(g->pool, visited, -1);
  return rc;
}

}  // namespace

void grfopsinit(grf_ops_t *ops, lst_ops_t *lst) {
  lstopsinit(lst);
  ops->create = g_create;
  ops->destroy = g_destroy;
  ops->alloc = g_alloc;
  ops->has_edge = g_has_edge;
  ops->add_edge = g_add_edge;
  ops->remove_edge = g_remove_edge;
  ops->get_edge = g_get_edge;
  ops->traverse = g_traverse;
  ops->next_edge = g_next_edge;
  ops->components = g_components;
  ops->destroy_components = g_destroy_components;
  ops->counts = g_counts;
  ops->counts2 = g_counts;
  ops->lst = lst;
  ops->in_degree = g_in_degree;
  ops->out_degree = g_out_degree;
  ops->bfs = g_bfs;
  ops->dfs = g_dfs;
}
