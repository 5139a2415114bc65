// The fixture the grid tests share: the test host with its message module, the tests' kernel as the grid
// layer's kernel root, and a zero-filled grid control block, released at the end with nothing left over.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gridkern.h"
#include "hostenv.h"
#include "mcnctx.h"
#include "mesgridc.h"
#include "zorhost.h"

struct GridHost : ::testing::Test {
  zorhost::Host host;
  gridkern::Kernel kern;
  mesgridecb_t *ecb = nullptr;
  void SetUp() override {
    mcnctxset(host.ctx(), nullptr);
    mesgridkernset(&kern);
    std::string err;
    host.loadmsg(hostenv::bindir() + "/../lib/msgtab.so", &err);
    ecb = static_cast<mesgridecb_t *>(std::calloc(1, sizeof(mesgridecb_t)));
  }
  void TearDown() override {
    hpxgridterm(ecb);
    std::free(ecb);
    EXPECT_EQ(kern.liveblocks(), 0);
    EXPECT_EQ(kern.livenls(), 0);
    EXPECT_EQ(host.liveblocks(), 0);
    mesgridkernset(nullptr);
    mcnctxset(nullptr, nullptr);
  }
  // The numbers of the messages of set 611 the module issued, in order.
  std::vector<int32_t> numbers() {
    std::vector<int32_t> out;
    for (const auto &m : host.messages())
      if (m.set == 611) out.push_back(m.number);
    return out;
  }
};
