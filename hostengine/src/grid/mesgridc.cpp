// The grid layer's control block and library commands: the set-up of the kernel objects (timers, the grid
// client and exchange extensions, the journals, the pool), the client settings the grid receives, the
// command framing on the grid handle, the stop of a library's grid and the release of the grid objects.
#include "mesgridc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hpxdesc.h"
#include "hpxdsock.h"
#include "hpxeng.h"
#include "hpxlib.h"
#include "mclocale.h"
#include "mcnctx.h"

namespace {

mgroot_t *g_root = nullptr;
bool g_rootset = false;  // mesgridkernset chose the root
// The library grid records linked to a control block (mesgridlibjoin), through their chain fields. The
// grid layer runs on the host's calling thread.
mesgridlib_t *g_libs = nullptr;

void unlink(mesgridlib_t *lib) {
  for (mesgridlib_t **p = &g_libs; *p != nullptr; p = &(*p)->chain)
    if (*p == lib) {
      *p = lib->chain;
      break;
    }
  lib->chain = nullptr;
}

// The grid kernel root from the host's extension manager, asked each time until it gives one.
mgroot_t *root() {
  if (g_root != nullptr || g_rootset) return g_root;
  mcnctx_t *ctx = mcnctx();
  if (ctx == nullptr || ctx->extmgr == nullptr || ctx->extmgr->load == nullptr) return nullptr;
  static const char16_t kName[] = u"qvgrid";
  g_root = static_cast<mgroot_t *>(ctx->extmgr->load(ctx->extmgr, kName, 6, ctx->pool));
  return g_root;
}

using journalopt_fn = int64_t (*)(int32_t which);
using opttext_fn = int32_t (*)(void *session, int32_t number, char *buffer, int32_t capacity, int32_t *length);
using optnum_fn = int32_t (*)(void *session, int32_t number, int64_t *value);
using encblock_fn = int32_t (*)(unsigned char block[32]);
using locale_fn = int32_t (*)(void *session, int32_t *id, char info[MG_LOCALEINFO]);

constexpr hs_rc_t MG_RC_FAILED = hs_rc(0x80000000);
constexpr hs_rc_t MG_RC_NOEXT = hs_rc(0xFFFFFFFF);

// Host options by number.
constexpr int32_t OPT_MSGLEVEL = 4291, OPT_WORK = 4433, OPT_MINPARTSIZE = 4283, OPT_VRNEINDEXSORTSIZE = 4373,
                  OPT_VRNEMAXTHREADS = 4374, OPT_VRNESORTSIZE = 4375, OPT_VRNEDEBUG = 4498;

// An extension by name; (611,559) with the name when the kernel has none.
mgext_t *loadext(const char16_t *wname, const char *name, int32_t units, mgjournal_t *journal) {
  mgroot_t *r = root();
  mgext_t *e = r != nullptr ? r->ops->extload(r, wname, units, journal) : nullptr;
  if (e == nullptr) hstmsg(611, 559, units, name);
  return e;
}

// A text option of at most 1024 bytes into the field: its length, or -1.
int32_t opttext(void *session, int32_t number, char *field) {
  int32_t len = 0;
  if (hstcall<opttext_fn>(0, 266)(session, number, field, 1024, &len) != 0 || len < 0 || len > 1024) return -1;
  return len;
}

void destroyext(mgext_t **e) {
  if (*e != nullptr) (*e)->destroy(*e);
  *e = nullptr;
}

void releasenls(mgnls_t **n) {
  if (*n != nullptr) (*n)->ops->release(*n);
  *n = nullptr;
}

}  // namespace

mgroot_t *mesgridkernel(void) { return root(); }

mesgridecb_t *mesgridecb(void) {
  hpxdesc_t *d = hpxenglookup(HPX_ENGNAME, nullptr);
  return d != nullptr ? static_cast<mesgridecb_t *>(d->work) : nullptr;
}

hs_rc_t mesgridlibset(mesgridlib_t *g, hpxlib_t *lib) {
  auto trimmed = [](const char *s, int32_t n) {
    while (n > 0 && s[n - 1] == ' ') --n;
    return n;
  };
  g->libref = lib->libref;
  g->libreflen = trimmed(lib->libref, 8);
  g->domain = lib->domain;
  g->domainlen = trimmed(lib->domain, 32);
  g->path = lib->srvpath;
  g->pathlen = lib->srvpath != nullptr ? lib->srvpathlen : 0;
  if (g->nodes != nullptr) return 0;
  // The node entries and their pointer array in one block; the texts stay the handle's.
  const auto n = static_cast<size_t>(lib->nmembers > 0 ? lib->nmembers : 0);
  if (n == 0 || lib->members == nullptr) {
    g->nnodes = 0;
    return 0;
  }
  void *block = mcnalloc(n * (sizeof(mesgridnode_t *) + sizeof(mesgridnode_t)));
  if (block == nullptr) return HPX_RC_NOMEM;
  auto **ptrs = static_cast<mesgridnode_t **>(block);
  auto *ents = reinterpret_cast<mesgridnode_t *>(ptrs + n);
  for (size_t i = 0; i < n; ++i) {
    const hpxgrident_t *m = lib->members[i];
    mesgridnode_t &e = ents[i];
    e.host = m->name;
    e.hostlen = m->namelen;
    e.shortlen = m->namelen;
    e.port = m->value;
    e.domain = m->text[0];
    e.domainlen = m->textlen[0];
    e.nodepath = m->text[1];
    e.nodepathlen = m->textlen[1];
    e.text1 = m->text[2];
    e.text1len = m->textlen[2];
    e.text2 = m->data;
    e.text2len = m->datalen;
    ptrs[i] = &e;
  }
  g->nodes = ptrs;
  g->nnodes = static_cast<int32_t>(n);
  return 0;
}

void mesgridlibjoin(mesgridlib_t *lib, mesgridecb_t *ecb) {
  lib->ecb = ecb;
  for (const mesgridlib_t *p = g_libs; p != nullptr; p = p->chain)
    if (p == lib) return;
  lib->chain = g_libs;
  g_libs = lib;
}

void mesgridlibfree(mesgridlib_t *g) {
  if (g == nullptr) return;
  unlink(g);
  mcnfree(g->nodes);
  mcnfree(g);
}
void mesgridkernset(mgroot_t *kernel) {
  g_root = kernel;
  g_rootset = kernel != nullptr;
}

void mesgridlog(const char *format, ...) {
  char line[1025];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof line)) n = sizeof line - 1;
  hstmsgargs(1, line, n + 1);
}

hs_rc_t mesgridInit(mesgridecb_t *ecb, ...) {
  if (ecb == nullptr) {
    hstmsg(611, 501);
    return MG_RC_FAILED;
  }
  if ((ecb->state & 1) != 0) return 0;
  // A failed set-up keeps what it made; the next one makes only what is missing.
  if (ecb->perf == nullptr && (ecb->perf = loadext(u"qvperf", "qvperf", 6, nullptr)) == nullptr) return MG_RC_NOEXT;
  const auto *perf = static_cast<const mgperf_ops *>(ecb->perf->ops);
  const hs_rc_t mark = perf->mark(ecb->perf, &ecb->timer);
  if (ecb->stdoutjournal == nullptr) {
    const int64_t options[2] = {0, 0};
    ecb->stdoutjournal = g_root->ops->journal(g_root, options, "mesgrid_stdout");
    if (ecb->stdoutjournal == nullptr) {
      hstmsg(611, 557);
      return MG_RC_FAILED;
    }
  }
  if (ecb->journal == nullptr) {
    const int64_t options[2] = {hstcall<journalopt_fn>(30, 318)(1), 0};
    ecb->journal = g_root->ops->journal(g_root, options, "mesgrid");
    if (ecb->journal == nullptr) {
      hstmsg(611, 504);
      return MG_RC_FAILED;
    }
  }
  if (ecb->cl == nullptr && (ecb->cl = loadext(u"qvmescl", "qvmescl", 7, ecb->journal)) == nullptr) return MG_RC_NOEXT;
  if (ecb->equ == nullptr && (ecb->equ = loadext(u"qvequ", "qvequ", 5, ecb->journal)) == nullptr) return MG_RC_NOEXT;
  if (ecb->pool == nullptr) {
    const int64_t options[2] = {0, 0};
    if ((ecb->pool = g_root->ops->pool(g_root, options, "mesgrid")) == nullptr) return HPX_RC_NOMEM;
  }
  ecb->state |= 1;
  return mark;
}

hs_rc_t GetClientEnvironment(mesgridenv_t *env, void *session) {
  hs_rc_t rc = 0;
  const bool trace = (env->msgflags & MG_TRACE) != 0;
  auto fail = [&rc](int32_t number) {
    hstmsg(611, number);
    if (rc == 0) rc = MG_RC_FAILED;
  };
  // 1. MSGLEVEL: "I..." counts the transfer buffers' work-queue statistics.
  char level[1025];
  const int32_t n = opttext(session, OPT_MSGLEVEL, level);
  if (n < 0) {
    fail(541);
  } else {
    level[n] = '\0';
    if (n > 0 && level[0] == 'I') env->msgflags |= MG_INFORM;
    if (trace) mesgridlog("TRACE: MSGLEVEL option value = %s", level);
  }
  // 2. WORK.
  const int32_t w = opttext(session, OPT_WORK, env->work);
  if (w < 0) fail(542);
  else if (trace) mesgridlog("TRACE: ZOR WORK option value = %.*s", w, env->work);
  // 3. The session encoding.
  unsigned char block[32] = {};
  if (hstcall<encblock_fn>(2, 2)(block) == 0) env->encoding = (block[17] << 8) | block[18];
  if (trace) mesgridlog("TRACE: ZOR session encoding ID is %d", env->encoding);
  // 4. The locale and its details.
  if (hstcall<locale_fn>(21, 0)(session, &env->localeid, env->localeinfo) != 0) {
    fail(543);
    return rc;
  }
  env->localeinfo[MG_LOCALEINFO - 1] = '\0';
  if (trace) {
    mesgridlog("TRACE: The client locale ID is %d", env->localeid);
    if (env->localeid >= 0 && env->localeid < MC_LOCALES) {
      const mclocent_t &l = mcloctab[env->localeid];
      mesgridlog("TRACE: The client locale is %.*s (%.*s)", l.shortlen, l.shortname, l.longlen, l.longname);
    }
    mesgridlog("TRACE: The client locale encoding is %s", env->localeinfo);
  }
  // 5. The kernel's form of the locale name.
  if (mclocale(env->localeid, &env->qvlocale, &env->qvlocalelen) != 0) fail(544);
  return rc;
}

hs_rc_t GetVRNESystemOptions(mesgridsysopt_t *opt, uint64_t msgflags, void *session) {
  hs_rc_t rc = 0;
  const bool trace = (msgflags & MG_TRACE) != 0;
  struct num_t {
    int32_t option, message;
    int64_t *field;
    const char *name;
  };
  const num_t nums[] = {{OPT_MINPARTSIZE, 546, &opt->minpartsize, "MINPARTSIZE"},
                        {OPT_VRNEINDEXSORTSIZE, 547, &opt->vrneindexsortsize, "VRNEINDEXSORTSIZE"},
                        {OPT_VRNEMAXTHREADS, 548, &opt->vrnemaxthreads, "VRNEMAXTHREADS"},
                        {OPT_VRNESORTSIZE, 549, &opt->vrnesortsize, "VRNESORTSIZE"}};
  for (const auto &n : nums) {
    if (hstcall<optnum_fn>(0, 267)(session, n.option, n.field) != 0) {
      hstmsg(611, n.message);
      if (rc == 0) rc = MG_RC_FAILED;
    } else if (trace) {
      mesgridlog("TRACE: %s option value = %ld", n.name, static_cast<long>(*n.field));
    }
  }
  const int32_t d = opttext(session, OPT_VRNEDEBUG, opt->vrnedebug);
  if (d < 0) {
    hstmsg(611, 550);
    if (rc == 0) rc = MG_RC_FAILED;
  } else {
    opt->vrnedebuglen = d;
    if (trace) mesgridlog("TRACE: VRNEDEBUG option value has length of %d = %.*s", d, d, opt->vrnedebug);
  }
  return rc;
}

hs_rc_t mesgridSendCmd(mggrid_t *grid, int32_t code, const void *payload, int32_t length) {
  mesgridcmd_t h{};
  h.code = code;
  h.length = length;
  hs_rc_t rc = grid->ops->write(grid, &h, sizeof h);
  if (rc == 0 && length > 0) rc = grid->ops->write(grid, payload, length);
  if (rc == 0) rc = grid->ops->push(grid);
  return rc;
}

int64_t mesgridconvert(mesgridecb_t *ecb, int32_t from, int32_t to, const void *src, int64_t n, void *dst,
                       int64_t cap) {
  mgroot_t *r = root();
  if (r == nullptr) return -1;
  mgnls_t *t = r->ops->transcoder(r, from, to, 0, ecb->journal);
  if (t == nullptr) return -1;
  int64_t written = 0;
  const hs_rc_t rc = t->ops->convert(t, src, n, dst, cap, &written, 0);
  t->ops->release(t);
  return rc == 0 && written >= 0 && written <= cap ? written : -1;
}

hs_rc_t mesgridCloseLib(mesgridlib_t *lib, ...) {
  mesgridecb_t *ecb = lib->ecb;
  const bool trace = ecb != nullptr && (ecb->msgflags & MG_TRACE) != 0;
  // 1. The stop; statuses are not looked at.
  if (lib->started != 0 && lib->grid != nullptr) {
    if (trace) {
      if (lib->libreflen > 0) mesgridlog("TRACE: Stopping grid for library %.*s in mesgridCloseLib.", lib->libreflen, lib->libref);
      else mesgridlog("TRACE: Stopping grid in mesgridCloseLib.");
    }
    mesgridSendCmd(lib->grid, MESGRID_CMD_STOP, nullptr, 0);
    if (lib->link != nullptr) lib->link->ops->wait(lib->link);
    lib->grid->ops->stop(lib->grid);
    lib->started = 0;
  }
  if (lib->grid != nullptr) lib->grid->ops->release(lib->grid);
  lib->grid = nullptr;
  if (lib->link != nullptr) lib->link->ops->destroy(lib->link);
  lib->link = nullptr;
  // 2. The machine list and the NLS objects.
  if (lib->machines != nullptr && ecb != nullptr && ecb->pool != nullptr) ecb->pool->ops->free(ecb->pool, lib->machines);
  lib->machines = nullptr;
  releasenls(&lib->fromgrid);
  releasenls(&lib->togrid);
  releasenls(&lib->gridenc);
  releasenls(&lib->gridenc2);
  releasenls(&lib->sessenc);
  // 3. The engine's overall time.
  if (ecb != nullptr && (ecb->msgflags & MG_TIMER) != 0 && ecb->perf != nullptr) {
    const auto *perf = static_cast<const mgperf_ops *>(ecb->perf->ops);
    mgtimer_t now{}, el{};
    perf->mark(ecb->perf, &now);
    perf->elapsed(ecb->perf, &ecb->timer, &now, &el);
    mesgridlog("GRIDTIME: Client zorvornx overall elapsed time %f seconds", static_cast<double>(el.w[2]) / 1000000);
  }
  // The record holds nothing of the control block any more; the next open links it again.
  unlink(lib);
  lib->ecb = nullptr;
  return 0;
}

void hpxgridterm(mesgridecb_t *ecb) {
  if (ecb == nullptr) return;
  // A library still assigned at the engine's end: its grid handle and link die with the grid client and
  // its machine list with the pool, so its grid stops first, as at the libref's clear.
  for (mesgridlib_t **p = &g_libs; *p != nullptr;) {
    if ((*p)->ecb == ecb) mesgridCloseLib(*p);  // unlinks *p
    else p = &(*p)->chain;
  }
  destroyext(&ecb->mpiclient);
  destroyext(&ecb->equ);
  destroyext(&ecb->perf);
  destroyext(&ecb->cl);
  if (ecb->pool != nullptr) ecb->pool->ops->destroy(ecb->pool);
  ecb->pool = nullptr;
  ecb->state &= ~uint64_t{1};
}
