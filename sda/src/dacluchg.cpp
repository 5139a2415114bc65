// Membership changes of dynamic clusters: appending opened tables after the highest slot (validated against
// the cluster's reference member), taking the last append back out, dissolving a cluster into plain tables,
// replacing named members by other tables, and clearing the marks of a table removed from a cluster.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "dacdf.h"
#include "dacdfgrid.h"
#include "dafidops.h"
#include "dapub.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsopt.h"
#include "hsutil.h"

namespace {

// The cluster open for update through the library's own open (a control block open in this process is
// shared and switched to update; otherwise it is opened with all its members). *when is the open time, the
// cluster's modification time once the change is made.
hs_rc_t open_cluster(da_lib_t *lib, const da_memname_t *name, uint32_t options, da_fid_t **out, double *when) {
  da_openreq_t r;
  // The name is cut at 32 bytes, not refused, when it is longer.
  r.namelen = std::min<uint16_t>(name->len, 32);
  std::memcpy(r.name, name->name, r.namelen);
  std::memcpy(r.memtype, "DATA    ", 8);
  r.mode = 4;
  r.options = DA_COPT_CLUSTER | options;
  r.valE = *when = hsdatetime();
  hs_rc_t rc = DAOPEN(lib, &r, nullptr, out);
  // Positive codes are warnings. They become 0 because the callers here give up on anything but 0,
  // and would otherwise leave an opened cluster without closing it.
  if (rc > 0) rc = 0;
  // The name may lead to a plain table, which has no cluster block, or to a cluster of another
  // kind. Either is closed again and *out set to null, so a caller refused here has no handle to
  // close.
  if (rc == 0 && ((*out)->cfcb == nullptr || (*out)->cfcb->kind() != DA_CK_DYNAMIC)) {
    if (*out != nullptr) DACLOSE(*out);
    *out = nullptr;
    return HSTRACE(DA_RC_CLBADREQ);
  }
  return rc;
}

// The reference member new members are checked against: slot 0, or the lowest slot holding a member when
// slot 0 is empty; the request names the cluster. 0x80000264 when the cluster holds no member.
hs_rc_t reference(da_fid_t *fid, da_cluent_t *ref) {
  da_cfcb_t *c = fid->cfcb;
  *ref = da_cluent_t{};
  ref->lib = fid->lib;
  ref->req.namelen = c->name.len;
  std::memcpy(ref->req.name, c->name.name, c->name.len);
  for (da_cmem_t &m : c->mems)
    if (m.fid != nullptr) {
      // The table is lent, not handed over: it still belongs to the member entry, so the callers
      // never close it through ref.
      ref->fid = m.fid;
      return 0;
    }
  return HSTRACE(hs_rc(0x80000264));
}

// A member's marks cleared (or set as removed) and its header written.
hs_rc_t mark(da_fid_t *t, uint32_t clear, uint32_t set, bool keeprev) {
  // The clearing comes before the setting, so a bit named in both arguments ends up set.
  t->hdr->flags = (t->hdr->flags & ~clear) | set;
  t->fcb->dirty |= DA_DIRTY_DSHDR;
  // Bit 0x20000 is settled before the flush and stays as it was put, so a later flush of the same
  // table finds the choice made by the last call.
  if (keeprev) t->fcb->flags |= 0x20000;
  else t->fcb->flags &= ~0x20000u;
  return daflfcb(t->fcb);
}

// Empties slot s of the member table (the member entry and the CDFHEAD slot).
void free_slot(da_cfcb_t *c, int32_t s) {
  // Resetting the entry drops its table pointer without closing it. The caller must have closed
  // the table or hold it elsewhere, and must itself correct the row totals, nopen and the highest
  // slot.
  da_cmem_t &m = c->mems[static_cast<size_t>(s)];
  m = da_cmem_t{};
  m.slot = s;
  uint8_t *sl = c->slot(s);
  // A position of -1 is what highest() and the name search in dacreplacemem take for an empty
  // slot; 0 would not do.
  dale_put32(sl + CS_POS, static_cast<uint32_t>(-1));
  dale_put32(sl + CS_MEMNUM, static_cast<uint32_t>(-1));
  dale_put32(sl + CS_MFLAGS, dale_get32(sl + CS_MFLAGS) & ~0x2u);
  dale_put16(sl + CS_NAMELEN, 0);
  std::memset(sl + CS_NAME, 0, 32);
  c->status |= DA_CD_HEAD | DA_CD_XOE;
}

// The highest slot holding a member (-1 none).
int32_t highest(const da_cfcb_t *c) {
  // Gaps below do not matter: with members in slots 0 and 2 of 8 the result is 2.
  for (int32_t s = c->nslots() - 1; s >= 0; --s)
    if (c->slotpos(s) != -1) return s;
  return -1;
}

bool unique_index(const da_cfcb_t *c) {
  // With this header flag set the answer is false, whatever the index list holds.
  if (c->hflags() & 0x400) return false;
  for (const da_cidx_t *e = c->idxhead; e != nullptr; e = e->next)
    if (e->flags() & 0x1) return true;
  return false;
}

// Writes exactly len bytes and no terminator, so len must not exceed 32 and the results are
// compared over len bytes. The unsigned char cast keeps bytes above 0x7F from reaching toupper as
// negative values, which it does not accept.
void upper(const char *in, int len, char out[32]) {
  for (int i = 0; i < len; ++i) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(in[i])));
}

// The limit falls back to 512 when there is no option table, the lookup fails, or the value is
// zero or negative.
int32_t max_generations() {
  int32_t v = 0, len = 0;
  const hs_opttab_t *t = hsopttab();
  return t != nullptr && hsoptget(t, "MAXGENNUM", &v, &len) == 0 && v > 0 ? v : 512;
}
}  // namespace

// The entries hold tables that are already open. On success these belong to the cluster and the
// entries' fid pointers are null. When an entry fails its check or its registration, *count
// returns its index: if the second of three is refused, *count is 1.
hs_rc_t dacappend(da_lib_t *lib, const da_memname_t *name, da_cluent_t *ents, int32_t *count) {
  if (lib == nullptr || name == nullptr || ents == nullptr || count == nullptr || *count < 1)
    return HSTRACE(DA_RC_BADARG);
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  da_fid_t *fid = nullptr;
  double when = 0;
  hs_rc_t rc = open_cluster(lib, name, 0, &fid, &when);
  if (rc != 0) return rc;
  da_cfcb_t *c = fid->cfcb;
  const int32_t n = *count, h = c->high();
  // The new members take slots h+1 to h+n, so h+n itself must be a valid slot. With h = 3 and two
  // tables, slots 4 and 5 are needed and nslots must be at least 6. A cluster without
  // DA_CF_DEFSLOTS does not grow, and one with it stays below the limit.
  if (h + n >= c->nslots()) {
    const int32_t max = max_generations();
    if (!(c->hflags() & DA_CF_DEFSLOTS) || h + n >= max) rc = HSTRACE(DA_RC_CLFULL);
    else rc = GrowMemberSpace(c, h + n, max);
  }
  // The slot after the highest must be free; a table found there means that the highest slot and
  // the member table disagree.
  if (rc == 0 && c->mems[static_cast<size_t>(h + 1)].fid != nullptr) rc = HSTRACE(DA_RC_INTERNAL);
  da_cluent_t ref;
  if (rc == 0) rc = reference(fid, &ref);
  // All entries are checked before the first is registered, so a refusal here leaves no new member
  // to take back out.
  for (int32_t i = 0; rc == 0 && i < n; ++i) {
    if ((rc = daclucheck(&ref, &ents[i])) != 0) {
      // A refused table that still carries the removed mark gets a code of its own, so the caller
      // can tell it from one that does not fit.
      if (rc == DA_RC_CLNOTMEM && (ents[i].fid->hdr->flags & DA_HF_CLREMOVED)) rc = HSTRACE(hs_rc(0x80000268));
      *count = i;
    }
  }
  // The loop below raises the totals member by member; these copies let a failed registration put
  // them back.
  const int64_t rows0 = c->hdr.rows, del0 = c->hdr.deleted;
  bool regfail = false;
  int32_t done = 0;
  for (; rc == 0 && done < n; ++done) {
    const int32_t s = h + 1 + done;
    if ((rc = dacslotreg(c, s, &ents[done])) != 0) {
      regfail = true;
      break;
    }
    // The member's rows follow the cluster's last row, so that every open sharing this block finds them.
    da_cmem_t &m = c->mems[static_cast<size_t>(s)];
    // For a cluster of 100 rows, a table with 40 gets first 101 and last 140. An empty table gets
    // first 101 and last 100, a range that holds no row.
    m.first = c->hdr.rows + 1;
    c->hdr.rows += m.fid->hdr->rows;
    c->hdr.deleted += m.fid->hdr->deleted;
    m.last = c->hdr.rows;
  }
  if (regfail) {
    // A registration failed: the members of this append go back out, so the entries keep their tables.
    *count = done;
    // The range includes the entry that failed, since its registration may have got as far as
    // filling the slot. Comparing the table pointers passes over a slot that never received its
    // entry's table.
    for (int32_t k = 0; k <= done && k < n; ++k) {
      const int32_t s = h + 1 + k;
      if (s >= c->nslots() || c->mems[static_cast<size_t>(s)].fid != ents[k].fid) continue;
      (void)mark(ents[k].fid, DA_HF_CLMEMBER, 0, true);
      free_slot(c, s);
      --c->nopen;
    }
    c->hdr.rows = rows0;
    c->hdr.deleted = del0;
    c->sethigh(h);
    ents[done].fid->flags |= DA_FIDF_CALLER;
  }
  if (rc == 0) {
    c->hdr.valE = when;
    c->status |= DA_CD_HEAD | DA_CD_XOE;
    rc = dacflush(c);
  }
  if (rc == 0) {
    // The answer goes back to the caller in the top option bit of the first entry, which exists
    // because *count was at least 1: clear with a unique index, set without one.
    if (unique_index(c)) ents[0].req.options &= ~0x80000000u;
    else ents[0].req.options |= 0x80000000u;
  }
  // The cluster is closed whether or not the append worked, and the close's own code counts only
  // when nothing failed before it. The entries give up their tables after this, once the whole
  // change has succeeded.
  const hs_rc_t cr = dacclose(fid);
  if (rc == 0 && cr != 0) rc = cr;
  if (rc == 0)
    for (int32_t i = 0; i < n; ++i) ents[i].fid = nullptr;
  return rc;
}

// Starts at the slot whose member is called first and takes out count members from there upwards,
// passing over empty slots. The name must match byte for byte; case is not folded as in
// dacreplacemem.
hs_rc_t dacundoappend(da_fid_t *fid, const da_memname_t *first, int32_t count) {
  if (fid == nullptr || fid->cfcb == nullptr || first == nullptr) return HSTRACE(DA_RC_BADARG);
  da_cfcb_t *c = fid->cfcb;
  std::lock_guard<std::recursive_mutex> guard(fid->lib->mutex);
  int32_t s0 = -1;
  for (int32_t s = 0; s < c->nslots() && s0 < 0; ++s) {
    const da_cmem_t &m = c->mems[static_cast<size_t>(s)];
    if (m.fid != nullptr && m.name.len == first->len && std::memcmp(m.name.name, first->name, first->len) == 0) s0 = s;
  }
  if (s0 < 0) {
    hslog("dacundoappend: no member match for undo on %.*s\n", static_cast<int>(c->name.len), c->name.name);
    return HSTRACE(DA_RC_CLBADREQ);
  }
  int32_t taken = 0;
  for (int32_t s = s0; s < c->nslots() && taken < count; ++s) {
    da_cmem_t &m = c->mems[static_cast<size_t>(s)];
    if (m.fid == nullptr) continue;
    hs_rc_t rc = mark(m.fid, DA_HF_CLMEMBER, 0, true);
    if (rc != 0)
      hslog("dacundoappend: FCB flush failed on %.*s: Reason=%s\n", static_cast<int>(m.name.len), m.name.name,
            hserrtxt(rc));
    // The member's counts are read through its open table, so they must come off the totals before
    // DACLOSE.
    c->hdr.rows -= m.fid->hdr->rows;
    c->hdr.deleted -= m.fid->hdr->deleted;
    m.fid->flags |= DA_FIDF_CALLER;
    if ((rc = DACLOSE(m.fid)) < 0)
      hslog("dacundoappend: DACLOSE failed on %.*s: Reason=%s\n", static_cast<int>(m.name.len), m.name.name,
            hserrtxt(rc));
    // The slot is emptied last because the messages above still print the member's name from it.
    free_slot(c, s);
    --c->nopen;
    ++taken;
  }
  // The new highest slot is searched for, not set to s0 - 1, because the slots below s0 may be
  // empty too.
  c->sethigh(highest(c));
  hs_rc_t rc = dacflush(c);
  if (rc != 0)
    hslog("dacundoappend: FCB flush failed on %.*s: Reason=%s\n", static_cast<int>(c->name.len), c->name.name,
          hserrtxt(rc));
  // A short count is reported after the flush, so the members that were found stay taken out.
  if (taken < count) {
    hslog("dacundoappend: undo count wrong on %.*s\n", static_cast<int>(c->name.len), c->name.name);
    return HSTRACE(DA_RC_INTERNAL);
  }
  return rc;
}

hs_rc_t dacundo(da_lib_t *lib, const da_memname_t *name) {
  if (lib == nullptr || name == nullptr) return HSTRACE(DA_RC_BADARG);
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  da_openreq_t q;
  q.namelen = std::min<uint16_t>(name->len, 32);
  std::memcpy(q.name, name->name, q.namelen);
  da_cfcb_t *open = nullptr;
  // A result of 0 means that the cluster's block is already open in this library. Dissolving it
  // would take the members away from those users, so the call is refused.
  if (dacfindfcb(lib, &q, &open) == 0) return HSTRACE(DA_RC_CLEXISTS);
  // The block opened with its members, as dacopfcb opens it for an update.
  q.mode = 4;
  q.options = DA_COPT_CLUSTER | 0x10;
  da_cfcb_t *c = nullptr;
  hs_rc_t rc = dacopfcb(lib, &q, &c);
  if (rc != 0) return rc;
  if ((c->hflags() & DA_CF_GRID) || c->kind() != DA_CK_DYNAMIC) {
    c->refcnt = 0;
    FreeFCB(c, false);
    return HSTRACE(DA_RC_CLBADREQ);
  }
  for (int32_t s = 0; s < c->nslots(); ++s) {
    da_cmem_t &m = c->mems[static_cast<size_t>(s)];
    if (m.fid == nullptr) continue;
    // A member whose header write or close fails is logged and passed over, and the loop goes on
    // with the others. The function's result does not carry these failures.
    hs_rc_t r = mark(m.fid, DA_HF_CLMEMBER, 0, true);
    if (r != 0) {
      hslog("dacundo: FCB flush failed on %.*s: Reason=%s\n", static_cast<int>(m.name.len), m.name.name, hserrtxt(r));
      continue;
    }
    m.fid->flags |= DA_FIDF_CALLER;
    if ((r = DACLOSE(m.fid)) < 0) {
      hslog("dacundo: DACLOSE failed on %.*s: Reason=%s\n", static_cast<int>(m.name.len), m.name.name, hserrtxt(r));
      continue;
    }
    m.fid = nullptr;
    --c->nopen;
  }
  hs_rc_t result = 0;
  if (c->global != nullptr && c->global->fid != nullptr) {
    (void)DACLOSE(c->global->fid);
    c->global->fid = nullptr;
    // Unlike the member tables, the global member is not kept. It is closed first, and its name is
    // read from the block, so this must come before FreeFCB.
    if ((rc = dadeldir(lib, &c->global->name, nullptr)) != 0) result = rc;
  }
  // The cluster's metadata file goes; the member tables stay.
  if ((rc = dacdelmdf(c)) != 0 && result == 0) result = rc;
  // The block is gone after this call. Its code is returned only when the earlier steps left no
  // error.
  rc = FreeFCB(c, false);
  return result != 0 ? result : rc;
}

// Works in three passes: find the slots of all old names, open and check all new tables, then
// exchange them. A misspelt name or an unfit table thus ends the call before any member has
// changed. *failed and reason are filled only for DA_RC_CLNOTMEM, and reason needs room for the
// header's whole reject field.
hs_rc_t dacreplacemem(da_lib_t *lib, const da_memname_t *cluster, int32_t count, const da_memname_t *oldnames,
                      const da_memname_t *newnames, int32_t *failed, char *reason) {
  if (lib == nullptr || cluster == nullptr || count < 1 || oldnames == nullptr || newnames == nullptr)
    return HSTRACE(DA_RC_BADARG);
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  da_fid_t *fid = nullptr;
  double when = 0;
  hs_rc_t rc = open_cluster(lib, cluster, 0x20010, &fid, &when);
  if (rc != 0) return rc;
  da_cfcb_t *c = fid->cfcb;
  std::vector<int32_t> slots(static_cast<size_t>(count), -1);
  std::vector<da_cluent_t> ents(static_cast<size_t>(count));
  int32_t opened = 0;
  if (unique_index(c)) {
    hslog("dacreplacemem: Replace not supported on cluster with unique index %.*s", static_cast<int>(c->name.len),
          c->name.name);
    rc = HSTRACE(DA_RC_UNSUPP);
  }
  for (int32_t i = 0; rc == 0 && i < count; ++i) {
    char want[32], have[32];
    const int len = std::min<int>(oldnames[i].len, 32);
    upper(oldnames[i].name, len, want);
    for (int32_t s = 0; s <= c->high() && slots[static_cast<size_t>(i)] < 0; ++s) {
      const uint8_t *sl = c->slot(s);
      // Equal length is required before the case-blind comparison, so a name that merely begins
      // with the wanted one does not match.
      if (c->slotpos(s) == -1 || dale_get16(sl + CS_NAMELEN) != len) continue;
      upper(reinterpret_cast<const char *>(sl + CS_NAME), len, have);
      if (std::memcmp(want, have, static_cast<size_t>(len)) == 0) slots[static_cast<size_t>(i)] = s;
    }
    if (slots[static_cast<size_t>(i)] < 0) rc = HSTRACE(DA_RC_CLNOTFOUND);
  }
  da_cluent_t ref;
  // The reference is used for the checks alone. It must not be touched during the exchange, which
  // may close that very table.
  if (rc == 0) rc = reference(fid, &ref);
  for (; rc == 0 && opened < count; ++opened) {
    da_cluent_t &e = ents[static_cast<size_t>(opened)];
    if ((rc = dacluopen(lib, &newnames[opened], &e, nullptr)) != 0) break;
    if (e.fid->hdr->flags & DA_HF_CLMEM1) rc = HSTRACE(DA_RC_CLISMEM);
    else if ((rc = daclucheck(&ref, &e)) == DA_RC_CLNOTMEM && (e.fid->hdr->flags & DA_HF_CLREMOVED))
      rc = HSTRACE(hs_rc(0x80000268));
    if (rc != 0) {
      if (rc == DA_RC_CLNOTMEM) {
        if (failed != nullptr) *failed = opened;
        if (reason != nullptr) std::memcpy(reason, e.fid->hdr->reject, sizeof e.fid->hdr->reject);
      }
      // Counts the refused table, which is open by now, so that the cleanup loop at the end closes
      // it as well. A failed dacluopen leaves the loop earlier and is not counted.
      ++opened;
      break;
    }
  }
  for (int32_t i = 0; rc == 0 && i < count; ++i) {
    const int32_t s = slots[static_cast<size_t>(i)];
    da_cmem_t &m = c->mems[static_cast<size_t>(s)];
    da_cluent_t &e = ents[static_cast<size_t>(i)];
    if (m.fid == nullptr) {
      rc = HSTRACE(DA_RC_INTERNAL);
      break;
    }
    // The old member leaves as removed from a cluster; the cluster's totals follow the exchange.
    c->hdr.rows += e.fid->hdr->rows - m.fid->hdr->rows;
    // Both headers are read before the old table is closed. Replacing a member with 10 deleted
    // rows by one with 4 changes the total by -6.
    c->hdr.deleted += e.fid->hdr->deleted - m.fid->hdr->deleted;
    (void)mark(m.fid, DA_HF_CLMEMBER, DA_HF_CLREMOVED, false);
    hs_rc_t r = DACLOSE(m.fid);
    if (r < 0)
      hslog("dacreplacemem: DACLOSE failed removing member %.*s: Reason=%s\n", static_cast<int>(m.name.len),
            m.name.name, hserrtxt(r));
    // The new table goes into the same slot, so the order of the members is kept. The name follows
    // only now because the message above had to show the old one.
    m.fid = e.fid;
    m.name.len = std::min<uint16_t>(e.fid->fcb->namelen, 32);
    std::memcpy(m.name.name, e.fid->fcb->name, m.name.len);
    uint8_t *sl = c->slot(s);
    dale_put16(sl + CS_NAMELEN, m.name.len);
    // The field is zeroed first, so that a shorter name leaves no tail of the longer one before
    // it.
    std::memset(sl + CS_NAME, 0, 32);
    std::memcpy(sl + CS_NAME, m.name.name, m.name.len);
    // The cluster owns the table from here on; without this the cleanup loop would close a live
    // member.
    e.fid = nullptr;
    if ((r = mark(m.fid, 0, DA_HF_CLMEMBER, false)) != 0) {
      hslog("dacreplacemem: daflfcb failed adding member %.*s: Reason=%s\n", static_cast<int>(m.name.len),
            m.name.name, hserrtxt(r));
      rc = r;
    }
  }
  if (rc == 0) {
    // The row ranges of every member after the exchange.
    int64_t at = 0;
    // One replacement of a different size shifts the members after it, so the ranges are rebuilt
    // from row 1. Members of 10, 0 and 5 rows get 1 to 10, 11 to 10 (empty) and 11 to 15.
    for (da_cmem_t &m : c->mems) {
      if (m.fid == nullptr) continue;
      m.first = at + 1;
      at += m.fid->hdr->rows;
      m.last = at;
    }
    c->hdr.valE = when;
    c->status |= DA_CD_HEAD | DA_CD_XOE;
    if ((rc = dacflush(c)) != 0)
      hslog("dacreplacemem: dacflush failed for cluster %.*s: Reason=%s\n", static_cast<int>(c->name.len),
            c->name.name, hserrtxt(rc));
  }
  const hs_rc_t cr = dacclose(fid);
  if (rc == 0 && cr != 0) rc = cr;
  // Closes what the exchange did not take over: the tables opened before a failure, including a
  // refused one.
  for (int32_t i = 0; i < opened; ++i) dacluclose(&ents[static_cast<size_t>(i)]);
  return rc;
}

// Works on the table's own header alone; no cluster is opened and no member table is changed.
hs_rc_t dacfixmem(da_fid_t *fid) {
  if (fid == nullptr || fid->fcb == nullptr) return HSTRACE(DA_RC_BADARG);
  return mark(fid, DA_HF_CLMEMBER | DA_HF_CLREMOVED, 0, true);
}
