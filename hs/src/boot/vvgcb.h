// The portable host layer's control blocks: the process-wide VGCB (fourteen slots naming the print control
// block, library list, message catalog, member table, format layer and others) and each thread's own copy,
// VVLCB, found through a thread-local key; vvinit starts the layer, vvcrthrd starts threads that own a VVLCB.
#pragma once

#include <cstdint>

#include "hsglobal.h"
#include "hsmem.h"
#include "hsthread.h"

constexpr int VV_SLOTS = 14;

struct vv_gcb_t {
  char tag[4];  // "VGCB"
  void *slots[VV_SLOTS];
  hs_holder_t key;  // the VVLCB key
};

// Settings a thread inherits from its parent's VVLCB (read by the formatting routines).
struct vv_inherit_t {
  int64_t words[4];
  int64_t settings[6];
  char byte;
};

struct vv_lcb_t {
  char tag[4];  // "VLCB"
  void *slots[VV_SLOTS];
  hs_holder_t key;
  void *argument;
  hs_thrfn_t routine;
  xm_pool_t *pool;  // the thread's pool (the creator's with flag 0x10)
  unsigned flags;
  void *exits;  // the thread's exit-callback list (run by hsexitrun; vvexitpush and hsaexit add to it)
  char label[100];  // the thread's label (hsthrsetid), NUL-terminated
  vv_inherit_t inherit;
  hs_sema_t *handshake;  // the creator's start hand-shake (a detached thread's start)
  int32_t startwait;     // 1: the creator waits in the thread start itself (hsthrstarted tells it)
  hs_holder_t lock;      // held by the creator until the hand-shake is over
  hs_rc_t keystatus;     // status of installing the block in the key
};

// Creation flags of vvcrthrd.
constexpr unsigned VV_OWNMEMMGR = 0x1;        // slot 0: the memory manager
constexpr unsigned VV_OWNPRINT = 0x2;         // own print control block (slot 1)
constexpr unsigned VV_OWNLIBLIST = 0x4;       // own library list (slot 2)
constexpr unsigned VV_SHAREPOOL = 0x10;       // the creator's memory pool
constexpr unsigned VV_OWNMEMBERS = 0x80;      // own member table (slot 8)
constexpr unsigned VV_INHLIBLIST = 0x40000;   // inherit slot 2 from the creator
constexpr unsigned VV_INHMEMBERS = 0x800000;  // inherit slot 8 from the creator
// The start returns at once (a joinable thread with thread_out only, as HS_THR_NOWAIT): a thread that cannot
// install its VVLCB frees it, runs nothing and ends.
constexpr unsigned VV_NOWAIT = 0x1000000;

// Starts the portable host layer: 0, or -1 after logging the failed step.
int vvinit(void);
// Ends what vvinit started: the VVLCB key. The process-wide blocks of the slots stay for the process, and a
// later vvinit takes them up again with a new key.
void vvterm(void);
// Adopts a VGCB-layout block (tag, slots and key) of the program that loaded this module.
void vvadoptgcb(const vv_gcb_t *block);
// Slot i of VGCB (0..13; a larger index ends the process with exit code -1).
void *vvgvgcb(int i);
// Sets slot i in the calling thread's VVLCB when it has one, else in VGCB.
void vvsvgcb(int i, void *value);
// Slot i of the calling thread's VVLCB when it has one, else of VGCB; null for an index above 13.
void *vvgvlcb(int i);
// The process's VGCB.
vv_gcb_t *vvgcb(void);
// The calling thread's VVLCB, null without one.
vv_lcb_t *vvlcb(void);

// Starts routine(argument) on a thread that owns a VVLCB; returns once the thread has installed it (at once
// with VV_NOWAIT). A joinable thread's start waits once: the thread reports its start and its block's
// installation in one hand-off, and a failure of either is the status returned.
// thread_flags and thread_out are those of hsthrcreate; flags are the creation flags above.
hs_rc_t vvcrthrd(void *reserved1, void *reserved2, hs_thrfn_t routine, void *argument, unsigned thread_flags,
                 hs_thread_t **thread_out, unsigned flags);
// The new thread's entry.
void *vvsslcb(void *vvlcb);
// The inherited settings of the calling thread's VVLCB (null without one). vvslcbdt (vvexit.h) stores its two
// 8-byte settings in vvglcbdt()[0] and [1] and its 28-byte settings record at vvglcbloc().
int64_t *vvglcbdt(void);
int64_t *vvglcbloc(void);
