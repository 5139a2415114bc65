// Writes a tree built node by node into the stored tree form the planner reads, for tests and benchmarks.
#pragma once

#include <string>
#include <vector>

#include "whtree.h"

namespace whtest {

// Writes a tree parent first: an operator puts out its header with the child count and then
// recurses into its children in order, so the count must match what follows, while a leaf has a
// layout for its kind. stored() wraps this walk between head() and tag(), after haslist() has
// settled the version.
inline void storenode(Writer &w, const wh_node_t *n) {
  if (n->kind >= WH_FIRSTOP) {
    const int32_t k = whkidcount(n);
    w.hdr(n->kind, k, n->vtype);
    for (int32_t i = 0; i < k; ++i) storenode(w, whgetkid(n, i));
    return;
  }
  switch (n->kind) {
    case WH_NAME:
      w.name(WH_NAME, std::string(n->u.name.name, static_cast<size_t>(n->u.name.namelen)), n->u.name.collen,
             static_cast<int32_t>(n->u.name.offset), n->u.name.colnum, n->vtype);
      break;
    case WH_LITN: {
      w.hdr(WH_LITN, 0, n->vtype);
      // The value goes out twice, first through ibm() and then as the eight raw bytes of the
      // double, with the mark last.
      w.ibm(n->u.litn.value);
      const double d = n->u.litn.value;
      w.u8s(&d, 8);
      w.i32(n->u.litn.dtmark);
      break;
    }
    case WH_LITC:
      // The text pointer wins when it is set, otherwise the bytes sit in the node's own buffer;
      // len bounds both, so no terminator is needed.
      w.litc(std::string(n->u.litc.text != nullptr ? n->u.litc.text : n->u.litc.buf,
                         static_cast<size_t>(n->u.litc.len)));
      break;
    case WH_SETN: {
      std::vector<double> v(static_cast<size_t>(n->u.set.count));
      // An empty vector may give a null data pointer, which memcpy must not receive even for zero
      // bytes.
      if (!v.empty()) std::memcpy(v.data(), n->u.set.list, v.size() * 8);
      w.setn(v);
      break;
    }
    case WH_SETC: {
      std::vector<std::string> v;
      const auto *p = static_cast<const char *>(n->u.set.list);
      for (int32_t i = 0; i < n->u.set.count; ++i) {
        // The list is one block of fixed-width entries: with width 3, entry 2 starts at byte 6.
        // Padding stays part of the string.
        v.emplace_back(p + static_cast<size_t>(i) * static_cast<size_t>(n->u.set.width),
                       static_cast<size_t>(n->u.set.width));
      }
      w.setc(v, n->u.set.width);
      break;
    }
    case WH_FUNC:
      w.func(std::string(n->u.func.name, static_cast<size_t>(n->u.func.namelen)));
      break;
    case WH_FMT:
      w.fmt(std::string(n->u.fmt.name, static_cast<size_t>(n->u.fmt.namelen)), n->u.fmt.width, n->u.fmt.decimals);
      break;
    default:
      w.hdr(n->kind, 0, n->vtype);
      break;
  }
}

// Depth-first search that stops at the first value list; a null child counts as holding none.
inline bool haslist(const wh_node_t *n) {
  if (n == nullptr) return false;
  if (n->kind == WH_SETN || n->kind == WH_SETC) return true;
  for (int32_t i = 0; i < whkidcount(n); ++i) {
    if (haslist(whgetkid(n, i))) return true;
  }
  return false;
}

// The stored form of a whole tree (the older section form when it holds value lists, which only that form
// carries).
inline std::vector<uint8_t> stored(const wh_node_t *root) {
  Writer w;
  // The whole tree is searched before anything is written, because one list at any depth decides
  // the form for all of it.
  if (haslist(root)) w.version = 6;
  w.head();
  storenode(w, root);
  w.tag();
  return w.b;
}

}  // namespace whtest
