// The table open on a distributed library's grid: the grid start on the library's first open (the grid
// handle and its machine list, the grid link, the grid-side extension on the nodes, the initialisation with
// the grid host's information, the NLS objects, the node records, the link's second phase), then the open
// of the table on every node with its paths.
#include <cstring>

#include "hpxdist.h"
#include "hpxdsopts.h"
#include "mcnctx.h"
#include "mesgridc.h"

namespace {

using hostsync_fn = void (*)(void);

constexpr hs_rc_t MG_RC_FAILED = hs_rc(0x80000000);
constexpr hs_rc_t MG_RC_NOEXT = hs_rc(0xFFFFFFFF);
constexpr uint32_t kInput = 0x2, kOutputModes = 0x10000008;

template <typename T>
void put(unsigned char *at, T v) {
  std::memcpy(at, &v, sizeof v);
}
template <typename T>
T get(const unsigned char *at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

double seconds(mesgridecb_t *ecb, const mgtimer_t &start) {
  const auto *perf = static_cast<const mgperf_ops *>(ecb->perf->ops);
  mgtimer_t now{}, el{};
  perf->mark(ecb->perf, &now);
  perf->elapsed(ecb->perf, &start, &now, &el);
  return static_cast<double>(el.w[2]) / 1000000;
}

void *poolalloc(mesgridecb_t *ecb, size_t n) { return ecb->pool->ops->alloc(ecb->pool, n, MG_POOL_ZERO); }
void poolfree(mesgridecb_t *ecb, void *p) {
  if (p != nullptr) ecb->pool->ops->free(ecb->pool, p);
}

// The session text in UTF-16 into dst (cap bytes): the code units, or -1.
int64_t toutf16(mesgridecb_t *ecb, const char *s, int64_t n, void *dst, int64_t cap) {
  if (n == 0) return 0;
  const int64_t w = mesgridconvert(ecb, ecb->encoding, MG_ENC_KERNEL, s, n, dst, cap);
  return w < 0 ? -1 : w / 2;
}

// The client initialisation payload.
void initpayload(const mesgridecb_t *ecb, unsigned char p[MG_INITSIZE]) {
  std::memset(p, 0, MG_INITSIZE);
  put<int32_t>(p, 10000);
  const int64_t units = ecb->qvlocalelen < 0 ? 0 : ecb->qvlocalelen > 6 ? 6 : ecb->qvlocalelen;
  if (ecb->qvlocale != nullptr) std::memcpy(p + 4, ecb->qvlocale, static_cast<size_t>(units) * 2);
  put<int64_t>(p + 16, ecb->qvlocalelen);
  put<uint64_t>(p + 24, ecb->msgflags);
  put<int64_t>(p + 32, ecb->minpartsize);
  put<int64_t>(p + 40, ecb->vrneindexsortsize);
  put<int64_t>(p + 48, ecb->vrnemaxthreads);
  put<int64_t>(p + 56, ecb->vrnesortsize);
  const int32_t dl = ecb->vrnedebuglen < 0 ? 0 : ecb->vrnedebuglen > 1024 ? 1024 : ecb->vrnedebuglen;
  put<int32_t>(p + 64, dl);
  std::memcpy(p + 68, ecb->vrnedebug, static_cast<size_t>(dl));
}

// The NLS objects of the grid host's encoding and the session's.
bool makenls(mesgridlib_t *lib, mesgridecb_t *ecb) {
  mgroot_t *root = mesgridkernel();
  const auto genc = get<int32_t>(lib->hostinfo + MG_HI_QVENC);
  lib->gridenc = root->ops->encoding(root, genc, 0, ecb->journal);
  lib->gridenc2 = root->ops->encoding(root, genc, 0, ecb->journal);
  lib->sessenc = root->ops->encoding(root, ecb->encoding, 0, ecb->journal);
  lib->fromgrid = root->ops->transcoder(root, genc, ecb->encoding, 0, ecb->journal);
  lib->togrid = root->ops->transcoder(root, ecb->encoding, genc, 0, ecb->journal);
  return lib->gridenc != nullptr && lib->gridenc2 != nullptr && lib->sessenc != nullptr &&
         lib->fromgrid != nullptr && lib->togrid != nullptr;
}

// Steps 3 to 15 of the start after the grid handle exists: 0 or the status (after the step's message).
hs_rc_t startgrid(mesgridlib_t *lib, mesgridecb_t *ecb, char16_t ***names, const mgtimer_t &start) {
  const bool trace = (ecb->msgflags & MG_TRACE) != 0, timer = (ecb->msgflags & MG_TIMER) != 0;
  mggrid_t *g = lib->grid;
  // 4, 5. The machine list: every node name in UTF-16 with a zero code unit after it.
  int64_t units = 0;
  for (int32_t i = 0; i < lib->nnodes; ++i) {
    const mesgridnode_t *n = lib->nodes[i];
    if (n == nullptr || n->hostlen < 0 || (n->hostlen > 0 && n->host == nullptr)) {
      hstmsg(611, 530);
      return MG_RC_FAILED;
    }
    units += n->hostlen + 1;
  }
  lib->machines = static_cast<char16_t *>(poolalloc(ecb, static_cast<size_t>(units) * 2));
  *names = static_cast<char16_t **>(poolalloc(ecb, sizeof(char16_t *) * static_cast<size_t>(lib->nnodes)));
  if (lib->machines == nullptr || *names == nullptr) return HPX_RC_NOMEM;
  if (trace) mesgridlog("TRACE: Setting machine list to %d nodes.", lib->nnodes);
  int64_t at = 0;
  for (int32_t i = 0; i < lib->nnodes; ++i) {
    mesgridnode_t *n = lib->nodes[i];
    (*names)[i] = lib->machines + at;
    // Each name has room for its own length in units, which a single-byte or UTF-8 name never exceeds.
    const int64_t w = toutf16(ecb, n->host, n->hostlen, lib->machines + at, static_cast<int64_t>(n->hostlen) * 2);
    if (w < 0) {
      hstmsg(611, 530);
      return MG_RC_FAILED;
    }
    at += n->hostlen + 1;
    if (trace) mesgridlog("TRACE: Node %d is %.*s", i, n->hostlen, n->host);
    const void *dot = n->hostlen > 0 ? std::memchr(n->host, '.', static_cast<size_t>(n->hostlen)) : nullptr;
    n->shortlen = dot != nullptr ? static_cast<int32_t>(static_cast<const char *>(dot) - n->host) : n->hostlen;
  }
  lib->nnodesdigits = 1;
  for (int32_t v = lib->nnodes; v >= 10; v /= 10) ++lib->nnodesdigits;
  // 6, 7. The machine list to the grid, and the grid link.
  g->ops->setmachines(g, *names, lib->nnodes);
  if (trace) mesgridlog("TRACE: Starting the grid");
  const mesgridenvrec_t env{ecb->msgflags, ecb->encoding, ecb->qvlocale, ecb->qvlocalelen};
  const mesgridlinkcfg_t cfg{0, lib->nnodes, lib->nnodesdigits, ecb->journal, ecb->stdoutjournal, g,
                             lib->hostinfo, lib->nodes, &env};
  lib->link = static_cast<const mgcl_ops *>(ecb->cl->ops)->makelink(ecb->cl, &cfg, ecb->journal, ecb->qvlocalelen);
  if (lib->link == nullptr) return MG_RC_FAILED;  // no link: nothing below can run
  // 8. The grid-side extension on every node.
  mgtimer_t mark{};
  if (timer) static_cast<const mgperf_ops *>(ecb->perf->ops)->mark(ecb->perf, &mark);
  const hs_rc_t load = g->ops->load(g, u"qvmesdat", 8, lib->nnodes - 1, 1);
  if (timer) mesgridlog("GRIDTIME: Client QVVRNGCExecuteLib2 took %f seconds during grid startup", seconds(ecb, mark));
  if (load != 0) {
    ecb->journal->ops->take(ecb->journal, ecb->stdoutjournal, 1);
    hstcall<hostsync_fn>(30, 352)();
    hstmsg(611, 531);
    return load;
  }
  // 9-11. The link, the initialisation and the grid host's information.
  hs_rc_t rc = lib->link->ops->wait(lib->link);
  if (rc != 0) {
    hstmsg(611, 555);
    return rc;
  }
  lib->started = 1;
  unsigned char init[MG_INITSIZE];
  initpayload(ecb, init);
  if ((rc = mesgridSendCmd(g, MESGRID_CMD_INIT, init, MG_INITSIZE)) != 0) {
    hstmsg(611, 532);
    return rc;
  }
  if ((rc = g->ops->read(g, lib->hostinfo, MG_HOSTINFO, nullptr)) != 0) {
    hstmsg(611, 533);
    return rc;
  }
  lib->hostinfo[MG_HI_OSENC - 1] = 0;  // the host name stays within its field
  // 12. The NLS objects.
  if (!makenls(lib, ecb)) {
    hstmsg(611, 534);
    return MG_RC_FAILED;
  }
  // 13. One node record per node: port, domain path length and at most 256 bytes of it.
  for (int32_t i = 0; i < lib->nnodes; ++i) {
    const mesgridnode_t *n = lib->nodes[i];
    unsigned char r[MG_NODEREC] = {};
    const int32_t dl = n->domain == nullptr || n->domainlen < 0 ? 0 : n->domainlen > 256 ? 256 : n->domainlen;
    put<int32_t>(r, n->port);
    put<int32_t>(r + 4, dl);
    if (dl > 0) std::memcpy(r + 8, n->domain, static_cast<size_t>(dl));
    if ((rc = g->ops->write(g, r, MG_NODEREC)) != 0) return rc;
  }
  if ((rc = g->ops->push(g)) != 0) return rc;
  if (trace) {
    mesgridlog("TRACE: Grid host reported CPU count is %d", get<int32_t>(lib->hostinfo + MG_HI_CPUS));
    mesgridlog("TRACE: Grid host (%s) OS encoding is %d and QV encoding is %d",
               reinterpret_cast<const char *>(lib->hostinfo), get<int32_t>(lib->hostinfo + MG_HI_OSENC),
               get<int32_t>(lib->hostinfo + MG_HI_QVENC));
    // The locale name's length is bounded by its field before it sizes the conversion.
    int64_t lu = get<int64_t>(lib->hostinfo + MG_HI_LOCALELEN);
    constexpr int64_t kMaxUnits = (MG_HI_CPUS - MG_HI_LOCALE) / 2;
    lu = lu < 0 ? 0 : lu > kMaxUnits ? kMaxUnits : lu;
    char name[4 * kMaxUnits];
    const int64_t nb = lu == 0 ? 0 : mesgridconvert(ecb, MG_ENC_KERNEL, ecb->encoding, lib->hostinfo + MG_HI_LOCALE, lu * 2, name, sizeof name);
    if (nb < 0) {
      hstmsg(611, 535);
      return MG_RC_FAILED;
    }
    mesgridlog("TRACE: Grid host locale is %.*s", static_cast<int>(nb), name);
  }
  // 14, 15. The link's second phase and the wait for it.
  mgnls_t *const phase2[1] = {lib->gridenc};
  if (lib->link->ops->phase2(lib->link, phase2) != 0) {
    mesgridlog("Phase 2 of qvmescl initialization failed.");
    return MG_RC_FAILED;
  }
  if ((rc = lib->link->ops->wait(lib->link)) != 0) return rc;
  if (timer) mesgridlog("GRIDTIME: Client startup of grid took %f seconds during setup", seconds(ecb, start));
  return 0;
}

// The grid start of a library whose grid is not running. 0 or the status after its messages.
hs_rc_t gridstart(mesgridlib_t *lib, mesgridecb_t *ecb) {
  if (lib->nnodes <= 0 || lib->nodes == nullptr) {
    hstmsg(611, 511);
    return MG_RC_NOEXT;
  }
  mgtimer_t start{};
  if ((ecb->msgflags & MG_TIMER) != 0) static_cast<const mgperf_ops *>(ecb->perf->ops)->mark(ecb->perf, &start);
  // 3. The grid client and its handle.
  mgroot_t *root = mesgridkernel();
  if (ecb->mpiclient == nullptr && root != nullptr)
    ecb->mpiclient = root->ops->extload(root, u"qvvrnmpiclient", 14, nullptr);
  if (ecb->mpiclient == nullptr) {
    hstmsg(611, 528);
    return MG_RC_NOEXT;
  }
  lib->grid = static_cast<const mgmpiclient_ops *>(ecb->mpiclient->ops)->handle(ecb->mpiclient);
  if (lib->grid == nullptr) {
    hstmsg(611, 529, lib->libreflen, lib->libref);
    return MG_RC_NOEXT;
  }
  lib->grid->ops->setstdout(lib->grid, 3, ecb->stdoutjournal);
  char16_t **names = nullptr;
  const hs_rc_t rc = startgrid(lib, ecb, &names, start);
  poolfree(ecb, names);
  if (rc != 0) {
    // A failed start keeps nothing: a grid already running is stopped, the handle, link, machine list and
    // NLS objects go (also after a failed load of the grid-side extension).
    mesgridCloseLib(lib);
    hstmsg(611, 512);
  }
  return rc;
}

// A path record: its length in UTF-16 code units and at most 520 bytes of it.
hs_rc_t pathrec(mesgridecb_t *ecb, mggrid_t *g, const char *path, int32_t len) {
  unsigned char r[MG_PATHREC] = {};
  const int64_t units = path == nullptr || len <= 0 ? 0 : toutf16(ecb, path, len, r + 4, MG_PATHREC - 4);
  if (units < 0) {
    hstmsg(611, 513);
    return MG_RC_FAILED;
  }
  put<int32_t>(r, static_cast<int32_t>(units));
  return g->ops->write(g, r, MG_PATHREC) == 0 ? 0 : MG_RC_FAILED;
}

// The table open on the running grid.
hs_rc_t tableopen(mesgridlib_t *lib, mesgridtab_t *tab, mesgridecb_t *ecb, const hpxmemreq_t *req) {
  mggrid_t *g = lib->grid;
  const mesgridopts_t *o = tab->opts;
  // 1. The member name, in UTF-16.
  tab->namelen = req->namelen < 0 ? 0 : req->namelen > 32 ? 32 : req->namelen;
  std::memcpy(tab->name, req->name, static_cast<size_t>(tab->namelen));
  unsigned char p[MG_OPENSIZE] = {};
  const int64_t units = toutf16(ecb, tab->name, tab->namelen, p + 4, 64);
  if (units < 0) {
    hstmsg(611, 514);
    return MG_RC_FAILED;
  }
  // 2, 3. The open command.
  const hpxdsopt_t *ds = req->dsopt;
  put<int32_t>(p, static_cast<int32_t>(units));
  put<uint64_t>(p + 72, ecb->msgflags);
  put<uint64_t>(p + 80, o->blocksize);
  put<uint32_t>(p + 88, o->blockno);
  put<uint64_t>(p + 96, o->reserved1);
  put<int64_t>(p + 112, ds != nullptr ? ds->ioblocksize : 0);
  put<uint64_t>(p + 120, o->reserved0);
  put<int64_t>(p + 128, ds != nullptr && ds->partsize > 0 ? ds->partsize : 0);
  put<int32_t>(p + 136, ds != nullptr ? ds->threadnum : 0);
  if (mesgridSendCmd(g, MESGRID_CMD_OPEN, p, MG_OPENSIZE) != 0) return MG_RC_FAILED;
  if (lib->link->ops->wait(lib->link) != 0) {
    hstmsg(611, 556);
    return MG_RC_FAILED;
  }
  // 4. The library path, then each node's path.
  hs_rc_t rc = pathrec(ecb, g, lib->path, lib->pathlen);
  if (rc != 0) return rc;
  if (g->ops->push(g) != 0) return MG_RC_FAILED;
  for (int32_t i = 0; i < lib->nnodes; ++i)
    if ((rc = pathrec(ecb, g, lib->nodes[i]->nodepath, lib->nodes[i]->nodepathlen)) != 0) return rc;
  if (g->ops->push(g) != 0) return MG_RC_FAILED;
  // 5. The grid's table ID.
  int32_t id = 0;
  if (lib->link->ops->wait(lib->link) != 0 || g->ops->read(g, &id, 4, nullptr) != 0) return MG_RC_FAILED;
  tab->tableid = id;
  tab->rowbase = 1;
  if (lib->link->ops->wait(lib->link) != 0) return MG_RC_FAILED;
  return 0;
}

hs_rc_t openbody(mesgridlib_t *lib, mesgridtab_t *tab, mesgridecb_t *ecb, hpxmemreq_t *req) {
  // 2. The control block.
  if ((ecb->state & 1) == 0) {
    const hs_rc_t rc = mesgridInit(ecb);
    if (rc != 0 || ecb->pool == nullptr) {
      hstmsg(611, 510);
      return rc != 0 ? rc : HPX_RC_NOMEM;
    }
  }
  // 3. The client settings.
  void *session = req->session;
  hs_rc_t rc = GetClientEnvironment(mesgridenv(ecb), session);
  if (rc != 0) {
    hstmsg(611, 502);
    return rc;
  }
  if ((rc = GetVRNESystemOptions(mesgridsysopt(ecb), ecb->msgflags, session)) != 0) {
    hstmsg(611, 503);
    return rc;
  }
  // 4, 5. The table timer and the options record.
  static_cast<const mgperf_ops *>(ecb->perf->ops)->mark(ecb->perf, &tab->timer);
  if (req->dsopt != nullptr && req->dsopt->distopts != nullptr) {
    tab->opts = req->dsopt->distopts;
    req->dsopt->distopts = nullptr;
  } else {
    tab->opts = static_cast<mesgridopts_t *>(poolalloc(ecb, sizeof(mesgridopts_t)));
    if (tab->opts == nullptr) return HPX_RC_NOMEM;
    tab->opts->append = MG_COMPRESS;
  }
  // 6. The open mode.
  tab->openmode = static_cast<int32_t>(req->flags);
  const auto mode = static_cast<uint32_t>(tab->openmode);
  if ((mode & kInput) == 0 && (mode & kOutputModes) == 0) {
    hstmsg(611, 561, tab->openmode);
    return MG_RC_FAILED;
  }
  // 7-9.
  if ((rc = ValidateDistributionParms(ecb, tab, lib->nnodes)) != 0) return rc;
  if (lib->started == 0 && (rc = gridstart(lib, ecb)) != 0) return rc;
  return tableopen(lib, tab, ecb, req);
}

}  // namespace

hs_rc_t mesgridOpen(mesgridlib_t *lib, mesgridtab_t *tab, mesgridecb_t *ecb, hpxmemreq_t *req) {
  if (ecb == nullptr) {
    hstmsg(611, 501);
    hstmsg(611, 515);
    return MG_RC_FAILED;
  }
  mesgridlibjoin(lib, ecb);
  tab->lib = lib;
  const hs_rc_t rc = openbody(lib, tab, ecb, req);
  if (rc != 0) {
    MESGRID_TRACE(ecb, "TRACE: mesgridOpen returning rc=0x%x", static_cast<unsigned>(rc));
    hstmsg(611, 515);
    hstcall<hostsync_fn>(30, 352)();
  }
  return rc;
}
