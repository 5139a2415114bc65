// The engine name of the data server in the host-services global record.
#pragma once

// Copies the first 8 characters of the name (fewer for a shorter text, nothing after them) into the
// global record's engine-name field when the record exists.
void hpsetengname(const char *name);
