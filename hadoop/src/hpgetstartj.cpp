// hpgetstartj: prepares the Hadoop pushdown job of an open table's WHERE clause. It drops what an earlier
// start left, gives the job its id, lays out the local source directory and the Hadoop work directory, fills
// the job part of the table's acceleration block with the lists running the job needs (sources, class files,
// configuration, job settings, the output paths), and has the job's classes written, compiled and packed
// through the kernel's Hadoop and JNI extension. The job itself runs in the delivery (hpswshd).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "daio.h"
#include "daiom.h"
#include "dapub.h"
#include "dariom.h"
#include "datmpname.h"
#include "hpfrhdp.h"
#include "hpfryoe.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpsayj.h"
#include "hshdjnops.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsnlsfmt.h"
#include "qvutil.h"
#include "whinitj.h"
#include "whnode.h"

namespace {

constexpr hs_rc_t kConv = hs_rc(0x8000033D);   // a conversion failed, or no work directory base exists
constexpr hs_rc_t kNoMem = hs_rc(0x80000407);  // an allocation failed

hs_rc_t fail(hs_rc_t rc) {
  hslog("hpgetstartj (wh_pushdown) error: status=0x%x\n", static_cast<unsigned>(rc));
  return rc;
}

std::u16string wstr(const char16_t *p) { return p != nullptr ? std::u16string(p, qvwcslen(p)) : std::u16string(); }

// UTF-16 to the Hadoop side's 8-bit encoding; false when the conversion fails.
bool narrow(const std::u16string &w, std::string *out) {
  std::vector<char> buf(4 * w.size() + 1);
  const int32_t n = hsu16to8(w.c_str(), buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0) return false;
  out->assign(buf.data(), static_cast<size_t>(n));
  return true;
}
bool widen(const std::string &s, std::u16string *out) {
  std::vector<char16_t> buf(s.size() + 1);
  const int32_t n = hsu8to16(s.c_str(), static_cast<int32_t>(s.size()), buf.data(), static_cast<int32_t>(buf.size()));
  if (n < 0) return false;
  out->assign(buf.data(), static_cast<size_t>(n));
  return true;
}

char *ncopy(const std::string &s) {
  auto *p = static_cast<char *>(hsmemget(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}
char16_t *wcopy(const std::u16string &s) {
  auto *p = static_cast<char16_t *>(hsmemget((s.size() + 1) * sizeof(char16_t)));
  if (p != nullptr) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
  return p;
}

// One slot of a list to build: a text of its own (copied) or one of the block's texts (shared).
struct Slot {
  std::string text;
  char *shared = nullptr;
};

// Fills a list of `count` slots from the slots given, then the closing empty text; later slots stay null.
bool mklist(int32_t count, const std::vector<Slot> &slots, char ***texts, int32_t **sizes) {
  *texts = static_cast<char **>(hsmemcal(static_cast<size_t>(count), sizeof(char *)));
  *sizes = static_cast<int32_t *>(hsmemcal(static_cast<size_t>(count), sizeof(int32_t)));
  if (*texts == nullptr || *sizes == nullptr) return false;
  size_t i = 0;
  for (; i < slots.size() && i + 1 < static_cast<size_t>(count); ++i) {
    char *p = slots[i].shared != nullptr ? slots[i].shared : ncopy(slots[i].text);
    if (p == nullptr) return false;
    (*texts)[i] = p;
    (*sizes)[i] = static_cast<int32_t>(std::strlen(p) + 1);
  }
  if (((*texts)[i] = ncopy(std::string())) == nullptr) return false;
  (*sizes)[i] = 1;
  return true;
}

// A port in decimal, through the kernel's number formatting.
bool port(uint16_t value, std::string *out) {
  char16_t w[33];
  size_t n = 0;
  if (hsfmtint(value, w, 32, &n) != 0) return false;
  return narrow(std::u16string(w, n), out);
}

bool exists(hs_fsctx_t *ctx, const std::u16string &path, qv_hconn_t *conn) {
  hs_qstat_t st{};
  return !path.empty() && Myquery(ctx, path.c_str(), static_cast<int32_t>(path.size()), &st, conn) == 0;
}

}  // namespace

hs_rc_t hpgetstartj(void *hostctx, hp_yoehdl_t *t) {
  hs_fsctx_t local = {nullptr, nullptr};
  hs_fsctx_t *ctx = hostctx != nullptr ? static_cast<hs_fsctx_t *>(hostctx) : &local;
  auto *b = static_cast<hp_hdacc_t *>(t->hadoop);
  hp_yhehdl_t *lib = t->lib;
  auto *fid = static_cast<da_fid_t *>(t->table);
  auto *wc = static_cast<hp_whctx_t *>(t->wherectx);
  const wh_plan_t *plan = wc != nullptr && t->wh_members > 0 ? wc[0].where_handle : nullptr;
  if (b == nullptr || lib == nullptr || fid == nullptr || plan == nullptr || plan->pushpath == nullptr)
    return fail(kConv);
  qv_hconn_t *conn = static_cast<qv_hconn_t *>(lib->hfs);
  qv_ext_t *ext = hshdjnext();

  // 1. What an earlier start left: its result file, its work directory, its lists and source directory.
  if (b->resultopen != 0) {
    (void)Myclose(ctx, &b->result);
    b->resultopen = 0;
    if (ext != nullptr && b->workdir != nullptr) (void)hshdjnrmwork(ext, b->conn, b->workdir);
  } else if (ext != nullptr && b->workdir != nullptr && b->conn != nullptr) {
    (void)hshdjnrmwork(ext, b->conn, b->workdir);
  }
  hpfrhdpjob(b);
  b->conn = conn;

  // 2. The job id: process id, the low 32 bits of the time, the next sequence number.
  char id[32];
  std::snprintf(id, sizeof id, "%8.8X%8.8X%8.8X", static_cast<unsigned>(getpid()),
                static_cast<unsigned>(static_cast<uint64_t>(std::time(nullptr)) & 0xFFFFFFFFu), daseqno());
  std::u16string idw;
  if (!widen(id, &idw) || idw.size() != 24) return fail(kConv);
  std::memcpy(b->jobidw, idw.c_str(), 25 * sizeof(char16_t));
  std::string idn;
  if (!narrow(idw, &idn) || idn.size() >= sizeof b->jobid) return fail(kConv);
  std::memcpy(b->jobid, idn.c_str(), idn.size() + 1);

  // 3. The host prefix: none for the cluster's default name node.
  const std::u16string host = lib->hdefname != nullptr ? std::u16string(lib->hdefname, lib->hdefnamelen / 2) : u"default";
  const bool defhost = host == u"default";
  const std::u16string prefix = defhost ? std::u16string() : u"hdfs://" + host;

  // 4. The local source directory: the domain's, else a new one in the pushdown work path.
  std::string srcn;
  std::u16string srcw;
  if (lib->hsrcdir != nullptr) {
    srcw = wstr(lib->hsrcdir);
    if (!narrow(srcw, &srcn)) return fail(kConv);
  } else {
    char made[DA_TMPNAME_MAX];
    int32_t madelen = 0;
    if (const hs_rc_t rc = datmpname(nullptr, plan->pushpath, -1, "vornmapr", 8, made, &madelen, nullptr); rc != 0)
      return fail(rc);
    b->srcmade = 1;
    srcn.assign(made, static_cast<size_t>(madelen));
    if (!widen(srcn, &srcw)) {
      if ((b->srcdir = ncopy(srcn)) == nullptr) return fail(kNoMem);
      return fail(kConv);
    }
  }
  if ((b->srcdir = ncopy(srcn)) == nullptr || (b->srcdirw = wcopy(srcw)) == nullptr) return fail(kNoMem);

  // 5. The domain's Hadoop working directory.
  const std::u16string wdir = wstr(lib->hwdir);
  if (lib->hwdir != nullptr) {
    std::string n;
    if (!narrow(wdir, &n)) return fail(kConv);
    if ((b->wdirw = wcopy(wdir)) == nullptr || (b->wdir = ncopy(n)) == nullptr) return fail(kNoMem);
  }

  // 6. The work directory on the Hadoop side.
  std::u16string work;
  if (lib->hworkpath != nullptr && lib->hworkpath[0] != 0) {
    work = wstr(lib->hworkpath) + u"/vornmapr_" + idw;
  } else {
    std::u16string base;
    if (exists(ctx, prefix + u"/tmp", conn)) base = prefix + u"/tmp/VORN";
    else if (exists(ctx, prefix + u"/temp", conn)) base = prefix + u"/temp/VORN";
    else if (lib->hwdir != nullptr && exists(ctx, prefix + wdir, conn))
      base = prefix + wdir + (!wdir.empty() && wdir.back() == u'/' ? u"VORN" : u"/VORN");
    else return fail(kConv);
    work = base + idw;
  }
  // 7. Its narrow form and the output file.
  std::string workn;
  if (!narrow(work, &workn)) return fail(kConv);
  if ((b->workdir = wcopy(work)) == nullptr || (b->workdirn = ncopy(workn)) == nullptr ||
      (b->resultpath = wcopy(work + u"/part-00000")) == nullptr ||
      (b->resultpathn = ncopy(workn + "/part-00000")) == nullptr)
    return fail(kNoMem);

  // 8. The Java version and the compile argument.
  for (auto [from, to] : {std::pair{lib->hjver, &b->jver}, std::pair{lib->hcomparg, &b->compilearg}}) {
    if (from == nullptr) continue;
    std::string n;
    if (!narrow(wstr(from), &n)) return fail(kConv);
    if ((*to = ncopy(n)) == nullptr) return fail(kNoMem);
  }

  // 9. The lists. Paths join with "/".
  const std::string dirsep = !srcn.empty() && srcn.back() == '/' ? srcn : srcn + "/";
  std::vector<Slot> src;
  for (const char *n : {"VRNEInputFormat.java", "VRNECombineFileInputFormat.java", "VRNEMapper.java",
                        "VRNERecordReader.java", "VRNECombineFileRecordReader.java", "VRNEReducer.java",
                        "VRNEOutputFormat.java"})
    src.push_back({dirsep + n});
  b->sources.count = 8;
  if (!mklist(8, src, &b->sources.texts, &b->sources.sizes)) return fail(kNoMem);
  std::vector<Slot> cls;
  for (const char *n : {"VRNEInputFormat.class", "VRNECombineFileInputFormat.class", "VRNEMapper.class",
                        "VRNERecordReader.class"})
    cls.push_back({n});
  if (b->innum != nullptr)
    for (const char *n : {"qmissdc.class", "insetnum.class", "zornum.class"}) cls.push_back({n});
  if (b->inchar != nullptr)
    for (const char *n : {"insetchar.class", "zorchar.class"}) cls.push_back({n});
  for (const char *n : {"VRNECombineFileRecordReader.class", "VRNEReducer.class", "VRNEOutputFormat.class",
                        "VRNEOutputFormat$1.class"})
    cls.push_back({n});
  b->classes.count = 14;
  if (!mklist(14, cls, &b->classes.texts, &b->classes.sizes)) return fail(kNoMem);
  if ((b->jarpath = ncopy(dirsep + "VRNEmapJobJar.jar")) == nullptr) return fail(kNoMem);

  std::string hostn, nnport, jtport;
  if (!narrow(host, &hostn) || !port(lib->hnnport, &nnport) || !port(lib->hjtport, &jtport)) return fail(kConv);
  std::vector<Slot> config;
  if (lib->hjtport != 0) {
    config.push_back({"mapred.job.tracker"});
    config.push_back({hostn + ":" + jtport});
  }
  if (!defhost) {
    config.push_back({"fs.defaultFS"});
    config.push_back({"hdfs://" + hostn + ":" + nnport});
  }
  config.push_back({"mapred.child.java.opts"});
  config.push_back({"-Xmx1536m"});
  b->nconfig = 7;
  if (!mklist(7, config, &b->jobconfig, &b->configsizes)) return fail(kNoMem);

  int32_t nparts = 0;
  std::vector<std::string> parts;
  if (fid->fcb != nullptr && fid->fcb->dpf != nullptr && fid->fcb->dpf->ops.info != nullptr) {
    da_fdinfo_t info{};
    if (fid->fcb->dpf->ops.info(fid->fcb->dpf, &info) == 0) nparts = info.nparts;
    // The full path of each partition's file (its directory and its name).
    const da_fd_t *dpf = fid->fcb->dpf;
    for (int32_t i = 0; i < nparts; ++i) {
      std::string path;
      if (dpf->node == nullptr || dapartpath(dpf, dpf->node->block, i, &path) < 0 || path.empty()) return fail(kConv);
      std::u16string w;
      std::string n;
      if (!widen(path, &w) || !narrow(w, &n)) return fail(kConv);
      parts.push_back(n);
    }
  }
  std::vector<Slot> settings;
  settings.push_back({"setJar"});
  settings.push_back({std::string(), b->jarpath});
  if (b->wdir != nullptr) {
    settings.push_back({"setWorkingDirectory"});
    settings.push_back({std::string(), b->wdir});
  }
  settings.push_back({"setOutputPath"});
  settings.push_back({std::string(), b->workdirn});
  settings.push_back({"setInputFormat"});
  settings.push_back({"VRNEInputFormat.class"});
  settings.push_back({"setJobName"});
  settings.push_back({"VRNEmapnnnn"});
  for (const std::string &p : parts) {
    settings.push_back({"addInputPath"});
    settings.push_back({p});
  }
  b->nsettings = 2 * static_cast<int32_t>(parts.size()) + 11;
  if (!mklist(b->nsettings, settings, &b->jobsettings, &b->settingsizes)) return fail(kNoMem);

  // 10. The preparation proper.
  int32_t word = 0;
  if (const hs_rc_t rc = dafidinfo(fid, 2, &word, nullptr); rc != 0) return rc;
  wc[0].block_info = word;
  int64_t range[2] = {0, 0};
  std::memset(range, 0, sizeof range);
  if (const hs_rc_t rc = dafidinfo(fid, 4, range, nullptr); rc != 0) return rc;
  if (ext == nullptr) {
    hslog("hpswshd_prep (wh pushdown) error: qvhdjn1haddpaths status=0x%x\n", static_cast<unsigned>(QV_E_NOTFOUND));
    return QV_E_NOTFOUND;
  }
  if (const qv_rc_t rc = hshdjnaddpaths(ext); rc != QV_OK) {
    hslog("hpswshd_prep (wh pushdown) error: qvhdjn1haddpaths status=0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  if (const qv_rc_t rc = hshdjnaddpath(ext, b->srcdir); rc != QV_OK) {
    hslog("hpswshd_prep (wh pushdown) error: qvhdjn1haddpath status=0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  if (const hs_rc_t rc = hpsayjrrgen(ctx, plan->root, b->srcdirw, t); rc != 0) {
    hslog("hpswshd_prep (wh pushdown) error: hpsayj_RecordReader status=0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  if (const hs_rc_t rc = hpsayj_OutputFormat(ctx, b->srcdirw, t); rc != 0) return rc;
  if (const hs_rc_t rc = hpsayj_InputFormat(ctx, b->srcdirw, t); rc != 0) {
    hslog("hpswshd_prep (wh pushdown) error: hpsayj_InputFormat status=0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  if (const hs_rc_t rc = hpsayjgen(ctx, b->srcdirw); rc != 0) {
    hslog("hpswshd_prep (wh pushdown) error: hpsayjgen status=0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  if (const qv_rc_t rc = hshdjncomp(ext, b->sources.texts, b->srcdir, b->jver, b->compilearg); rc != QV_OK) {
    hslog("hpswshd_prep (wh pushdown) error: qvhdjn2javaComp status=0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  if (const qv_rc_t rc = hshdjnjar(ext, b->srcdir, b->jarpath, b->classes.texts); rc != QV_OK) {
    hslog("hpswshd_prep (wh pushdown) error: qvhdjn2javaJar status=0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  return 0;
}
