// The cleanup program's Hadoop side: the kernel's set-up for Hadoop access (its pool, journal and transcoding
// pipeline, the configuration and jar paths and the JRE options as kernel properties, the Hadoop extension),
// the one connection of the run, and the phase that empties the first HADOOPWORKPATH directory.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clean.h"
#include "dafile.h"
#include "dapub.h"
#include "hserrtxt.h"
#include "hshdfsops.h"
#include "hshdjnl.h"
#include "hskernel.h"
#include "hskpool.h"
#include "hsnls.h"
#include "hsnlsops.h"

cln_hadoop_t cln_hadoop;

namespace {

[[noreturn]] void fatal(const char *what) {
  std::printf("ERROR setting up Hadoop environment%s.\n\n", what);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

// The first of a setting and an environment variable that holds a value.
const char *firstof(const char *setting, const char *env) {
  if (setting != nullptr && setting[0] != '\0') return setting;
  const char *v = std::getenv(env);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// Sets the kernel property `name` to the 16-bit form of a path (at most 1024 bytes in that form).
bool setwide(qv_nlsconv_t *pipe, const char *name, const char *value) {
  char16_t wide[512];
  size_t used = 0, out = 0;
  const size_t len = std::strlen(value);
  if (hsnlsconvert(pipe, value, len, wide, sizeof wide, &used, &out) != QV_OK || used != len) return false;
  return hskprop(name, std::strlen(name), wide, out) == QV_OK;
}

hs_rc_t delstatus(int32_t rc) {
  if (rc == QVH_RC_NOTFOUND) return DA_RC_NOTFOUND;
  if (rc == QVH_RC_ACCESS) return DA_RC_DELACCESS;
  return DA_RC_IOFAIL;
}

}  // namespace

int SetupHadoopEnv(void) {
  hs_kpool_t *pool = nullptr;
  qv_journal_t *journal = nullptr;
  qv_nlsconv_t *pipe = nullptr;
  if ((pool = hskpoolcr(HS_KPOOL_INITIAL, 0x20000, "vornclean pool")) == nullptr || hskpoolhint(pool, 8192) != 0)
    fatal("");
  if (hskjournalcr("Hadoop in-memory Journal", 65536, pool, &journal) != QV_OK || journal == nullptr) fatal("");
  qv_ext_t *nls = hsnlssess();
  if (nls == nullptr || hsnlspipe(nls, 28, 1, &pipe) != QV_OK || pipe == nullptr) fatal("");

  const char *cfg = firstof(cln_opts.hadoopcfg, "ZOR_HADOOP_CONFIG_PATH");
  const char *jar = firstof(cln_opts.hadoopjar, "ZOR_HADOOP_JAR_PATH");
  const char *jre = firstof(cln_opts.jreoptions, "JREOPTIONS");
  if (cfg == nullptr || jar == nullptr || jre == nullptr) {
    std::printf("WARNING: Cannot access Hadoop without either Hadoop environment variables,\n");
    std::printf("         vornclean Hadoop startup options, or libname/server parm Hadoop options.\n");
    std::printf("         See VORN Install Documentation for information on setting up Hadoop environment.\n");
    if (cfg == nullptr) std::printf("         Hadoop config path missing.\n");
    if (jar == nullptr) std::printf("         Hadoop jar path missing.\n");
    if (jre == nullptr) std::printf("         JREOPTIONS missing.\n");
    // This try's objects serve no later one: each try makes its own.
    hsnlsconvfree(nls, pipe);
    hskjournaldel(journal);
    hskpooldel(pool);
    return -2;
  }
  // The objects of an earlier set-up serve nothing any more (the journal is only held).
  if (cln_hadoop.transcoder != nullptr) hsnlsconvfree(nls, cln_hadoop.transcoder);
  if (cln_hadoop.journal != nullptr) hskjournaldel(cln_hadoop.journal);
  if (cln_hadoop.pool != nullptr) hskpooldel(cln_hadoop.pool);
  cln_hadoop.pool = pool;
  cln_hadoop.journal = journal;
  cln_hadoop.transcoder = pipe;
  if (!setwide(pipe, "OSENV.ZOR_HADOOP_CONFIG_PATH", cfg)) fatal(" (CONFIG path)");
  if (!setwide(pipe, "OSENV.ZOR_HADOOP_JAR_PATH", jar)) fatal(" (JAR path)");
  if (hskprop("QVJNI.JREOPTIONS", 16, jre, std::strlen(jre)) != QV_OK) fatal(" (JREOPTIONS)");
  if (hshdjnlget(cfg) != 0) fatal(" (hsstarthdfs)");
  return 0;
}

hs_rc_t HadoopConnect(void) {
  char16_t wide[513];
  size_t len = sizeof wide - sizeof(char16_t);
  if (qv_rc_t rc = hskgetprop("OSENV.ZOR_HADOOP_CONFIG_PATH", 28, wide, &len); rc != QV_OK) return rc;
  if (len > sizeof wide - sizeof(char16_t)) return DA_RC_FSINFO;
  wide[len / sizeof(char16_t)] = 0;
  char config[1600];
  if (hsu16to8(wide, config, sizeof config) < 0) return DA_RC_FSINFO;
  qv_hconn_t *conn = nullptr;
  const hs_rc_t rc = hshdfsnamed("DEFAULT", config, &conn);
  if (rc != 0 || conn == nullptr) return rc != 0 ? rc : DA_RC_IOFAIL;
  cln_hconn = conn;
  return 0;
}

void HadoopDisconnect(void) {
  if (cln_hconn == nullptr) return;
  hshdfsdisconnect(cln_hconn);
  cln_hconn = nullptr;
}

void CleanupHadoopWork(void) {
  const char *value = cln_opts.hadoopworkpath;
  if (value == nullptr) return;
  if (!cln_hadoop.env_ready) {
    if (SetupHadoopEnv() == -2) {
      std::printf("No cleanup performed for HADOOPWORKPATH=%s\n", value);
      std::printf("ERROR: Hadoop configuration not provided.\n");
      return;
    }
    cln_hadoop.env_ready = 1;
  }
  if (cln_hconn == nullptr && HadoopConnect() != 0) {
    std::printf("No cleanup performed for HADOOPWORKPATH=%s\n", value);
    std::printf("ERROR: Unable to connect to Hadoop.\n");
    return;
  }
  const int len = static_cast<int>(std::strlen(value));
  if (cln_opts.vwork) std::printf("Cleaning HADOOPWORKPATH=%.*s\n", len, value);
  da_pathl_t list;
  const hs_rc_t rc = daparsepathl(len, value, false, &list, cln_hconn);
  if (rc != 0) std::printf("Error parsing HADOOPWORKPATH=%.*s: Error=%s\n", len, value, hserrtxt(rc));
  if (!list.empty()) {
    std::string dir = list[0].text;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    WalkDirectory(dir.c_str(), static_cast<int32_t>(dir.size()), CleanupHadoopWorkEntry, 1);
  }
  dafrpathl(&list);
}

int CleanupHadoopWorkEntry(int, const char *dir, int32_t dirlen, const char *name, int32_t namelen) {
  char path[256];
  if (dapathcat(nullptr, dir, dirlen, name, namelen, sizeof path, path, cln_hconn) <= 0) return 0;
  hs_rc_t rc;
  if (entry_isdir) {
    // A work directory goes with what it holds: the pushdown jobs leave their files inside.
    char16_t wide[257];
    if (hsu8to16(path, static_cast<int32_t>(std::strlen(path)), wide, 257) < 0) {
      rc = DA_RC_FSINFO;
    } else {
      const int32_t r = hshdfsremove(cln_hconn, wide, 1);
      if (r != QVH_OK) hshdfsdrain(cln_hconn);
      rc = r == QVH_OK ? 0 : delstatus(r);
    }
  } else {
    rc = dadelf(nullptr, path, cln_hconn);
  }
  if (rc != 0) std::printf("Unable to delete file: %s Reason=%s\n", path, hserrtxt(rc));
  else if (cln_opts.vwork) std::printf(entry_isdir ? "Deleted HADOOPWORKPATH dir %s\n" : "Deleted HADOOPWORKPATH file %s\n", path);
  return 0;
}
