// The supervisor's libname file: the token reader, the reading and checking of one libname statement into a
// libname record, and the path checks of PATHNAME and of the path lists in OPTIONS and ROPTIONS.
#pragma once

#include <cstdint>
#include <cstdio>

#include "hpstext.h"

struct hps_gcb_t;

constexpr int HPS_LIBTEXT_MAX = 100;  // LIBNAME, GROUP, NODENAME, GRIDLIB

// One libname statement (zero-filled before it is read; owned texts are hsmalloc'ed).
struct hps_libname_t {
  hps_libname_t *next;  // the record read before this one (newest first)
  char group[HPS_LIBTEXT_MAX + 1];
  char libname[HPS_LIBTEXT_MAX + 1];
  char *pathname;
  int32_t pathname_len;
  char nodename[HPS_LIBTEXT_MAX + 1];
  char *options;
  int32_t options_len;
  char *roptions;
  int32_t roptions_len;
  char owner[8];  // blank-padded, no NUL; 8 zero bytes when not given
  int32_t backup, aclinherit, locking, dynlock, is_public, grid;
  char gridlib[HPS_LIBTEXT_MAX + 1];
  hps_libname_t *gridtarget;
  int32_t is_gridtarget;
  int32_t not_this_host;
  int32_t hadoop;
  int32_t kerberos;  // -1 not said, 0 off, 1 on
  char *hadoopcfg;
  int32_t hadoopcfg_len;
  char *hadoopjar;
  int32_t hadoopjar_len;
  char *hadoopuser;
  int32_t hadoopuser_len;
  char *hadooprealm;
  int32_t hadooprealm_len;
  char *hadoopkeytab;
  int32_t hadoopkeytab_len;
};

// The pass's line counter (set to 1 before the first statement) and the statement-end flag.
extern int32_t hps_libline;
extern int32_t hps_libeos;

// Reads one token into *buffer (capacity *capacity characters; both may be replaced by a larger buffer):
// 0 for a token (length 0 when a ";" stood in its place), 1 for an empty quoted token, -1 at the end of the
// file. Sets hps_libeos when the token ended at ";".
int hpslibrd(FILE *file, char **buffer, int32_t *capacity, int32_t *length);

// Reads and checks one statement into `record`: 0 accepted, -1 end of the file, 1 error (its message
// written). `earlier` is the list of records accepted before it in this pass; `gcb` (may be null) gives the
// option table. The caller frees the record (hpslibfree) on -1 and 1.
int Parse_Libname(FILE *file, hps_libname_t *record, hps_libname_t *earlier, hpsmsgbuf_t *buffer,
                  int hadoop_allowed, hps_gcb_t *gcb);

// PATHNAME check: 0 an existing directory, 1 empty or blank, 2 not found, 3 not a directory. `work` (at
// least length + 1 bytes) receives the path stripped of leading and trailing blanks.
int hpslibpath(const char *path, int32_t length, char *work);
// OPTIONS/ROPTIONS path-list check: 0 good, 1 syntax fault or no path, 2 and 3 as hpslibpath. `work` (at
// least strlen(value) + 1 bytes) receives the failing path.
int hpslibpathopt(const char *value, char *work);
// Whether an upper-cased HOSTNAMES value lists the host `host` (the full name, its part before the first
// dot, or for an undotted name a fully qualified entry of it): 1 or 0.
int hpslibhost(const char *value, const char *host);

// Writes the memory message with its tag and source line at level 1.
int hpsnomem(hpsmsgbuf_t *buffer, const char *tag, int line);

// Frees a record's owned texts (not the record itself, nor the ones after it).
void hpslibclear(hps_libname_t *record);
