// The planner's list and graph services: the thirteen list operations in order (cells from the statement
// pool, whose exhaustion aborts the statement), and graphs as the join planner builds them: edges refused
// outside the weight range and the vertex range, undirected edges seen from both ends and counted once,
// removal, degrees, depth-first and breadth-first traversals with their depths and parents, and the split
// into connected components of a graph with isolated vertices.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "grfops.h"
#include "sqlctxfix.h"

namespace {

class ListGraph : public SqlCtxFix {
 protected:
  void SetUp() override {
    SqlCtxFix::SetUp();
    grfopsinit(&g, &l);
  }
  // The values of a list, as the integers they stand for.
  std::vector<intptr_t> values(lst_cell_t *list) {
    std::vector<intptr_t> out;
    for (lst_cell_t *c = l.next(list, nullptr); c != nullptr; c = l.next(list, c))
      out.push_back(reinterpret_cast<intptr_t>(c->value));
    return out;
  }
  static void *v(intptr_t i) { return reinterpret_cast<void *>(i); }
  // The targets of v's adjacency list, in order.
  std::vector<int32_t> targets(const grf_graph_t *gr, int32_t vx) {
    std::vector<int32_t> out;
    for (lst_cell_t *c = g.next_edge(&g, gr, vx, nullptr); c != nullptr; c = g.next_edge(&g, gr, vx, c))
      out.push_back(static_cast<grf_edge_t *>(c->value)->target);
    return out;
  }
  grf_graph_t *make(int32_t n, int32_t kind, const std::vector<std::pair<int32_t, int32_t>> &edges) {
    grf_graph_t *gr = nullptr;
    EXPECT_EQ(g.create(ctx, &g, &gr, n, kind), 0);
    for (auto [a, b] : edges) EXPECT_EQ(g.add_edge(ctx, &g, gr, a, b, 1, nullptr), 0) << a << "-" << b;
    return gr;
  }
  int64_t edgecount(const grf_graph_t *gr) {
    int32_t nv = -1;
    int64_t ne = -1;
    EXPECT_EQ(g.counts(&g, gr, &nv, &ne), 0);
    return ne;
  }

  lst_ops_t l{};
  grf_ops_t g{};
};

// The list operations over one list: pushes at both ends, insertion after a cell and at the front, pops at
// both ends, removal, find from a given cell onward, for_each stopping at -1, count and destroy.
TEST_F(ListGraph, ListOperationsKeepTheirOrder) {
  lst_cell_t *list = reinterpret_cast<lst_cell_t *>(0x1);
  ASSERT_EQ(l.init(&list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(l.is_empty(list), 1);
  EXPECT_EQ(l.count(list), 0);
  ASSERT_EQ(l.push_back(ctx, &list, v(2)), 0);
  ASSERT_EQ(l.push_front(ctx, &list, v(1)), 0);
  ASSERT_EQ(l.push_back(ctx, &list, v(4)), 0);
  EXPECT_EQ(l.is_empty(list), 0);
  EXPECT_EQ(values(list), (std::vector<intptr_t>{1, 2, 4}));

  // A caller-made cell after the second one, another at the front; a null cell is refused.
  auto *c3 = static_cast<lst_cell_t *>(sqlalloc(ctx, sizeof(lst_cell_t), 0));
  c3->value = v(3);
  auto *c0 = static_cast<lst_cell_t *>(sqlalloc(ctx, sizeof(lst_cell_t), 0));
  c0->value = v(0);
  EXPECT_EQ(l.insert_after(ctx, &list, l.next(list, list), c3), 0);
  EXPECT_EQ(l.insert_after(ctx, &list, nullptr, c0), 0);
  EXPECT_EQ(l.insert_after(ctx, &list, list, nullptr), -1);
  EXPECT_EQ(values(list), (std::vector<intptr_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(l.count(list), 5);

  // find from the list's start and from a later cell; a key no value matches.
  auto eq = [](const void *key, const void *value) -> int32_t { return key == value ? 0 : 1; };
  auto odd = [](const void *, const void *value) -> int32_t { return reinterpret_cast<intptr_t>(value) % 2 == 1 ? 0 : 1; };
  lst_cell_t *found = nullptr;
  EXPECT_EQ(l.find(list, v(3), eq, &found), 0);
  EXPECT_EQ(found, c3);
  EXPECT_EQ(l.find(list, nullptr, odd, &found), 0);
  EXPECT_EQ(found->value, v(1));
  EXPECT_EQ(l.find(found->next, nullptr, odd, &found), 0);
  EXPECT_EQ(found, c3);
  EXPECT_EQ(l.find(list, v(9), eq, &found), -1);
  EXPECT_EQ(found, nullptr);

  // for_each sees every value in order and stops as soon as its function answers -1.
  static std::vector<intptr_t> seen;
  seen.clear();
  EXPECT_EQ(l.for_each(list, [](void *value) -> int32_t {
    seen.push_back(reinterpret_cast<intptr_t>(value));
    return 0;
  }), 0);
  EXPECT_EQ(seen, (std::vector<intptr_t>{0, 1, 2, 3, 4}));
  seen.clear();
  EXPECT_EQ(l.for_each(list, [](void *value) -> int32_t {
    seen.push_back(reinterpret_cast<intptr_t>(value));
    return reinterpret_cast<intptr_t>(value) == 2 ? -1 : 0;
  }), -1);
  EXPECT_EQ(seen, (std::vector<intptr_t>{0, 1, 2}));

  // Removal of a cell of the list, of one that is not in it, and pops at both ends.
  EXPECT_EQ(l.remove(ctx, &list, c3), 0);
  EXPECT_EQ(l.remove(ctx, &list, c3), -1);
  auto *stranger = static_cast<lst_cell_t *>(sqlalloc(ctx, sizeof(lst_cell_t), 0));
  EXPECT_EQ(l.remove(ctx, &list, stranger), -1);
  EXPECT_EQ(values(list), (std::vector<intptr_t>{0, 1, 2, 4}));
  void *out = nullptr;
  EXPECT_EQ(l.pop_front(ctx, &list, &out), 0);
  EXPECT_EQ(out, v(0));
  EXPECT_EQ(l.pop_back(ctx, &list, &out), 0);
  EXPECT_EQ(out, v(4));
  EXPECT_EQ(values(list), (std::vector<intptr_t>{1, 2}));

  // destroy visits every cell with the context and empties the list.
  static int visits;
  visits = 0;
  static sql_stmtctx_t *wantctx;
  wantctx = ctx;
  EXPECT_EQ(l.destroy(ctx, &list, [](sql_stmtctx_t *c, lst_cell_t *cell) {
    EXPECT_EQ(c, wantctx);
    EXPECT_NE(cell, nullptr);
    ++visits;
  }), 0);
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(l.destroy(ctx, &list, nullptr), 0);
}

// Pops of a one-cell and an empty list: the one-cell list is empty afterwards, the empty one gives null
// and -1 at either end.
TEST_F(ListGraph, PopsOfShortLists) {
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "pop_back" : "pop_front");
    lst_cell_t *list = nullptr;
    ASSERT_EQ(l.push_back(ctx, &list, v(7)), 0);
    void *out = nullptr;
    EXPECT_EQ(back ? l.pop_back(ctx, &list, &out) : l.pop_front(ctx, &list, &out), 0);
    EXPECT_EQ(out, v(7));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(l.is_empty(list), 1);
    out = v(5);
    EXPECT_EQ(back ? l.pop_back(ctx, &list, &out) : l.pop_front(ctx, &list, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(l.next(list, nullptr), nullptr);
  }
}

// A list cell the statement pool cannot give aborts the statement as out of memory.
TEST_F(ListGraph, ACellWithoutMemoryAbortsTheStatement) {
  static lst_ops_t *ops;
  ops = &l;
  failfrom(1);
  const hs_rc_t rc = sqlstmtrun(ctx, [](sql_stmtctx_t *c, void *) {
    lst_cell_t *list = nullptr;
    (void)ops->push_back(c, &list, nullptr);
    ADD_FAILURE() << "the push came back";
  }, nullptr);
  EXPECT_EQ(rc, SQL_RC_NOMEM);
  EXPECT_EQ(ctx->status & SQL_ST_NOMEM, SQL_ST_NOMEM);
}

// Edges refused by weight (0 and 2147483647 are out, 1 and 2147483646 in) and by vertex (below 0, n, the
// no-parent value 0x80000001): -1, no record given and nothing changed; accepted ones given with data 0.
TEST_F(ListGraph, EdgesOutsideTheWeightAndVertexRangesAreRefused) {
  const struct {
    int32_t from, to, weight;
    int32_t rc;
  } cases[] = {
      {0, 1, 0, -1},          {0, 1, 1, 0},           {1, 2, 2147483646, 0}, {2, 3, 2147483647, -1},
      {0, 1, 0, -1},          {0, 2, -1, -1},         {0, 4, 1, -1},          {4, 0, 1, -1},         {-1, 0, 1, -1},
      {0, -1, 1, -1},         {GRF_NOPARENT, 0, 1, -1}, {0, GRF_NOPARENT, 1, -1},
  };
  for (const int32_t kind : {GRF_DIRECTED, GRF_UNDIRECTED}) {
    grf_graph_t *gr = nullptr;
    ASSERT_EQ(g.create(ctx, &g, &gr, 4, kind), 0);
    ASSERT_NE(gr, nullptr);
    EXPECT_EQ(gr->n, 4);
    EXPECT_EQ(gr->kind, kind);
    EXPECT_EQ(gr->ctx, ctx);
    EXPECT_EQ(gr->map, nullptr);
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(gr->vertices[i].parent, GRF_NOPARENT);
    int64_t edges = 0;
    std::set<std::pair<int32_t, int32_t>> added;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(kind) + ": " + std::to_string(c.from) + "-" + std::to_string(c.to) + " w " +
                   std::to_string(c.weight));
      grf_edge_t *e = reinterpret_cast<grf_edge_t *>(0x1);
      EXPECT_EQ(g.add_edge(ctx, &g, gr, c.from, c.to, c.weight, &e), c.rc);
      if (c.rc == 0) {
        ++edges;
        added.insert({c.from, c.to});
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->weight, c.weight);
        EXPECT_EQ(e->target, c.to);
        EXPECT_EQ(e->data, nullptr);
        EXPECT_EQ(e->pool, gr->pool);
        grf_edge_t *got = nullptr;
        EXPECT_EQ(g.get_edge(&g, gr, c.from, c.to, &got), 0);
        EXPECT_EQ(got, e);
      } else {
        EXPECT_EQ(e, nullptr);
        // A refused edge adds nothing: the pair has an edge only when an accepted one made it.
        const bool made = added.count({c.from, c.to}) != 0 || (kind == GRF_UNDIRECTED && added.count({c.to, c.from}) != 0);
        EXPECT_EQ(g.has_edge(&g, gr, c.from, c.to), made ? 1 : 0);
      }
      EXPECT_EQ(edgecount(gr), edges);
    }
    // Vertices out of range have no edges and no lists.
    for (const int32_t x : {-1, 4, GRF_NOPARENT}) {
      EXPECT_EQ(g.has_edge(&g, gr, x, 0), 0);
      EXPECT_EQ(g.has_edge(&g, gr, 0, x), 0);
      grf_edge_t *got = reinterpret_cast<grf_edge_t *>(0x1);
      EXPECT_EQ(g.get_edge(&g, gr, x, 1, &got), -1);
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(g.next_edge(&g, gr, x, nullptr), nullptr);
      int32_t n = 0;
      EXPECT_EQ(g.in_degree(&g, gr, x, &n), -1);
      EXPECT_EQ(g.out_degree(&g, gr, x, &n), -1);
      EXPECT_EQ(g.remove_edge(ctx, &g, gr, x, 0, nullptr), -1);
    }
    EXPECT_EQ(g.destroy(ctx, &g, &gr, nullptr), 0);
    EXPECT_EQ(gr, nullptr);
  }
}

// An undirected edge is in both end vertices' lists and counted once; a directed one only at its start.
// Slots 11 and 12 give both counts alike. Degrees count list entries and edges ending at a vertex.
TEST_F(ListGraph, UndirectedEdgesAreSeenFromBothEndsAndCountedOnce) {
  grf_graph_t *u = make(3, GRF_UNDIRECTED, {{0, 1}, {2, 0}});
  grf_graph_t *d = make(3, GRF_DIRECTED, {{0, 1}, {2, 0}});
  EXPECT_EQ(g.has_edge(&g, u, 1, 0), 1);
  EXPECT_EQ(g.has_edge(&g, u, 0, 2), 1);
  EXPECT_EQ(g.has_edge(&g, d, 1, 0), 0);
  EXPECT_EQ(g.has_edge(&g, d, 2, 0), 1);
  EXPECT_EQ(targets(u, 0), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(targets(d, 0), (std::vector<int32_t>{1}));
  for (auto counts : {g.counts, g.counts2}) {
    int32_t nv = 0;
    int64_t ne = 0;
    EXPECT_EQ(counts(&g, u, &nv, &ne), 0);
    EXPECT_EQ(nv, 3);
    EXPECT_EQ(ne, 2);
    EXPECT_EQ(counts(&g, d, &nv, &ne), 0);
    EXPECT_EQ(nv, 3);
    EXPECT_EQ(ne, 2);
  }
  const struct {
    grf_graph_t *gr;
    int32_t vx, in, out;
  } deg[] = {{u, 0, 2, 2}, {u, 1, 1, 1}, {d, 0, 1, 1}, {d, 1, 1, 0}, {d, 2, 0, 1}};
  for (const auto &c : deg) {
    int32_t in = -1, out = -1;
    EXPECT_EQ(g.in_degree(&g, c.gr, c.vx, &in), 0);
    EXPECT_EQ(g.out_degree(&g, c.gr, c.vx, &out), 0);
    EXPECT_EQ(in, c.in) << c.vx;
    EXPECT_EQ(out, c.out) << c.vx;
  }
  g.destroy(ctx, &g, &u, nullptr);
  g.destroy(ctx, &g, &d, nullptr);
}

// Removing an undirected edge takes both records, each data word handed to the visitor first; a missing
// edge is -1 and changes nothing. destroy hands the visitor every record's data word by address.
TEST_F(ListGraph, EdgeRemovalAndDestroyVisitTheDataWords) {
  grf_graph_t *u = make(3, GRF_UNDIRECTED, {});
  grf_edge_t *e01 = nullptr, *e12 = nullptr;
  ASSERT_EQ(g.add_edge(ctx, &g, u, 0, 1, 5, &e01), 0);
  ASSERT_EQ(g.add_edge(ctx, &g, u, 1, 2, 6, &e12), 0);
  e01->data = v(0x501);
  e12->data = v(0x612);
  static std::vector<intptr_t> seen;
  seen.clear();
  auto record = [](sql_stmtctx_t *, void *data) { seen.push_back(reinterpret_cast<intptr_t>(data)); };
  EXPECT_EQ(g.remove_edge(ctx, &g, u, 1, 0, record), 0);
  // The edge from 1 to 0 is the second record (data 0), the one from 0 to 1 the first.
  EXPECT_EQ(seen, (std::vector<intptr_t>{0, 0x501}));
  EXPECT_EQ(g.has_edge(&g, u, 0, 1), 0);
  EXPECT_EQ(g.has_edge(&g, u, 1, 0), 0);
  EXPECT_EQ(edgecount(u), 1);
  seen.clear();
  EXPECT_EQ(g.remove_edge(ctx, &g, u, 0, 1, record), -1);
  EXPECT_EQ(g.remove_edge(ctx, &g, u, 0, 2, record), -1);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(edgecount(u), 1);

  EXPECT_EQ(g.destroy(ctx, &g, &u, [](sql_stmtctx_t *, const grf_ops_t *, void **data) {
    seen.push_back(reinterpret_cast<intptr_t>(*data));
    *data = nullptr;
  }), 0);
  EXPECT_EQ(seen, (std::vector<intptr_t>{0x612, 0}));
  EXPECT_EQ(u, nullptr);
  EXPECT_EQ(g.destroy(ctx, &g, &u, nullptr), 0);
}

// Traversals: every vertex once, a new search at each vertex left unvisited, in vertex order; depth-first
// goes down each neighbour list in order, breadth-first reaches nearer vertices first, so the depth of a
// vertex is its distance from its search's first vertex, which has depth 0 and the no-parent value.
TEST_F(ListGraph, TraversalsSetDepthsAndParents) {
  // 0-1, 0-2, 1-3, 3-4, 2-4, and 5-6 apart.
  grf_graph_t *gr = make(7, GRF_UNDIRECTED, {{0, 1}, {0, 2}, {1, 3}, {3, 4}, {2, 4}, {5, 6}});
  static std::vector<int32_t> order;
  auto visit = [](sql_stmtctx_t *, const grf_ops_t *, grf_graph_t *, int32_t vx) -> int32_t {
    order.push_back(vx);
    return 0;
  };
  const int32_t N = GRF_NOPARENT;
  const struct {
    int32_t mode;
    std::vector<int32_t> order, depth, parent;
  } cases[] = {
      {GRF_DEPTHFIRST, {0, 1, 3, 4, 2, 5, 6}, {0, 1, 4, 2, 3, 0, 1}, {N, 0, 4, 1, 3, N, 5}},
      {GRF_BREADTHFIRST, {0, 1, 2, 3, 4, 5, 6}, {0, 1, 1, 2, 2, 0, 1}, {N, 0, 0, 1, 2, N, 5}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    order.clear();
    ASSERT_EQ(g.traverse(ctx, &g, gr, c.mode, visit), 0);
    EXPECT_EQ(order, c.order);
    std::vector<int32_t> depth, parent;
    for (int32_t i = 0; i < gr->n; ++i) {
      depth.push_back(gr->vertices[i].depth);
      parent.push_back(gr->vertices[i].parent);
    }
    EXPECT_EQ(depth, c.depth);
    EXPECT_EQ(parent, c.parent);
  }
  // A visitor answering -1 ends the traversal there; an unknown mode is refused.
  for (const int32_t mode : {GRF_DEPTHFIRST, GRF_BREADTHFIRST}) {
    order.clear();
    EXPECT_EQ(g.traverse(ctx, &g, gr, mode, [](sql_stmtctx_t *, const grf_ops_t *, grf_graph_t *, int32_t vx) -> int32_t {
      order.push_back(vx);
      return vx == 3 ? -1 : 0;
    }), -1);
    EXPECT_EQ(order.back(), 3) << mode;
    EXPECT_EQ(std::count(order.begin(), order.end(), 5), 0) << mode;
  }
  EXPECT_EQ(g.traverse(ctx, &g, gr, 2, visit), -1);
  g.destroy(ctx, &g, &gr, nullptr);
}

// Components of a graph with isolated vertices, in the order found (by lowest vertex): each numbers its
// vertices in increasing order with the map back, holds the edges among them renumbered (weights and data
// words kept) and carries the depths and parents of the search; the whole graph keeps no lists.
TEST_F(ListGraph, ComponentsOfAGraphWithIsolatedVertices) {
  // 0-3, 3-5, 1-4; 2 and 6 isolated.
  grf_graph_t *gr = make(7, GRF_UNDIRECTED, {});
  grf_edge_t *e = nullptr;
  ASSERT_EQ(g.add_edge(ctx, &g, gr, 0, 3, 7, &e), 0);
  e->data = v(0x03);
  ASSERT_EQ(g.add_edge(ctx, &g, gr, 5, 3, 9, &e), 0);
  e->data = v(0x53);
  ASSERT_EQ(g.add_edge(ctx, &g, gr, 1, 4, 1, nullptr), 0);
  for (int32_t i = 0; i < 7; ++i) gr->vertices[i].word = v(100 + i);
  int32_t count = -1;
  lst_cell_t *list = nullptr;
  ASSERT_EQ(g.components(ctx, &g, gr, &count, &list), 0);
  ASSERT_EQ(count, 4);
  ASSERT_EQ(l.count(list), 4);
  const struct {
    std::vector<int32_t> map;
    std::vector<std::vector<int32_t>> adj;
    int64_t edges;
  } want[] = {
      {{0, 3, 5}, {{1}, {0, 2}, {1}}, 2},
      {{1, 4}, {{1}, {0}}, 1},
      {{2}, {{}}, 0},
      {{6}, {{}}, 0},
  };
  int32_t k = 0;
  for (lst_cell_t *c = list; c != nullptr; c = c->next, ++k) {
    SCOPED_TRACE(k);
    auto *cg = static_cast<grf_graph_t *>(c->value);
    ASSERT_EQ(cg->n, static_cast<int32_t>(want[k].map.size()));
    EXPECT_EQ(cg->kind, GRF_UNDIRECTED);
    ASSERT_NE(cg->map, nullptr);
    EXPECT_EQ(std::vector<int32_t>(cg->map, cg->map + cg->n), want[k].map);
    for (int32_t i = 0; i < cg->n; ++i) {
      EXPECT_EQ(targets(cg, i), want[k].adj[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(cg->vertices[i].word, v(100 + cg->map[i])) << i;
    }
    EXPECT_EQ(edgecount(cg), want[k].edges);
    EXPECT_EQ(cg->vertices[0].depth, 0);
    EXPECT_EQ(cg->vertices[0].parent, GRF_NOPARENT);
  }
  // The first component: 0-3 (weight 7) and 3-5 (weight 9) keep their records; 5 was reached from 3.
  auto *first = static_cast<grf_graph_t *>(list->value);
  grf_edge_t *got = nullptr;
  ASSERT_EQ(g.get_edge(&g, first, 0, 1, &got), 0);
  EXPECT_EQ(got->weight, 7);
  EXPECT_EQ(got->data, v(0x03));
  ASSERT_EQ(g.get_edge(&g, first, 2, 1, &got), 0);
  EXPECT_EQ(got->weight, 9);
  EXPECT_EQ(got->data, v(0x53));
  EXPECT_EQ(first->vertices[2].parent, 1);
  EXPECT_EQ(first->vertices[2].depth, 2);
  // The components are graphs of their own: an edge added inside one stays there.
  EXPECT_EQ(g.add_edge(ctx, &g, first, 0, 2, 1, nullptr), 0);
  EXPECT_EQ(edgecount(first), 3);
  EXPECT_EQ(g.add_edge(ctx, &g, first, 0, 3, 1, nullptr), -1);
  EXPECT_EQ(edgecount(gr), 0);
  EXPECT_EQ(g.destroy_components(ctx, &g, &list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(g.destroy(ctx, &g, &gr, nullptr), 0);
}

// A graph without edges splits into n components of one vertex each, in vertex order; an empty graph into
// none. A directed graph whose edge leads back into a component found before is refused, left whole.
TEST_F(ListGraph, ComponentsOfEdgelessAndDirectedGraphs) {
  for (const int32_t n : {0, 1, 5}) {
    grf_graph_t *gr = make(n, GRF_UNDIRECTED, {});
    int32_t count = -1;
    lst_cell_t *list = reinterpret_cast<lst_cell_t *>(0x1);
    ASSERT_EQ(g.components(ctx, &g, gr, &count, &list), 0);
    EXPECT_EQ(count, n);
    std::vector<int32_t> maps;
    for (lst_cell_t *c = list; c != nullptr; c = c->next) {
      auto *cg = static_cast<grf_graph_t *>(c->value);
      EXPECT_EQ(cg->n, 1);
      maps.push_back(cg->map[0]);
    }
    std::vector<int32_t> want;
    for (int32_t i = 0; i < n; ++i) want.push_back(i);
    EXPECT_EQ(maps, want);
    g.destroy_components(ctx, &g, &list);
    g.destroy(ctx, &g, &gr, nullptr);
  }
  // Directed 0->1 and 2->1: the search from 2 meets 1 of the first component.
  grf_graph_t *d = make(3, GRF_DIRECTED, {{0, 1}, {2, 1}});
  int32_t count = -1;
  lst_cell_t *list = nullptr;
  EXPECT_EQ(g.components(ctx, &g, d, &count, &list), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(targets(d, 2), (std::vector<int32_t>{1}));
  EXPECT_EQ(edgecount(d), 2);
  // Directed edges that stay inside their components split as the undirected ones do.
  grf_graph_t *d2 = make(4, GRF_DIRECTED, {{0, 2}, {2, 0}, {1, 3}});
  ASSERT_EQ(g.components(ctx, &g, d2, &count, &list), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(targets(static_cast<grf_graph_t *>(list->next->value), 0), (std::vector<int32_t>{1}));
  g.destroy_components(ctx, &g, &list);
  g.destroy(ctx, &g, &d2, nullptr);
  g.destroy(ctx, &g, &d, nullptr);
}

}  // namespace
