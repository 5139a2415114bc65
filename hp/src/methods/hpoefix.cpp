// Index repair (see hpoefix.h). Each index is judged once by the table's open check of its parts and by its
// record (error status, rows held): parts missing drop it, parts in a bad state, an error status or fewer
// rows than the table build it again, parts of another revision only report it. The same judgement
// counts the replies the first reply announces, so the client receives exactly that many (unless an index
// ends the sequence early with status 1 and severity 2). An index whose keys could not all be added is
// dropped rather than finished, so that it never claims rows it does not hold.
#include "hpoefix.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "acstore.h"
#include "daidx.h"
#include "dafidops.h"
#include "daiom.h"
#include "damlock.h"
#include "dapub.h"
#include "dariom.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hphelok.h"
#include "hpiedef.h"
#include "hpixadd.h"
#include "hpixh.h"
#include "hplkmsg.h"
#include "hpmemq.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpobs.h"
#include "hpsock.h"
#include "hpoeopn.h"
#include "hppsort.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "ixfile.h"
#include "rllwrap.h"

namespace {

constexpr hs_rc_t kOldOrder = hs_rc(0x8000036e);   // an old member with an index out of order
constexpr hs_rc_t kNoRepair = hs_rc(0x8000051b);   // the index's error status: it cannot be repaired
constexpr hs_rc_t kEndAll = hs_rc(0x80000229);     // ends the repair's replies
constexpr hs_rc_t kDropped = 900, kCannot = 786, kCleared = 776;
// The table's open check of an index's parts (da_icb_t::check): a part missing, a part left in a bad state,
// a part of another revision.
constexpr uint32_t kMissing = DA_ICBK_IDXMISS | DA_ICBK_AUXMISS | DA_ICBK_HYBMISS;
constexpr uint32_t kBadState = DA_ICBK_IDXSTATE | DA_ICBK_AUXSTATE | DA_ICBK_HYBSTATE;
constexpr uint32_t kRevision = DA_ICBK_IDXREV | DA_ICBK_AUXREV | DA_ICBK_HYBREV;
constexpr uint32_t kDropFlags = 0x260;             // every part of the index

enum class act_t { skip, drop, cannot, rebuild, report };

da_fid_t *fidof(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

act_t judge(da_fid_t *fid, const da_idxname_t &n) {
  da_icbpub_t *q = nullptr;
  const da_icb_t *icb = fid->fcb != nullptr ? dafndicb(fid->fcb, n.name, n.len) : nullptr;
  if (DAQUERYICB(fid, n.name, n.len, &q) != 0 || q == nullptr || icb == nullptr) return act_t::drop;
  const uint32_t check = icb->check;
  if (check & kMissing) return act_t::drop;
  if (q->statD == kNoRepair) return act_t::cannot;
  if (q->statD != 0 || q->statA != fid->hdr->rows || (check & kBadState)) return act_t::rebuild;
  if (check & kRevision) return act_t::report;
  return act_t::skip;
}

// The messages of one index, in the order written.
struct text_t {
  std::string s;
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0) s.append(line, static_cast<size_t>(std::min<int>(n, static_cast<int>(sizeof line) - 1)));
  }
};

// Builds an index again over the whole table under its own name and definition: the old keys dropped,
// the keys of every row added by the key sort or a scan, the index finished with fresh statistics. (The
// index layer appends to a B-tree only behind the table's last row, so an index that lags cannot be
// completed in place.) A build that fails leaves no index rather than one with keys missing. The failure,
// with its lines in the text.
hs_rc_t rebuild(hp_yoehdl_t *t, const da_idxname_t &n, text_t *text) {
  da_fid_t *fid = fidof(t);
  const int ml = t->namelen, il = n.len;
  da_icbpub_t *q = nullptr;
  hs_rc_t rc = DAQUERYICB(fid, n.name, n.len, &q);
  if (rc != 0 || q == nullptr) {
    if (rc == 0) rc = DA_RC_NOIDX;
    text->add("Index handle create failed: Member=%.*s Index=%.*s Reason=%s\n", ml, t->name, il, n.name, hserrtxt(rc));
    return rc;
  }
  const uint32_t cflags = q->flags & ~(DA_IXF_CRYPT | DA_IXF_STRONG);
  const std::vector<int32_t> cols(q->colnums, q->colnums + q->ncols);
  const int32_t threads = (cflags & IX_CR_HYBRID) && t->wh_threads_open > 0 ? t->wh_threads_open : 1;
  ix_upd_t *upd = nullptr;
  if ((rc = DADROPIDX(fid, n.name, n.len, kDropFlags)) == 0)
    rc = ixcreat(fid, &n, cflags, static_cast<int32_t>(cols.size()), cols.data(), nullptr, &t->gcb->ixcancel,
                 threads, &upd);
  if (rc != 0) {
    text->add("Index open for repair failed: Member=%.*s Index=%.*s Reason=%s\n", ml, t->name, il, n.name,
              hserrtxt(rc));
    return rc;
  }
  auto drop = [&] {
    if (hs_rc_t d = DADROPIDX(fid, n.name, n.len, kDropFlags); d != 0)
      text->add("Repair unable to drop index: Member=%.*s Index=%.*s Reason=%s\n", ml, t->name, il, n.name,
                hserrtxt(d));
  };
  hp_ixhdl_t *h = nullptr;
  if ((rc = hpnewixh(t, n.name, n.len, &h)) != 0) {
    text->add("Index handle create failed: Member=%.*s Index=%.*s Reason=%s\n", ml, t->name, il, n.name, hserrtxt(rc));
    (void)upd->IXABORT(upd);
    drop();
    return rc;
  }
  h->upd = upd;
  h->flags |= HP_IXH_DEFINING;
  if ((rc = hpixbuild(t, h, hpsortable(cflags), "hpoefix")) != 0) {
    text->add("Index add for repair failed: Member=%.*s Index=%.*s Reason=%s\n", ml, t->name, il, n.name,
              hserrtxt(rc));
    t->msg_arg = fid->ixerror;
    if (h->upd != nullptr) (void)h->upd->IXABORT(h->upd);
    h->upd = nullptr;
    drop();
  } else if ((rc = hpixfinish(t, h, "hpoefix", true)) != 0) {
    text->add("Index finish for repair failed: Member=%.*s Index=%.*s Reason=%s\n", ml, t->name, il, n.name,
              hserrtxt(rc));
    t->msg_arg = fid->ixerror;
    drop();
  }
  hsmemfre(h);
  return rc;
}

// One index reply (kind 58).
hs_rc_t send_index(HPDGCB *gcb, const da_idxname_t &n, hs_rc_t status, const std::string &text) {
  const bool end = status == kEndAll;
  const int32_t tl = (status != 0 && !end) ? static_cast<int32_t>(text.size()) : 0;
  const int32_t total = 56 + tl;
  if (hs_rc_t rc = hpsndneed(gcb, total); rc != 0) return rc;
  char *b = gcb->sndbuf;
  hprplyhdr(b, 58, total, end ? 1 : status);
  if (end) {
    const int32_t two = 2;
    std::memcpy(b + offsetof(hp_rplyhdr_t, severity), &two, 4);
  }
  hpput32(b + 20, static_cast<uint32_t>(tl));
  if (tl > 0) std::memcpy(b + 24, text.data(), static_cast<size_t>(tl));
  std::memset(b + 24 + tl, ' ', 32);
  std::memcpy(b + 24 + tl, n.name, std::min<size_t>(n.len, 32));
  hpsnsend(gcb, b, total);
  return 0;
}

}  // namespace

void hpoefix(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char name[32], type[8];
  body.fixed(name, 32);
  body.fixed(type, 8);
  (void)body.i64();  // the client's date-time: an existing member keeps its own
  hp_yhehdl_t *h = hpyheget(gcb, id, "hp/src/hpoefix", __LINE__);
  if (h == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  // 1: the request's own open-table handle, never given an ID, in the domain's list while the repair runs.
  auto *t = static_cast<hp_yoehdl_t *>(hsmemcal(1, sizeof(hp_yoehdl_t)));
  if (t == nullptr) {
    call->status = HP_RC_NOMEMH;
    return;
  }
  t->tag = HP_TAG_YOE;
  t->listensock = t->datasock = -1;
  t->vdef_count = -1;
  t->gcb = gcb;
  t->lib = h;
  t->namelen = hptrim(name, 32);
  std::memcpy(t->name, name, 32);
  std::memcpy(t->memtype, type, 8);
  t->openflags = HP_OE_EXCL;
  t->open_mode = 4;
  t->da_options = 4;
  t->share_flag = 1;
  t->obs_first = t->cur_obs = 1;
  t->mmap_mode = -1;
  t->io_blocksize = 4096;
  t->locktask = hplktask(gcb);
  t->wh_threads = t->wh_threads_open = gcb->maxwhthreads > 0 ? gcb->maxwhthreads : 1;
  hslock(&h->tablock);
  ++h->tablecount;
  ++gcb->tablecount;
  t->next = h->tables;
  if (h->tables != nullptr) h->tables->prev = t;
  h->tables = t;
  auto *lib = rlstorelib(h->lib);
  // 11: the table closed, the member unlocked, the handle gone; the domain's lock let go.
  auto finish = [&](hs_rc_t status) {
    if (t->table != nullptr) {
      if (hs_rc_t rc = DACLOSE(fidof(t)); rc < 0 && status == 0)
        hslog("hpoefix: DACLOSE failed: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(rc));
      t->table = nullptr;
    }
    if (t->memlock != nullptr) (void)rlunlkmem(h->lib, t->memlock, t->lockkind, t->locktask);
    if (t->prev != nullptr) t->prev->next = t->next;
    else h->tables = t->next;
    if (t->next != nullptr) t->next->prev = t->prev;
    --h->tablecount;
    --gcb->tablecount;
    hsmemfre(t);
    hsunlock(&h->tablock);
    call->status = status;
  };
  // 2, 3: the member, its owner and the right to alter it.
  hs_rc_t rc = hpdaexs(h->lib, t->name, t->namelen, t->memtype, t->owner);
  if (rc < 0) return finish(rc);
  const hp_usertok_t user = hpgcbuser(gcb);
  hp_usertok_t owner;
  std::memcpy(owner.b, t->owner, 28);
  char key[64] = {};
  acpkres(t->name, t->namelen, t->memtype, key);
  int32_t mask = 0;
  const hs_rc_t chk = hpaccess(h, &user, &owner, hpmemtyp(t->memtype), key, &mask);
  hpaudit(h, key, &user, t->owner, YOEFIX, t->openflags, chk, HP_AM_ALTER, mask);
  if ((mask & HP_AM_ALTER) == 0) return finish(HP_RC_OENOALTER8);
  // 4: another connection's explicit member lock in the record-level proxy.
  // The explicit lock list stays held until the member lock is taken, as a table open holds it.
  std::unique_lock<std::mutex> lkhold(hp_mlkmutex);
  int32_t holder = 0;
  hp_mbrlock_t *mine = nullptr;
  if (hplkfind(h, t->name, t->namelen, t->memtype, &holder, &mine) != 0) {
    lkhold.unlock();
    char *text = nullptr;
    rc = hplkmsg(h, t->name, 4, HP_RC_LKOTHER, holder, &text);
    if (text != nullptr) call->text = text;
    return finish(rc);
  }
  // 5: the member locked and opened for utility use. The holder's text is made once the domain's lock is
  // let go: it looks the holder up in the connection list, whose mutex is never taken under that lock.
  int pid = 0;
  rc = hpyoelock(t, 4, &pid);
  lkhold.unlock();
  if (rc < 0) {
    const hs_rc_t lockrc = rc;
    finish(rc);
    char *text = nullptr;
    call->status = hplkmsg(h, name, 4, lockrc, pid, &text);
    if (text != nullptr) call->text = text;
    return;
  }
  {
    da_openreq_t q;
    q.namelen = static_cast<uint16_t>(t->namelen);
    std::memcpy(q.name, t->name, q.namelen);
    std::memcpy(q.memtype, t->memtype, 8);
    q.mode = 4;
    q.options = 4;
    q.bufsize = 4096;
    std::memcpy(q.owner, t->owner, 28);
    da_fid_t *fid = nullptr;
    if ((rc = DAOPEN(lib, &q, nullptr, &fid)) < 0) return finish(rc);
    t->table = fid;
  }
  da_fid_t *fid = fidof(t);
  // 6: an old member whose indexes are out of order is not repaired here.
  if (fid->level < 0x200 && fid->hdr->nidx > 0 && hpixbad(t)) return finish(kOldOrder);
  // 7: the damaged mark cleared; the indexes to report, judged once.
  hs_rc_t first = 0;
  std::vector<std::pair<da_idxname_t, act_t>> work;
  if (fid->hdr->rowlen > 0) {
    hpsetblk(t);
    if (fid->hdr->flags & 0x8) {
      fid->hdr->flags &= ~0x8u;
      if ((rc = DAFLUSH(fid, 1)) != 0) return finish(rc);
      first = kCleared;
    }
    for (const da_idxname_t &n : hpixnames(t)) {
      const act_t a = judge(fid, n);
      if (a != act_t::skip) work.emplace_back(n, a);
    }
  }
  // 8: the first reply with the number of index replies that follow.
  {
    if ((rc = hpsndneed(gcb, 24)) != 0) return finish(rc);
    char *b = gcb->sndbuf;
    hprplyhdr(b, 57, 24, first);
    hpput32(b + 20, static_cast<uint32_t>(work.size()));
    hpsnsend(gcb, b, 24);
  }
  // 9: one reply per index judged.
  const int ml = t->namelen;
  for (const auto &[n, a] : work) {
    t->msg_arg = 0;
    text_t text;
    hs_rc_t status = 0;
    const int il = n.len;
    switch (a) {
      case act_t::drop:
        if ((status = DADROPIDX(fid, n.name, n.len, kDropFlags)) == 0) {
          text.add("Index repair drops damaged index: Member=%.*s Index=%.*s\n", ml, t->name, il, n.name);
          status = kDropped;
        } else {
          text.add("Repair unable to drop index: Member=%.*s Index=%.*s Reason=%s\n", ml, t->name, il, n.name,
                   hserrtxt(status));
        }
        break;
      case act_t::cannot:
        text.add("Index cannot be repaired: Member=%.*s Index=%.*s Reason=%s\n", ml, t->name, il, n.name,
                 hserrtxt(kCannot));
        status = kCannot;
        break;
      case act_t::rebuild:
        status = rebuild(t, n, &text);
        break;
      default:
        break;
    }
    if (status == kEndAll || t->msg_arg == kEndAll) status = kEndAll;
    if (send_index(gcb, n, status, text.s) != 0 || status == kEndAll) break;
  }
  finish(0);
}
