// Program entry of every kernel-hosted program: boots the kernel and reaches the program's own main
// (pgmmain) on a kernel task through cradle support.
#include <xmmintrin.h>

#include <cstring>
#include <vector>

#include "hsthread.h"
#include "qvboot.h"

namespace {
const char16_t kLogOpt[] = u"vornlogfile";
const char16_t kAppName[] = u"App.vorn";
}  // namespace

int qvbmain(int argc, char **argv) {
  // Denormal results are flushed to zero and denormal operands read as zero.
  _mm_setcsr(_mm_getcsr() | 0x8040);
  qvbpathenv();
  if (argv == nullptr) return QV_RC_FAILED;

  int kargc = 1;
  for (int i = 1; i < argc && argv[i] != nullptr; i++) {
    if (std::strcmp(argv[i], "--") == 0) {
      kargc = i + 1;
      break;
    }
  }
  if (kargc > 999) kargc = 999;
  std::vector<char *> kargv(argv, argv + kargc);
  kargv.push_back(nullptr);
  kargc = kargc == 1 ? 1 : kargc - 1;  // the count leaves out the "--" word, the vector holds it

  static char settings[48];
  qvb_bootopts_t opts;
  std::memset(&opts, 0, sizeof opts);
  opts.argc = kargc;
  opts.argv = kargv.data();
  opts.opt4 = 4;
  opts.opt7 = 7;
  opts.opt1 = 1;
  opts.settings = settings;
  opts.flags52 = 0x20000000;
  opts.one56 = 1;
  opts.logopt = kLogOpt;
  opts.appname = kAppName;

  char errtext[1024];
  std::memset(errtext, 0, sizeof errtext);
  size_t errlen = sizeof errtext - 1;
  int rc = qvbcradle(&opts, qvbcallbk, errtext, &errlen, nullptr, nullptr);
  if (rc != 0 && errlen != 0) qvbconsole(errtext, errlen, 2);
  return rc;
}

int qvbcallbk(qv_ext_t *cradle, void *, void *, void *) {
  qv_routine_t routine{qvbpgmcb, nullptr};
  int status = 0;
  auto *ops = static_cast<const qv_cradle_ops *>(cradle->iface);
  qv_rc_t rc = ops->call(cradle, &routine, &status);
  return rc != QV_OK ? rc : status;
}

int qvbpgmcb(void *) {
  qv_kernel_t *root = qvbgetroot();
  if (root == nullptr) return QV_RC_FAILED;
  void *past = nullptr;
  size_t len = sizeof past;
  if (root->ops->getprop(root, "host.argv", 9, &past, &len) != QV_OK || past == nullptr) return QV_RC_FAILED;
  struct argrec {
    int64_t skip;
    int32_t count;
    char **argv;
  };
  auto *rec = reinterpret_cast<argrec *>(static_cast<char *>(past) - 24);
  char **argv = rec->argv;
  argv[rec->skip] = argv[0];
  // Faults of the program's own task are reported like those of its threads.
  hsthrguard();
  return pgmmain(rec->count, argv + rec->skip);
}
