// The cleanup program's frame: start-up on the run-time kernel (banner, host services, MSGPATH, program name,
// message catalog, data-access layer), the options, then the cleaning phases in their fixed order, and the
// end of the Hadoop connection they may have opened.
#include <cstdio>
#include <cstdlib>

#include "clean.h"
#include "dapub.h"
#include "hserrtxt.h"
#include "hsglobal.h"
#include "hskextfree.h"
#include "hslog.h"
#include "xkcat.h"

namespace {

int finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace

int clnmain(int argc, char **argv) {
  if (argv == nullptr) return static_cast<int>(0x803FC009);
  hsbanner("- Disk Cleanup Utility");
  cln_hconn = nullptr;
  if (hsgblinitx(1) != 0) {
    std::printf("ERROR: Unable to initialize HS environment\n");
    return finish(1);
  }
  if (std::getenv("MSGPATH") == nullptr) {
    std::printf("WARNING:  MSGPATH environment variable is not set which will result\n");
    std::printf("          in no error text for VORN error messages.  Refer to the\n");
    std::printf("          VORN Install Documentation for information on setting MSGPATH.\n\n");
    return finish(1);
  }
  hssetpgm("VORNCLEAN");
  (void)xkinit();
  if (const hs_rc_t rc = dainit(); rc != 0) {
    std::printf("dainit failed: Reason=%s\n", hserrtxt(rc));
    return finish(1);
  }
  ParseOptions(argc, argv);
  if (cln_opts.systmp) CleanupSysTmp();
  if (cln_opts.parmfile != nullptr) CleanupParms(cln_opts.parmfile);
  if (cln_opts.libnamefile != nullptr) CleanupLibname(cln_opts.libnamefile);
  if (cln_opts.hadoopworkpath != nullptr) CleanupHadoopWork();
  if (cln_hconn != nullptr) {
    HadoopDisconnect();
    hskextfree();
    cln_hconn = nullptr;
  }
  if (cln_opts.logdir != nullptr) CleanupLogDir();
  return finish(0);
}
