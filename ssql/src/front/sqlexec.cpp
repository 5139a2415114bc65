// The executor start and statement end over the action frames, and the close of a statement's tables and
// work files; the pass-through state.
#include "sqlexec.h"

#include <cstring>

#include "sqltprint.h"
#include "sqxstep.h"
#include "xcfile.h"
#include "xci.h"
#include "xhlsess.h"
#include "xmkpool.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

// Drives a statement through its executor and tidies up what the statement opened. An action frame
// moves from the context's free list to its pending list, sqlexec has the dispatcher in the phase
// vector run it, and at the statement end a term frame is run for the steps that still own their
// plan node. Open tables and work files hang off the same context as linked lists. Closing clears
// a table's member and marks a file entry free, so a second close finds nothing to do and file
// entries can be reused.
constexpr int32_t kSubq = 10;
constexpr uint32_t kUtilMode = 0x1c08;

// The link field serves both lists: here it leads to the next free frame, and sqlexecpush then
// overwrites it with the next pending one. When the free list is empty, sqxfrblk supplies a frame
// whose link becomes the new free list. sqlnomem aborts the statement, so f is not null past that
// point.
sqx_frame_t *takeframe(sql_stmtctx_t *ctx) {
  sqx_frame_t *f = ctx->freeframes;
  if (f == nullptr) {
    sql_phasevec_t *pv = sqlphasevec();
    if (pv->sqxfrblk != nullptr) f = pv->sqxfrblk(ctx);
    if (f == nullptr) sqlnomem(ctx);
  }
  ctx->freeframes = f->link;
  return f;
}

void pushframe(sql_stmtctx_t *ctx, int16_t action, sql_node_t *node) { sqlexecpush(ctx, node, action); }

hs_rc_t dispatch(sql_stmtctx_t *ctx) {
  // This status stands when the vector has no dispatcher, so the caller does not take an action
  // that never ran for a success.
  hs_rc_t last = SQL_RC_NODISP;
  sql_phasevec_t *pv = sqlphasevec();
  if (pv->xdisp != nullptr) pv->xdisp(ctx, &last);
  return last;
}

// Kind 0 without a handle counts as free too; kind 0 with a handle is taken.
bool isfree(const sql_fileent_t *e) { return e->kind == SQL_FILE_FREE || (e->kind == 0 && e->handle == nullptr); }

}  // namespace

void sqlexecpush(sql_stmtctx_t *ctx, sql_node_t *node, int16_t action) {
  sqx_frame_t *f = takeframe(ctx);
  f->action = action;
  f->node = node;
  f->link = ctx->frames;
  ctx->frames = f;
}

hs_rc_t sqlexec(sql_stmtctx_t *ctx, int32_t flags, int32_t action) {
  sql_phasevec_t *pv = sqlphasevec();
  if (flags & SQL_EXEC_FIRST) {
    ctx->subqblk = sqlalloc(ctx, kSubq * sizeof(sqx_frame_t), 0);
    ctx->subqcnt = kSubq;
    if (pv->sqxminit != nullptr) pv->sqxminit(ctx);
    // A failed binding returns before execd is set and before a frame is pushed, so the
    // SQL_EXEC_END part is skipped even when both flags were passed.
    if (pv->sqxcgbd != nullptr && pv->sqxcgbd(ctx) != 0) return SQL_RC_BIND;
  }
  ctx->execd = 1;
  pushframe(ctx, static_cast<int16_t>(action != 0 ? action : SQX_ACT_INIT), ctx->stmt);
  hs_rc_t rc = dispatch(ctx);
  if (flags & SQL_EXEC_END) {
    for (sqx_step_t *s = ctx->steps; s != nullptr; s = s->nextstep) {
      // A step whose plan node was freed, or no longer carries it, has no node to end.
      if (s->stepnode == nullptr || s->method == nullptr || s->stepnode->data != s) continue;
      pushframe(ctx, SQX_ACT_TERM, s->stepnode);
      // The term results are dropped: rc keeps the status of the main action for sqxmterm and the
      // caller. nextstep is read after this call, so a term method must leave the step record in
      // place.
      dispatch(ctx);
    }
    if (pv->sqxmterm != nullptr) pv->sqxmterm(ctx, rc);
  }
  return rc;
}

void sqlclose(sql_stmtctx_t *ctx, int32_t flags) {
  bool drop = (flags & SQL_CLOSE_DROP) != 0;
  for (sql_opentab_t *t = ctx->opentabs; t != nullptr; t = t->next) {
    if (t->member == nullptr) continue;
    if (!drop) sqlrcmsg(xoclose(t->member, 0));
    // nopentabs is left as it is; sqlfindopen passes over the entry because its member is null.
    t->member = nullptr;
  }
  sql_phasevec_t *pv = sqlphasevec();
  for (sql_fileent_t *e = ctx->files; e != nullptr; e = e->next) {
    hs_rc_t rc = 0;
    switch (e->kind) {
      case SQL_FILE_UTIL:
        if (!drop && e->handle != nullptr) rc = xcclose(static_cast<xc_cursor_t *>(e->handle), 1);
        break;
      case SQL_FILE_XCI:
        if (!drop && e->handle != nullptr) rc = xciclose(static_cast<xci_t *>(e->handle));
        break;
      case SQL_FILE_WORK:
        if (pv->sqxocls != nullptr) rc = pv->sqxocls(ctx, e->handle);
        break;
      default:
        break;
    }
    sqlrcmsg(rc);
    e->handle = nullptr;
    e->kind = SQL_FILE_FREE;
  }
}

void sqlcloseone(sql_stmtctx_t *ctx, sql_opentab_t *entry) {
  sql_opentab_t *prev = nullptr;
  for (sql_opentab_t *t = ctx->opentabs; t != nullptr; prev = t, t = t->next) {
    if (t != entry) continue;
    if (prev == nullptr)
      ctx->opentabs = t->next;
    else
      prev->next = t->next;
    // When the last entry goes, the tail moves back to prev, which is null if it was the only one.
    if (ctx->opentabtail == t) ctx->opentabtail = prev;
    t->next = nullptr;
    break;
  }
  if (entry->member != nullptr) sqlrcmsg(xoclose(entry->member, 0));
  entry->member = nullptr;
  // The count drops whether or not the loop met the entry, so the caller must pass one that is
  // listed.
  --ctx->nopentabs;
}

sql_opentab_t *sqlfindopen(sql_stmtctx_t *ctx, const xo_nameblk_t *ref) {
  const char *lib = ref->libref[0] == ' ' ? xhldef() : ref->libref;
  for (sql_opentab_t *t = ctx->opentabs; t != nullptr; t = t->next) {
    // The library is compared as 8 raw bytes, so padding and letter case must agree; just the name
    // ignores case.
    if (t->member == nullptr || std::memcmp(t->libref, lib, 8) != 0) continue;
    if (t->namelen != ref->namelen) continue;
    if (zbcmpi(t->name, t->namelen, ref->name, ref->namelen) == 0) return t;
  }
  return nullptr;
}

hs_rc_t sqlclosemsg(xo_member_t *member, int32_t mode, int64_t rows) {
  if (member == nullptr) return 0;
  // The member's own identification names it (the information codes of this member layer give rows and
  // label under 11 and 12).
  char lib[9], name[33];
  // The names and item 4 are fetched before the close, because the member is not to be read after
  // it.
  std::memcpy(lib, member->nb.libref, 8);
  lib[8] = '\0';
  // Clamped to fit the 33-byte buffer with its NUL: a length of 40 copies 32 characters, -1 copies
  // none.
  int32_t nl = member->nb.namelen < 0 ? 0 : (member->nb.namelen > 32 ? 32 : member->nb.namelen);
  std::memcpy(name, member->nb.name, static_cast<size_t>(nl));
  name[nl] = '\0';
  int64_t item4 = 0;
  xoinfo(member, 4, &item4);
  hs_rc_t rc = xoclose(member, mode);
  if (rc >= 0) {
    if (rows < 0)
      xpmsg(SQL_MSGGROUP, 528, static_cast<const char *>(lib), static_cast<const char *>(name),
            static_cast<int32_t>(item4));
    else
      xpmsg(SQL_MSGGROUP, 166, static_cast<const char *>(lib), static_cast<const char *>(name), rows,
            static_cast<int32_t>(item4));
  }
  return rc;
}

// A free entry is handed out without being reserved: until the caller sets its kind and handle,
// another call with a null handle returns the same one.
sql_fileent_t *sqlfileent(sql_stmtctx_t *ctx, const void *handle) {
  sql_fileent_t *last = nullptr;
  for (sql_fileent_t *e = ctx->files; e != nullptr; last = e, e = e->next) {
    if (handle != nullptr ? e->handle == handle : isfree(e)) return e;
  }
  if (handle != nullptr) return nullptr;
  auto *e = static_cast<sql_fileent_t *>(sqlalloc(ctx, sizeof(sql_fileent_t), 0));
  e->kind = SQL_FILE_FREE;
  if (last == nullptr)
    ctx->files = e;
  else
    last->next = e;
  return e;
}

int sqlutilopen(sql_stmtctx_t *ctx, const xo_nameblk_t *ref, xc_cursor_t **out) {
  *out = nullptr;
  // The entry is obtained before the open, since running out of memory here aborts the statement
  // and would otherwise leave an open member that no entry records.
  sql_fileent_t *e = sqlfileent(ctx, nullptr);
  xo_nameblk_t nb = *ref;
  std::memcpy(nb.type, "UTILITY ", 8);
  xc_cursor_t *h = nullptr;
  hs_rc_t rc = xcfopen(&h, &nb, kUtilMode);
  if (rc == 0 && h != nullptr) {
    e->kind = SQL_FILE_UTIL;
    e->handle = h;
    *out = h;
    return -1;
  }
  // Only the low 24 bits are compared, so 0x80010003, for example, also counts as out of memory.
  if ((static_cast<uint32_t>(rc) & 0xFFFFFFu) == 0x10003u) sqlnomem(ctx);
  // Any other status, 0x40006 without an open handle among them, is a failure: the entry stays free.
  e->kind = SQL_FILE_FREE;
  e->handle = nullptr;
  if (rc != 0) xprcmsg(rc);
  return 0;
}

int sqlutilclose(sql_stmtctx_t *ctx, xc_cursor_t **handle, int32_t mode) {
  if (*handle == nullptr) return 1;
  sql_fileent_t *e = sqlfileent(ctx, *handle);
  // The entry is released first, so that a later sqlclose does not close the same handle again. A
  // handle without an entry is still closed.
  if (e != nullptr) {
    e->kind = SQL_FILE_FREE;
    e->handle = nullptr;
  }
  hs_rc_t rc = xcclose(*handle, mode);
  *handle = nullptr;
  if (rc < 0) {
    sqlrcmsg(rc);
    return 0;
  }
  return 1;
}

sqp_state_t *sqppsinit(sql_stmtctx_t *ctx) {
  if (ctx->ppstate != nullptr) return static_cast<sqp_state_t *>(ctx->ppstate);
  // A non-zero answer from the allocfail hook is treated just like a failed allocation.
  void *p = ctx->allocfail != nullptr && ctx->allocfail(ctx->allocuser) != 0
                ? nullptr
                : xmkalloc(XMK_POOL_SUPV, sizeof(sqp_state_t), XMK_ZERO);
  if (p == nullptr) sqlnomem(ctx);
  auto *s = static_cast<sqp_state_t *>(p);
  std::memcpy(s->tag, "SQPSTR!!", 8);
  s->owner = ctx;
  ctx->ppstate = s;
  return s;
}
