// What the SQL executor's benchmarks stand on: the host services and table layer started, the option table
// with WORKPATH (and TMPDIR) in a scratch directory of the process for the work and dump files, and one
// statement context with its pools, as a statement entry makes it; all taken down again at the end.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dapub.h"
#include "hsglobal.h"
#include "hsopt.h"
#include "optdef.h"
#include "sqlctx.h"
#include "sqlexec.h"
#include "sqlphase.h"
#include "xmkpool.h"

class BenchSql {
 public:
  // Null context on failure.
  explicit BenchSql(const char *name) {
    if (hsgblinit() != 0 || xmkinit() == nullptr || dainit() != 0) return;
    block_.resize(optblksz() / 8 + 1);
    tab = reinterpret_cast<hs_opttab_t *>(block_.data());
    optlayout(tab);
    optdefi(tab);
    hsoptset(tab);
    const char *tmp = std::getenv("TMPDIR");
    work_ = std::string(tmp ? tmp : "/tmp") + "/" + name + "_bench_" + std::to_string(getpid());
    std::filesystem::create_directories(work_);
    hsoptput(tab, "WORKPATH", work_.data(), static_cast<int32_t>(work_.size()));
    setenv("TMPDIR", work_.c_str(), 1);
    sqlphaseinit();
    auto *c = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
    std::memcpy(c->tag, "ESPT  ", 6);
    if (sqlctxinit(c) != 0 || sqlctxpools(c) != 0) {
      std::free(c);
      return;
    }
    c->live = 1;
    ctx = c;
  }
  ~BenchSql() {
    if (ctx != nullptr) {
      sqlclose(ctx, 0);
      sqlctxreset(ctx);
      sqlctxterm(ctx);
      std::free(ctx);
    }
    if (!work_.empty()) std::filesystem::remove_all(work_);
  }
  BenchSql(const BenchSql &) = delete;
  BenchSql &operator=(const BenchSql &) = delete;

  hs_opttab_t *tab = nullptr;
  sql_stmtctx_t *ctx = nullptr;

 private:
  std::vector<uint64_t> block_;
  std::string work_;
};
