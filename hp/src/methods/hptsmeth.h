// The table-services method vector: the 45 operations through which the kernel's table services read and
// write the server's tables, and the once-per-process start of those services (hpqvtsinit).
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "xddir.h"
#include "xhlib.h"
#include "xhlreq.h"
#include "xhlsess.h"
#include "xiindex.h"
#include "xikobtn.h"
#include "xomem.h"
#include "xomrow.h"
#include "xvcol.h"
#include "xvplan.h"

// One slot per operation, in the order the table services index them; each slot has its operation's type.
struct hp_tsmeth_t {
  decltype(&::xoclose) xoclose;          // 0
  decltype(&::xoforce) xoforce;          // 1
  decltype(&::xoinfo) xoinfo;            // 2
  decltype(&::xoeng37) xoeng37;          // 3
  decltype(&::xoopen) xoopen;            // 4
  decltype(&::xoseteof) xoseteof;        // 5
  decltype(&::xoreopen) xoreopen;        // 6
  decltype(&::xoeng120) xoeng120;        // 7
  decltype(&::xoorder) xoorder;          // 8
  decltype(&::xoeng116) xoeng116;        // 9
  decltype(&::xoeng117) xoeng117;        // 10
  decltype(&::xhleng23) xhleng23;        // 11
  decltype(&::xhlopt) xhlopt;            // 12
  decltype(&::xowhere) xowhere;          // 13
  decltype(&::xopoint) xopoint;          // 14
  decltype(&::xoseek) xoseek;            // 15
  decltype(&::xodelete) xodelete;        // 16
  decltype(&::xoupdate) xoupdate;        // 17
  decltype(&::xorecbuf) xorecbuf;        // 18
  decltype(&::xvfind) xvfind;            // 19
  decltype(&::xvname) xvname;            // 20
  decltype(&::xvclear) xvclear;          // 21
  decltype(&::xvupdate) xvupdate;        // 22
  decltype(&::xvputi) xvputi;            // 23
  decltype(&::xvputd) xvputd;            // 24
  decltype(&::xvpute) xvpute;            // 25
  decltype(&::xvfindn) xvfindn;          // 26
  decltype(&::xhldef) xhldef;            // 27
  decltype(&::xhlbuf) xhlbuf;            // 28
  decltype(&::xhlbufset) xhlbufset;      // 29
  decltype(&::xhlassign) xhlassign;      // 30
  decltype(&::xhlswap) xhlswap;          // 31
  decltype(&::xhldasgn) xhldasgn;        // 32
  decltype(&::xhlnext) xhlnext;          // 33
  decltype(&::xhlinfo) xhlinfo;          // 34
  decltype(&::xhlconninfo) xhlconninfo;  // 35
  decltype(&::xdxst) xdxst;              // 36
  decltype(&::xddel) xddel;              // 37
  decltype(&::xddopen) xddopen;          // 38
  decltype(&::xddread) xddread;          // 39
  decltype(&::xddclose) xddclose;        // 40
  decltype(&::xicreate) xicreate;        // 41
  decltype(&::xidrop) xidrop;            // 42
  decltype(&::xikobtn) xikobtn;          // 43
  decltype(&::xikstat) xikstat;          // 44
};
constexpr int32_t HP_TSMETH_SLOTS = 45;
static_assert(sizeof(hp_tsmeth_t) == HP_TSMETH_SLOTS * sizeof(void *), "the vector is 45 pointer slots");

// Stores the 45 operations into the vector, in slot order; nothing else.
void hptsmethinit(hp_tsmeth_t *vector);

// The table-services start could not be made.
constexpr hs_rc_t HP_RC_QVTSINIT = hs_rc(0x803FC009);

// Starts the kernel's table services once per process: loads the driver manager "qvedcm", the string
// builders "qvstring", makes the two pipelines of encoding 28, the pool, loads the object extension
// "qveobjs" and hands it the filled vector. 0 (also when they run already) or 0x803FC009 after one of the
// start's log lines; a failed start leaves the state as before, so a later call tries again. Runs under
// one process lock: a second thread waits until the first start has ended or undone itself.
hs_rc_t hpqvtsinit(void);

// The table-services state of the process (all null until a start succeeded).
struct hs_kext_t;
struct hs_kpool_t;
struct qv_nlsconv_t;
struct hp_qvts_t {
  hs_kext_t *edcm;              // driver manager "qvedcm"
  hs_kext_t *string;            // string builders "qvstring"
  qv_nlsconv_t *tokernel;       // session text (encoding 28) to 16-bit text
  qv_nlsconv_t *fromkernel;     // and back
  hs_kpool_t *pool;             // the kernel state's pool, or "hpqvts pool"
  hs_kext_t *eobjs;             // object extension "qveobjs"
  hp_tsmeth_t *meth;            // the vector handed to it, from the pool
  int ownpool;                  // 1 when the start made the pool itself
};
const hp_qvts_t *hpqvtsstate(void);

// Test hook: asked before each of the seven start steps (1 to 7); a non-zero answer makes that step fail.
// Null (the default) fails nothing.
typedef int (*hp_qvtsfail_fn)(int step);
void hpqvtsfailhook(hp_qvtsfail_fn hook);
// Test use only: undoes a successful start, so that the next hpqvtsinit starts anew.
void hpqvtsreset(void);
