// The restore program's main sequence: start, options, the backup files one at a time with their header
// check, the listing of -t, the summary and the closing line.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bkmsg.h"
#include "dapub.h"
#include "hsglobal.h"
#include "hsutil.h"
#include "kxql.h"
#include "kxqltok.h"
#include "rs.h"

namespace {

struct rs_run_t {
  rs_args_t a;
  bool inited = false;
  kxqlcontok_t *conn = nullptr;
  int lockfd = -1;
  bk_file_t f;
  int nacl = 0, nfull = 0, ninc = 0, naclfail = 0, ntabfail = 0;
};

// Steps 6 and 7: the summary (not under -q or -t), the SQL interface ends, the closing line.
int finish(rs_run_t *r, int code) {
  const rs_args_t &a = r->a;
  if (!a.quiet && !a.list) {
    std::fputc('\n', stdout);
    if (a.acls || a.aforce) bknote(27, r->nacl);
    if (a.aonly) bknote(28);
    if (r->nfull > 0) bknote(29, r->nfull);
    if (r->ninc > 0) bknote(30, r->ninc);
    if (r->naclfail > 0) bknote(31, r->naclfail);
    if (r->ntabfail > 0) bknote(32, r->ntabfail);
  }
  if (r->conn != nullptr) (void)kxqldisconnect(r->conn);
  r->conn = nullptr;
  if (r->inited) (void)kxqlterm();
  bkunlock(r->lockfd);
  r->lockfd = -1;
  std::fputs("\nEnd VORN Restore\n", stdout);
  std::fflush(stdout);
  return code;
}

// A run that cannot go on: the current file closes, WARNING 18, then the summary and the end.
int terminate(rs_run_t *r) {
  bkclosefile(&r->f, false);
  bkwarn(18);
  return finish(r, 2);
}

// -aonly: the ACL files of the run's first backup file go into the domain's physical directory, under the
// domain lock. With -aforce the connection is closed while they are written, so that the server holds none of
// them open, and made again afterwards (the password is kept for that until then).
int aclsonly(rs_run_t *r) {
  bk_domargs_t again = r->a.dom;
  if (!r->a.aforce) bkwipe(&again.password);
  if (bkconnect(&r->a.dom, -1, nullptr, true, &r->conn) != 0) {
    bkwipe(&again.password);
    return terminate(r);
  }
  const std::string domdir = bkdomaindir(r->conn);
  if (domdir.empty()) {
    bkwipe(&again.password);
    bkerror(0, -1, "acquiring the domain directory");
    return terminate(r);
  }
  if (bklock(domdir, &r->lockfd) != 0) {
    bkwipe(&again.password);
    return terminate(r);
  }
  rs_iter_t it;
  std::string name;
  hs_rc_t rc = GetDafd(r->a, &it, &r->f, &name);
  if (rc == 0) {
    bknote(39, static_cast<int>(name.size()), name.c_str());
    bk_hdr_t hdr;
    const std::string file = name + ".0.0.0.vorn9";
    if (ReadHDR(&r->f, &hdr, it.dir.c_str(), file.c_str()) == 0) {
      if (r->a.aforce) {
        (void)kxqldisconnect(r->conn);
        r->conn = nullptr;
      }
      bool failed = false;
      rc = rsacls(&r->f, hdr, domdir, r->a, file, &failed);
      if (rc == 0 && r->a.aforce && bkconnect(&again, -1, nullptr, true, &r->conn) != 0) rc = -1;
      bkwipe(&again.password);
      if (rc != 0) return terminate(r);
      if (hdr.nacls > 0) (failed ? r->naclfail : r->nacl) += 1;
    }
    bkclosefile(&r->f, false);
  }
  bkwipe(&again.password);
  if (rc != 0 && rc != RS_RC_NOMORE) return terminate(r);
  return finish(r, r->naclfail > 0 ? 1 : 0);
}

// Whether the entry at `pos` names the table of a list entry: 0 with *match, or the read's status.
hs_rc_t named(bk_file_t *f, int64_t pos, const bk_dsent_t &d, bool *match, int64_t *next) {
  bk_tblent_t e;
  int64_t at = pos;
  const hs_rc_t rc = bkread(f, &e, sizeof e, &at);
  if (rc != 0) return rc;
  *match = e.namelen == d.namelen && std::memcmp(e.name, d.name, static_cast<size_t>(d.namelen)) == 0;
  *next = e.next;
  return 0;
}

// The restore of ACL files and tables: the connection, the domain lock and library, then every backup file
// of the run; with a table list only the sections of its names. The connect values are kept (the password
// with them) for the connections a table's encoding or -aforce needs, and wiped at the end.
int restore(rs_run_t *r, std::vector<bk_dsent_t> *list) {
  rs_args_t &a = r->a;
  rs_tabrun_t t;
  t.a = &a;
  t.dom = a.dom;
  auto end = [&](int code) {
    r->conn = t.conn;
    r->nfull = t.nfull;
    r->ninc = t.ninc;
    r->ntabfail = t.nfail;
    bkwipe(&t.dom.password);
    bkwipe(&a.dom.password);
    return code == 2 ? terminate(r) : finish(r, code);
  };
  if (bkconnect(&a.dom, -1, nullptr, true, &t.conn) != 0) return end(2);
  const std::string domdir = bkdomaindir(t.conn);
  if (domdir.empty()) {
    bkerror(0, -1, "acquiring the domain directory");
    return end(2);
  }
  if (bklock(domdir, &r->lockfd) != 0) return end(2);
  if (bkassign(domdir, &t.lib) != 0) {
    bkerror(34, -1, domdir.c_str());
    return end(2);
  }
  t.f = &r->f;
  rs_iter_t it;
  std::string name;
  hs_rc_t rc;
  while ((rc = GetDafd(a, &it, &r->f, &name)) == 0) {
    bknote(39, static_cast<int>(name.size()), name.c_str());
    bk_hdr_t hdr;
    const std::string file = name + ".0.0.0.vorn9";
    if (ReadHDR(&r->f, &hdr, it.dir.c_str(), file.c_str()) != 0) {
      bkclosefile(&r->f, false);
      continue;
    }
    if (a.acls || a.aforce) {
      // With -aforce the server holds no ACL file open while they are written: the connection is made
      // again afterwards.
      if (a.aforce && t.conn != nullptr) {
        (void)kxqldisconnect(t.conn);
        t.conn = nullptr;
      }
      bool failed = false;
      rc = rsacls(&r->f, hdr, domdir, a, file, &failed);
      if (rc == 0 && a.aforce) {
        bk_domargs_t d = t.dom;
        t.shortnum = false;
        if (bkconnect(&d, t.encoding, t.locale.c_str(), true, &t.conn) != 0) rc = -1;
      }
      if (rc != 0) return end(2);
      if (hdr.nacls > 0) (failed ? r->naclfail : r->nacl) += 1;
    }
    if (hdr.ntables == 0) bknote(26);
    if (list->empty()) {
      int64_t pos = hdr.firstent;
      for (int32_t i = 0; i < hdr.ntables && pos > 0; ++i)
        if (RestoreDS(&t, &pos) == -1) return end(2);
    } else {
      for (bk_dsent_t &d : *list) {
        int64_t pos = hdr.firstent;
        for (int32_t i = 0; i < hdr.ntables && pos > 0; ++i) {
          bool match = false;
          int64_t next = 0;
          if (named(&r->f, pos, d, &match, &next) != 0) {
            ++t.nfail;
            return end(2);
          }
          if (match) {
            d.inbackup = true;
            if (RestoreDS(&t, &pos) == -1) return end(2);
            break;
          }
          pos = next;
        }
      }
    }
    bkclosefile(&r->f, false);
  }
  if (rc != RS_RC_NOMORE) return end(2);
  sleep(1);
  for (const bk_dsent_t &d : *list) {
    if (d.inbackup) continue;
    bkwarn(20, static_cast<int>(d.namelen), d.name);
    ++t.nfail;
  }
  return end(t.nfail > 0 || r->naclfail > 0 ? 1 : 0);
}

}  // namespace

int rsmain(int argc, char **argv) {
  if (argv == nullptr) return 2;
  if (hsgblinitx(1) != 0) {
    std::fputs("Unable to initialize HS environment\n", stderr);
    return 1;
  }
  bkbanner("- Table Restore Utility");
  rs_run_t r;
  const int code = rsparse(argc, argv, &r.a);
  if (code >= 0) {
    bkwipe(&r.a.dom.password);
    return code;
  }
  bk_quiet = r.a.quiet;
  std::vector<bk_dsent_t> list;
  if (bkdsetlist(r.a.tables, &list) != 0) {
    bkwipe(&r.a.dom.password);
    rsusage();
    return 2;
  }
  if (dainit() != 0) {
    bkerror(23, -1);
    return terminate(&r);
  }
  if (kxqlinit() != 0) {
    bkerror(8, -1);
    return terminate(&r);
  }
  r.inited = true;
  if (!r.a.list && !r.a.aonly) return restore(&r, &list);
  if (!r.a.list) return aclsonly(&r);

  rs_iter_t it;
  std::string name;
  hs_rc_t rc;
  while ((rc = GetDafd(r.a, &it, &r.f, &name)) == 0) {
    if (!r.a.quiet && !r.a.list) bknote(39, static_cast<int>(name.size()), name.c_str());
    bk_hdr_t hdr;
    const std::string file = name + ".0.0.0.vorn9";
    if (ReadHDR(&r.f, &hdr, it.dir.c_str(), file.c_str()) == 0) {
      if (rslist(&r.f, hdr, it.dir, file) != 0) return terminate(&r);
    }
    bkclosefile(&r.f, false);
  }
  if (rc != RS_RC_NOMORE) return terminate(&r);
  return finish(&r, 0);
}
