// The backup program's main sequence: start, options, connection and domain lock, the backup and
// table-of-contents files, the header, release and the closing lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bk.h"
#include "bkmsg.h"
#include "dapub.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hsutil.h"
#include "kxql.h"
#include "kxqltok.h"

namespace {

// Runs one backup from the arguments to the exit code, with bk_run_t holding what an exit has to
// release. The connection comes first because it yields the domain directory, which the lock
// needs; the output files are opened only under the lock. A zeroed header goes out first, the ACL
// and table phases work behind it through the position in bk_tabrun_t, and the real header
// replaces it once the counts are known. From kxqlinit on, every exit passes through finish,
// directly or by way of abortrun.
struct bk_run_t {
  bk_args_t a;
  double datetime = 0;
  std::string dir, bkname, tocpath;
  kxqlcontok_t *conn = nullptr;
  bool inited = false;
  int lockfd = -1, tocfd = -1;
  bk_file_t f;
};

// Steps 8 to 10 of the main sequence: the SQL interface ends, the lock goes, the closing line.
int finish(bk_run_t *r, int code) {
  if (r->inited) (void)kxqlterm();
  bkunlock(r->lockfd);
  r->lockfd = -1;
  std::fputs("\nEnd VORN Backup\n", stdout);
  std::fflush(stdout);
  return code;
}

// A failure before or outside a table section: the partial files go.
int abortrun(bk_run_t *r) {
  bkclosefile(&r->f, true);
  std::fputs("\nVornbkup Aborted due to unrecoverable error\n", stdout);
  // A descriptor of 0 or more means this run created the TOC file. When the open failed because
  // the path already existed, tocfd is still -1 and that older file is left alone.
  if (r->tocfd >= 0) {
    close(r->tocfd);
    r->tocfd = -1;
    unlink(r->tocpath.c_str());
  }
  return finish(r, 2);
}

}  // namespace

int bkmain(int argc, char **argv) {
  if (argv == nullptr) return static_cast<int>(0x803FC009);
  if (hsgblinitx(1) != 0) {
    std::fputs("Unable to initialize HS environment\n", stderr);
    return 1;
  }
  bkbanner("- Table Backup Utility");
  bk_run_t r;
  r.datetime = hsdatetime();
  const int code = bkparse(argc, argv, &r.a);
  // A negative result means carry on; 0 or more ends the run with that value as exit code, so 0
  // stops here too.
  if (code >= 0) {
    bkwipe(&r.a.dom.password);
    return code;
  }
  bk_quiet = r.a.quiet;
  std::vector<bk_dsent_t> list;
  if (bkdsetlist(r.a.tables, &list) != 0) {
    bkwipe(&r.a.dom.password);
    bkusage();
    return 2;
  }
  bknames(r.a.file, r.datetime, &r.dir, &r.bkname, &r.tocpath);

  if (kxqlinit() != 0) {
    bkerror(8, -1);
    bkwipe(&r.a.dom.password);
    return abortrun(&r);
  }
  r.inited = true;
  if (bkconnect(&r.a.dom, -1, nullptr, false, &r.conn) != 0) return abortrun(&r);
  if (dainit() != 0) {
    bkerror(23, -1);
    return abortrun(&r);
  }
  const std::string domdir = bkdomaindir(r.conn);
  if (domdir.empty()) {
    bkerror(0, -1, "acquiring the domain directory");
    return abortrun(&r);
  }
  if (bklock(domdir, &r.lockfd) != 0) return abortrun(&r);
  if (bkopenfile(r.bkname, r.dir, r.a.fibfact, true, &r.f) != 0) return abortrun(&r);
  // O_EXCL makes an existing TOC file an error instead of overwriting it.
  r.tocfd = open(r.tocpath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (r.tocfd < 0) {
    bkerror(17, -1, r.tocpath.c_str());
    return abortrun(&r);
  }
  bk_hdr_t hdr;
  std::memset(&hdr, 0, sizeof hdr);
  int64_t pos = r.f.datastart();
  // Reserves the 88 bytes and moves pos past them. Until the rewrite at the end the magic on disk
  // is 0, not BK_MAGIC, so ReadHDR does not accept a file whose run broke off.
  if (bkwrite(&r.f, &hdr, sizeof hdr, &pos) != 0) return abortrun(&r);

  bk_tabrun_t t;
  t.a = &r.a;
  t.conn = r.conn;
  t.f = &r.f;
  t.tocfd = r.tocfd;
  t.bkname = r.bkname;
  t.tocpath = r.tocpath;
  t.datetime = r.datetime;
  t.pos = pos;
  da_lib_t *lib = nullptr;
  if (bkassign(domdir, &lib) != 0) {
    bkerror(5, -1, domdir.c_str());
    return abortrun(&r);
  }

  // The ACL phase.
  bool aclfailed = false;
  int32_t nacls = 0;
  if (r.a.acls || r.a.aonly) {
    if (BackUpAcls(&t, domdir, lib, &nacls, &aclfailed) != 0) {
      (void)dafrlib(lib);
      return abortrun(&r);
    }
  }
  // Without an ACL phase this is still the position right behind the header, 88 for a data start
  // of 0.
  hdr.firstent = t.pos;

  // The table phase.
  bool stopped = false;
  // Unlike the aborts, a stop here keeps both files: the tail past t.pos is cut off, the header is
  // still written with t.sections, and the exit code becomes 2.
  if (!r.a.aonly && bktables(&t, lib, &list) != 0) {
    std::fputs("\nVornbkup Stopped due to unrecoverable error\n", stdout);
    (void)bktrunc(&r.f, t.pos);
    stopped = true;
  }
  (void)dafrlib(lib);

  // The header with its counts; the files close and the lock goes.
  hdr.magic = BK_MAGIC;
  hdr.version = BK_VERSION;
  hdr.ntables = t.sections;
  hdr.datetime = r.datetime;
  std::memcpy(hdr.systype, BK_SYSTYPE, 8);
  hdr.nacls = aclfailed ? 0 : nacls;
  pos = r.f.datastart();
  if (bkwrite(&r.f, &hdr, sizeof hdr, &pos) != 0) return abortrun(&r);
  close(r.tocfd);
  r.tocfd = -1;
  bkclosefile(&r.f, false);
  sleep(1);
  if (r.conn != nullptr) (void)kxqldisconnect(r.conn);
  r.conn = nullptr;

  // bknote is silent under quiet by itself, but the bare newline below is not, hence the test
  // here.
  if (!r.a.quiet && !stopped) {
    std::fputc('\n', stdout);
    if (r.a.acls || r.a.aonly) {
      if (aclfailed)
        bknote(11);
      else if (nacls > 0)
        bknote(9, static_cast<int>(nacls));
      else
        bknote(10);
    }
    if (r.a.aonly) {
      bknote(12);
    } else {
      bknote(13, t.nfull);
      bknote(14, t.ninc);
      if (t.nnone > 0) bknote(15, t.nnone);
      if (t.nfail > 0) bknote(16, t.nfail);
    }
    if (r.a.verbose) {
      bknote(17, r.dir.c_str(), '\\', r.bkname.c_str());
      bknote(18, r.tocpath.c_str());
    }
  }
  return finish(&r, stopped ? 2 : (t.nfail > 0 ? 1 : 0));
}
