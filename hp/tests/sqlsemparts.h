// The statement parts of the semantic fixture (options, message lines) for tests whose own fixture is a
// real session: started and stopped by hand in the session fixture's set-up and tear-down.
#pragma once

#include "../../ssql/tests/sqlsemfix.h"

class SemParts : public SqlSemFix {
 public:
  void TestBody() override {}
  void start() { SetUp(); }
  void stop() { TearDown(); }
  using SqlSemFix::ctx;
  using SqlSemFix::lines;
};
