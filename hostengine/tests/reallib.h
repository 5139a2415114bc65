// Shared by the host engine tests and benchmarks against a real supervisor and data server: the test host in
// process and a libref of alice's on domain DOM2, assigned through slot 6 before each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../../eng/tests/realserver.h"
#include "assignside.h"
#include "hpxlib.h"

namespace {
namespace reallib {

class RealLib : public RealServer {
 protected:
  // Assigns `libref` (called from the suite's SetUp after RealServer::SetUp).
  void assign(const std::string &libref) {
    side_ = new assigntest::AssignSide;
    hpxconopt_t *o = side_->options("SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123'");
    ASSERT_NE(o, nullptr);
    lib_ = side_->libref(libref);
    ASSERT_EQ(side_->assign(lib_, "dom2", o).rc, 0) << side_->logtext() << vs_->out();
  }
  void TearDown() override {
    delete side_;
    side_ = nullptr;
    RealServer::TearDown();
  }
  assigntest::AssignSide *side_ = nullptr;
  hpxlibrec_t *lib_ = nullptr;
};

}  // namespace reallib
}  // namespace
