// The grid data path of an open table: the transfer buffers the host writes its rows into, the host's row
// slot in them, the hand-over of full buffers to the grid link's work stream and its end.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct mesgridtab_t;
struct mesgridecb_t;

// A journal line (ASCII formatted, written as UTF-16) at `level`.
void mesgridjline(mesgridecb_t *ecb, int32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The largest block of transfer buffers a table may take.
constexpr int64_t MG_BUFCAP = int64_t(1) << 30;

// The transfer buffers for rows of `rowlen` bytes: as many rows per buffer as the block size holds (at least
// one), `nbufs` buffers in one block, buffer i at i x `bufsize`. A block over MG_BUFCAP (or a product that
// overflows) is refused like a failed allocation: (611,526), 0x80000000. Resets the row position.
hs_rc_t mesgridbufs(mesgridtab_t *tab, int64_t rowlen);
// Frees the transfer buffers (bufsize := 0).
void mesgridbuffree(mesgridtab_t *tab);
// Starts the table's work stream through the library's link, with the routing of the table's options.
hs_rc_t mesgridwsstart(mesgridtab_t *tab);
// The host starts writing: its row counter := 0, its row pointer := the current buffer. 0.
hs_rc_t mesgridLoad(mesgridtab_t *tab, void *hostrec);
// After the host put a row at its row pointer (`wreq` is slot 50's row record): the row's number into the
// record, the advance, the hand-over of a buffer that cannot take another row. 0 or 0x80000000.
hs_rc_t hpxgridflush(mesgridtab_t *tab, void *wreq);
// Hands the current buffer over when it holds rows and finds a free one. 0 or a status.
hs_rc_t hpxgridswap(mesgridtab_t *tab);
// Ends the work stream (every buffer handed over done): 0 or the stream's failure.
hs_rc_t mesgridwsend(mesgridtab_t *tab);
