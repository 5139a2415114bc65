// The grid kernel objects: the operation vectors through which the engine's grid layer uses a run-time
// kernel (timers, journals, pools, NLS objects, the grid client and its handles, the grid link) and the
// grid kernel root that hands them out. The kernel's grid extensions implement them, and a program that
// hosts the engine hands the root to it; every record's first word is its operation vector.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"

// A timer record: the third word of an elapsed result is the elapsed time in microseconds.
struct mgtimer_t {
  int64_t w[3];
};

struct mgjournal_t;
struct mgjournal_ops {
  // A text of 16-bit code units with its level (0 note, 4 error).
  void (*write)(mgjournal_t *j, int32_t level, const char16_t *text, int64_t units);
  // Takes over the entries of another journal (flag 1: and empties it).
  void (*take)(mgjournal_t *j, mgjournal_t *other, int32_t flag);
};
struct mgjournal_t {
  const mgjournal_ops *ops;
};

struct mgpool_t;
constexpr int32_t MG_POOL_ZERO = static_cast<int32_t>(0x80000000);  // allocation flag: zero-filled
struct mgpool_ops {
  void *(*alloc)(mgpool_t *pool, size_t size, int32_t flags);
  void (*free)(mgpool_t *pool, void *block);
  void (*destroy)(mgpool_t *pool);  // every block goes with the pool
};
struct mgpool_t {
  const mgpool_ops *ops;
};

// An extension object the root hands out by name: its vector is the extension's own.
struct mgext_t {
  const void *ops;
  void (*destroy)(mgext_t *ext);
};

struct mgperf_ops {
  hs_rc_t (*mark)(mgext_t *perf, mgtimer_t *t);
  hs_rc_t (*elapsed)(mgext_t *perf, const mgtimer_t *start, const mgtimer_t *end, mgtimer_t *result);
  void (*add)(mgext_t *perf, const mgtimer_t *elapsed, mgtimer_t *cum, mgtimer_t *cum2);
};

struct mggrid_t;
struct mggrid_ops {
  void (*setstdout)(mggrid_t *g, int32_t which, mgjournal_t *journal);
  void (*setmachines)(mggrid_t *g, char16_t **names, int32_t count);
  hs_rc_t (*load)(mggrid_t *g, const char16_t *name, int32_t units, int32_t lastnode, int32_t one);
  hs_rc_t (*write)(mggrid_t *g, const void *bytes, int64_t length);
  hs_rc_t (*push)(mggrid_t *g);
  hs_rc_t (*read)(mggrid_t *g, void *buffer, int64_t length, const void *layout);
  hs_rc_t (*writenum)(mggrid_t *g, int32_t value, int32_t width);
  void (*stop)(mggrid_t *g);
  void (*release)(mggrid_t *g);
  // The grid's environment record: its node count and three words the host's row binding reads.
  hs_rc_t (*env)(mggrid_t *g, int32_t *nodes, uint32_t words[3]);
};
struct mggrid_t {
  const mggrid_ops *ops;
};
struct mgmpiclient_ops {
  mggrid_t *(*handle)(mgext_t *client);
};

// The work stream of a table's rows: the host thread hands full transfer buffers to the work queue as work
// items; the stream's threads take them, send their rows on and answer each on the done queue.
struct mgwsitem_t {
  int32_t buf;       // the buffer number
  int32_t status;    // a completion's status (0 done)
  int64_t bytes;     // bytes of rows in the buffer
  int64_t spare[5];
  int64_t firstrow;  // number of the buffer's first row (from 1)
};
static_assert(sizeof(mgwsitem_t) == 64 && offsetof(mgwsitem_t, bytes) == 8 && offsetof(mgwsitem_t, firstrow) == 56,
              "the work item is 64 bytes");
constexpr hs_rc_t MG_RC_QFULL = hs_rc(0x807fc803);  // a queue's put: the queue is full

struct mgqueue_t;
struct mgqueue_ops {
  hs_rc_t (*put)(mgqueue_t *q, const mgwsitem_t *item);
  int32_t (*depth)(mgqueue_t *q);
  // One item into *out: 1, or 0 when none is there (wait 0) or the queue was shut.
  int32_t (*take)(mgqueue_t *q, int32_t wait, mgwsitem_t *out);
};
struct mgqueue_t {
  const mgqueue_ops *ops;
};

// How the stream routes the rows to the nodes (the module fills it before the start): by block
// (ROUNDROBIN, 1), by row number over `obscount` rows (LINEAR, 2) or by a hash of the key columns' bytes
// (BYGROUP, 4).
struct mgwskey_t {
  int64_t offset, length;
};
struct mgwsroute_t {
  uint64_t disttype;
  int64_t obscount;
  int32_t nnodes;
  int32_t nkeys;
  const mgwskey_t *keys;
};
constexpr int32_t MG_WS_MAXNODES = 256;

// The work-stream state of one table. The link fills the queues, `busy` and `items` at the start; `bufs`,
// `cur` and `route` are the module's. `noderows` counts the rows the stream sent to each node.
struct mgwsstate_t {
  mgqueue_t *work, *done;
  int32_t nbufs;
  uint32_t *busy;       // per buffer; bit value 1: busy
  mgwsitem_t *items;    // per buffer
  int64_t depthsum;     // INFORM: sum of the queue depths, hand-overs, largest depth
  int64_t handovers;
  int32_t maxdepth;
  void **bufs;
  int32_t cur;
  mgwsroute_t route;
  int64_t noderows[MG_WS_MAXNODES];
  void *impl;           // the link's
};

struct mglink_t;
struct mglink_ops {
  hs_rc_t (*wait)(mglink_t *link);
  hs_rc_t (*phase2)(mglink_t *link, const void *record);
  void (*destroy)(mglink_t *link);
  // Starts the work stream of a table (name: 28 code units) over `nbufs` buffers of `bufsize` bytes.
  hs_rc_t (*wsstart)(mglink_t *link, mgwsstate_t *ws, const char16_t *name, int32_t nbufs, int32_t tableid,
                     uint64_t append, int64_t rowlen, int64_t bufsize, int32_t zero);
  // Ends it once every item handed over is done: 0 or the first failure of a buffer. The queues go.
  hs_rc_t (*wsend)(mglink_t *link, mgwsstate_t *ws);
};
struct mglink_t {
  const mglink_ops *ops;
};
struct mgcl_ops {
  mglink_t *(*makelink)(mgext_t *cl, const void *config, mgjournal_t *journal, int64_t localeunits);
};

// Kernel NLS objects: an encoding handle and a transcoder.
struct mgnls_t;
struct mgnls_ops {
  hs_rc_t (*convert)(mgnls_t *t, const void *src, int64_t srcbytes, void *dst, int64_t cap, int64_t *written,
                     int32_t zero);
  void (*release)(mgnls_t *n);
};
struct mgnls_t {
  const mgnls_ops *ops;
};

// The encoding ID of the kernel's 16-bit character form (UTF-16) for the kernel's transcoders: outside the
// system's encoding numbers, so that a session without an encoding (0) never passes for it.
constexpr int32_t MG_ENC_KERNEL = 0xFFFF;

// The kernel root as the grid layer sees it.
struct mgroot_t;
struct mgroot_ops {
  mgext_t *(*extload)(mgroot_t *root, const char16_t *name, int32_t units, mgjournal_t *journal);
  mgjournal_t *(*journal)(mgroot_t *root, const int64_t *options, const char *name);
  mgpool_t *(*pool)(mgroot_t *root, const int64_t *options, const char *name);
  mgnls_t *(*encoding)(mgroot_t *root, int32_t id, int32_t zero, mgjournal_t *journal);
  mgnls_t *(*transcoder)(mgroot_t *root, int32_t from, int32_t to, int32_t zero, mgjournal_t *journal);
};
struct mgroot_t {
  const mgroot_ops *ops;
};

// The grid kernel root of the process's run-time kernel (the kernel extension "qvgrid", loaded once), or
// null when the process has no kernel or the kernel no grid extension.
mgroot_t *hsgridroot(void);
