// The planner's adjacency-list graphs: vertices numbered 0 to n-1 with a word for the caller, a depth and a
// parent each, edge records in the adjacency lists, traversals, and the split into connected components.
// `grfopsinit` fills the operation table (and the list operations it uses) once; every pass that keeps a
// graph, such as the join graph of join ordering, calls through it. A graph's records and edges come from
// a memory pool of its own; its adjacency-list cells from the statement pool.
#pragma once

#include <cstdint>

#include "lstops.h"

struct sql_stmtctx_t;

// Graph kinds.
constexpr int32_t GRF_DIRECTED = 0;
constexpr int32_t GRF_UNDIRECTED = 1;  // every edge is stored in both end vertices' lists
// The parent of a vertex that was reached through no edge.
constexpr int32_t GRF_NOPARENT = static_cast<int32_t>(0x80000001u);
// Traversal modes.
constexpr int32_t GRF_DEPTHFIRST = 0;
constexpr int32_t GRF_BREADTHFIRST = 1;

// One vertex record.
struct grf_vertex_t {
  void *word;      // the caller's
  int32_t depth;   // set by traversals and the component split
  int32_t parent;  // likewise; GRF_NOPARENT for none
};

struct grf_graph_t {
  int32_t kind;            // GRF_DIRECTED or GRF_UNDIRECTED
  int32_t n;               // vertex count
  grf_vertex_t *vertices;  // n records
  lst_cell_t **adj;        // n adjacency lists of grf_edge_t pointers
  sql_stmtctx_t *ctx;      // the owning statement context
  void *pool;              // the graph's memory pool
  int32_t *map;            // a component graph only: its vertices' numbers in the graph it came from
};

// One edge record: the values of an adjacency-list entry.
struct grf_edge_t {
  int32_t weight;  // 1 to 2147483646
  int32_t target;  // the vertex it leads to
  void *data;      // the caller's (the join graph keeps the edge's predicate list here); 0 when made
  void *pool;      // the pool it came from
};

struct grf_ops_t;
// Visitor of destroy: each edge record's data word, by address.
using grf_destroyvisit_t = void (*)(sql_stmtctx_t *ctx, const grf_ops_t *ops, void **data);
// Visitor of remove_edge: the data word of the edge record being removed.
using grf_edgevisit_t = void (*)(sql_stmtctx_t *ctx, void *data);
// Visitor of traversals: each vertex as it is reached; -1 ends the traversal with -1.
using grf_vertexvisit_t = int32_t (*)(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *graph, int32_t v);

// The graph operations in slot order (slot 13 is the list operation table the adjacency lists use).
// Results are 0 for success and -1 for failure unless stated.
struct grf_ops_t {
  // 0: a graph of n vertices (n >= 0) and the kind, with its own pool (2048 bytes, growing by 2048), the
  // vertex records (no parent, depth 0) and n empty lists; -1 (nothing left over) when memory is short.
  int32_t (*create)(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t **out, int32_t n, int32_t kind);
  // 1: the visitor (when given) on every edge record of every vertex, then the lists and the pool go and
  // the caller's pointer is cleared. A null graph is nothing to do.
  int32_t (*destroy)(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t **graph, grf_destroyvisit_t visit);
  // 2: zero-filled memory from a graph's pool; running out of memory aborts the statement.
  void *(*alloc)(sql_stmtctx_t *ctx, void *pool, int64_t size);
  // 3: 1 when an edge from `from` to `to` exists; 0 otherwise, also for vertices out of range.
  int32_t (*has_edge)(const grf_ops_t *ops, const grf_graph_t *graph, int32_t from, int32_t to);
  // 4: an edge of the weight (0 < weight < 2147483647) between two vertices of 0..n-1, appended to `from`'s
  // list and, undirected, a second record appended to `to`'s list; the first record to out. -1 otherwise,
  // with nothing changed.
  int32_t (*add_edge)(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *graph, int32_t from, int32_t to,
                      int32_t weight, grf_edge_t **out);
  // 5: unlinks the edge from `from` to `to` (the visitor first sees its data word) and, undirected, the
  // edge from `to` to `from` the same way; -1 when an edge is missing or a vertex is out of range.
  int32_t (*remove_edge)(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *graph, int32_t from, int32_t to,
                         grf_edgevisit_t visit);
  // 6: the edge record from `from` to `to` to out; null and -1 when there is none.
  int32_t (*get_edge)(const grf_ops_t *ops, const grf_graph_t *graph, int32_t from, int32_t to, grf_edge_t **out);
  // 7: visits every vertex once, a new search at every vertex still unvisited, in vertex order; mode 0
  // depth-first (slot 17), 1 breadth-first (slot 16). A search's first vertex gets depth 0 and no parent,
  // a vertex reached through an edge the depth of the one it was reached from plus 1 and that one as
  // parent. -1 for another mode or when the visitor answers -1.
  int32_t (*traverse)(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *graph, int32_t mode,
                      grf_vertexvisit_t visit);
  // 8: the next cell of v's adjacency list (the first for a null cell); null when none or v out of range.
  lst_cell_t *(*next_edge)(const grf_ops_t *ops, const grf_graph_t *graph, int32_t v, lst_cell_t *cell);
  // 9: splits the graph into its connected components, found depth-first from each unvisited vertex in
  // vertex order: their number and a list of component graphs in the order found. A component numbers its
  // vertices in increasing order of their numbers in the whole graph, keeps the map back to them (`map`),
  // takes over their adjacency lists and renumbers the edge targets in place; the whole graph then serves
  // only for destruction, once its components are done with (its pool keeps their edge records). -1 with
  // the whole graph unchanged when memory is short, or for a directed graph with an edge back into a
  // component found before (edges of a component stay inside it).
  int32_t (*components)(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *graph, int32_t *count,
                        lst_cell_t **out);
  // 10: releases each component of the list (its vertex records, map, adjacency heads and list cells),
  // then the list.
  int32_t (*destroy_components)(sql_stmtctx_t *ctx, const grf_ops_t *ops, lst_cell_t **list);
  // 11 and 12: the vertex count and the number of edges (adjacency entries, halved when undirected); both
  // slots are the same routine, and either answers both counts (a null out is not filled).
  int32_t (*counts)(const grf_ops_t *ops, const grf_graph_t *graph, int32_t *vertices, int64_t *edges);
  int32_t (*counts2)(const grf_ops_t *ops, const grf_graph_t *graph, int32_t *vertices, int64_t *edges);
  // 13: the list operations of the adjacency lists.
  const lst_ops_t *lst;
  // 14: the number of edges that end at v; -1 when v is out of range.
  int32_t (*in_degree)(const grf_ops_t *ops, const grf_graph_t *graph, int32_t v, int32_t *count);
  // 15: the length of v's adjacency list; -1 when v is out of range.
  int32_t (*out_degree)(const grf_ops_t *ops, const grf_graph_t *graph, int32_t v, int32_t *count);
  // 16: the breadth-first search from v, whose depth and parent are set and which is marked in `visited`
  // (n bytes): v is visited, then every vertex in the order it is reached, each marked, given its depth and
  // parent and visited as its neighbour list is read; nearer vertices always before farther ones.
  int32_t (*bfs)(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *graph, int32_t v, unsigned char *visited,
                 grf_vertexvisit_t visit);
  // 17: the depth-first search from v, set and marked likewise: v is visited, then each unvisited
  // neighbour in list order gets its depth and parent and is searched the same way (an explicit stack from
  // the graph's pool, so the search depth is not bound by the thread's stack).
  int32_t (*dfs)(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t *graph, int32_t v, unsigned char *visited,
                 grf_vertexvisit_t visit);
};

// Fills the graph operations and the list operations they use (`lst` is filled too and kept in slot 13).
void grfopsinit(grf_ops_t *ops, lst_ops_t *lst);
