// The server option definitions and the operations on option blocks: the template of the 114 options, their
// defaults and limits, the parameter-file reader that fills the levels LOW, MED, HIGH and LOCKING, the options
// report, and the publication of the levels in shared memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "hpstext.h"
#include "hsopt.h"

constexpr int OPT_COUNT = 114;
constexpr int OPT_LEVELS = 4;  // 0 LOW, 1 MED, 2 HIGH, 3 LOCKING

// The template: names, kinds, documented and obsolete marks, and the maximum lengths of character options.
extern const hs_optdesc_t optdeftab[OPT_COUNT];

// Size of one option block: the header, the descriptors and the character value areas (22424 bytes).
size_t optblksz(void);
// Copies the template into `block` (optblksz bytes) and gives every character option its value area; 0.
int optlayout(hs_opttab_t *block);
// Stores the defaults and limits into a laid-out block and validates it: 0, or -12.
int optdefi(hs_opttab_t *block);
// Stores an integer option's maximum and, when `dflt` is not 0, its default (set by the server).
int optdefint(hs_opttab_t *block, const char *name, int32_t maximum, int32_t dflt);

// Descriptor operations of the parser (-24 for a null table).
int optfind(hs_opttab_t *block, const char *name, hs_optdesc_t **desc, int *noform);
int optkind(hs_opttab_t *block, const char *name);
int optset(hs_opttab_t *block, const char *name, const void *value, int32_t length, int fromparm);
int optsetyn(hs_opttab_t *block, const char *word, int fromparm);

// Parses a double option value: 0, -6 null text, -7 invalid, -8 too long.
int optdblparse(const char *text, double *out);

// Reads the parameter file into level blocks (blocks[0] LOW, the others null without their section).
// 0; -5 the file cannot be parsed or memory ran out; -3 the last level fails its cross checks. On failure all
// four entries are null. The caller frees the blocks with hsfree.
int optparm(FILE *file, hpsmsgbuf_t *buffer, hs_opttab_t *blocks[OPT_LEVELS], int32_t nameport,
            const char *namenode);

// The options report of one block at `level` (0 LOW .. 3 LOCKING).
int optprint(const hs_opttab_t *block, int level, hpsmsgbuf_t *buffer);

// Reads the parameter file and publishes the levels in shared memory: updates the four identifiers (-1 none)
// and addresses (null none). 0; the parser's code when the file is refused; -1 when shared memory cannot be
// had. On failure the current levels stay in effect.
int optrefresh(FILE *file, hpsmsgbuf_t *buffer, int ids[OPT_LEVELS], hs_opttab_t *addrs[OPT_LEVELS],
               int32_t nameport, const char *namenode);
