// The print layer: log, listing and scratch output of numbered messages and formatted lines.
#pragma once

struct xp_pcb_t;

// A new print control block (the process ends with exit status 1 when a line buffer cannot be allocated).
xp_pcb_t *xpinit(void);
// Ends a print control block.
void xpfree(xp_pcb_t *pcb);
