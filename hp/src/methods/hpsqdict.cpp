// The supervisor's stores as the DICTIONARY tables read them: PWDB's user entries from the password
// database in user-name order (the password never leaves this file), and the user token's name and class.
#include "hpsqdict.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "hpsopwd.h"
#include "hptok.h"
#include "pwdb.h"
#include "sqxsob.h"

namespace {

// The entries a scan collects (the scan's callback reaches them through the calling thread).
thread_local std::vector<sqxsob_pwent_t> *t_out = nullptr;

bool isgroup(const pw_rec_t &r) { return std::memcmp(r.b + PW_IPADDR, PW_GROUPMARK, 16) == 0; }

hs_rc_t collect(pw_db_t *, const pw_rec_t *rec, int end, hpspwd_call_t *) {
  if (end != 0 || rec == nullptr || t_out == nullptr || isgroup(*rec)) return 0;
  sqxsob_pwent_t e{};
  std::memcpy(e.user, rec->b + PW_USERNAME, 8);
  e.authlvl = rec->b[PW_SPECIAL];
  std::memcpy(e.ipaddr, rec->b + PW_IPADDR, 16);
  std::memcpy(e.defgrp, rec->b + PW_GROUPS, 8);
  std::memset(e.othgrps, ' ', sizeof e.othgrps);
  std::memcpy(e.othgrps, rec->b + PW_GROUPS + 8, sizeof e.othgrps);
  for (char &c : e.user)
    if (c == '\0') c = ' ';
  for (char &c : e.othgrps)
    if (c == '\0') c = ' ';
  for (char &c : e.defgrp)
    if (c == '\0') c = ' ';
  for (char &c : e.ipaddr)
    if (c == '\0') c = ' ';
  e.expsecs = pwget32(rec, PW_EXPSECS);
  e.timeout = pwget32(rec, PW_TIMEOUT);
  e.fails = pwget32(rec, PW_FAILS);
  e.strikes = pwget32(rec, PW_STRIKES);
  e.moddate = pwget64(rec, PW_TIMESTMP);
  e.logdate = pwget64(rec, PW_LASTLOG);
  t_out->push_back(e);
  return 0;
}

hs_rc_t pwlist(sqxsob_pwent_t **list, int32_t *count) {
  *list = nullptr;
  *count = 0;
  pw_db_t *db = nullptr;
  if (pwopen(&db, nullptr, AC_INPUT) != 0 || db == nullptr) {
    if (db != nullptr) (void)pwclose(db);
    return 1;
  }
  std::vector<sqxsob_pwent_t> out;
  t_out = &out;
  hpspwd_call_t call;
  const hs_rc_t rc = hpspwd_scan(db, PW_TABLE, collect, &call);
  t_out = nullptr;
  (void)pwclose(db);
  if (rc != 0) return rc;
  if (out.empty()) return 0;
  // The user-name order: the table's rows come in the order they were added.
  std::sort(out.begin(), out.end(),
            [](const sqxsob_pwent_t &a, const sqxsob_pwent_t &b) { return std::memcmp(a.user, b.user, 8) < 0; });
  auto *p = static_cast<sqxsob_pwent_t *>(std::malloc(out.size() * sizeof(sqxsob_pwent_t)));
  if (p == nullptr) return 1;
  std::memcpy(p, out.data(), out.size() * sizeof(sqxsob_pwent_t));
  *list = p;
  *count = static_cast<int32_t>(out.size());
  return 0;
}

void pwfree(sqxsob_pwent_t *list) { std::free(list); }

hs_rc_t tokuser(const void *token, char user[8], uint8_t *cls) {
  if (token == nullptr) return HP_RC_BADTOKEN;
  const auto *t = static_cast<const hp_usertok_t *>(token);
  const hs_rc_t rc = hptokdec(t, user);
  if (rc != 0) return rc;
  for (int i = 0; i < 8; ++i)
    if (user[i] == '\0') user[i] = ' ';
  return hptokcls(t, cls);
}

}  // namespace

void hpsqdictinit(void) {
  sqxsob_supv_t v{};
  v.tokuser = tokuser;
  v.pwlist = pwlist;
  v.pwfree = pwfree;
  sqxsob_setsupv(&v);
}
