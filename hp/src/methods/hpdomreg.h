// Registration of the domain, member, host-file and utility-file request methods in the method table.
#pragma once

// Registers the handlers with hpmethset; the program calls it once at start-up, before the first
// connection block fills its table.
void hpdomreg(void);
