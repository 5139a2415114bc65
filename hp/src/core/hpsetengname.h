// The engine name of the data server, set once by its start-up.
#pragma once

// Copies the first 8 characters of the name (fewer for a shorter text, nothing after them) into the
// process's engine-name field once the host services are up.
void hpsetengname(const char *name);
// The engine name, 8 bytes, not terminated (zeros when not set).
const char *hpgetengname(void);
