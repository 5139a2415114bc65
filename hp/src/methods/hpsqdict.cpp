// The supervisor's stores as the DICTIONARY tables read them: PWDB's user entries from the password
// database in user-name order (the password never leaves this file), ACLS's records of a library's ACL
// store, and the user token's name and class.
#include "hpsqdict.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "acstore.h"
#include "dabuf.h"
#include "dafidops.h"
#include "dapub.h"
#include "dariom.h"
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

std::string hpsqacldir(const char *path, int32_t len) {
  std::string p(path, static_cast<size_t>(len));
  while (!p.empty() && (p.back() == ' ' || p.back() == '\0')) p.pop_back();
  if (!p.empty() && p.front() == '/') return p;
  const size_t colon = p.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  size_t at = colon + 1;
  while (at < p.size() && p[at] >= '0' && p[at] <= '9') ++at;
  if (at == colon + 1 || at >= p.size() || p[at] != '/') return {};
  std::string host = p.substr(0, colon);
  for (char &c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  char me[256] = {};
  bool local = host == "127.0.0.1" || host == "localhost";
  if (!local && gethostname(me, sizeof me - 1) == 0) {
    std::string m = me;
    for (char &c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    local = host == m || (m.size() < host.size() && host.compare(0, m.size(), m) == 0 && host[m.size()] == '.');
  }
  return local ? p.substr(at) : std::string{};
}

namespace {

// One resource ACL record as ACLS shows it: the name from its key (a column entry's table and column), the
// owner and group, the default and group rights.
sqxsob_aclent_t aclent(const uint8_t *row) {
  sqxsob_aclent_t e{};
  const char *key = reinterpret_cast<const char *>(row + AC_RS_RESID);
  if (row[AC_RS_CLASSID] == AC_KIND_COLUMN)
    acunpkpro(key, e.memname, &e.memlen, e.memtype, e.name, &e.namelen);
  else
    acunpkres(key, e.memname, &e.memlen, e.memtype);
  std::memcpy(e.owner, row + AC_RS_OWNER, 8);
  std::memcpy(e.group, row + AC_RS_GROUP, 8);
  for (char &c : e.owner)
    if (c == '\0') c = ' ';
  for (char &c : e.group)
    if (c == '\0') c = ' ';
  e.defacs = row[AC_RS_PRIVMASK];
  e.grpacs = row[AC_RS_GROUPPRV];
  return e;
}

// The resource ACL table of the library in `dir`, read for input only: a data server with the library
// assigned holds the store's tables for its own changes, and a reader must neither wait for nor take that
// hold. A connection sees the records it owns, one of the ACL-special token class (bit 4) every record.
// 1 when the directory has no resource ACL table this process can read.
hs_rc_t acllist(const char *path, int32_t pathlen, const char *acldir, int32_t acldirlen, const void *token,
                sqxsob_aclent_t **list, int32_t *count) {
  *list = nullptr;
  *count = 0;
  if (token == nullptr || path == nullptr || pathlen <= 0) return 1;
  std::string dir = hpsqacldir(path, pathlen);
  // A store apart from the library lies on the library's server too: read only when that server is this
  // machine, and only an absolute directory.
  if (!dir.empty() && acldir != nullptr && acldirlen > 0) {
    std::string a(acldir, static_cast<size_t>(acldirlen));
    while (!a.empty() && (a.back() == ' ' || a.back() == '\0')) a.pop_back();
    dir = !a.empty() && a.front() == '/' ? a : std::string();
  }
  std::error_code ec;
  if (dir.empty() || dir.size() > 1024 || !std::filesystem::is_directory(dir, ec)) return 1;
  const auto *tok = static_cast<const hp_usertok_t *>(token);
  uint8_t cls = 0;
  char user[8];
  if (hptokcls(tok, &cls) != 0 || hptokdec(tok, user) != 0) return 1;
  for (char &c : user)
    if (c == '\0') c = ' ';
  const bool all = (cls & 4) != 0;
  if (dainit() != 0) return 1;
  da_libparm_t lp;
  lp.path = dir.data();
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) != 0 || lib == nullptr) return 1;
  da_openreq_t req;
  acsysreq(&req);
  req.namelen = 8;
  // The table layer's member names cannot hold a dot: a system table's member has "_" in its place.
  std::memcpy(req.name, AC_RESTABLE, 8);
  req.name[0] = '_';
  req.mode = AC_INPUT;
  da_fid_t *fid = nullptr;
  if (DAOPEN(lib, &req, nullptr, &fid) != 0 || fid == nullptr) {
    (void)dafrlib(lib);
    return 1;
  }
  std::vector<sqxsob_aclent_t> out;
  const int32_t L = static_cast<int32_t>(fid->hdr->rowlen);
  da_iocb_t *cb = nullptr;
  da_iovec_t *blk = nullptr;
  int32_t size = 0;
  // A row shorter than the fixed fields and the default name width is not a resource record.
  hs_rc_t rc = L < 40 + AC_DEFWIDTH ? AC_RC_BADREQ : DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_SEQ, &cb);
  if (rc != 0) cb = nullptr;
  if (rc == 0) rc = dabufvec(L, 8192 / L > 0 ? 8192 / L : 1, 1, 1, &blk, &size);
  if (rc == 0) rc = DASETBUF(cb, blk, size);
  if (rc == 0) rc = DASETLOC(cb, 1);
  while (rc == 0) {
    blk[0].count = 0;
    blk[0].pos = -1;
    rc = DAREADV(cb, 1);
    const int32_t got = blk[0].count;
    if (rc == DA_RC_ENDTAB || (rc == 0 && got <= 0)) {
      rc = 0;
      break;
    }
    for (int32_t i = 0; rc == 0 && i < got; ++i) {
      const auto *row = static_cast<const uint8_t *>(blk[0].buf) + static_cast<size_t>(i) * static_cast<size_t>(L);
      if (all || std::memcmp(row + AC_RS_OWNER, user, 8) == 0) out.push_back(aclent(row));
    }
  }
  if (cb != nullptr) (void)DAFREEIOCB(cb);
  daxfree(blk);
  (void)DACLOSE(fid);
  (void)dafrlib(lib);
  if (rc != 0) return rc;
  if (out.empty()) return 0;
  auto *p = static_cast<sqxsob_aclent_t *>(std::malloc(out.size() * sizeof(sqxsob_aclent_t)));
  if (p == nullptr) return 1;
  std::memcpy(p, out.data(), out.size() * sizeof(sqxsob_aclent_t));
  *list = p;
  *count = static_cast<int32_t>(out.size());
  return 0;
}

void aclfree(sqxsob_aclent_t *list) { std::free(list); }

}  // namespace

void hpsqdictinit(void) {
  sqxsob_supv_t v{};
  v.tokuser = tokuser;
  v.pwlist = pwlist;
  v.pwfree = pwfree;
  v.acllist = acllist;
  v.aclfree = aclfree;
  sqxsob_setsupv(&v);
}
