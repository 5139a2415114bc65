// srsetup: the SQL executor's sort request run through the sort work-file library (see srsetup.h).
#include "srsetup.h"

#include <cctype>
#include <cstring>

#include "hserrtxt.h"
#include "hslog.h"
#include "hsmem.h"
#include "srbatch.h"
#include "zgetttb.h"

namespace {
// A field counts as unset whether it is padded with spaces or filled with NULs, and it needs no
// terminator because exactly n bytes are looked at.
bool blank(const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] != ' ' && s[i] != '\0') return false;
  return true;
}
}  // namespace

// Resolves the collation, lets the start hook take over or refuse, then gets the buffers and hands
// the feed and delivery callbacks to sorrun. A failed allocation does not return at once: it falls
// through to the shared release code and the end hook.
hs_rc_t srsetup(sr_sqlsort_t *rq) {
  xm_pool_t *pool = rq->pool != nullptr ? rq->pool : xmcurpool();
  rq->switches = rq->flags & SRQ_SWITCHES;
  if (rq->switches & SRQ_OUTBUF) rq->switches &= ~SRQ_ROWBUF;
  if (rq->flags & SRQ_ROWBUF) rq->switches |= SRQ_ROWBUF;
  unsigned char *tables = nullptr;
  rq->xlate1 = rq->xlate2 = nullptr;
  hs_rc_t rc = 0;
  if (!blank(rq->collate, 8)) {
    for (char &c : rq->collate) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::memcmp(rq->collate, "ASCII   ", 8) == 0) {
      std::memset(rq->collate, ' ', 8);
    } else {
      // One block holds both 256-byte tables, the second at offset 256, so a single free of 512
      // bytes releases them.
      tables = static_cast<unsigned char *>(xmalloc(pool, 512, 0));
      if (tables == nullptr) rc = HSTRACE(HS_RC_WNOMEM);
      if (rc == 0 && (rc = zgetttb(rq->collate, tables, tables + 256)) != 0) {
        hslog("zgetttb returned failure: %s\n", hserrtxt(rc));
        xmfree(pool, tables, 512);
        rq->result = rc;
        return rc;
      }
      if (rc == 0) {
        rq->xlate1 = tables;
        rq->xlate2 = tables + 256;
      }
    }
  }
  bool sort = rc == 0;
  if (rc == 0 && rq->start != nullptr) {
    // Runs before the buffers are allocated; an answer of 1 skips the sort but counts as success,
    // and the end hook is still called.
    rc = rq->start(rq, rq->arg);
    if (rc == 1) {  // the caller did the work itself
      rc = 0;
      sort = false;
    } else if (rc != 0) {
      sort = false;
    }
  }
  if (sort && (rq->switches & SRQ_OUTBUF)) {
    // At least one byte is requested, so a size of 0 still gives room for the terminator stored
    // below.
    rq->outbuf = static_cast<unsigned char *>(xmalloc(pool, static_cast<size_t>(rq->outsize > 0 ? rq->outsize : 1), 0));
    if (rq->outbuf == nullptr) rc = HSTRACE(HS_RC_WNOMEM);
    else rq->outbuf[0] = 0;
  }
  if (sort && rc == 0 && (rq->switches & SRQ_ROWBUF)) {
    rq->rowbuf = static_cast<unsigned char *>(xmalloc(pool, static_cast<size_t>(rq->rowlen > 0 ? rq->rowlen : 1), 0));
    if (rq->rowbuf == nullptr) rc = HSTRACE(HS_RC_WNOMEM);
  }
  if (sort && rc == 0) {
    // The option words are reported; they change nothing else.
    if (rq->switches & SRQ_DIAG) hslog("DIAG\n");
    if (rq->switches & SRQ_LIST) hslog("LIST\n");
    if (rq->switches & SRQ_MESSAGE) hslog("MESSAGE\n");
    if (rq->sortwkno != 0) hslog("SORTWKNO\n");
    if (!blank(rq->technique, 8)) hslog("TECHNIQUE\n");
    sor_req_t req;
    req.keylen = rq->keylen;
    req.datalen = rq->datalen;
    req.memsize = rq->memsize;
    // Keys ending with their arrival number are told so through a key description with the row id there.
    hs_keybld_t kd;
    // The number must be the last 8 bytes of the key: with keylen 20, seqoff has to be 12.
    // Otherwise keydesc stays null.
    if (rq->seqoff >= 0 && rq->seqoff + 8 == rq->keylen && rq->datalen >= 0) {
      hsiterinit(&kd, rq->keylen, rq->keylen + rq->datalen);
      kd.flags |= HS_KB_ROWID;
      kd.rowidoff = rq->seqoff;
      // The request only points at kd, so kd must stay in scope until sorrun returns.
      req.keydesc = &kd;
    }
    srfileseq(&req);
    rc = sorrun(&req, rq->input, rq->arg, rq->output, rq->arg, rq->cancel);
  }
  // Stored before the end hook runs, so the hook can read the outcome.
  rq->result = rc;
  // The size is worked out again from outsize, so callbacks must leave outsize and rowlen
  // unchanged once the buffers exist.
  if (rq->outbuf != nullptr) xmfree(pool, rq->outbuf, rq->outsize > 0 ? rq->outsize : 1);
  if (rq->rowbuf != nullptr) xmfree(pool, rq->rowbuf, rq->rowlen > 0 ? rq->rowlen : 1);
  rq->outbuf = rq->rowbuf = nullptr;
  if (tables != nullptr) xmfree(pool, tables, 512);
  rq->xlate1 = rq->xlate2 = nullptr;
  if (rq->end != nullptr) rq->end(rq, rq->arg);
  return rc;
}
