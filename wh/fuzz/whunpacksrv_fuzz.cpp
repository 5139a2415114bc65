// Fuzz target of the server's stored-tree readers: the fuzzer's bytes are a stored WHERE tree read by
// whunpacksrv (no special names) and by whunpackctx with a connection block whose token names a user, so that
// constants beginning with the at sign reach the special-name resolver. A read either gives a tree or a
// status with no tree; a tree renders as WHERE text and frees cleanly; the text of the stored form renders
// or fails the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_util.h"
#include "hpgcb.h"
#include "hptok.h"
#include "hsmem.h"
#include "vnwhere.h"
#include "whpktext.h"
#include "whtotext.h"
#include "whunpacksrv.h"

namespace {

HPDGCB *block() {
  static HPDGCB *g = [] {
    auto *b = new HPDGCB{};
    hp_usertok_t t{};
    if (hptokmkgrp("FUZZUSER", "FUZZGRP ", 1, &t) != 0) fuzz::fail("token");
    std::memcpy(b->token, t.b, HP_TOKLEN);
    return b;
  }();
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size heap copy, so that a read past the stream is seen.
  std::unique_ptr<uint8_t[]> copy = fuzz::copy(data, size);
  wh_stored_t s{copy.get(), size};
  wh_node_t *tree = reinterpret_cast<wh_node_t *>(1);
  hs_rc_t rc = whunpacksrv(&s, &tree, nullptr);
  if (rc != 0 && tree != nullptr) fuzz::fail("a failed read left a tree");
  if (rc == 0) {
    char *text = nullptr;
    if (whtotext(&tree, &text) == 0) hsfree(text);
    whfree(&tree, nullptr, nullptr);
  }
  wh_plan_t *plan = nullptr;
  if (whplanalloc(&plan) != 0) fuzz::fail("plan");
  rc = whunpackctx(block(), &s, plan, &plan->root);
  if (rc != 0 && plan->root != nullptr) fuzz::fail("a failed read left a tree in the plan");
  if (rc == 0) {
    char *text = nullptr;
    if (whtotext(plan, &text) == 0) hsfree(text);
  }
  vnwhfree(plan);
  char *text = reinterpret_cast<char *>(1);
  rc = whpktext(&s, &text);
  if (rc != 0 && text != nullptr) fuzz::fail("a failed rendering left a text");
  if (rc == 0) hsfree(text);
  return 0;
}
