// The close of a distributed table on its grid and its distribution result: the last hand-over, the end of
// the work stream, the close command, the distribution information the grid answers (every count and length
// bounded before anything is allocated for it), the result for the member close, the distribution map, and
// the release of the result's entries.
#include "mesgriddist.h"

#include <cstring>

#include "hpxdistxml.h"
#include "hpxmember.h"
#include "mcnctx.h"
#include "mesgridc.h"
#include "mesgriddefe.h"
#include "mesgridload.h"

namespace {

using hostsync_fn = void (*)(void);

// Every failing step in this part comes back as this one status, so a caller learns the cause only
// from the message or journal line written on the way.
constexpr hs_rc_t MG_RC_FAILED = hs_rc(0x80000000);
// The largest distribution the close takes: members, clusters and partitions in all, and a name's bytes.
constexpr int32_t kMaxMembers = 4096, kMaxClusters = 65536, kMaxParts = 1 << 20, kMaxNameBytes = 1024;

// A request for 0 bytes asks for 1, so that null from here always means a failed allocation, even
// for an empty list. The memory is zeroed.
void *palloc(mesgridecb_t *ecb, size_t n) { return ecb->pool->ops->alloc(ecb->pool, n > 0 ? n : 1, MG_POOL_ZERO); }
void pfree(mesgridecb_t *ecb, void *p) {
  if (p != nullptr) ecb->pool->ops->free(ecb->pool, p);
}

// hostinfo is a plain byte area, so the number is copied out instead of being read through a cast
// pointer.
int32_t gridencoding(const mesgridlib_t *lib) {
  int32_t e = 0;
  std::memcpy(&e, lib->hostinfo + MG_HI_QVENC, 4);
  return e;
}

// Reads `count` 32-bit numbers, each within [0, most].
bool readcounts(mggrid_t *g, int32_t *to, int32_t count, int32_t most) {
  if (count > 0 && g->ops->read(g, to, static_cast<int64_t>(count) * 4, nullptr) != 0) return false;
  for (int32_t i = 0; i < count; ++i)
    if (to[i] < 0 || to[i] > most) return false;
  return true;
}

// `count` names of the grid: their byte lengths, then the names, transcoded into UTF-16 with the running
// code-unit lengths and offsets. Each length is bounded before the names are read.
hs_rc_t readnames(mesgridlib_t *lib, int32_t count, char16_t **names, int32_t *lengths, int32_t *offsets,
                  int32_t *bytesout) {
  // On entry lengths holds nothing. It receives byte lengths first and is overwritten name by name
  // with code units, while offsets is filled with positions in the joined UTF-16 text. The caller
  // owns both arrays and, on success, the text in names.
  mesgridecb_t *ecb = lib->ecb;
  mggrid_t *g = lib->grid;
  *names = nullptr;
  if (count <= 0) return 0;
  if (!readcounts(g, lengths, count, kMaxNameBytes)) return MG_RC_FAILED;
  int64_t bytes = 0;
  for (int32_t i = 0; i < count; ++i) bytes += lengths[i];
  auto *raw = static_cast<char *>(palloc(ecb, static_cast<size_t>(bytes)));
  // Every byte of the grid's encoding is at most one UTF-16 unit (a 4-byte character two).
  auto *u16 = static_cast<char16_t *>(palloc(ecb, static_cast<size_t>(bytes) * 2 + 2));
  hs_rc_t rc = raw != nullptr && u16 != nullptr ? 0 : MG_RC_FAILED;
  if (rc == 0 && bytes > 0 && g->ops->read(g, raw, bytes, nullptr) != 0) rc = MG_RC_FAILED;
  int64_t at = 0, units = 0;
  // Names are converted one at a time because only then is the unit length of each known. With
  // UTF-8 byte lengths 3 and 2, where the first name is a single three-byte character, the lengths
  // become 1 and 2 and the offsets 0 and 1.
  for (int32_t i = 0; rc == 0 && i < count; ++i) {
    int64_t w = 0;
    if (lengths[i] > 0) {
      w = mesgridconvert(ecb, gridencoding(lib), MG_ENC_KERNEL, raw + at, lengths[i], u16 + units,
                         (bytes * 2 + 2 - units * 2));
      if (w < 0) {
        hstmsg(611, 500);
        rc = MG_RC_FAILED;
        break;
      }
    }
    // This must come before lengths[i] is overwritten below: the position in raw advances by
    // bytes, the one in u16 by units.
    at += lengths[i];
    offsets[i] = static_cast<int32_t>(units);
    lengths[i] = static_cast<int32_t>(w / 2);
    units += w / 2;
  }
  pfree(ecb, raw);
  // On failure names stays null, so the caller has only its own two arrays to release.
  if (rc != 0) {
    pfree(ecb, u16);
    return rc;
  }
  *names = u16;
  if (bytesout != nullptr) *bytesout = static_cast<int32_t>(units * 2);
  if ((ecb->msgflags & MG_TRACE) != 0) {
    mesgridlog("TRACE: Received %d names from the grid:", count);
    for (int32_t i = 0; i < count; ++i) {
      // The text is printed by its length k and carries no terminating zero. Units outside ASCII
      // show as a question mark.
      char n[kMaxNameBytes + 1];
      int32_t k = 0;
      for (; k < lengths[i] && k < kMaxNameBytes; ++k) {
        const char16_t c = u16[offsets[i] + k];
        n[k] = c < 0x80 ? static_cast<char>(c) : '?';
      }
      mesgridlog("   %.*s", k, n);
    }
  }
  return 0;
}

}  // namespace

// Zeroing the whole record, count included, makes a second call harmless, since pfree skips null
// pointers.
void ClearNameList(mesgridecb_t *ecb, mesgridnamelist_t *l) {
  pfree(ecb, l->names);
  pfree(ecb, l->lengths);
  pfree(ecb, l->offsets);
  std::memset(l, 0, sizeof *l);
}

// The caller sets count, already bounded, and leaves the pointers null. A count of 0 or less
// succeeds without touching the grid.
int32_t RetrieveNameList(mesgridlib_t *lib, mesgridnamelist_t *l) {
  mesgridecb_t *ecb = lib->ecb;
  if (l->count <= 0) return 0;
  l->lengths = static_cast<int32_t *>(palloc(ecb, sizeof(int32_t) * static_cast<size_t>(l->count)));
  l->offsets = static_cast<int32_t *>(palloc(ecb, sizeof(int32_t) * static_cast<size_t>(l->count)));
  hs_rc_t rc = l->lengths != nullptr && l->offsets != nullptr ? 0 : MG_RC_FAILED;
  if (rc == 0) rc = readnames(lib, l->count, &l->names, l->lengths, l->offsets, &l->bytes);
  if (rc != 0) {
    if (ecb->journal != nullptr) {
      const char16_t t[] = u"Failed to retrieve a list of names from the grid";
      // The length is in code units without the terminating zero.
      ecb->journal->ops->write(ecb->journal, 4, t, sizeof t / 2 - 1);
    }
    ClearNameList(ecb, l);
  }
  return rc;
}

namespace {

// What the grid answers to a close. names holds n entries: the members' table names in the first
// half, their host names in the second. clustercounts has one number per member and partcounts one
// per cluster. There is no destructor, so free must run on each path; null members make it work on
// a partly filled record.
struct closeinfo {
  int32_t n = 0;
  int32_t *lengths = nullptr, *offsets = nullptr, *clustercounts = nullptr, *partcounts = nullptr;
  char16_t *names = nullptr;
  mesgridnamelist_t clusters{}, parts{};
  char16_t tablename[32] = {};
  int32_t tablenamelen = 0;
  void free(mesgridecb_t *ecb) {
    pfree(ecb, lengths);
    pfree(ecb, offsets);
    pfree(ecb, clustercounts);
    pfree(ecb, partcounts);
    pfree(ecb, names);
    ClearNameList(ecb, &clusters);
    ClearNameList(ecb, &parts);
  }
};

// 3. The distribution information.
hs_rc_t readinfo(mesgridlib_t *lib, closeinfo &ci) {
  mesgridecb_t *ecb = lib->ecb;
  mggrid_t *g = lib->grid;
  // The grid sends one sequential stream, so the reads below must keep their order. n counts
  // names, two per member: 6 means 3 members, with tables at 0 to 2 and hosts at 3 to 5. An odd
  // number cannot be split that way.
  if (g->ops->read(g, &ci.n, 4, nullptr) != 0 || ci.n < 0 || ci.n % 2 != 0 || ci.n / 2 > kMaxMembers)
    return MG_RC_FAILED;
  const int32_t members = ci.n / 2;
  ci.lengths = static_cast<int32_t *>(palloc(ecb, sizeof(int32_t) * static_cast<size_t>(ci.n)));
  ci.offsets = static_cast<int32_t *>(palloc(ecb, sizeof(int32_t) * static_cast<size_t>(ci.n)));
  ci.clustercounts = static_cast<int32_t *>(palloc(ecb, sizeof(int32_t) * static_cast<size_t>(members)));
  if (ci.lengths == nullptr || ci.offsets == nullptr || ci.clustercounts == nullptr) return MG_RC_FAILED;
  if (readnames(lib, ci.n, &ci.names, ci.lengths, ci.offsets, nullptr) != 0) return MG_RC_FAILED;
  if (!readcounts(g, ci.clustercounts, members, kMaxClusters)) return MG_RC_FAILED;
  int64_t clusters = 0;
  for (int32_t i = 0; i < members; ++i) clusters += ci.clustercounts[i];
  // The sum needs its own limit, as each count was checked alone: two members with 40000 clusters
  // each pass readcounts, but 80000 is over 65536.
  if (clusters > kMaxClusters) return MG_RC_FAILED;
  ci.clusters.count = static_cast<int32_t>(clusters);
  if (RetrieveNameList(lib, &ci.clusters) != 0) return MG_RC_FAILED;
  // With no clusters this still gives a non-null block, and the read after it takes nothing from
  // the stream.
  ci.partcounts = static_cast<int32_t *>(palloc(ecb, sizeof(int32_t) * static_cast<size_t>(clusters)));
  if (ci.partcounts == nullptr || !readcounts(g, ci.partcounts, static_cast<int32_t>(clusters), kMaxParts))
    return MG_RC_FAILED;
  int64_t parts = 0;
  for (int64_t i = 0; i < clusters; ++i) parts += ci.partcounts[i];
  if (parts > kMaxParts) return MG_RC_FAILED;
  ci.parts.count = static_cast<int32_t>(parts);
  if (RetrieveNameList(lib, &ci.parts) != 0) return MG_RC_FAILED;
  // The fixed closing block: 64 bytes of name, which are 32 code units, then the 4-byte length in
  // units.
  unsigned char block[68];
  if (g->ops->read(g, block, sizeof block, nullptr) != 0) {
    hstmsg(611, 560);
    return MG_RC_FAILED;
  }
  std::memcpy(ci.tablename, block, 64);
  std::memcpy(&ci.tablenamelen, block + 64, 4);
  // buildresult reads this many units from tablename, so the length may not pass the array's 32.
  if (ci.tablenamelen < 0 || ci.tablenamelen > 32) {
    hstmsg(611, 560);
    return MG_RC_FAILED;
  }
  return 0;
}

// The full names must agree, domain part included, with both sides put through hpxlower16. The
// node's bytes are widened as unsigned, so a byte from 0x80 up does not turn negative.
bool samehost(const char16_t *a, int32_t an, const mesgridnode_t *node) {
  if (node == nullptr || node->host == nullptr || node->hostlen != an) return false;
  for (int32_t i = 0; i < an; ++i)
    if (hpxlower16(a[i]) != hpxlower16(static_cast<unsigned char>(node->host[i]))) return false;
  return true;
}

// 5. The result for the caller and the map.
hs_rc_t buildresult(mesgridtab_t *tab, mesgriddist_t *dist, closeinfo &ci) {
  mesgridlib_t *lib = tab->lib;
  mesgridecb_t *ecb = lib->ecb;
  const int32_t members = ci.n / 2;
  // Without members dist stays as the caller passed it, and no map is made.
  if (members == 0) return 0;
  // The entries come from the module pool, which hpxgridbuffree frees.
  const size_t esize = sizeof(mesgriddistent_t) * static_cast<size_t>(members);
  // When a later step fails, the entries stay in dist, so the caller releases them with
  // hpxgridbuffree on that path too.
  dist->members = static_cast<mesgriddistent_t *>(mcnalloc(esize));
  if (dist->members == nullptr) return MG_RC_FAILED;
  std::memset(dist->members, 0, esize);
  dist->count = members;
  for (int32_t i = 0; i < members; ++i) {
    mesgriddistent_t &e = dist->members[i];
    if (ci.lengths[i] > 32) {
      hstmsg(611, 522);
      return MG_RC_FAILED;
    }
    if (ci.lengths[i] > 0 && mesgridconvert(ecb, MG_ENC_KERNEL, ecb->encoding, ci.names + ci.offsets[i],
                                            static_cast<int64_t>(ci.lengths[i]) * 2, e.name, 32) < 0) {
      hstmsg(611, 523);
      return MG_RC_FAILED;
    }
    // Hosts start after the table names: with 3 members, the host of member 1 is entry 4.
    const char16_t *host = ci.names + ci.offsets[members + i];
    const int32_t hl = ci.lengths[members + i];
    // The first matching node wins. The entry only points at the library's node record, which must
    // therefore outlive the result.
    for (int32_t k = 0; k < lib->nnodes && e.node == nullptr; ++k)
      if (samehost(host, hl, lib->nodes[k])) e.node = lib->nodes[k];
    if (e.node == nullptr) {
      char h[kMaxNameBytes];
      for (int32_t k = 0; k < hl; ++k) h[k] = host[k] < 0x80 ? static_cast<char>(host[k]) : '?';
      hstmsg(611, 524, hl, h);
      return MG_RC_FAILED;
    }
    MESGRID_TRACE(ecb, "TRACE: Distribution node info = %*s %s", e.node->hostlen, e.node->host, e.name);
  }
  if (ci.tablenamelen > 0) {
    const int64_t w = mesgridconvert(ecb, MG_ENC_KERNEL, ecb->encoding, ci.tablename,
                                     static_cast<int64_t>(ci.tablenamelen) * 2, dist->tablename, 32);
    if (w < 0) {
      hstmsg(611, 514);
      return MG_RC_FAILED;
    }
    dist->tablenamelen = static_cast<int32_t>(w);
  }
  // The map borrows the arrays of ci, so these may be freed only once hpxdistinfo has returned.
  const mesgriddistmap_t map{ci.names, ci.lengths, ci.n, &ci.clusters, ci.clustercounts, &ci.parts, ci.partcounts};
  return hpxdistinfo(tab, dist, &map) != 0 ? MG_RC_FAILED : 0;
}

}  // namespace

// The first failure is kept in rc and stops the further exchange with the grid, but the release at
// the end runs in every case, so the table holds no columns, keys or buffers afterwards.
hs_rc_t mesgridClose(mesgridtab_t *tab, mesgriddist_t *dist) {
  mesgridlib_t *lib = tab->lib;
  mesgridecb_t *ecb = lib->ecb;
  MESGRID_TRACE(ecb, "TRACE: mesgridClose closing table");
  // 1, 2. The last buffer, the end of the work stream, the close.
  hs_rc_t rc = hpxgridswap(tab) != 0 ? MG_RC_FAILED : 0;
  // The stream is ended even when the last hand-over failed, since its buffers are freed further
  // down.
  if (mesgridwsend(tab) != 0 && rc == 0) rc = MG_RC_FAILED;
  if (rc == 0) {
    // The table ID fills the first 4 bytes; the other 8 stay zero.
    unsigned char close[12] = {};
    std::memcpy(close, &tab->tableid, 4);
    if (lib->grid == nullptr || mesgridSendCmd(lib->grid, MESGRID_CMD_CLOSE, close, 12) != 0 ||
        lib->link->ops->wait(lib->link) != 0)
      rc = MG_RC_FAILED;
  }
  // 3. The distribution information.
  closeinfo ci;
  // The grid's answer is read only after the close command went through.
  if (rc == 0 && readinfo(lib, ci) != 0) {
    if (ecb->journal != nullptr) {
      const char16_t t[] = u"Failed to close a table and retrieve distribution information";
      ecb->journal->ops->write(ecb->journal, 4, t, sizeof t / 2 - 1);
    }
    rc = MG_RC_FAILED;
  }
  // 4. Timing.
  if (rc == 0 && (ecb->msgflags & MG_TIMER) != 0 && ecb->perf != nullptr) {
    const auto *perf = static_cast<const mgperf_ops *>(ecb->perf->ops);
    mgtimer_t now{}, el{};
    perf->mark(ecb->perf, &now);
    perf->elapsed(ecb->perf, &tab->timer, &now, &el);
    // handcum is the sum that hpxgridswap adds to on each timed hand-over. The division turns
    // 2500000 into 2.5 seconds.
    mesgridlog("CLIENTTIME: table %.*s.%.*s cumulative fwritenext times %f seconds", lib->libreflen, lib->libref,
               tab->namelen, tab->name, static_cast<double>(tab->handcum.w[2]) / 1000000);
    mesgridlog("CLIENTTIME: table %.*s.%.*s was open for %f seconds", lib->libreflen, lib->libref, tab->namelen,
               tab->name, static_cast<double>(el.w[2]) / 1000000);
  }
  // 5. The result and the map.
  if (rc == 0) rc = buildresult(tab, dist, ci);
  // 6. What the table's grid path held.
  ci.free(ecb);
  mesgridcolsfree(ecb, static_cast<hpxcol_t *>(tab->cols), tab->ncols);
  tab->cols = nullptr;
  // The route's key pointer and count are reset along with the block, so the table's stream state
  // keeps no keys after their memory is gone.
  if (tab->keyblock != nullptr) {
    pfree(ecb, tab->keyblock);
    tab->keyblock = nullptr;
    tab->ws.route.keys = nullptr;
    tab->ws.route.nkeys = 0;
  }
  // This has to follow mesgridwsend, because buffers handed over belong to the stream until it has
  // ended.
  mesgridbuffree(tab);
  hstcall<hostsync_fn>(30, 352)();
  return rc;
}

// The nodes the entries point at belong to the library and are not freed. The table name and its
// length stay in dist.
void hpxgridbuffree(mesgriddist_t *dist) {
  if (dist == nullptr) return;
  mcnfree(dist->members);
  dist->members = nullptr;
  dist->count = 0;
}
