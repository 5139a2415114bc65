// The engine's message pump on Linux: one pump node per socket record, its wake-up an eventfd that a wait
// polls beside its socket; socket notifications, timer ticks and socket creation and closing post the node's
// host event block. Also the socket create, close, send and receive wrappers of the engine, which keep every
// transfer within 32767 bytes and within one 64 KB stretch of its address.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct hpxwsnode_t {
  hpxwsnode_t *next;        // the module's node list
  uint8_t event[2][32];     // two host event blocks; the second is posted for notifications and ticks
  void *nwin;               // the host's notification window
  void *twin;               // the host's timer window
  uint8_t res1[8];
  uint8_t cleared[8];       // cleared when the node is released
  void *res2;
  int32_t res3[2];
  uint8_t res4[8];
  void **attnslot;          // the socket record's attention-handler slot, or the module's default one
  uint8_t res5[4];
  int32_t timedout;         // set by the timer handler
  int32_t wakefd;           // eventfd written by a notification; a wait polls it beside its socket
  int32_t timeout_ms;       // the timer (message 275) as a poll time-out; -1 none
};

constexpr int32_t HPX_WMTIMER = 275;

// 0; 1 when the node cannot be allocated; -1 when its wake-up cannot be made.
int32_t hpxwsinit(void **attnslot, int32_t msgno, hpxwsnode_t **out);
void hpxwsfree(hpxwsnode_t *node);
int32_t hpxwssocket(int32_t family, int32_t type, int32_t protocol, hpxwsnode_t *node);
void hpxwsclose(int32_t sock, hpxwsnode_t *node);
ssize_t hpxwssend(int32_t sock, const void *data, int64_t length, hpxwsnode_t *node);
// hpxwssend of two pieces one after the other in one transfer (the second only once the first went whole,
// the two together within 32767 bytes): the bytes sent.
ssize_t hpxwssendv(int32_t sock, const void *a, int64_t alen, const void *b, int64_t blen, hpxwsnode_t *node);
ssize_t hpxwsrecv(int32_t sock, void *buffer, int64_t size);
// The blocking hook: there is no message queue to drain on Linux, so it finds nothing. 0.
int32_t hpxwshook(void);
// Window 0 addresses the current node; another the node whose notification window it is.
void hpxwsnotify(void *window, int32_t sock, int64_t *event);
void *hpxwstimer(void *window);
// The node a wait is in progress on (the one hpxwake addresses), or null.
void hpxwscurrent(hpxwsnode_t *node);
// Takes the pending wake-ups of a node.
void hpxwsdrain(hpxwsnode_t *node);
