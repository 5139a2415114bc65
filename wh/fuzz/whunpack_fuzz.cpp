// Fuzz target of the stored-tree reader: any stream either gives a tree or a status with no tree; a tree read
// renders, draws and evaluates (without a row, so column references are refused) and frees cleanly.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hsmem.h"
#include "wheval.h"
#include "whprtree.h"
#include "whtotext.h"
#include "whunpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size heap copy, so that a read past the stream is seen.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  wh_node_t *tree = reinterpret_cast<wh_node_t *>(1);
  hs_rc_t rc = whunpack(copy.get(), size, &tree, nullptr);
  if (rc != 0) {
    if (tree != nullptr) {
      std::fprintf(stderr, "fuzz: a failed read left a tree\n");
      std::abort();
    }
    return 0;
  }
  char *text = nullptr;
  if (whtotext(&tree, &text) == 0) hsfree(text);
  static FILE *sink = std::fopen("/dev/null", "w");
  whprtree("fuzz", tree, sink);
  int truth = 0;
  wheval(nullptr, tree, nullptr, nullptr, 1, nullptr, &truth);
  whfree(&tree, nullptr, nullptr);
  return 0;
}
