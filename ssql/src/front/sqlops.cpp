// The statement interface vector of an SQL environment and the start and end of the SQL service.
#include "sqlops.h"

#include "sqlparse.h"
#include "sqlsvc.h"

namespace {

hs_rc_t sorthook(void) { return 0; }

}  // namespace

sql_svchook_t *sqlsvchook(void) {
  static sql_svchook_t hook{};
  return &hook;
}

hs_rc_t sqlenvinit(hp_sqlops_t *ops) {
  (void)sqlparseinit(nullptr);
  sqlparserset(yyparse);
  if (sql_svchook_t *h = sqlsvchook(); h->acinit != nullptr)
    if (const hs_rc_t rc = h->acinit(); rc != 0) return rc;
  hp_sqlops_t v{};
  v.sessbeg = sqlsessbeg;
  v.sessend = sqlsessend;
  v.svcterm = sqlsvcterm;
  v.prepsel = sqlprepsel;
  v.fetch = sqlfetch;
  v.stmtclose = sqlstmtclose;
  v.exectxt2 = sqlexectxt2;
  v.sort1 = sorthook;
  v.sort2 = sorthook;
  v.cancel = sqlcancel;
  *ops = v;
  return 0;
}

hs_rc_t sqlsvcterm(void) {
  if (sql_svchook_t *h = sqlsvchook(); h->acterm != nullptr) (void)h->acterm();
  return 0;
}
