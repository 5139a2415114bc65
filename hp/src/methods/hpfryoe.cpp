// The teardown of open tables, libraries and utility files. Every part is released in its fixed order, each
// failure logged and the teardown carried on; a table the client wrote is kept, put in place of its member,
// or deleted. A replace never leaves the name without a whole member: the old member is moved aside under a
// scratch name, the new one renamed to the name, and only then the old one deleted.
#include "hpfryoe.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "acstore.h"
#include "dabuf.h"
#include "dacdf.h"
#include "daio.h"
#include "damember.h"
#include "damlock.h"
#include "dafidops.h"
#include "dafprim.h"
#include "dapub.h"
#include "dariom.h"
#include "datemp.h"
#include "hpaccess.h"
#include "hpaside.h"
#include "hpauniq.h"
#include "hpdedop.h"
#include "hpfrhdp.h"
#include "whinitj.h"
#include "whnode.h"
#include "xomem.h"
#include "hpgcb.h"
#include "hpgetterm.h"
#include "hphdl.h"
#include "hphelas.h"
#include "hpixh.h"
#include "hpmemq.h"
#include "hplmt.h"
#include "hpobs.h"
#include "hpoeopn.h"
#include "hprdfree.h"
#include "hprmdir.h"
#include "hpsock.h"
#include "hpsunfree.h"
#include "hskeybld.h"
#include "ppsbyclu.h"
#include "hptktrans.h"
#include "hserrtxt.h"
#include "hsidt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsnls.h"
#include "hsthread.h"
#include "ixfault.h"
#include "ixfile.h"
#include "ixrowset.h"
#include "sormerge.h"
#include "srfile.h"
#include "srfiledel.h"
#include "vnwhere.h"
#include "hpoegrp.h"
#include "whgsfree.h"
#include "whpkfree.h"
#include "zutadup.h"
#include "rllwrap.h"

hp_mlkent_t *hp_mlklist = nullptr;
std::mutex hp_mlkmutex;

namespace {

da_memname_t memname(const char *name, int32_t len) {
  da_memname_t n;
  n.len = static_cast<uint16_t>(std::clamp<int32_t>(len, 0, 32));
  std::memcpy(n.name, name, n.len);
  return n;
}

// The member delete and rename pass the fault hook first (operations "DADELETE" and "DARENAME", the rule's
// index name matching the deleted member or the rename's new name), so a test can fail a chosen one in a
// server it starts. Given the proxy's shared library they go through its operations.
hs_rc_t da_del(void *lib, const char *name, int32_t len, const char type[8], void *enc) {
  if (hs_rc_t rc = 0; ixfaultchk("DADELETE", name, len, &rc)) return rc;
  const da_memname_t n = memname(name, len);
  return rlmdfdel(lib, &n, type, static_cast<mdf_encparms *>(enc));
}

hs_rc_t da_ren(void *lib, const char *from, int32_t fromlen, const char type[8], const char *to, int32_t tolen,
               void *enc) {
  if (hs_rc_t rc = 0; ixfaultchk("DARENAME", to, tolen, &rc)) return rc;
  const da_memname_t a = memname(from, fromlen), b = memname(to, tolen);
  return rlmdfren(lib, &a, type, &b, type, static_cast<mdf_encparms *>(enc));
}

hs_rc_t da_exists(void *lib, const char *name, int32_t len, const char type[8]) {
  return hpdaexs(static_cast<da_lib_t *>(lib), name, len, type, nullptr);
}

// Closes a socket when it is open.
void close_sock(int32_t *s) {
  if (*s >= 0) ::close(*s);
  *s = -1;
}

void log_replace(const hp_yoehdl_t *t, const char *op, hs_rc_t rc) {
  hslog("Member %.*s not replaced(%s failed): Reason=%s\n", static_cast<int>(t->namelen), t->name, op, hserrtxt(rc));
}

// Deletes the resource ACL of the member that this open created; a missing ACL is not a failure.
void tokens(const hp_yoehdl_t *t, hp_usertok_t *user, hp_usertok_t *owner) {
  std::memset(user->b, 0, sizeof user->b);
  if (t->gcb != nullptr) std::memcpy(user->b, t->gcb->token, sizeof user->b);
  std::memcpy(owner->b, t->owner, sizeof owner->b);
}

void delete_own_acl(hp_yoehdl_t *t) {
  auto *s = t->lib != nullptr ? static_cast<acl_handle *>(t->lib->acl) : nullptr;
  if (s == nullptr) return;
  char key[128] = {};
  acpkres(t->name, t->namelen, t->memtype, key);
  hp_usertok_t user, owner;
  tokens(t, &user, &owner);
  const hs_rc_t rc = acrsdel(s, &user, &owner, 1, key, 0);
  if (rc != 0 && rc != HP_RC_NOACL)
    hslog("Unable to delete ACL %.*s on close: Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(rc));
}

// The fate of the stored table after its close; the status that replaces the close's, or `result`.
hs_rc_t table_fate(hp_yoehdl_t *t, void *lib, uint32_t flags, hs_rc_t result) {
  mdf_encparms none;
  void *enc = (t->encflags & HP_ENC_ANY) != 0 && t->enc != nullptr ? static_cast<void *>(t->enc) : &none;
  const bool discard = (flags & HP_FR_DISCARD) != 0;
  const char *phys = t->physname != nullptr && t->physlen > 0 ? t->physname : t->name;
  const int32_t physlen = t->physname != nullptr && t->physlen > 0 ? t->physlen : t->namelen;
  auto del_phys = [&]() {
    const hs_rc_t rc = hp_daops.del(lib, phys, physlen, t->memtype, enc);
    if (rc < 0) {
      hslog("Unable to delete %.*s on close: Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(rc));
      result = rc;
    }
    return rc;
  };
  if ((t->openflags & HP_OE_OUTPUT) != 0) {
    if (discard) {
      (void)del_phys();
      if ((t->replflags & HP_RP_OWNACL) != 0) delete_own_acl(t);
    } else if ((t->replflags & HP_RP_REPLACE) != 0) {
      // The old member goes aside under a "$" name first, so that the name always holds a whole member.
      bool placed = false;
      const hs_rc_t rc = hpmbrplace(lib, t->name, t->namelen, t->memtype, phys, physlen, enc, &placed);
      if (!placed) {
        log_replace(t, "DARENAME", rc);
        (void)hp_daops.del(lib, phys, physlen, t->memtype, enc);
        return rc;
      }
      if (rc != 0) result = rc;
    }
  } else if (discard) {
    if ((t->aclmask & HP_AM_ALTER) == 0) return HSTRACE(HP_RC_NOALTER);
    if (del_phys() >= 0 && (t->aclmask & HP_AM_ACLTAB) == 0 && t->lib != nullptr && t->lib->acl != nullptr) {
      char key[128] = {};
      acpkres(t->name, t->namelen, t->memtype, key);
      hp_usertok_t user, owner;
      tokens(t, &user, &owner);
      const hs_rc_t rc = hpacdel(t->lib, &user, &owner, HP_MT_TABLE, key);
      if (rc != 0 && rc != HP_RC_NOACL) {
        hslog("Unable to delete ACL %.*s on close: Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(rc));
        result = rc;
      }
    }
  }
  return result;
}

template <typename T>
void unlink_from(T **head, T *e) {
  if (e->prev != nullptr) e->prev->next = e->next;
  else if (*head == e) *head = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  e->next = e->prev = nullptr;
}

}  // namespace

hp_daops_t hp_daops = {da_del, da_ren, da_exists};

hs_rc_t hpmbrplace(void *lib, const char *name, int32_t len, const char type[8], const char *from, int32_t fromlen,
                   void *enc, bool *placed) {
  *placed = false;
  char aside[8];
  bool moved = false;
  hs_rc_t rc = hp_daops.exists(lib, name, len, type);
  if (rc == 0) {
    if ((rc = hpasidenm(lib, type, aside)) != 0) return rc;
    if ((rc = hp_daops.ren(lib, name, len, type, aside, 8, enc)) != 0) {
      // A rename that failed part way may have moved the member (its metadata file first): it goes back.
      if (hp_daops.exists(lib, aside, 8, type) == 0) {
        const hs_rc_t back = hp_daops.ren(lib, aside, 8, type, name, len, enc);
        if (back != 0)
          hslog("Member %.*s kept as %.8s: Reason=%s\n", static_cast<int>(len), name, aside, hserrtxt(back));
      }
      return rc;
    }
    moved = true;
  } else if (rc != HP_RC_NOMEMBER) {
    return rc;
  }
  if ((rc = hp_daops.ren(lib, from, fromlen, type, name, len, enc)) != 0) {
    // A rename that failed part way may have given the name to the new table: it goes back to its own name
    // first, so that the old member can take the name again.
    if (hp_daops.exists(lib, from, fromlen, type) != 0 && hp_daops.exists(lib, name, len, type) == 0) {
      const hs_rc_t back = hp_daops.ren(lib, name, len, type, from, fromlen, enc);
      if (back != 0)
        hslog("Member %.*s left with the new table: Reason=%s\n", static_cast<int>(len), name, hserrtxt(back));
    }
    if (moved) {
      const hs_rc_t back = hp_daops.ren(lib, aside, 8, type, name, len, enc);
      if (back != 0)
        hslog("Member %.*s kept as %.8s: Reason=%s\n", static_cast<int>(len), name, aside, hserrtxt(back));
    }
    return rc;
  }
  *placed = true;
  if (moved && (rc = hp_daops.del(lib, aside, 8, type, enc)) != 0) {
    hslog("Member %.*s replaced, its old copy %.8s not deleted(%s failed): Reason=%s\n", static_cast<int>(len), name,
          aside, "DADELETE", hserrtxt(rc));
    return rc;
  }
  return 0;
}

hs_rc_t hpstopdp(hp_yoehdl_t *t, uint32_t flags) {
  hs_rc_t rc = 0;
  if (t->dlv_ctl != nullptr) {
    rc = hpgetterm(t);
  } else if (t->dlv_thread != nullptr) {
    if (flags & HP_SD_RAISE) t->dlv_stop.store(1);
    rc = hsthrjoin(t->dlv_thread, &t->dlv_thread, nullptr);
    t->dlv_thread = nullptr;
    t->dlv_stop.store(0);
  }
  if (flags & HP_SD_CLOSESOCK) close_sock(&t->datasock);
  t->cursor = nullptr;
  return rc;
}

hs_rc_t hpfrwhc(hp_yoehdl_t *t) {
  auto *c = static_cast<hp_whctx_t *>(t->wherectx);
  whpkfree(t->wh_rangekeys);
  t->wh_rangekeys = nullptr;
  if (c != nullptr) {
    // Every member's plan, rows and index names; then element 0's delivery parts and the array.
    for (int32_t m = 0; m < t->wh_members; ++m) {
      hp_whctx_t &e = c[m];
      // A grid member forgets the clause it was handed before that clause is freed below: the member the
      // cluster holds now (a reopen of the cluster may have closed the one the planning saw).
      xo_member_t *xm = nullptr;
      if (e.xmember != nullptr && c->xtree != nullptr &&
          dacgridxmem(static_cast<da_fid_t *>(t->table), m, &xm) == 0 && xm != nullptr && xm->where == c->xtree)
        xm->where = nullptr;
      e.xmember = nullptr;
      if (e.rowset != nullptr) ixslfree(e.rowset);
      if (e.where_handle != nullptr) (void)vnwhfree(e.where_handle);
      hsmemfre(e.ix_names);
      e.rowset = nullptr;
      e.where_handle = nullptr;
      e.ix_names = nullptr;
    }
    if (c->xtree != nullptr) (void)whfree(&c->xtree, nullptr, whtablefns(static_cast<da_fid_t *>(t->table)));
    hsmemfre(c->buf);
    whpkfree(c->keys);
    for (int32_t i = 0; c->items != nullptr && i < c->nitems; ++i) {
      ixslfree(c->items[i].rows);
      if (c->items[i].local != nullptr) (void)vnwhfree(c->items[i].local);
    }
    hsmemfre(c->items);
    for (int32_t i = 0; c->evals != nullptr && i < c->nevals; ++i) {
      hp_wheval_t &e = c->evals[i];
      if (e.end != nullptr) e.end(&e);
      if (e.eval != nullptr && e.eval->release != nullptr) e.eval->release(e.eval);
      if (e.desc != nullptr && (e.desc->flags & HP_WHDESC_OWNED) != 0 && e.desc->release != nullptr)
        e.desc->release(e.desc);
      if (e.release != nullptr) e.release(&e);
      hsmemfre(e.buf);
    }
    hsmemfre(c->evals);
    for (int32_t i = 0; c->scans != nullptr && i < c->nscans; ++i) {
      if (c->scans[i].ix != nullptr) (void)ixclose(c->scans[i].ix);
      hsmemfre(c->scans[i].buf);
    }
    hsmemfre(c->scans);
    hsmemfre(c);
    t->wherectx = nullptr;
  }
  t->wh_members = 0;
  t->wh_state = 0;
  t->wh_block_max = 0;
  t->whrows = t->whhits = 0;
  return 0;
}

hs_rc_t hpfrrbuf(hp_yoehdl_t *t) {
  hsmemfre(t->dlv_slots);
  t->dlv_slots = nullptr;
  t->dlv_workers = t->dlv_slots_cap = 0;
  hsmemfre(t->dlv_units);
  t->dlv_units = nullptr;
  t->dlv_units_n = t->dlv_units_cap = 0;
  hsmemfre(t->rowbuf);
  t->rowbuf = nullptr;
  t->rowbufsize = t->rowbufused = 0;
  return 0;
}

hs_rc_t hpfrbyc(hp_yoehdl_t *t) {
  auto *c = static_cast<hp_byctx_t *>(t->byctx);
  if (c == nullptr) return 0;
  const hs_rc_t last = hpfrbysrc(c);
  if (c->entryunit != nullptr) {
    hpthrnlsfree(c->entryunit);
    hsmemfre(c->entryunit);
    c->entryunit = nullptr;
  }
  c->entry = nullptr;
  hsmemfre(c->req);
  c->req = nullptr;
  if (c->order != nullptr && c->order->free != nullptr) c->order->free(c->order);
  c->order = nullptr;
  if (c->ix != nullptr) (void)ixclose(c->ix);
  c->ix = nullptr;
  c->ixdesc = nullptr;
  c->ixmatch = 0;
  c->dlv_mode = 0;
  return last;
}

hs_rc_t hpfrbysrc(hp_byctx_t *c) {
  if (c == nullptr) return 0;
  hs_rc_t last = 0;
  if (c->merge != nullptr) sor_free(c->merge);
  c->merge = nullptr;
  hsmemfre(c->buf);
  c->buf = nullptr;
  for (int32_t i = 0; c->units != nullptr && i < c->nunits; ++i) {
    void *u = c->units[i].unit;
    if (u == nullptr) continue;
    last = c->byengine ? hpsunfree(static_cast<hp_sunit_t *>(u)) : sorterm(static_cast<sor_ctx_t *>(u));
    if (last != 0) hslog("Assertion failed: %s/%d\n", "hp/src/hputil", 1193);
  }
  hsmemfre(c->units);
  c->units = nullptr;
  c->nunits = 0;
  return last;
}

hs_rc_t hpclsbyc(hp_yoehdl_t *t) {
  auto *c = static_cast<hp_byctx_t *>(t->byctx);
  if (c == nullptr) return 0;
  if (c->sort != nullptr && c->sort->release != nullptr) c->sort->release(c->sort);
  c->sort = nullptr;
  (void)hpfrbyc(t);
  if (c->ix != nullptr) (void)ixclose(c->ix);
  if (c->release != nullptr) c->release(c);
  hsmemfre(c);
  t->byctx = nullptr;
  return 0;
}

hs_rc_t hpfrixc(hp_yoehdl_t *t) {
  auto *c = static_cast<hp_ixctx_t *>(t->ixreadctx);
  if (c == nullptr) return 0;
  if (c->ix != nullptr) (void)ixclose(c->ix);
  hsmemfre(c);
  t->ixreadctx = nullptr;
  return 0;
}

hs_rc_t hpfrgrp(hp_yoehdl_t *t) {
  if (t->grpctx == nullptr) return 0;
  (void)whgsfree(t->grpctx->state);
  hsmemfre(t->grpctx);
  t->grpctx = nullptr;
  return 0;
}

hs_rc_t hpfrkeep(hp_yoehdl_t *t) {
  hsmemfre(t->keep);
  t->keep = nullptr;
  t->nkeep = 0;
  return 0;
}

hs_rc_t hpfryoe(hp_yoehdl_t *t, uint32_t flags) {
  HPDGCB *gcb = t->gcb;
  auto *fid = static_cast<da_fid_t *>(t->table);
  // The storage library itself (in the record-level proxy the domain holds the shared library wrapper).
  void *lib = t->lib != nullptr && t->lib->lib != nullptr ? rlstorelib(t->lib->lib) : fid != nullptr ? fid->lib : nullptr;
  hs_rc_t rc;
  // 1, 2: the data-path listen socket and the work file.
  if (t->listensock >= 0) {
    if (gcb != nullptr) hpdpunreg(gcb, t->listensock);
    else ::close(t->listensock);
    t->listensock = -1;
  }
  if (t->workfile != nullptr) {
    if (t->workfile[0] != '\0' && (rc = srfiledel(t->workfile)) != 0 && rc != SR_RC_NOFILE)
      hslog("hpfryoe: Unable to delete work file %s: Reason=%s\n", t->workfile, hserrtxt(rc));
    hsmemfre(t->workfile);
    t->workfile = nullptr;
  }
  // 3, 4: row delivery stopped (the thread joined with the stopping flag raised), the data-path connection.
  // A delivery that the stop ended (0x8000033e), that the client closed (0x80000391) or stopped (775) is no
  // failure of the close; a failed delivery was logged when it ended.
  if ((rc = hpstopdp(t, HP_SD_RAISE | HP_SD_CLOSESOCK)) < 0 && rc != hs_rc(0x8000033e) && rc != hs_rc(0x80000391))
    hslog("hpfryoe: Row delivery did not stop on %.*s: Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(rc));
  // 5: the lock member table.
  if ((t->openflags & HP_OE_RECLOCK) != 0 && (rc = hpcllmt(t)) != 0)
    hslog("hpfryoe: Lock member table close failed on %.*s: Reason=%s\n", static_cast<int>(t->namelen), t->name,
          hserrtxt(rc));
  // 6: the transcoders and the column transfer service.
  (void)hptrnrdfree(t->trnrd);
  t->trnrd = nullptr;
  (void)hptrnrdfree(t->trnwr);
  t->trnwr = nullptr;
  if (t->colxfer != nullptr && t->colxfer->release != nullptr) t->colxfer->release(t->colxfer);
  t->colxfer = nullptr;
  // 7 to 12: the contexts.
  (void)hpclsbyc(t);
  if (t->lib != nullptr && t->lib->hadoop != nullptr) (void)hpfrhdp(t);
  (void)hpfrwhc(t);
  (void)hpfrgrp(t);
  hpfrrnge(t);
  (void)hpfrixc(t);
  (void)hpfrrbuf(t);
  if (t->reader != nullptr) {
    (void)hprdclose(t->reader);
    hsmemfre(t->reader);
    t->reader = nullptr;
  }
  for (hp_rdpair_t *&p : t->rdpair) {
    hprdfree(p);
    p = nullptr;
  }
  (void)hpfrkeep(t);
  // 12: the hidden and masked column lists of column ACLs.
  (void)hpfrmask(t);
  // 13: the index handles finish (a defining one is aborted and dropped).
  if (t->indexes != nullptr && (rc = hpfrixs(t, 0)) != 0)
    hslog("hpfryoe: Index handles of %.*s: Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(rc));
  // 14: two buffers, the rejects table, the delete-map cursor.
  for (char *&b : t->bufs) {
    hsmemfre(b);
    b = nullptr;
  }
  if (t->dups != nullptr) (void)hpflutl(t->dups, static_cast<int32_t>(flags & HP_FR_DISCARD));
  t->dups = nullptr;
  (void)hpobsclose(t);
  // 15, 16: the close and the fate of the stored table.
  hs_rc_t result = 0;
  if (fid != nullptr) {
    rc = DACLOSE(fid);
    t->table = nullptr;
    if (rc < 0) {
      hslog("hpfryoe: DACLOSE failed on %.*s: Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(rc));
      result = rc;
    }
    // The member's rename and delete go through the domain's library object, as YDEDEL's and YDERNM's do:
    // the proxy's shared library runs them under its library lock and refuses to delete a member another
    // connection has open.
    void *domlib = t->lib != nullptr && t->lib->lib != nullptr ? t->lib->lib : lib;
    if (lib != nullptr) result = table_fate(t, domlib, flags, result);
  }
  // 17, 18: the member lock and the kernel locks.
  // The lock goes back to the library object it was taken through (the proxy's shared library).
  if (t->memlock != nullptr && lib != nullptr)
    (void)rlunlkmem(t->lib != nullptr && t->lib->lib != nullptr ? t->lib->lib : lib, t->memlock, t->lockkind, t->locktask);
  t->memlock = nullptr;
  if (t->lock_a != nullptr) (void)hslockdel(&t->lock_a);
  if (t->lock_b != nullptr) (void)hslockdel(&t->lock_b);
  hsmemfre(t->enc);
  t->enc = nullptr;
  // What the table open and the column definitions left in the handle.
  hpfrvdefs(t);
  hsmemfre(t->opt_text);
  t->opt_text = nullptr;
  hpfrhdacc(static_cast<hp_hdacc_t *>(t->hadoop));
  t->hadoop = nullptr;
  if (t->nls_enc != nullptr) t->nls_enc->release(t->nls_enc);
  t->nls_enc = nullptr;
  // 19: the ID, the counts, the list and the memory.
  if ((flags & HP_FR_KEEPREC) == 0) {
    if (gcb != nullptr && gcb->ids != nullptr && t->id > 0) (void)hsidtdel(gcb->ids, t->id);
    if (hp_yhehdl_t *l = t->lib; l != nullptr) {
      if (l->tablock != nullptr) hslock(&l->tablock);
      unlink_from(&l->tables, t);
      --l->tablecount;
      if (gcb != nullptr) --gcb->tablecount;
      if (l->tablock != nullptr) hsunlock(&l->tablock);
    }
    hsmemfre(t->physname);
    hsmemfre(t);
  }
  return result;
}

void hpmlkdrop(hp_yhehdl_t *l) {
  if (hpgcblist.mode != HP_MODE_RLS || l->lib == nullptr) return;
  std::lock_guard<std::mutex> hold(hp_mlkmutex);
  for (hp_mlkent_t **p = &hp_mlklist; *p != nullptr;) {
    hp_mlkent_t *e = *p;
    if (e->dalib == l->lib && e->gcb == l->gcb) {
      *p = e->next;
      hsmemfre(e->libpath);
      hsmemfre(e);
    } else {
      p = &e->next;
    }
  }
}

hs_rc_t hpfryhe(hp_yhehdl_t *l) {
  HPDGCB *gcb = l->gcb;
  hs_rc_t result = 0, rc;
  hpmlkdrop(l);
  while (l->listings != nullptr)
    if ((rc = hpfrdir(l->listings)) < 0 && result == 0) result = rc;
  while (l->tables != nullptr)
    if ((rc = hpfryoe(l->tables, 0)) != 0 && result == 0) result = rc;
  while (l->files != nullptr)
    if ((rc = hpfryce(l->files, 0)) < 0 && result == 0) result = rc;
  for (int i = 0; i < 4; ++i) {
    hsmemfre(l->bufs[i]);
    l->bufs[i] = nullptr;
  }
  // The four path texts of the assign's reply.
  for (char **p : {&l->metapath, &l->datapath, &l->indexpath, &l->workpath}) {
    hsmemfre(*p);
    *p = nullptr;
  }
  if (l->acl != nullptr && (rc = acstop(static_cast<acl_handle *>(l->acl))) < 0 && result == 0) result = rc;
  l->acl = nullptr;
  // A library the record-level proxy shares goes back to its registry, which closes it with its last domain.
  if (l->lib != nullptr) {
    if (rlstorelib(l->lib) != l->lib) rc = rllibclose(static_cast<rl_shrlib_t *>(l->lib));
    else rc = dafrlib(static_cast<da_lib_t *>(l->lib));
    if (rc < 0 && result == 0) result = rc;
  }
  l->lib = nullptr;
  for (int i = 4; i < 12; ++i) {
    hsmemfre(l->bufs[i]);
    l->bufs[i] = nullptr;
  }
  if ((l->options & HP_LIB_TEMP) != 0) {
    if (l->libdir != nullptr && l->libdirlen > 0 && (rc = hprmdir(gcb, l->libdir, l->libdirlen, l->hfs)) < 0) {
      hslog("hpfryhe: Unable to delete TEMP=YES directory %.*s: Reason=%s\n", static_cast<int>(l->libdirlen), l->libdir,
            hserrtxt(rc));
      if (result == 0) result = rc;
    }
    if (l->hacldir != nullptr && l->hacldirlen > 0 && (rc = hprmdir(gcb, l->hacldir, l->hacldirlen, nullptr)) < 0) {
      hslog("hpfryhe: Unable to delete TEMP=YES hdfs acl directory %.*s: Reason=%s\n", static_cast<int>(l->hacldirlen),
            l->hacldir, hserrtxt(rc));
      if (result == 0) result = rc;
    }
  }
  hsmemfre(l->libdir);
  hsmemfre(l->hacldir);
  hpfrhadoop(l);
  if (l->tablock != nullptr) (void)hslockdel(&l->tablock);
  if (l->lock2 != nullptr) (void)hslockdel(&l->lock2);
  if (l->filelock != nullptr) (void)hslockdel(&l->filelock);
  if (gcb != nullptr) {
    if (gcb->ids != nullptr && l->id > 0) (void)hsidtdel(gcb->ids, l->id);
    --gcb->libcount;
    unlink_from(&gcb->libs, l);
  }
  hsmemfre(l);
  return result;
}

hs_rc_t hpceplace(hp_ycehdl_t *f) {
  auto *u = static_cast<da_util_t *>(f->file);
  // The domain's library object: the proxy's shared library opens the files through its own slot, so that a
  // file another connection has open is shared with it (and not renamed or deleted under it).
  void *lib = f->lib != nullptr ? f->lib->lib : nullptr;
  if (u == nullptr || lib == nullptr || (f->flags & HP_CE_RENAME) == 0) return 0;
  const int nl = std::clamp<int32_t>(f->namelen, 0, 32);
  hs_rc_t result = 0, rc;
  // An existing file of the name moves aside under a scratch name, the new one takes the name, and only
  // then the old one is deleted; a failure before that puts the old one back.
  struct {
    uint16_t len;
    char text[32];
  } name{}, aside{};
  name.len = static_cast<uint16_t>(nl);
  std::memcpy(name.text, f->name, static_cast<size_t>(nl));
  da_owner_t owner;
  da_util_t *old = nullptr;
  bool moved = false;
  if (rloputil(lib, &name, f->type, &owner, DAF_RDWR, &old) >= 0) {
    // The first scratch name that no file of the type bears yet: a utility file may have any of them.
    aside.len = 8;
    const uint32_t seed = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(std::time(nullptr));
    rc = DA_RC_EXISTS;
    for (uint32_t i = 0; i < DA_TMP_TRIES && rc == DA_RC_EXISTS; ++i) {
      std::snprintf(aside.text, sizeof aside.text, "%8.8X", seed + i);
      aside.text[0] = '_';
      rc = old->ops.rename(old, &aside, f->type);
    }
    (void)old->ops.close(old, 0);
    if (rc != 0) {
      hslog("hpfryce: Error deleting existing member: %.*s.%.8s Reason=%s\n", nl, f->name, f->type, hserrtxt(rc));
      result = rc;
    } else {
      moved = true;
    }
  }
  if (result == 0 && (rc = u->ops.rename(u, &name, f->type)) != 0) {
    hslog("hpfryce: Unable to rename  %.*s.%.8s to %.*s.%.8s: Reason=%s\n", f->tmplen, f->tmpname, f->type, nl, f->name,
          f->type, hserrtxt(rc));
    result = rc;
    if (moved && rloputil(lib, &aside, f->type, &owner, DAF_RDWR, &old) >= 0) {
      (void)old->ops.rename(old, &name, f->type);
      (void)old->ops.close(old, 0);
    }
  } else if (moved && rloputil(lib, &aside, f->type, &owner, DAF_RDWR, &old) >= 0) {
    if ((rc = old->ops.del(old)) != 0)
      hslog("hpfryce: Error deleting existing member: %.*s.%.8s Reason=%s\n", nl, f->name, f->type, hserrtxt(rc));
    if (rc == RL_RC_INUSE_WARN) (void)old->ops.close(old, 0);  // kept open for another caller
  }
  if (result == 0) f->flags &= ~HP_CE_RENAME;
  return result;
}

hs_rc_t hpfryce(hp_ycehdl_t *f, uint32_t flags) {
  hs_rc_t result = 0, rc;
  auto *u = static_cast<da_util_t *>(f->file);
  void *lib = f->lib != nullptr ? f->lib->lib : nullptr;
  const int nl = std::clamp<int32_t>(f->namelen, 0, 32);
  if (u != nullptr) {
    if ((flags & HP_CE_DISCARD) != 0) {
      if ((rc = u->ops.del(u)) != 0) {
        hslog("hpfryce: Unable to delete %.*s.%.8s on close: Reason=%s\n", nl, f->name, f->type, hserrtxt(rc));
        result = rc;
      }
      // The delete closed the file, unless the proxy's shared library kept it for another connection that
      // has it open (a positive status): this caller's open is then closed.
      if (rc != RL_RC_INUSE_WARN) u = nullptr;
    } else if ((f->flags & HP_CE_RENAME) != 0 && lib != nullptr && (result = hpceplace(f)) != 0) {
      // The replace failed (the old file keeps its name, another connection may have it open): its new
      // bytes are discarded with the temporary file they were written to, which nothing names any more.
      if ((rc = u->ops.del(u)) != 0 && rc != RL_RC_INUSE_WARN)
        hslog("hpfryce: Unable to delete %.*s.%.8s on close: Reason=%s\n", f->tmplen, f->tmpname, f->type, hserrtxt(rc));
      if (rc != RL_RC_INUSE_WARN) u = nullptr;
    }
    if (u != nullptr) (void)u->ops.close(u, 0);
    f->file = nullptr;
  }
  if (f->memlock != nullptr && lib != nullptr)
    (void)rlunlkmem(lib, f->memlock, f->lockkind, f->locktask != 0 ? f->locktask : 1);
  f->memlock = nullptr;
  if (hp_yhehdl_t *l = f->lib; l != nullptr) {
    if (l->gcb != nullptr && l->gcb->ids != nullptr && f->id > 0) (void)hsidtdel(l->gcb->ids, f->id);
    --l->filecount;
    unlink_from(&l->files, f);
  }
  hsmemfre(f);
  return result;
}
