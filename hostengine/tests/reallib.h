// Shared by the host engine tests and benchmarks against a real supervisor and data server: the test host in
// process (a fresh one each test) and librefs assigned through slot 6 with logins at the test's supervisor,
// by default alice's on domain DOM2.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../../eng/tests/realserver.h"
#include "assignside.h"
#include "hpxlib.h"

namespace {
namespace reallib {

// The login of the server fixture's user.
inline const std::string kAlice = "USER='alice' PASSWORD='Alice123'";

class RealLib : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    side_ = new assigntest::AssignSide;
  }
  void TearDown() override {
    delete side_;
    side_ = nullptr;
    RealServer::TearDown();
  }
  // The LIBNAME options of a connection to the test's supervisor with `login` (and any further options).
  static std::string serveropts(const std::string &login = kAlice) {
    return "SERVER=localhost." + std::to_string(nsport()) + " " + login;
  }
  // A libref record `libref` assigned to `domain` with serveropts(login): the record (its handle null when
  // the options or the assignment failed, which fails the test).
  hpxlibrec_t *assigned(const std::string &libref, const std::string &domain = "dom2", const std::string &login = kAlice) {
    hpxconopt_t *o = side_->options(serveropts(login));
    EXPECT_NE(o, nullptr) << login;
    hpxlibrec_t *r = side_->libref(libref);
    if (o != nullptr) {
      EXPECT_EQ(side_->assign(r, domain, o).rc, 0) << side_->logtext() << vs_->out();
    }
    return r;
  }
  // Assigns the suite's libref `libref` as lib_ (from the suite's SetUp, after RealLib::SetUp).
  void assign(const std::string &libref) {
    lib_ = assigned(libref);
    ASSERT_NE(lib_->lib, nullptr);
  }
  assigntest::AssignSide *side_ = nullptr;
  hpxlibrec_t *lib_ = nullptr;
};

}  // namespace reallib
}  // namespace
