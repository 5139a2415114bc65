// YOEWSE and hpwhplan: the request's stored WHERE tree planned once per member of the open table into its
// WHERE contexts (pre-evaluated against the members' stored ranges for a value-partitioned cluster), the
// members' status words summed up into the handle's, and the outcome with the planning trace.
#include "hpwhplan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "dacdf.h"
#include "dafidops.h"
#include "daidx.h"
#include "daiom.h"
#include "dariom.h"
#include "dastrpset.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hpfryoe.h"
#include "hpgcb.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsopt.h"
#include "hssrvlib.h"
#include "ixrowset.h"
#include "rllwrap.h"
#include "vnwhere.h"
#include "wheval4.h"
#include "whinitsrv.h"
#include "whixkeep.h"
#include "whmeta.h"
#include "whpkload.h"
#include "whprembreval.h"
#include "whtotext.h"
#include "whunpacksrv.h"
#include "xomem.h"
#include "xowhere.h"
#include "zbtext.h"

namespace {

constexpr uint32_t kStoredText = 0x80000;   // header flag: the table keeps the client's tree as its text
constexpr uint32_t kPruned = 0x80000000u;   // added to a member decided as always true or always false

// The member count of the table (information code 10; a plain table has one member).
int32_t membercount(da_fid_t *fid) {
  if (fid->cfcb == nullptr) return 1;
  int32_t n = 0;
  if (DAINFO(fid, 10, &n, nullptr) != 0) return 0;
  return n;
}

// The table object of member i (information code 5 with the record {i, 0, 0}; a plain table is its own
// member) into *out. 0 or the information code's failure.
hs_rc_t memberof(da_fid_t *fid, int32_t i, da_fid_t **out) {
  *out = nullptr;
  if (fid->cfcb == nullptr) {
    if (i == 0) *out = fid;
    return 0;
  }
  alignas(8) uint8_t rec[96] = {};
  std::memcpy(rec, &i, 4);
  const hs_rc_t rc = DAINFO(fid, 5, rec, nullptr);
  if (rc != 0) return rc;
  std::memcpy(out, rec + 64, sizeof *out);
  return 0;
}

// The connection's planning trace file replaced by a new anonymous file (the old one is closed); the new
// file, or null when none could be made.
FILE *newtrace(HPDGCB *gcb) {
  if (gcb == nullptr) return nullptr;
  if (gcb->out != nullptr) {
    std::fclose(gcb->out);
    gcb->out = nullptr;
  }
  const char *dir = getenv("TMPDIR");
  const int fd = ::open(dir != nullptr && dir[0] != '\0' ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    gcb->out = fdopen(fd, "w+");
    if (gcb->out == nullptr) ::close(fd);
  } else {
    gcb->out = std::tmpfile();
  }
  return gcb->out;
}

// The candidate index names of the request: nameslen / 32 names, each with its length without trailing
// blanks.
hs_rc_t names(hp_whctx_t &e, const char *src, int32_t nameslen) {
  const int32_t n = nameslen / 32;
  hsmemfre(e.ix_names);
  e.ix_names = nullptr;
  e.ix_name_count = 0;
  if (n <= 0) return 0;
  e.ix_names = static_cast<wh_exclidx_t *>(hsmemcal(static_cast<size_t>(n), sizeof(wh_exclidx_t)));
  if (e.ix_names == nullptr) return HP_RC_NOMEMH;
  for (int32_t i = 0; i < n; ++i) {
    const char *p = src + static_cast<size_t>(i) * 32;
    e.ix_names[i].namelen = static_cast<int16_t>(zlentrim(p, 32));
    std::memcpy(e.ix_names[i].name, p, static_cast<size_t>(e.ix_names[i].namelen));
  }
  e.ix_name_count = n;
  return 0;
}

// The indexes this open has defined and queued for the index status request are left out of its plans:
// their files hold no keys until that request loads them, so a plan through one could not open it (and a
// clause on its column failed the WHERE set). Their names join the member's excluded list.
hs_rc_t queuedout(hp_yoehdl_t *t, hp_whctx_t &e) {
  int32_t n = 0;
  for (const hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) n += (h->flags & HP_IXH_DEFINING) != 0 ? 1 : 0;
  if (n == 0) return 0;
  const int32_t have = e.ix_names != nullptr && e.ix_name_count > 0 ? e.ix_name_count : 0;
  auto *grown = static_cast<wh_exclidx_t *>(hsmemcal(static_cast<size_t>(have + n), sizeof(wh_exclidx_t)));
  if (grown == nullptr) return HP_RC_NOMEMH;
  if (have > 0) std::memcpy(grown, e.ix_names, static_cast<size_t>(have) * sizeof(wh_exclidx_t));
  int32_t k = have;
  for (const hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    if ((h->flags & HP_IXH_DEFINING) == 0) continue;
    const int32_t len = h->namelen < 0 ? 0 : (h->namelen > 32 ? 32 : h->namelen);
    grown[k].namelen = static_cast<int16_t>(len);
    std::memcpy(grown[k].name, h->name, static_cast<size_t>(len));
    ++k;
  }
  hsmemfre(e.ix_names);
  e.ix_names = grown;
  e.ix_name_count = k;
  return 0;
}

// The planning flags of a member.
uint32_t planflags(hp_yoehdl_t *t, da_fid_t *m) {
  HPDGCB *gcb = t->gcb;
  uint32_t f = 0;
  if (gcb != nullptr && gcb->whereaudit != 0 && gcb->auditpipe > 0) f |= 0x10;
  const int64_t unit = m->hdr != nullptr ? m->hdr->dmrows : 0;
  if ((t->state & HP_OS_NOINDEX) != 0 || unit % 32 != 0) f |= 0x1;
  if ((t->wh_options & 0x4) != 0) f |= 0x4;
  if ((t->wh_options & 0x1) != 0) {
    f |= 0x2;
  } else if ((t->openflags & 0x1000000) == 0 && gcb != nullptr &&
             hsoptyes(static_cast<const hs_opttab_t *>(gcb->opttab), "WHERECOSTING")) {
    f |= 0x8;
  }
  return f;
}

// Plans member i; *status gets its word. 0 or a failure.
hs_rc_t planmember(hp_yoehdl_t *t, hp_whctx_t &e, const wh_stored_t *where, uint32_t flags, FILE *trace) {
  HPDGCB *gcb = t->gcb;
  auto *m = static_cast<da_fid_t *>(e.member);
  for (int retries = 0;;) {
    e.wh_status = 0;
    int32_t threads = gcb != nullptr && gcb->maxwhthreads > 0 ? gcb->maxwhthreads : 1;
    // The group-by state is offered key probing; not under the record-level proxy, which evaluates the
    // index part of a clause on the rows too.
    whgs_t *gs = t->grpctx != nullptr && hpgcblist.mode != HP_MODE_RLS ? t->grpctx->state : nullptr;
    const hs_rc_t rc = whinitsrv(t->nls_enc, where, m, flags, &threads, &e.wh_status, trace, e.ix_name_count,
                                 e.ix_names, gcb, gs, &e.where_handle);
    if (rc < 0) return rc;
    if (threads > 0 && threads < t->wh_threads) t->wh_threads = threads;
    const uint32_t s = e.wh_status;
    if ((s & (WH_ALWAYS_TRUE | WH_ALWAYS_FALSE | WH_SEGNONE)) != 0 || (s & EVAL1) == 0) return 0;
    const uint32_t retry = s & 0x30;
    if (retry == 0x30) {
      // The planner wants the table's index list: the indexes of the kind it asks for are added to the
      // candidate list and the member is planned again.
      if (retries > 0) return HP_RC_WHRETRY;
      const hs_rc_t lrc = hpwhixlist(&e, m);
      if (lrc != 0) return lrc;
      ++retries;
      continue;
    }
    if (retry == 0x10) {
      if (retries > 0 && (flags & 0x2) == 0) return HP_RC_WHRETRY;
      if ((flags & 0x2) == 0) {
        flags |= 0x2;
      } else {
        flags = (flags & ~0x2u) | 0x1;
        t->state |= HP_OS_WARN777;
      }
      ++retries;
      continue;
    }
    return 0;
  }
}

}  // namespace

hs_rc_t hpwhcinit(hp_yoehdl_t *t) {
  if (t == nullptr || t->table == nullptr) return HP_RC_BADID;
  if (t->wherectx == nullptr) {
    auto *fid = static_cast<da_fid_t *>(t->table);
    int32_t n = membercount(fid);
    if (n < 1) {
      hslog("Assertion failed: %s/%d\n", "hp/src/hpoewse", __LINE__);
      n = 1;
    }
    auto *c = static_cast<hp_whctx_t *>(hsmemcal(static_cast<size_t>(n), sizeof(hp_whctx_t)));
    if (c == nullptr) return HP_RC_NOMEMH;
    for (int32_t i = 0; i < n; ++i) {
      da_fid_t *m = nullptr;
      const hs_rc_t rc = memberof(fid, i, &m);
      if (rc != 0) {
        hsmemfre(c);
        return rc;
      }
      c[i].member_no = i;
      c[i].member = m;
      if (m != nullptr) m->ownerhdl = t;
      // A plain table object keeps the indexes its plans open until it closes, so that the next clause
      // finds them open; a table shared with other processes opens them for every clause, to see their
      // changes.
      if (m != nullptr && m->fcb != nullptr && m->ops == nullptr && m->ixdisp == nullptr && !m->share_ok &&
          hpgcblist.mode != HP_MODE_RLS) {
        (void)whixkeepon(m);
      }
    }
    t->wherectx = c;
    t->wh_members = n;
  }
  t->wh_first_member = t->wh_last_member = -1;
  return 0;
}

hs_rc_t hpwhcrange(hp_yoehdl_t *t) {
  auto *c = static_cast<hp_whctx_t *>(t->wherectx);
  if (c == nullptr) return HP_RC_BADID;
  const auto *fid = static_cast<const da_fid_t *>(t->table);
  // The table object's working unit size (set by the planning), else the table's own.
  int64_t unit = fid->unitsize > 0 ? fid->unitsize : (fid->hdr != nullptr ? fid->hdr->dmrows : 0);
  if (unit < 1) unit = 1;
  const int64_t first = t->obs_first > 0 ? t->obs_first : 1;
  const int64_t last = t->obs_last > 0 ? t->obs_last : (fid->hdr != nullptr ? fid->hdr->rows : 0);
  t->wh_block_max = 0;
  t->wh_first_member = t->wh_last_member = -1;
  int64_t b = 1;
  for (int32_t i = 0; i < t->wh_members; ++i) {
    hp_whctx_t &e = c[i];
    e.first_obs = e.last_obs = 0;
    e.first_unit = e.last_unit = e.next_unit = e.unit_count = e.nextblock = e.batchstate = 0;
    auto *m = static_cast<da_fid_t *>(e.member);
    if (m == nullptr) continue;
    int32_t blocks = 0;
    const hs_rc_t rc = DAINFO(m, 2, &blocks, nullptr);
    if (rc != 0) return rc;
    e.block_info = blocks;
    if (blocks > t->wh_block_max) t->wh_block_max = blocks;
    const int64_t n = m->hdr != nullptr ? m->hdr->rows : 0;
    if (n > 0 && b + n - 1 >= first && b <= last) {
      e.first_obs = (first > b ? first : b) - b + 1;
      e.last_obs = (b + n - 1 < last ? b + n - 1 : last) - b + 1;
      e.first_unit = static_cast<int32_t>((e.first_obs - 1) / unit);
      e.last_unit = static_cast<int32_t>((e.last_obs - 1) / unit);
      e.unit_count = e.last_unit - e.first_unit + 1;
      e.next_unit = e.first_unit;
      if (t->wh_first_member < 0) t->wh_first_member = i;
      t->wh_last_member = i;
    }
    b += n;
  }
  return 0;
}

hs_rc_t hpwhcfull(hp_yoehdl_t *t) {
  auto *c = static_cast<hp_whctx_t *>(t->wherectx);
  if (c == nullptr) return HP_RC_BADID;
  if (t->obs_first > 1) return HP_RC_OBSSTART;
  const auto *fid = static_cast<const da_fid_t *>(t->table);
  const int64_t first = t->obs_first > 0 ? t->obs_first : 1;
  const int64_t last = t->obs_last > 0 ? t->obs_last : (fid->hdr != nullptr ? fid->hdr->rows : 0);
  t->wh_first_member = 0;
  t->wh_last_member = t->wh_members - 1;
  for (int32_t i = 0; i < t->wh_members; ++i) {
    if (c[i].member == nullptr) continue;
    c[i].first_obs = first;
    c[i].last_obs = last;
    c[i].first_unit = c[i].last_unit = 0;
  }
  return 0;
}

namespace {

hs_rc_t plan(hp_yoehdl_t *t, const void *tree, int32_t len, const char *inames, int32_t nameslen) {
  auto *fid = static_cast<da_fid_t *>(t->table);
  if (fid == nullptr || fid->hdr == nullptr) return HP_RC_BADID;
  HPDGCB *gcb = t->gcb;
  // 5. A table that keeps the client's tree as its stored text: only an output or update open with WRITE
  // may change it.
  if ((fid->hdr->flags & kStoredText) != 0) {
    t->wh_options &= ~0x2u;
    if (t->open_mode == 0 || (t->acl_rights & HP_AM_WRITE) == 0) return HP_RC_STEXTRO;
    const hs_rc_t rc = hpgcblist.mode == HP_MODE_RLS ? hpstrpset(fid, static_cast<const char *>(tree), len)
                                                    : dastrpset(fid, tree, len);
    if (rc == 0) t->wh_state = WH_SEGALL;
    return rc;
  }
  // 6. The member table.
  hs_rc_t rc = hpwhcinit(t);
  if (rc != 0) return rc;
  auto *c = static_cast<hp_whctx_t *>(t->wherectx);
  // 7. The planning trace goes into a new file of the connection.
  FILE *trace = (t->wh_options & 0x2) != 0 ? newtrace(gcb) : nullptr;
  // 8. The working unit size.
  fid->unitsize = fid->hdr->dmrows;
  t->wh_threads_open = t->wh_threads;
  // 9. Members on other servers: opened, and each context's member object refreshed.
  int32_t remote = 0;
  if (fid->cfcb != nullptr) {
    int32_t grid = 0;
    if ((rc = DAINFO(fid, 17, &grid, nullptr)) != 0) return rc;
    if (grid != 0) {
      remote = 1;
      int32_t n = 0;
      if ((rc = DAINFO(fid, 10, &n, nullptr)) != 0) return rc;
      if ((rc = dacopengridmembers(fid, n)) != 0) return rc;
      // A grid member has no table object here (its member information hands none): the clause reaches it
      // through its engine member handle, which the cluster keeps.
      for (int32_t i = 0; i < t->wh_members; ++i) {
        da_fid_t *m = nullptr;
        if ((rc = memberof(fid, i, &m)) != 0) return rc;
        c[i].member = m;
        if (m != nullptr) m->ownerhdl = t;
        if ((rc = dacgridxmem(fid, i, &c[i].xmember)) != 0) return rc;
      }
    }
  }
  // 10. A value-partitioned cluster's range keys.
  const wh_stored_t where{tree, static_cast<size_t>(len)};
  if (fid->cfcb != nullptr) {
    int32_t kind = 0;
    if (DAINFO(fid, 12, &kind, nullptr) == 0 && kind == 5) {
      whpkfree(t->wh_rangekeys);
      t->wh_rangekeys = nullptr;
      int32_t members = 0;
      if ((rc = whpkload(fid, &where, &members, &t->wh_rangekeys)) != 0) return rc;
    }
  }
  // 11.
  t->wh_true_members = t->wh_false_members = 0;
  t->wh_state = WH_SEGNONE;
  wh_node_t *unpacked = nullptr;
  int32_t accepted = 0;
  if (remote && (rc = whunpacksrv(&where, &unpacked, fid)) != 0) return rc;
  // 12. A read share while the members are planned.
  const bool shared = fid->share_ok;
  if (shared && (rc = DASETSHARE(fid, DA_SHRREAD)) != 0) {
    (void)DASETSHARE(fid, DA_SHRCLEAR);
    whfree(&unpacked, nullptr, whtablefns(fid));
    return rc;
  }
  bool constant = false;
  int32_t nomembers = 0;
  // The group-by's key-probe decision is taken anew for this clause.
  if (t->grpctx != nullptr) whgsprobeclear(t->grpctx->state);
  for (int32_t i = 0; i < t->wh_members && rc == 0; ++i) {
    hp_whctx_t &e = c[i];
    hsmemfre(e.ix_names);
    e.ix_names = nullptr;
    e.ix_name_count = 0;
    auto *m = static_cast<da_fid_t *>(e.member);
    if (remote) {
      if (e.xmember == nullptr) continue;
      if (xowhere(e.xmember, unpacked) == 0) {
        e.wh_status = WH_SEGALL;
        ++accepted;
      } else {
        e.wh_status = WH_SEGNONE;
      }
    } else {
      if (m == nullptr) continue;
      if (nameslen > 0 && (rc = names(e, inames, nameslen)) != 0) break;
      if (m == fid && (rc = queuedout(t, e)) != 0) break;
      e.wh_status = 0;
      if (m->hdr == nullptr || m->hdr->rows - m->hdr->deleted <= 0) {
        e.wh_status = WH_ALWAYS_FALSE;
      } else if (t->wh_rangekeys != nullptr &&
                 (rc = whprembreval(t->wh_rangekeys, trace, i, &e.wh_status)) != 0) {
        break;
      }
      if (e.wh_status == 0) {
        rc = planmember(t, e, &where, planflags(t, m), trace);
        if (rc != 0) break;
        hsmemfre(e.ix_names);
        e.ix_names = nullptr;
        e.ix_name_count = 0;
        hs_rc_t fin = 0;
        if ((e.wh_status & WH_SEGLIST) != 0 && e.where_handle != nullptr) {
          fin = whgetseglist(e.where_handle, &e.seglist);
        } else if ((e.wh_status & EVAL4) != 0 && e.where_handle != nullptr) {
          if (e.rowset != nullptr) ixslfree(e.rowset);
          e.rowset = nullptr;
          fin = wheval4(e.where_handle, &e.rowset);
        }
        if (fin < 0) {
          rc = fin;
          break;
        }
        if (fin == 0) {
          // The WHERE audit record of the member's clause (written only when the connection audits).
          hpaudwh(t, whplantext(e.where_handle));
          if ((e.wh_status & (WH_ALWAYS_TRUE | WH_ALWAYS_FALSE)) != 0 && e.where_handle != nullptr) {
            (void)vnwhfree(e.where_handle);
            e.where_handle = nullptr;
          }
        }
      }
    }
    // Accumulate into the handle.
    if ((e.wh_status & WH_CONSTONE) != 0) constant = true;
    if ((e.wh_status & WH_ALWAYS_TRUE) != 0) {
      ++t->wh_true_members;
      e.wh_status |= kPruned | WH_SEGALL;
    } else if ((e.wh_status & WH_ALWAYS_FALSE) != 0) {
      ++t->wh_false_members;
      e.wh_status |= kPruned | WH_SEGALL;
    }
    t->wh_state |= e.wh_status & ~(WH_ALWAYS_TRUE | WH_ALWAYS_FALSE | WH_SEGNONE);
    if ((e.wh_status & WH_SEGNONE) != 0) ++nomembers;
  }
  if (trace != nullptr) std::fflush(trace);
  // 14.
  if (shared) (void)DASETSHARE(fid, DA_SHRCLEAR);
  // 15. The grid members remember the clause they were handed: it is kept with the contexts (freed with
  // them), the one an earlier clause left freed once no member remembers it.
  if (remote) {
    t->wh_threads = accepted;
    wh_node_t *old = c[0].xtree;
    c[0].xtree = unpacked;
    unpacked = old;
    for (int32_t i = 0; i < t->wh_members && unpacked != nullptr; ++i)
      if (c[i].xmember != nullptr && c[i].xmember->where == unpacked) c[i].xmember->where = nullptr;
  }
  whfree(&unpacked, nullptr, whtablefns(fid));
  if (rc != 0) return rc;
  // 16. The summary.
  if (t->wh_state != WH_SEGNONE && nomembers == 0) t->wh_state &= ~WH_SEGNONE;
  if (t->wh_true_members == t->wh_members) {
    t->wh_state = constant ? (WH_ALWAYS_TRUE | WH_CONSTONE) : WH_ALWAYS_TRUE;
  } else if (t->wh_false_members == t->wh_members) {
    t->wh_state = WH_ALWAYS_FALSE;
  }
  return 0;
}

}  // namespace

hs_rc_t hpwhplan(hp_yoehdl_t *t, const void *tree, int32_t len, const char *inames, int32_t nameslen) {
  if (t == nullptr) return HP_RC_BADID;
  const hs_rc_t rc = plan(t, len > 0 ? tree : nullptr, len > 0 ? len : 0, inames, nameslen > 0 ? nameslen : 0);
  if (rc != 0) (void)hpfrwhc(t);
  return rc;
}

void hpoewse(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  hp_yoehdl_t *t = hpyoeget(gcb, id, "hp/src/hpoewse", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  int32_t l1 = body.i32();
  if (body.bad || l1 < 0 || l1 > body.len - body.pos) {
    call->status = HP_RC_NOBODY;
    return;
  }
  const char *tree = l1 > 0 ? body.bytes(l1) : nullptr;
  int32_t l2 = body.i32();
  if (body.bad || l2 < 0 || l2 > body.len - body.pos) l2 = 0;
  const char *inames = l2 > 0 ? body.bytes(l2) : nullptr;
  // A body that ends early reads its missing option word as 0.
  const int32_t options = body.len - body.pos >= 4 ? body.i32() : 0;
  // 2. Delivery stops; the group-by context is marked while the clause is planned.
  (void)hpstopdp(t, (options & 1) != 0 && t->datasock >= 0 ? HP_SD_CLOSESOCK : 0);
  if (t->ixreadctx != nullptr) (void)hpfrixc(t);
  if (t->grpctx != nullptr) t->grpctx->flags |= HP_GC_WHPLAN;
  int32_t outcome = 0;
  char *text = nullptr;
  int64_t tlen = 0;
  // 3. No clause: the contexts go, once the reply is out. Their release (an index's pre-evaluation among
  // them) answers nothing, and the client's next request, mostly the new clause, waits for this thread
  // anyway; the reply need not wait for it.
  const bool drop = l1 == 0;
  if (!drop) {
    const hs_rc_t rc = plan(t, tree, l1, inames, l2);
    if (rc != 0) {
      if (t->grpctx != nullptr) t->grpctx->flags &= ~HP_GC_WHPLAN;
      (void)hpfrwhc(t);
      call->status = rc;
      return;
    }
    // 17. The outcome.
    const uint32_t s = t->wh_state;
    if ((s & 0x7000) == WH_SEGALL) {
      outcome = 1;
    } else if ((s & WH_ALWAYS_TRUE) != 0) {
      outcome = 2;
    } else if ((s & WH_ALWAYS_FALSE) != 0) {
      outcome = 3;
    } else if ((s & WH_SEGNONE) != 0) {
      (void)hpfrwhc(t);
    }
    // 18. The trace, when the open asked for it: the whole of the connection's trace file.
    if ((t->wh_options & 0x2) != 0 && gcb->out != nullptr) {
      std::fflush(gcb->out);
      if (hsfslurp(fileno(gcb->out), &text, &tlen) != 0 || tlen <= 0) {
        hsmemfre(text);
        text = nullptr;
        tlen = 0;
      }
    }
  }
  if (t->grpctx != nullptr) t->grpctx->flags &= ~HP_GC_WHPLAN;
  // 19. The reply: outcome, trace length and trace.
  // The slurped length counts the NUL after the text.
  const int32_t T = tlen > 1 ? static_cast<int32_t>(tlen - 1) : 0;
  char *extra = static_cast<char *>(hsmemget(static_cast<size_t>(8 + T)));
  if (extra == nullptr) {
    hsmemfre(text);
    if (drop) (void)hpfrwhc(t);
    call->status = HP_RC_NOMEMH;
    return;
  }
  hpput32(extra, static_cast<uint32_t>(outcome));
  hpput32(extra + 4, static_cast<uint32_t>(T));
  if (T > 0) std::memcpy(extra + 8, text, static_cast<size_t>(T));
  const hs_rc_t rc = hprplymsg(gcb, 25, 0, false, extra, 8 + T);
  hsmemfre(extra);
  hsmemfre(text);
  if (drop) (void)hpfrwhc(t);
  if (rc != 0) call->status = rc;
}

hs_rc_t hpwhixlist(hp_whctx_t *e, void *member) {
  auto *m = static_cast<da_fid_t *>(member);
  if (e == nullptr || m == nullptr) return HP_RC_BADID;
  // The table's index names in the order of its index list (a handle with a list of its own uses that).
  std::vector<da_idxname_t> list;
  if (!m->ownidx.empty()) {
    for (const da_fididx_t &x : m->ownidx) list.push_back(x.name);
  } else if (m->fcb != nullptr) {
    std::lock_guard<std::mutex> g(m->fcb->mtx);
    list = m->fcb->idxnames;
  }
  const int32_t have = e->ix_name_count > 0 && e->ix_names != nullptr ? e->ix_name_count : 0;
  const size_t cap = static_cast<size_t>(have) + list.size();
  if (cap == 0) return 0;
  auto *grown = static_cast<wh_exclidx_t *>(hsmemcal(cap, sizeof(wh_exclidx_t)));
  if (grown == nullptr) return HP_RC_NOMEMH;
  if (have > 0) std::memcpy(grown, e->ix_names, static_cast<size_t>(have) * sizeof(wh_exclidx_t));
  int32_t n = have;
  for (const da_idxname_t &x : list) {
    da_icbpub_t *q = nullptr;
    const hs_rc_t rc = DAQUERYICB(m, x.name, x.len, &q);
    if (rc != 0 || q == nullptr) {
      hsmemfre(grown);
      hsmemfre(e->ix_names);
      e->ix_names = nullptr;
      e->ix_name_count = 0;
      return rc != 0 ? rc : HP_RC_BADID;
    }
    if ((q->flags & 0x60) != 0x20) continue;
    const int32_t len = q->namelen < 0 ? 0 : (q->namelen > 32 ? 32 : q->namelen);
    grown[n].namelen = static_cast<int16_t>(len);
    std::memcpy(grown[n].name, q->name, static_cast<size_t>(len));
    ++n;
  }
  hsmemfre(e->ix_names);
  e->ix_names = grown;
  e->ix_name_count = n;
  return 0;
}
