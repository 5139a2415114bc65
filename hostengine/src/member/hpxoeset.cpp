// The member open's settings in their fixed order: the open mode, the host macro variables VORN*, the
// compression and encryption, the data set options record and the row range, the parallel index creation
// and the options record's flag bits, the SORTSEQ table; the body writer and the SORTSEQ lookup.
#include "hpxoeset.h"

#include <cstring>

#include "hpdereq.h"
#include "hpxdsopts.h"
#include "hpxfield.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hstserv.h"
#include "mcmacvar.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "qvutil.h"

namespace {

// A macro variable "VORN" + tag: its value (at most 256 bytes) and length, false when it is missing.
struct macvar_t {
  char v[257];
  int32_t n = 0;
  bool get(const char *tag) {
    // The tag must have exactly four letters. They fill positions 4 to 7, and the initialiser has
    // already set the ninth byte to zero.
    char name[9] = "VORN";
    std::memcpy(name + 4, tag, 4);
    n = 0;
    if (mcgetmacvar(name, v, 256, &n) != 0) return false;
    // The reported length is forced into 0 to 256 before it is used as an index; the 257th byte of
    // v is kept for the terminator.
    if (n < 0) n = 0;
    if (n > 256) n = 256;
    v[n] = '\0';
    return true;
  }
  // The value is the word, letter case and trailing blanks ignored: a copy is upper-cased first.
  bool is(const char *word) const {
    // The upper-cased copy leaves v as it was entered, which matters for values such as the EKEY
    // key that are used literally.
    char up[257];
    for (int32_t i = 0; i < n; ++i) up[i] = (v[i] >= 'a' && v[i] <= 'z') ? static_cast<char>(v[i] - 32) : v[i];
    return mckwcmp(up, n, word, static_cast<int64_t>(std::strlen(word))) == 0;
  }
  bool num32(int32_t *out) const {
    int32_t used = 0;
    return n > 0 && hstnum32(v, n, &used, out) == 0;
  }
  bool num64(int64_t *out) const {
    int32_t used = 0;
    return n > 0 && hstnum64(v, n, &used, out) == 0;
  }
};

// A YES/NO variable: *out gets yes or no, any other value keeps it.
void yesno(const char *tag, int32_t *out, int32_t yes = 1, int32_t no = 0) {
  // An absent variable or a value other than YES and NO leaves *out alone, so the caller puts the
  // default there first and the variable overrides it.
  macvar_t m;
  if (!m.get(tag)) return;
  if (m.is("YES")) *out = yes;
  else if (m.is("NO")) *out = no;
}

// A variable that counts only with one word: true when it is set to it.
bool word(const char *tag, const char *w) {
  macvar_t m;
  return m.get(tag) && m.is(w);
}

bool begins(const char *field8, const char *prefix) { return std::memcmp(field8, prefix, std::strlen(prefix)) == 0; }

// VORNSIZE: a 64-bit number of at least 0 and an optional unit.
void partsize(int64_t *out) {
  macvar_t m;
  if (!m.get("SIZE") || m.n == 0) return;
  int32_t digits = 0;
  // Collects the digits, with a sign allowed in the first place. The number is converted without
  // its unit, and a negative or unreadable one leaves the default standing.
  while (digits < m.n && ((m.v[digits] >= '0' && m.v[digits] <= '9') || (digits == 0 && (m.v[0] == '-' || m.v[0] == '+'))))
    ++digits;
  int64_t v = 0;
  int32_t used = 0;
  if (digits == 0 || hstnum64(m.v, digits, &used, &v) != 0 || v < 0) return;
  const int32_t rest = m.n - digits;
  // Without a unit the number counts in units of 2^20 bytes: 512 gives 536870912. With G it is
  // shifted by 30, so 2G gives 2147483648. An unknown single letter leaves the default.
  int shift = 20;
  if (rest == 1) {
    const char u = m.v[digits];
    if (u == 'M' || u == 'm') shift = 20;
    else if (u == 'G' || u == 'g') shift = 30;
    else if (u == 'T' || u == 't') shift = 40;
    else return;
  }
  // Refuses what would overflow the shift: with T the largest number taken is 8388607, and 8388608
  // keeps the default.
  if (v > (INT64_MAX >> shift)) return;
  *out = v << shift;
}

// The open mode of step 1.
void openmode(hpxmem_t *m, const hpxmemreq_t *req, hpxoq_t *q, bool grid) {
  // The order of the tests matters. 0x18000008 contains all bits of 0x10000008, so it has to be
  // tested first or mode 8 could not be reached through the flags. A request that matches none of
  // them keeps mode 0.
  const uint32_t f = req->flags;
  uint32_t o = 0;
  if ((f & 0x1) != 0) {
    o = 1;
  } else if ((f & 0x2) != 0) {
    o = grid ? 0x10000002 : 2;
    // Opening for output also fills the date area that hpxoeput sends; for the other modes it
    // stays as hpxoeset initialised it.
    hstdateval(q->datearea, 40);
  } else if ((f & 0x18000008) == 0x18000008 || req->mode8 != 0) {
    o = 8;
  } else if ((f & 0x10000008) == 0x10000008) {
    o = ((f & 0x200000) != 0 && grid) ? 0x10000004 : 4;
  }
  const hpxdsopt_t *ds = req->dsopt;
  if (ds != nullptr && (ds->optword & 0x100000) != 0) o |= 0x800000;
  if ((req->mode1 & 0x8) != 0) o |= 0x200;
  // On a library with locking, exactly one of three lock bits is set, mode2 bit 2 being preferred
  // to bit 1. Unlike the mode tests above, one bit of 0x10000008 is enough here.
  if (m->lib->locking != 0 && (f & 0x10000008) != 0) {
    if ((req->mode2 & 0x2) != 0) o |= 0x8000;
    else if ((req->mode2 & 0x1) != 0) o |= 0x20000;
    else o |= 0x10000;
  }
  if ((f & 0x2000000) != 0) o |= 0x40;
  else if ((f & 0x4000000) != 0) o |= 0x20;
  // 0x38000 is the three lock bits 0x8000, 0x10000 and 0x20000 together, so any of them turns
  // syncrd on. The SYRD variable is read later and can still change it.
  if ((o & 0x38000) != 0) m->syncrd = 1;
  m->hmode1 = req->mode1;
  m->lockwarn = req->mode2;
  q->oflags = o;
}

}  // namespace

// Gives other sources the YES/NO rule with the values 1 and 0; a missing or different value leaves
// *out as it is.
void hpxoeyesno(const char *tag, int32_t *out) { yesno(tag, out); }

// Later steps override earlier ones: fixed defaults, then library values, then macro variables,
// then the options record, and finally the limits the library imposes. Moving a step changes who
// wins. An early return can leave keys in *q, so the caller wipes it on success and failure alike.
hs_rc_t hpxoeset(hpxmem_t *m, hpxmemreq_t *req, hpxoq_t *q) {
  hpxlib_t *lib = m->lib;
  const hpxdsopt_t *ds = req->dsopt;
  const bool grid = lib->gridmark != 0 && lib->gridlib != nullptr;
  const int32_t version = lib->level;
  *q = hpxoq_t{};
  q->libid = lib->libid;
  const int32_t nl = req->namelen < 0 ? 0 : req->namelen > 32 ? 32 : req->namelen;
  std::memset(q->name, ' ', 32);
  std::memcpy(q->name, req->name, static_cast<size_t>(nl));
  std::memcpy(q->type, req->type, 8);
  std::memcpy(q->stamp, req->stamp, 8);
  q->labellen = req->labellen < 0 ? 0 : req->labellen > 256 ? 256 : req->labellen;
  // Borrowed from the request, as text is from the options record further down; both must live
  // until hpxoeput has copied them into the body.
  q->label = req->label;
  q->now = hstnow();
  q->q13 = req->value160 > 0 ? 1 : req->value160;
  q->blksize = 8192;
  q->netp2 = 32756;
  q->mmap = -1;
  q->gen = HPX_DS_NOGEN;
  q->ev1t = q->ev2t = 1;
  q->irat = -1;
  q->partsize = 0x1000000;
  q->q34 = lib->replyword;
  q->q56 = req->value148;
  std::memset(q->dcmp, ' ', 8);

  // 1. The open mode.
  openmode(m, req, q, grid);

  // 2. The macro variables, in their order.
  macvar_t v;
  if (v.get("GENM")) {
    int32_t n = 0;
    if (v.num32(&n) && n >= 1) q->genmax = n;
  }
  // The variable can raise this value but not lower it: 64000 is taken, 8000 is ignored.
  q->netp = 32756;
  if (v.get("NETP")) {
    int32_t n = 0;
    if (v.num32(&n) && n > q->netp) q->netp = n;
  }
  // The range starts from the library, then SOBS and EOBS replace it, then the options record in
  // step 4. At each stage only a positive number counts.
  q->first = lib->startobs;
  q->last = lib->endobs;
  if (v.get("SOBS")) {
    int64_t n = 0;
    if (v.num64(&n) && n > 0) q->first = n;
  }
  if (v.get("EOBS")) {
    int64_t n = 0;
    if (v.num64(&n) && n > 0) q->last = n;
  }
  if (word("STYP", "QUICK")) q->styp = 1;
  yesno("MMAP", &q->mmap);
  yesno("VERB", &q->verbose);
  yesno("NIDX", &q->nidx);
  yesno("NBIX", &q->nbix);
  yesno("BNEQ", &q->bneq);
  m->bysort = lib->bysort;
  yesno("BSRT", &m->bysort);
  yesno("SADD", &m->sadd);
  // The sense is reversed: a non-zero netcomp on the library gives comp 0. The final value also
  // lands in m->compress, by which hpxoeopn decides whether to set a decompression routine.
  q->comp = lib->netcomp != 0 ? 0 : 1;
  yesno("COMP", &q->comp);
  yesno("SYRD", &m->syncrd);
  if (v.get("USAV")) {
    if (v.is("YES")) q->usav = 1;
    else if (v.is("NO") || v.is("NOREP")) q->usav = 0;
    else if (v.is("REP")) q->usav = 2;
  }
  // Remembers that compression was requested. Step 3 writes its own names into dcmp, so dcmp
  // cannot answer that question later.
  bool compasked = false;
  if (v.get("DCMP")) {
    compasked = true;
    if (v.is("YES")) std::memcpy(q->dcmp, "DEFAULT ", 8);
    else if (v.is("NO")) std::memset(q->dcmp, ' ', 8);
    else hpxfldcpy(v.v, v.n > 8 ? 8 : v.n, q->dcmp, 8);
  } else {
    // Without the variable the request's word is translated: YES, Y, CHAR and ON become DEFAULT,
    // while NO, N and OFF become blanks. BINARY and unknown names are sent as they are.
    const char *c = req->compress;
    if (std::memcmp(c, "YES     ", 8) == 0 || std::memcmp(c, "Y       ", 8) == 0 ||
        std::memcmp(c, "CHAR    ", 8) == 0 || std::memcmp(c, "ON      ", 8) == 0)
      std::memcpy(q->dcmp, "DEFAULT ", 8);
    else if (std::memcmp(c, "BINARY  ", 8) == 0) std::memcpy(q->dcmp, "BINARY  ", 8);
    else if (std::memcmp(c, "NO      ", 8) == 0 || std::memcmp(c, "N       ", 8) == 0 ||
             std::memcmp(c, "OFF     ", 8) == 0)
      std::memset(q->dcmp, ' ', 8);
    else std::memcpy(q->dcmp, c, 8);
    compasked = std::memcmp(c, "NO      ", 8) != 0 && !qvallchr(0, c, 8) && !qvallchr(' ', c, 8);
  }
  bool gendate = false;
  // The text is read as a date in MMDDYY form. If it is empty, unreadable or not above zero,
  // gendate stays false and the default date from hstgendate is used.
  if (v.get("GEND") && v.n > 0) {
    void *inf = hstinformat("MMDDYY", 6, 6);
    double d = 0;
    if (inf != nullptr && hstinput(inf, v.v, v.n, &d) == 0 && d > 0) {
      q->gendate = d;
      gendate = true;
    }
  }
  if (!gendate) q->gendate = hstgendate(0);
  if (word("AUNQ", "YES")) q->oflags |= 0x80000;
  bool ekey = false;
  if (v.get("EKEY") && v.n > 0) {
    // The variable buffer takes up to 256 characters but the key field holds 40. The buffer is
    // cleared on this way out as well.
    if (v.n > 40) {
      // The table would be keyed by a text other than the one given: refused rather than cut.
      hstprint("%%1zThe encryption key of the member is longer than 40 characters.");
      volatile char *w = v.v;
      for (int i = 0; i < 257; ++i) w[i] = 0;
      return HPX_RC_FAILED;
    }
    // The rest of the 40 bytes is zero from the initialisation, and keylen tells the server how
    // many count. With ekey set, the request's own encryption fields are passed over in step 3.
    std::memcpy(q->key, v.v, static_cast<size_t>(v.n));
    q->keylen = v.n;
    ekey = true;
  }
  {
    volatile char *w = v.v;  // the key's copy in the variable buffer
    for (int i = 0; i < 257; ++i) w[i] = 0;
  }
  if (word("CLJX", "YES")) m->cljx = 1;
  if (word("WDEB", "YES")) {
    q->wbits |= 2;
    m->wdeb = 1;
  }
  q->iasy = ds != nullptr && (ds->optword & 0x1) != 0 ? 1 : 0;
  if (word("IASY", "YES")) q->iasy = 1;
  if (word("WBTR", "YES")) q->wbits |= 4;
  if (word("ISRT", "NO")) q->oflags |= 0x400;
  if (word("STAG", "YES")) q->oflags |= 0x800;
  if (v.get("CMPF")) {
    int32_t n = 0;
    if (v.num32(&n)) q->cmpf = n;
  }
  if (word("WCST", "NO")) q->oflags |= 0x1000000;
  if (word("GENY", "YES")) q->oflags |= 0x800000;
  if (v.get("EV1T")) {
    int32_t n = 0;
    if (v.num32(&n) && n >= 0) q->ev1t = n;
  }
  if (v.get("EV2T")) {
    int32_t n = 0;
    if (v.num32(&n) && n >= 0) q->ev2t = n;
  }
  partsize(&q->partsize);
  if (v.get("TCNT")) {
    int32_t n = 0;
    if (v.num32(&n) && n > 0) q->tcnt = n;
  }
  if (word("WEV1", "NO")) q->wbits |= 1;
  if (word("WSEQ", "YES")) q->wbits |= 1;
  if (word("FSAV", "YES")) q->oflags |= 0x1000;
  if (lib->backup != 0) q->oflags |= 0x2000;
  if (v.get("IRAT")) {
    // Accepted from 0 to 100 inclusive; 101 or an unreadable number leaves the initial -1.
    int32_t n = 0;
    if (v.num32(&n) && n >= 0 && n <= 100) q->irat = n;
  }
  if (word("USCO", "YES")) q->oflags |= 0x4000;

  // 3. Compression and encryption.
  if (!ekey) {
    // The three numbers that an earlier open reply placed in kx are sent as a 12-byte key. Without
    // them, or at level 1 and below, the flags are cleared in the request.
    if (version > 1 && req->kx[0].flag != 0) {
      q->keylen = 12;
      for (int i = 0; i < 3; ++i) hpdeput32(reinterpret_cast<unsigned char *>(q->key + 4 * i), req->kx[i].value);
      std::memcpy(q->dcmp, "ZOR     ", 8);
    } else {
      for (auto &k : req->kx) k.flag = 0;
    }
    // Either an AES word or any non-zero byte in the 64-byte key asks for strong encryption, which
    // servers below level 50 are refused.
    const bool aes = begins(req->encrypt, "AES");
    const bool haskey = !qvallchr(0, req->key, 64);
    if (version < 50 && (aes || haskey)) return HPX_RC_OLDAES;
    if (std::memcmp(req->encrypt, "YES     ", 8) == 0) {
      q->encyes = 1;
      q->cipher = 1;
    }
    if (aes || haskey) {
      q->strong = 1;
      q->keykind = hstkeychk(req->key) != 0 ? 2 : 1;
      std::memcpy(q->dcmp, "STRONGEN", 8);
      // A key with an all-zero encrypt field gives cipher 0, RC4 gives 2, AES gives 3. Any other
      // word keeps the earlier value, so YES together with a key stays at 1.
      if (qvallchr(0, req->encrypt, 8)) q->cipher = 0;
      else if (begins(req->encrypt, "RC4")) q->cipher = 2;
      else if (aes) q->cipher = 3;
    }
    std::memcpy(q->enckey, req->key, 64);
  }
  // A server below level 1 gets no compression at all, and the name is blanked. Levels 1 to 3 keep
  // it, with a note; ZOR is exempt because it comes from the 12-byte key and not from a
  // compression request.
  if (version < 1 && !qvallchr(' ', q->dcmp, 8)) {
    hstmsg(611, 228);
    std::memset(q->dcmp, ' ', 8);
  } else if (version <= 3 && !qvallchr(' ', q->dcmp, 8) && std::memcmp(q->dcmp, "ZOR     ", 8) != 0 &&
             lib->compnote == 0) {
    hstmsg(611, 232);
    lib->compnote = 1;  // the note is given once per library
  }
  // Tests compasked and not dcmp, because strong encryption has just put STRONGEN there.
  if ((q->encyes != 0 || q->strong != 0) && compasked) return HPX_RC_ENCCOMP;

  // 4. The options record and the row range.
  if (ds != nullptr) {
    // The options record overrides the variables, with different rules per field: netp can only be
    // raised, netp2 and blksize have lower limits of 32756 and 1024, and mmap and gen are taken
    // over unconditionally.
    if (ds->netpacksize > q->netp) q->netp = ds->netpacksize;
    if (ds->ioblocksize != 0) q->netp2 = ds->ioblocksize > 32756 ? ds->ioblocksize : 32756;
    if ((ds->optword & HPX_DS_QUICKSORT) != 0) q->styp = 1;
    q->mmap = ds->memmap;
    if ((ds->optword & HPX_DS_VERBOSE) != 0) q->verbose = 1;
    if (ds->noindex != 0) q->nidx = ds->noindex;
    if (ds->bynoequals != 0) q->bneq = ds->bynoequals;
    if ((ds->optword & HPX_DS_BYSORT) != 0) m->bysort = 1;
    if (ds->startobs > 0) q->first = ds->startobs;
    if (ds->endobs > 0) q->last = ds->endobs;
    if (ds->segsize != 0) q->blksize = ds->segsize > 1024 ? ds->segsize : 1024;
    if ((ds->optword & HPX_DS_UNIQUESAVE) != 0) q->usav = 1;
    if ((ds->optword & HPX_DS_UNIQUEREP) != 0) q->usav = 2;
    if ((ds->optword & HPX_DS_SYNCADD) != 0) m->sadd = 1;
    if (ds->threadnum != 0) q->tcnt = ds->threadnum;
    // Given in units of 2^20 bytes: 16 becomes 16777216, which equals the default 0x1000000.
    if (ds->partsize > 0) q->partsize = ds->partsize << 20;
    if ((ds->optword & HPX_DS_DYNLOCK) != 0) q->oflags |= 0x4000000;
    q->gen = ds->generation;
    if (ds->maxgen != 0) q->genmax = ds->maxgen;
    q->q57 = ds->sortsize;
    if ((ds->optword & HPX_DS_ASYNCINDEX) != 0) q->iasy = 1;
  }
  if ((req->word120 & 0x800000) != 0) q->oflags |= 0x8000000;
  if (lib->dynlock != 0) q->oflags |= 0x4000000;
  // Checked when both ends are given, so first 100 with last 50 is refused. It must come before
  // the clamping below, which turns an unset first into 1.
  if (q->first > 0 && q->last > 0 && q->last < q->first) {
    // Room for 8 characters of libref, the dot, 32 of name and the terminating zero: 42 in all.
    char member[42];
    const int32_t ll = static_cast<int32_t>(mcblen(req->libref, 8));
    std::memcpy(member, req->libref, static_cast<size_t>(ll));
    member[ll] = '.';
    std::memcpy(member + ll + 1, q->name, static_cast<size_t>(mcblen(q->name, 32)));
    member[ll + 1 + mcblen(q->name, 32)] = '\0';
    char text[256];
    int32_t n = hstmsgfmt(text, 255, 611, 131, member);
    n = n < 0 ? 0 : n > 255 ? 255 : n;
    text[n] = '\0';
    hstmsgargs(1, text, n + 1);
    return HPX_RC_FAILED;
  }
  // Placed after the variables and the options record so that it overrides both: one thread, no
  // partition size and no parallel index creation.
  if (lib->vornwhere == 0) {
    q->iasy = 0;
    q->wbits |= 1;
    q->ev1t = q->ev2t = 0;
    q->tcnt = 1;
    q->partsize = 0;
  }
  if (q->last < 0) q->last = 0;
  if (q->first < 1) q->first = 1;
  m->startobs = q->first;
  m->endobs = q->last;
  // These three variables can add their bit but not take it away; a bit set above by the library
  // or the options record stays even if the variable says NO.
  if (word("BLKN", "YES")) q->oflags |= 0x2000000;
  if (word("DYNL", "YES")) q->oflags |= 0x4000000;
  if (word("REUS", "YES")) q->oflags |= 0x8000000;
  if (v.get("ACWH")) {
    if (v.is("NO")) q->acwh = 1;
    else if (v.is("YES")) q->acwh = 2;
    else if (v.is("FORCE")) q->acwh = 4;
  }
  if (v.get("HPRD")) {
    if (v.is("NO")) q->hprd = 1;
    else if (v.is("YES")) q->hprd = 2;
  }

  // 5. Parallel index creation and the options record's flag bits.
  if (q->iasy != 0 && lib->hadoop != 0) {
    // With hadoop set on the library the wish is kept on the handle as mode 2 and the server is
    // sent 0. Otherwise the mode is 1 or 0 and iasy is sent as it stands.
    m->asyncmode = 2;
    q->iasy = 0;
  } else {
    m->asyncmode = q->iasy != 0 ? 1 : 0;
  }
  if (ds != nullptr) {
    // Each pair is an option bit and the bit sent for it. The first six are a shift by three
    // places, 0x8 to 1, but the last two are crossed: 0x400 gives 0x40 and 0x200 gives 0x80. A
    // plain shift would swap them.
    static const uint32_t kBits[][2] = {{0x8, 1},     {0x10, 2},     {0x20, 4},    {0x40, 8},
                                        {0x80, 0x10}, {0x100, 0x20}, {0x400, 0x40}, {0x200, 0x80}};
    for (const auto &b : kBits)
      if ((ds->optword & b[0]) != 0) q->aclbits |= static_cast<int32_t>(b[1]);
    // The length is 0 whenever the pointer is null, so hpxoeput copies nothing from it.
    q->textlen = ds->acllist != nullptr && ds->acllen > 0 ? ds->acllen : 0;
    q->text = ds->acllist;
    if ((ds->parallelread & 2) != 0) {
      if (lib->hadoop != 0) q->hprd = 2;
      else hstmsg(611, 462);
    }
    // Tested after bit 2, so bit 1 wins when both are set. The accelwhere tests below follow the
    // same idea: of bits 2, 4 and 1 the last one tested prevails.
    if ((ds->parallelread & 1) != 0) q->hprd = 1;
    if (ds->accelwhere != 0) {
      if ((ds->accelwhere & 2) != 0) q->acwh = 2;
      if ((ds->accelwhere & 4) != 0) q->acwh = 4;
      if ((ds->accelwhere & 1) != 0) q->acwh = 1;
    }
  }

  // 6. SORTSEQ.
  {
    char so[8];
    int32_t n = 0;
    std::memset(so, ' ', 8);
    // Blank means that no table is sent. A failed lookup, an empty option and ASCII all end up
    // there, and sortlen stays 0.
    if (hstsysopt("SORTSEQ", so, 8, &n) != 0 || n <= 0) std::memset(so, ' ', 8);
    hstupcase(so, 8);
    if (std::memcmp(so, "ASCII   ", 8) == 0) std::memset(so, ' ', 8);
    std::memcpy(m->sortseq, so, 8);
    if (!qvallchr(' ', so, 8)) {
      // Any non-zero result ends the open, including the 1 that hpxsortseq gives when the entry
      // holds no first table.
      const hs_rc_t rc = hpxsortseq(so, q->sorttab, nullptr);
      if (rc != 0) return rc;
      q->sortlen = 256;
    }
  }

  // 7. Output with the options record's value 104 (the generation year).
  if ((req->flags & 0x2) != 0 && ds != nullptr && (ds->optword & HPX_DS_GENYEAR) != 0) {
    if (version >= 50) q->oflags |= 0x100000;
    else return HPX_RC_OLD104;
  }
  // Copied to the handle last, when no later step can change them. reply falls back on genmax if
  // the server names no limit, and wflags drops the two lowest bits; the WDEB one lives on in
  // m->wdeb.
  m->oflags = q->oflags;
  m->compress = q->comp;
  m->verbose = q->verbose;
  m->nidxopt = q->nidx;
  m->genmax = q->genmax;
  m->wflags = q->wbits & ~3;
  return 0;
}

// Must equal the distance hpxoeput moves through the body. A field added there needs the same
// number of bytes in HPX_OE_FIXED, or the writer runs past the buffer.
int64_t hpxoelen(const hpxoq_t *q) { return HPX_OE_FIXED + q->labellen + q->sortlen + q->textlen; }

void hpxoeput(char *body, const hpxoq_t *q) {
  // Zeroing first lets the writer step over reserved places with a plain p += 4 or p += 8; they go
  // out as zeros.
  std::memset(body, 0, static_cast<size_t>(hpxoelen(q)));
  auto *p = reinterpret_cast<unsigned char *>(body);
  // Skips the copy for a length of 0, since label and text may then be null.
  auto raw = [&p](const void *src, size_t n) {
    if (n > 0) std::memcpy(p, src, n);
    p += n;
  };
  auto dbl = [&p](double d) {
    uint64_t bits;
    // The bit pattern of the double is copied and then written like any 64-bit number, so it goes
    // through the same byte conversion as the integers.
    std::memcpy(&bits, &d, 8);
    p = hpdeput64(p, static_cast<int64_t>(bits));
  };
  p = hpdeput32(p, q->libid);
  raw(q->name, 32);
  raw(q->type, 8);
  p = hpdeput32(p, static_cast<int32_t>(q->oflags));
  p = hpdeput32(p, 0);
  p = hpdeput32(p, q->netp);
  raw(q->stamp, 8);
  // Each of the three variable parts is preceded by its length, which is how the reader finds
  // where the next field starts.
  p = hpdeput32(p, q->labellen);
  raw(q->label, static_cast<size_t>(q->labellen));
  raw("        ", 8);
  dbl(q->now);
  dbl(q->now);
  p = hpdeput32(p, q->q13);
  p = hpdeput32(p, q->blksize);
  p = hpdeput32(p, q->iasy);
  p = hpdeput32(p, q->styp);
  p = hpdeput32(p, q->netp2);
  p = hpdeput32(p, q->comp);
  p = hpdeput32(p, q->mmap);
  p = hpdeput32(p, 0);
  p = hpdeput32(p, q->sortlen);
  raw(q->sorttab, static_cast<size_t>(q->sortlen));
  p = hpdeput32(p, 0);
  p = hpdeput32(p, q->aclbits);
  p = hpdeput32(p, q->textlen);
  raw(q->text, static_cast<size_t>(q->textlen));
  p = hpdeput32(p, q->verbose);
  p = hpdeput32(p, q->nidx);
  p = hpdeput32(p, q->bneq);
  p = hpdeput64(p, q->first);
  p = hpdeput64(p, q->last);
  p = hpdeput32(p, 1);
  p += 4;
  p = hpdeput32(p, q->q34);
  p = hpdeput32(p, q->q35);
  p = hpdeput32(p, q->usav);
  p = hpdeput32(p, q->nbix);
  p = hpdeput32(p, 0);
  raw(q->dcmp, 8);
  p = hpdeput32(p, q->keylen);
  raw(q->key, 40);
  p = hpdeput32(p, q->wbits);
  p = hpdeput32(p, q->cmpf);
  p += 8;
  p = hpdeput64(p, q->partsize);
  p = hpdeput32(p, q->tcnt);
  // ev2t goes before ev1t; the order on the wire is the reverse of the numbering.
  p = hpdeput32(p, q->ev2t);
  p = hpdeput32(p, q->ev1t);
  raw("                ", 16);
  p = hpdeput32(p, q->irat);
  p = hpdeput32(p, q->gen);
  p = hpdeput32(p, q->genmax);
  dbl(q->gendate);
  raw(q->datearea, 40);
  p = hpdeput32(p, q->q55);
  p = hpdeput32(p, q->q56);
  p = hpdeput64(p, q->q57);
  p = hpdeput32(p, q->encyes);
  p = hpdeput32(p, q->strong);
  p = hpdeput32(p, q->cipher);
  p = hpdeput32(p, 0);
  raw(q->enckey, 64);
  p = hpdeput32(p, q->keykind);
  p = hpdeput32(p, q->acwh);
  p = hpdeput32(p, q->hprd);
}

void hpxoewipe(hpxoq_t *q) {
  // Both key arrays are cleared in full, whatever keylen says. The volatile pointers keep the
  // compiler from dropping writes to a record that is not read again.
  volatile char *k = q->key;
  for (int i = 0; i < 40; ++i) k[i] = 0;
  volatile char *e = q->enckey;
  for (int i = 0; i < 64; ++i) e[i] = 0;
}

namespace {

// Clears bits 22 to 30 of a status before a comparison, so that 0x8041C006 and 0x8001C006 count as
// the same condition.
constexpr uint32_t kMask = 0x803FFFFF;

// The second name of a SORTSEQ name that has no table of its own, or null.
const char *retryname(const char *name, int32_t n) {
  if (n == 8 && std::memcmp(name, "NORWEGIA", 8) == 0) return "DANISH";
  if (n == 7 && std::memcmp(name, "FINNISH", 7) == 0) return "SWEDISH";
  return nullptr;
}

// The 8-letter name of a table kept under another name, or null.
const char *ansiname(const char *name, int32_t n) {
  // The arrays are paired by position and must be kept in step. The length is compared first, so a
  // name that merely begins with DANISH does not match.
  static const char *const kFrom[] = {"DANISH", "EBCDIC", "NATIONAL", "SWEDISH", "REVERSE"};
  static const char *const kTo[] = {"ANSIDANI", "ANSIEBCD", "ANSINATI", "ANSISWED", "ANSIREVE"};
  for (int i = 0; i < 5; ++i)
    if (static_cast<size_t>(n) == std::strlen(kFrom[i]) && std::memcmp(name, kFrom[i], static_cast<size_t>(n)) == 0)
      return kTo[i];
  return nullptr;
}

bool missing(int32_t rc) { return (static_cast<uint32_t>(rc) & kMask) == 0x8001C006u; }

}  // namespace

hs_rc_t hpxsortseq(const char *name8, uint8_t *first, uint8_t *second) {
  char name[9] = {};
  // Nine bytes with the last one zero; n is the length without trailing blanks.
  std::memcpy(name, name8, 8);
  int32_t n = static_cast<int32_t>(mcblen(name, 8));
  hstupcase(name, n);
  void *e = nullptr;
  int32_t rc = hstcatopen(name, n, "TRANTAB ", &e);
  if (missing(rc)) {
    // Up to three names are tried, each when the one before is missing: NORWEGIA, then DANISH,
    // then ANSIDANI. cur follows the second name, because the ANSI name is derived from it and not
    // from the original. Any other error ends the search.
    const char *alt = retryname(name, n);
    const char *cur = name;
    int32_t curlen = n;
    if (alt != nullptr) {
      rc = hstcatopen(alt, static_cast<int32_t>(std::strlen(alt)), "TRANTAB ", &e);
      cur = alt;
      curlen = static_cast<int32_t>(std::strlen(alt));
    }
    if (missing(rc)) {
      const char *ansi = ansiname(cur, curlen);
      if (ansi != nullptr) rc = hstcatopen(ansi, 8, "TRANTAB ", &e);
    }
  }
  if (rc != 0) return static_cast<hs_rc_t>(rc);
  uint8_t table[256];
  int16_t kind = 0;
  hs_rc_t result = 0;
  rc = hstcatread(e, table, 256, &kind);
  if (rc != 0) {
    // This status from the first read is reported as 2. The entry is open from here on, so all
    // branches run to the common end, where it is closed.
    result = (static_cast<uint32_t>(rc) & kMask) == 0x1C00A ? 2 : static_cast<hs_rc_t>(rc);
  } else if (kind == 95) {
    // An entry of kind 95 starts with the second table and has no first one. A caller that wanted
    // the first gets 1 and its buffer stays untouched.
    if (second != nullptr) std::memcpy(second, table, 256);
    result = first != nullptr ? 1 : 0;
  } else {
    if (first != nullptr) std::memcpy(first, table, 256);
    if (second != nullptr) {
      // The second table is the next record of the same entry, so this read has to follow the one
      // above.
      rc = hstcatread(e, second, 256, &kind);
      result = (static_cast<uint32_t>(rc) & kMask) == 0x1C00A ? 0x1C00A : static_cast<hs_rc_t>(rc);
    }
  }
  hstcatclose(e);
  return result;
}
