// The grid connection of the DISTMAP statement (see vrnogrid.h): the start of the grid over the host's
// grid client, its commands and its close.
#include "vrnogrid.h"

#include <cstring>

#include "hpxdsock.h"
#include "hpxlistclgrd.h"
#include "mclocale.h"
#include "mcutil.h"
#include "vrnorec.h"

namespace {

constexpr int32_t RC_FAIL = -1;
constexpr int32_t RC_NOMEM = static_cast<int32_t>(0x80000803), RC_NONLS = static_cast<int32_t>(0x80000000);

using hostsync_fn = void (*)(void);
using locindex_fn = int32_t (*)(void *session, int32_t *index);
using encblock_fn = int32_t (*)(unsigned char block[32]);

mgext_t *extload(vrno_grid_t *g, const char16_t *name, int32_t units, mcnpool_t *alloc) {
  if (g->extmgr == nullptr || g->extmgr->load == nullptr) return nullptr;
  return static_cast<mgext_t *>(g->extmgr->load(g->extmgr, name, units, alloc));
}

void put32(unsigned char *p, int32_t v) { std::memcpy(p, &v, 4); }
void put64(unsigned char *p, int64_t v) { std::memcpy(p, &v, 8); }

// Steps 3 to 16 of the start, with the client handle made; the node pointer array is the caller's.
int32_t start(vrno_grid_t *g, char16_t ***arrayp) {
  mcnctx_t *ctx = mcnctx();
  // 3. The grid client library.
  if (g->cl == nullptr && (g->cl = extload(g, u"qvmescl", 7, g->alloc)) == nullptr) {
    hstmsg(611, 445, 7, "QVMESCL");
    return RC_FAIL;
  }
  mggrid_t *h = g->handle;
  // 4. The client's output goes to the grid journal once it exists (step 14).
  // 5. The node names in one UTF-16 buffer, each followed by one character, and a pointer to each.
  const hpxgrdlst_t *l = g->nodes;
  int64_t units = 0;
  for (int32_t i = 0; i < g->nnodes; ++i) units += (l->ents[i].hostlen > 0 ? l->ents[i].hostlen : 0) + 1;
  g->namesbytes = units * 2;
  g->names = static_cast<char16_t *>(mcalloc(g->alloc, static_cast<size_t>(g->namesbytes), 0x2006));
  *arrayp = static_cast<char16_t **>(mcalloc(g->alloc, sizeof(char16_t *) * static_cast<size_t>(g->nnodes), 0x2006));
  if (g->names == nullptr || *arrayp == nullptr) return RC_NOMEM;
  std::memset(g->names, 0, static_cast<size_t>(g->namesbytes));
  int64_t at = 0;
  for (int32_t i = 0; i < g->nnodes; ++i) {
    const hpxgrdent_t &e = l->ents[i];
    const int32_t n = e.hostlen > 0 ? e.hostlen : 0;
    (*arrayp)[i] = g->names + at;
    if (n > 0 && vrnotou16(g->root, e.host, n, g->names + at, int64_t{n} * 2) < 0) {
      hstmsg(611, 426, n, e.host);
      return RC_FAIL;
    }
    at += n + 1;
  }
  // 6. The digits of the node count.
  g->digits = 1;
  for (int32_t v = g->nnodes; v >= 10; v /= 10) ++g->digits;
  // 7. The node list, and the grid-side program on the nodes.
  h->ops->setmachines(h, *arrayp, g->nnodes);
  if (h->ops->load(h, u"qvstrmgrd", 9, g->nnodes - 1, 1) != 0) {
    hstcall<hostsync_fn>(30, 352)();
    hstmsg(611, 427, 9, "qvstrmgrd");
    return RC_FAIL;
  }
  // 8. The initialisation status of the nodes.
  int32_t status = 0;
  if (h->ops->read(h, &status, 4, nullptr) != 0) {
    hstmsg(611, 428);
    return RC_FAIL;
  }
  if (status != 0) {
    char name[32];
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, "qvstrmgrd", 9);
    hstmsg(611, 429, 32, name);
    return RC_FAIL;
  }
  // 9. The session locale's name.
  int32_t index = -1;
  if (ctx->session == nullptr) return RC_NOMEM;
  if (hstcall<locindex_fn>(21, 4)(ctx->session, &index) != 0) {
    hstmsg(611, 430);
    return RC_FAIL;
  }
  const char16_t *locname = nullptr;
  int64_t loclen = 0;
  if (mclocale(index, &locname, &loclen) != 0 || locname == nullptr) {
    hstmsg(611, 431);
    return RC_FAIL;
  }
  if (loclen > 6) loclen = 6;
  // 10. The initialize command.
  unsigned char init[VRNO_GINIT_DATA] = {};
  put32(init, 10000);
  std::memcpy(init + 4, locname, static_cast<size_t>(loclen) * 2);
  put64(init + 16, loclen);
  put64(init + 24, g->initopt != 0 ? 2 : 0);
  if (vrnogridcmd(h, VRNO_GCMD_INIT, init, VRNO_GINIT_DATA) != 0) {
    hstmsg(611, 432);
    return RC_FAIL;
  }
  // 11. The host information and the action status.
  unsigned char hostinfo[VRNO_GHOSTINFO];
  if (h->ops->read(h, hostinfo, VRNO_GHOSTINFO, nullptr) != 0) {
    hstmsg(611, 433);
    return RC_FAIL;
  }
  int32_t action = 0;
  if (h->ops->read(h, &action, 4, nullptr) != 0) {
    hstmsg(611, 434);
    return RC_FAIL;
  }
  // 12. The grid's NLS handle.
  std::memcpy(&g->encoding, hostinfo + VRNO_GHI_ENCODING, 4);
  if ((g->nls = g->root->ops->encoding(g->root, g->encoding, 0, nullptr)) == nullptr) {
    hstmsg(611, 444);
    return RC_NONLS;
  }
  // 13. The library's shared path in UTF-16.
  const int32_t pl = l->path != nullptr && l->pathlen > 0 ? l->pathlen : 0;
  g->path = static_cast<char16_t *>(mcalloc(g->alloc, static_cast<size_t>(pl > 0 ? pl : 1) * 2, 0x2006));
  if (g->path == nullptr) return RC_NOMEM;
  const int64_t pu = pl > 0 ? vrnotou16(g->root, l->path, pl, g->path, int64_t{pl} * 2) : 0;
  if (pu < 0) {
    hstmsg(611, 435, pl, l->path);
    return RC_FAIL;
  }
  g->pathunits = pu;
  // 14. The grid journal.
  const int64_t jopts[2] = {0, 0};
  if ((g->journal = g->root->ops->journal(g->root, jopts, "vrngrid_stdout")) == nullptr) {
    hstmsg(611, 447);
    return RC_FAIL;
  }
  h->ops->setstdout(h, 3, g->journal);
  // 15. The dot positions of the grid information.
  for (int32_t i = 0; i < g->nnodes; ++i) {
    vrno_gridinfo_t &e = g->info[i];
    const void *dot = e.name != nullptr && e.namelen > 0 ? std::memchr(e.name, '.', static_cast<size_t>(e.namelen)) : nullptr;
    e.dotpos = dot != nullptr ? static_cast<int32_t>(static_cast<const char *>(dot) - e.name) : e.namelen;
  }
  // 16. The grid instance and its second phase.
  const vrno_gridparm_t parm{0, g->nnodes, g->digits, g->journal, g->journal, h, locname, loclen, g->alloc, g->info};
  g->inst = static_cast<const mgcl_ops *>(g->cl->ops)->makelink(g->cl, &parm, g->journal, loclen);
  if (g->inst == nullptr) {
    hstmsg(611, 446);
    return RC_FAIL;
  }
  mgnls_t *const phase2[1] = {g->nls};
  if (g->inst->ops->phase2(g->inst, phase2) != 0) {
    hstmsg(611, 448);
    return RC_FAIL;
  }
  return 0;
}

}  // namespace

int32_t vrnosessenc(void) {
  unsigned char block[32] = {};
  if (hstcall<encblock_fn>(2, 2)(block) != 0) return 0;
  return (block[17] << 8) | block[18];
}

int64_t vrnotou16(mgroot_t *root, const char *text, int32_t len, char16_t *out, int64_t capbytes) {
  if (root == nullptr || len < 0) return -1;
  if (len == 0) return 0;
  mgnls_t *t = root->ops->transcoder(root, vrnosessenc(), MG_ENC_KERNEL, 0, nullptr);
  if (t == nullptr) return -1;
  int64_t written = 0;
  const hs_rc_t rc = t->ops->convert(t, text, len, out, capbytes, &written, 0);
  t->ops->release(t);
  return rc != 0 ? -1 : written / 2;
}

void vrnogrdfree(hpxgrdlst_t *l) {
  if (l == nullptr) return;
  mcnctx_t *ctx = mcnctx();
  auto drop = [ctx](char *p) {
    if (p != nullptr) mcfree(ctx->pool, p);
  };
  for (int32_t i = 0; i < l->count && l->ents != nullptr; ++i) {
    drop(l->ents[i].domain);
    drop(l->ents[i].serv);
    drop(l->ents[i].host);
    drop(l->ents[i].path);
  }
  drop(l->path);
  if (l->ents != nullptr) mcfree(ctx->pool2, l->ents);
  mcfree(ctx->pool2, l);
}

int32_t vrnodist(vrno_grid_t *g) {
  mcnctx_t *ctx = mcnctx();
  if (ctx == nullptr || g == nullptr || g->nodes == nullptr) return RC_NOMEM;
  // 1. The grid client (and the grid kernel root its NLS objects and journal come from).
  if (g->client == nullptr) g->client = extload(g, u"qvvrnmpiclient", 14, nullptr);
  if (g->client == nullptr || g->root == nullptr) {
    hstmsg(611, 424);
    return RC_FAIL;
  }
  // 2. Its handle, made once.
  if (g->handle == nullptr &&
      (g->handle = static_cast<const mgmpiclient_ops *>(g->client->ops)->handle(g->client)) == nullptr) {
    hstmsg(611, 425);
    return RC_FAIL;
  }
  char16_t **array = nullptr;
  const int32_t rc = start(g, &array);
  if (array != nullptr) mcfree(g->alloc, array);
  return rc;
}

int32_t vrnogridcmd(mggrid_t *h, int32_t command, const void *data, int32_t length) {
  unsigned char head[16] = {};
  put32(head, command);
  put32(head + 4, length > 0 ? length : 0);
  hs_rc_t rc = h->ops->write(h, head, 16);
  if (rc == 0 && length >= 1) rc = h->ops->write(h, data, length);
  if (rc == 0) rc = h->ops->push(h);
  if (rc != 0) hstmsg(611, 437, command);
  return rc;
}

int32_t vrnogridclose(vrno_grid_t *g, vrno_inst_t *inst) {
  if (g == nullptr) {
    if (inst != nullptr) inst->grid = nullptr;
    return 0;
  }
  // 1. The terminate command, then the instance shut down and the client handle released.
  if (g->handle != nullptr) {
    if (vrnogridcmd(g->handle, VRNO_GCMD_TERM, nullptr, 0) != 0) hstmsg(611, 436);
    g->handle->ops->stop(g->handle);
    g->handle->ops->release(g->handle);
    g->handle = nullptr;
  }
  // 2. The extensions and the grid instance.
  if (g->client != nullptr) g->client->destroy(g->client);
  if (g->inst != nullptr) g->inst->ops->destroy(g->inst);
  if (g->cl != nullptr) g->cl->destroy(g->cl);
  if (g->nls != nullptr) g->nls->ops->release(g->nls);
  // 3. The buffers, the node list and the record.
  mcnpool_t *alloc = g->alloc != nullptr ? g->alloc : mcnctx()->pool;
  if (g->names != nullptr) mcfree(alloc, g->names);
  if (g->path != nullptr) mcfree(alloc, g->path);
  if (g->info != nullptr) mcfree(alloc, g->info);
  vrnogrdfree(g->nodes);
  std::memset(g->cmd, 0, sizeof g->cmd);
  mcfree(alloc, g);
  if (inst != nullptr) inst->grid = nullptr;
  return 0;
}
