// Status codes of the index layer (group 5 of the message catalog) and the warnings that count as success.
#pragma once

#include "hsrc.h"

constexpr hs_rc_t IX_RC_BADKIND = hs_rc(0x80000509);   // an index kind other than 1, 4 and 5; bad create flags
constexpr hs_rc_t IX_RC_BTFREE = hs_rc(0x8000050A);    // a B-tree could not be freed
constexpr hs_rc_t IX_RC_BTCLOSE = hs_rc(0x8000050B);   // a B-tree could not be closed
constexpr hs_rc_t IX_RC_BTVERSION = hs_rc(0x8000050E); // a B-tree file of another version
constexpr hs_rc_t IX_RC_BTCOUNT = hs_rc(0x8000050C);   // a count walk failed
constexpr hs_rc_t IX_RC_BTLOADEND = hs_rc(0x8000050F); // a B-tree's load state could not be ended
constexpr hs_rc_t IX_RC_BTNEXTSUB = hs_rc(0x80000510); // a B-tree could not enter its append state (subtree)
constexpr hs_rc_t IX_RC_BTAPPBEG = hs_rc(0x80000511);  // a B-tree could not enter its append state
constexpr hs_rc_t IX_RC_BTOPEN = hs_rc(0x80000512);    // a B-tree could not be opened
constexpr hs_rc_t IX_RC_ROWBACK = hs_rc(0x80000513);   // a row below the next row of a B-tree component
constexpr hs_rc_t IX_RC_BTPUT = hs_rc(0x80000514);     // a B-tree put failed
constexpr hs_rc_t IX_RC_BTDIR = hs_rc(0x80000515);     // a B-tree's directory could not be read
constexpr hs_rc_t IX_RC_NOVIEW = hs_rc(0x80000516);    // no row view of a B-tree
constexpr hs_rc_t IX_RC_SEGWALK = hs_rc(0x80000517);   // a segment walk failed
constexpr hs_rc_t IX_RC_KEYCHG = hs_rc(0x80000518);    // a key change failed
constexpr hs_rc_t IX_RC_BADCMP = hs_rc(0x80000519);    // a bad comparison code or bound kind
constexpr hs_rc_t IX_RC_CANCEL = hs_rc(0x8000051A);    // the caller's cancel flag was set
constexpr hs_rc_t IX_RC_ROWS = hs_rc(0x8000051B);      // the components of an append reached different row counts
constexpr hs_rc_t IX_RC_NOMEM = hs_rc(0x8000051E);     // out of memory
constexpr hs_rc_t IX_RC_SHORT = hs_rc(0x8000051F);     // a short read
constexpr hs_rc_t IX_RC_UNSUPP = hs_rc(0x80000520);    // unsupported operation or internal inconsistency
constexpr hs_rc_t IX_RC_NOSEG = hs_rc(0x80000521);     // a segment at or beyond the index's segment count
constexpr hs_rc_t IX_RC_SEGSIZE = hs_rc(0x80000522);   // segment sizes of the table and of a set or index differ
constexpr hs_rc_t IX_RC_DUP = hs_rc(0x80000523);       // duplicate key
constexpr hs_rc_t IX_RC_MAGIC = hs_rc(0x80000524);     // bad magic number or version
constexpr hs_rc_t IX_RC_WRITE = hs_rc(0x80000525);     // a short write
constexpr hs_rc_t IX_RC_DAMAGED = hs_rc(0x80000526);   // damaged index data
constexpr hs_rc_t IX_RC_INCOMPLETE = hs_rc(0x80000527); // an index whose last append did not end
constexpr hs_rc_t IX_RC_SEGNUM = hs_rc(0x80000528);    // a segment number beyond 27 bits
constexpr hs_rc_t IX_RC_ONEENTRY = hs_rc(0x80000529);  // a B-tree page would hold a single entry

constexpr hs_rc_t IX_RC_UNFINISHED = 1282;  // warning: the index file was not finished cleanly (opened all the same)
constexpr hs_rc_t IX_RC_SAMEKEY = 1283;     // warning: an update left the key as it was
constexpr hs_rc_t IX_RC_SPLIT = 1286;       // warning: a page split happened
