// DROP TABLE, DROP VIEW, DROP INDEX and TRUNCATE TABLE: each listed object handled by itself, so that one
// object's failure is reported and the next one follows; the outcome is left in the statement status word.
#include "sqpdrop.h"

#include <cstring>

#include "sqlctx.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "xddir.h"
#include "xhlreq.h"
#include "xiindex.h"
#include "xikobtn.h"
#include "xomem.h"
#include "xpline.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

constexpr int32_t kMsgDropTrace = 149;
constexpr int32_t kMsgNotDropped = 150;
constexpr int32_t kMsgDropped = 151;
constexpr int32_t kMsgIndexDropped = 155;
constexpr int32_t kMsgNoIndex = 156;
constexpr int32_t kMsgTruncTrace = 737;
constexpr int32_t kMsgNotTruncated = 738;
constexpr int32_t kMsgTruncated = 739;

constexpr int16_t kTruncList = 999;

bool traced(sql_stmtctx_t *ctx, int32_t msg) {
  if ((ctx->opts.optflags & 0x100) == 0 && sqltrace(ctx, "dmst$") == 0) return false;
  xpmsg(SQL_MSGGROUP, msg);
  (void)sqltprint(ctx, ctx->stmt);
  return true;
}

int32_t namelen(const sql_tablleaf_t &t) { return t.namelen < 0 ? 0 : (t.namelen > 32 ? 32 : t.namelen); }

// The member name record of a table leaf with the member type.
void nameblock(const sql_tablleaf_t &t, const char *type, xo_nameblk_t *nb) {
  std::memcpy(nb->libref, t.libref, 8);
  std::memset(nb->name, ' ', sizeof nb->name);
  std::memcpy(nb->name, t.name, static_cast<size_t>(namelen(t)));
  nb->namelen = static_cast<int16_t>(namelen(t));
  std::memcpy(nb->type, type, 8);
}

// The outcome of one object: the message of success, or the status shown, the message of failure and the
// error bit. An object that was not dropped or truncated is a failure of the statement even when the layer
// answered with a warning (a missing member is such a warning).
void outcome(sql_stmtctx_t *ctx, hs_rc_t rc, int32_t ok, int32_t failed, const char *kind, const xo_nameblk_t &nb) {
  const int32_t kl = static_cast<int32_t>(std::strlen(kind));
  if (rc == 0) {
    xpmsg(SQL_MSGGROUP, ok, kl, kind, nb.libref, static_cast<int32_t>(nb.namelen), nb.name);
    return;
  }
  xpnewln(rc);
  xpmsg(SQL_MSGGROUP, failed, kl, kind, nb.libref, static_cast<int32_t>(nb.namelen), nb.name);
  ctx->status |= SQL_ST_ERROR;
}

// The members of a DROP TABLE or DROP VIEW list, deleted one by one.
void droplist(sql_stmtctx_t *ctx, const sql_node_t *list, const char *kind, const char *type) {
  for (int32_t i = 0; i < list->nkids; ++i) {
    const sql_node_t *e = sqtchild(list, i);
    if (e == nullptr || e->code != SQL_TABL) {
      xpprintf("drop expects TABL.\n");
      continue;
    }
    xo_nameblk_t nb{};
    nameblock(e->tabl, type, &nb);
    outcome(ctx, xddel(&nb, 0), kMsgDropped, kMsgNotDropped, kind, nb);
  }
}

// DROP INDEX: the indexes of one table, dropped through the table opened for index maintenance.
void dropindexes(sql_stmtctx_t *ctx, const sql_node_t *drop) {
  const sql_node_t *names = sqtchild(drop, 0);
  const sql_node_t *leaf = sqtchild(drop, 1);
  if (names == nullptr || leaf == nullptr || leaf->code != SQL_TABL) return;
  xo_openreq_t req{};
  nameblock(leaf->tabl, "DATA    ", &req.nb);
  req.flags = 0xC008;
  req.one = 1;
  if (leaf->tabl.opttext != nullptr && leaf->tabl.optlen > 0 && xoopt(3, leaf->tabl.opttext, &req) < 0) {
    ctx->status |= SQL_ST_ERROR;
    return;
  }
  xo_member_t *m = nullptr;
  hs_rc_t rc = xoopen(&m, &req);
  if (rc < 0 || m == nullptr) {
    if ((static_cast<uint32_t>(rc) & 0xFFFFFF) == 0x40007) xpnewln(rc);
    else (void)sqlrcmsg(rc);
    ctx->status |= SQL_ST_ERROR;
    return;
  }
  if (rc > 0) {
    ctx->status |= SQL_ST_WARN;
    xpnewln(rc);
  }
  xik_key_t *keys = nullptr;
  rc = xikobtn(m, &keys);
  if (rc < 0) {
    ctx->status |= SQL_ST_ERROR;
  } else {
    for (int32_t i = 0; i < names->nkids; ++i) {
      const sql_node_t *n = sqtchild(names, i);
      if (n == nullptr || !sqtisleaf(n)) continue;
      const int32_t len = n->name.namelen < 0 ? 0 : (n->name.namelen > 32 ? 32 : n->name.namelen);
      xik_key_t *found = nullptr;
      for (xik_key_t *k = keys; k != nullptr && found == nullptr; k = k->next)
        if (k->namelen == len && zbcmpi(k->name, len, n->name.name, len) == 0) found = k;
      if (found == nullptr) {
        ctx->status |= SQL_ST_WARN;
        xpmsg(SQL_MSGGROUP, kMsgNoIndex, len, n->name.name);
        continue;
      }
      rc = xidrop(m, found);
      if (rc < 0) (void)sqlrcmsg(rc);
      else xpmsg(SQL_MSGGROUP, kMsgIndexDropped, len, n->name.name);
    }
  }
  (void)xoclose(m, 0);
}

}  // namespace

hs_rc_t sqpdrop(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  (void)traced(ctx, kMsgDropTrace);
  const sql_node_t *root = ctx->stmt;
  for (int32_t i = 0; i < root->nkids; ++i) {
    const sql_node_t *list = sqtchild(root, i);
    if (list == nullptr) continue;
    if (list->code == SQL_DTBL) droplist(ctx, list, "Table", "DATA    ");
    else if (list->code == SQL_DVEW) droplist(ctx, list, "View", "VIEW    ");
    else if (list->code == SQL_DIND) dropindexes(ctx, list);
  }
  return 0;
}

hs_rc_t sqptrnc(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  (void)traced(ctx, kMsgTruncTrace);
  const sql_node_t *root = ctx->stmt;
  for (int32_t i = 0; i < root->nkids; ++i) {
    const sql_node_t *list = sqtchild(root, i);
    if (list == nullptr || list->code != kTruncList) continue;
    for (int32_t k = 0; k < list->nkids; ++k) {
      const sql_node_t *e = sqtchild(list, k);
      if (e == nullptr || e->code != SQL_TABL) {
        xpprintf("truncate expects TABL.\n");
        continue;
      }
      xo_openreq_t req{};
      nameblock(e->tabl, "DATA    ", &req.nb);
      req.one = 1;
      outcome(ctx, xdtrunc(&req, 0), kMsgTruncated, kMsgNotTruncated, "Table", req.nb);
    }
  }
  return 0;
}
