// Row delivery start and stop: the delivery control record of an open table, the choice of the delivery
// driver and its thread, the end of a delivery, and the driver that sends only the end-of-data word.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hp_yoehdl_t;

constexpr hs_rc_t HP_RC_DLVSTOP = hs_rc(0x8000033e);    // delivery stopped by the server (its stop flag)
constexpr hs_rc_t HP_RC_DPCLOSED = hs_rc(0x80000391);   // the client closed the data path
constexpr hs_rc_t HP_RC_DPIO = hs_rc(0x80000333);       // a data-path read or write failed
constexpr hs_rc_t HP_RC_CLSTOP = 775;                   // the client asked to stop (not a failure)
constexpr hs_rc_t HP_RC_NOTYET = hs_rc(0x8000022e);     // a delivery this server cannot make yet
constexpr hs_rc_t HP_RC_GRIDOBS = hs_rc(0x80000220);    // a grid table cannot start inside its rows
constexpr hs_rc_t HP_RC_DLVTHR = hs_rc(0x8000035e);     // the driver thread could not start
constexpr hs_rc_t HP_RC_DLVNOMEM = hs_rc(0x8000034c);
constexpr hs_rc_t HP_RC_DLVBAD = hs_rc(0x8000032c);     // inconsistent request or context

// Activity bits of a running driver (hp_yoehdl_t::dlv_activity).
constexpr uint32_t HP_ACT_SEQ = 0x1, HP_ACT_EVAL = 0x4, HP_ACT_BY = 0x8, HP_ACT_IPT = 0x10;

// The delivery control record: one per delivery, zeroed, owned by the handle (dlv_ctl).
struct hp_getctl_t {
  int32_t mode;                        // the mode argument of hpgetstart
  hs_rc_t (*eod)(hp_yoehdl_t *t);      // writes the end-of-data word on the data path (hpdpeod)
  void (*end)(hp_yoehdl_t *t);         // settles the data-path socket after the driver ends (hpdpclose)
};

// Options of hpgetstart (the request's option word).
constexpr int32_t HP_GS_ACK = 0x1, HP_GS_KEEPSORT = 0x2, HP_GS_NOBYINDEX = 0x4;
// Mode bit of hpgetstart: the request's first observation was -1.
constexpr int32_t HP_GS_MODE2 = 0x2;

// Chooses the delivery driver for what the handle carries, attaches the control record and starts the
// driver thread. 0 when it runs; otherwise the delivery is torn down again and the status returned.
hs_rc_t hpgetstart(hp_yoehdl_t *t, int32_t mode, int32_t options);
// The end-of-delivery routine: closes, keeps or drains and closes the data-path socket by the status.
// A drain is bounded (HP_DRAIN_SECONDS, HP_DRAIN_BYTES) so that a silent client cannot hold the thread.
void hpdpclose(hp_yoehdl_t *t);
constexpr int HP_DRAIN_SECONDS = 5;
constexpr int64_t HP_DRAIN_BYTES = 1 << 20;
// The end of a multi-thread delivery (thread-exit routine of its driver): logs a failure, frees the worker
// array, the BY merge state and WHERE contexts the delivery made, and runs the end-of-delivery routine.
void hpdlvend(void *handle);
// Driver: only the end-of-data word (a WHERE no row satisfies, one thread).
void *hpsweod(void *handle);
// Prepares the Hadoop pushdown job of the table's WHERE clause in its acceleration block (the Hadoop
// pushdown, hadoop/): host is the process's host file-service context (null: a context of its own). 0 when
// the job is ready to run, else the status of the first failing step (logged), and the rule falls back to
// row evaluation.
hs_rc_t hpgetstartj(void *host, hp_yoehdl_t *t);
