// Catalog listings and name maintenance: a listing of the directory in type-then-name order with each
// alias right after its name, its position, and the existence test, delete, rename, alias and other-name
// slots.
#pragma once

#include <cstdint>

#include "hpxcatent.h"

// A listing row (host-owned): type, name or alias, its trimmed length, a blank.
struct hpxcatrow_t {
  char type[8];
  char name[32];
  int16_t namelen;
  char blank;
};

// A listing position (slots 101 and 103): a marker ("0" saved, a blank rewinds), the row and the alias step.
struct hpxcatlpos_t {
  char marker;
  char res1[3];
  int32_t pos;
  int32_t aliasphase;
};

hs_rc_t hpxcatdiropen(hpxcat_t *cat, const char *sel8, hpxcatdir_t **out);        // slot 102
hs_rc_t hpxcatdirnext(hpxcatdir_t *dir, hpxcatrow_t *row);                         // slot 104
hs_rc_t hpxcatdirrefresh(hpxcatdir_t *dir, int32_t *out, void *, void *);          // slot 98
hs_rc_t hpdecatdirtell(hpxcatdir_t *dir, hpxcatlpos_t *pos);                       // slot 101
hs_rc_t hpdecatdirseek(hpxcatdir_t *dir, const hpxcatlpos_t *pos);                 // slot 103
hs_rc_t hpxcatdirclose(hpxcatdir_t *dir);                                          // slot 99
hs_rc_t hpxcatentexis(hpxcatdesc_t *desc);                                         // slot 109
hs_rc_t hpxcatentdel(hpxcatdesc_t *desc, void *, int32_t options);                 // slot 108
hs_rc_t hpxcatentren(hpxcatdesc_t *olddesc, hpxcatdesc_t *newdesc);                // slot 116
hs_rc_t hpxcatalias(hpxcatdesc_t *desc, const char *alias8);                       // slot 96
hs_rc_t hpxcatentpartner(hpxcatdesc_t *desc, char *out8);                          // slot 119
