// The Hadoop pushdown gate of the server planner: whether a finished plan of a table on a Hadoop file
// system may have its row evaluation done by a generated job on the cluster, and the open table's Hadoop
// acceleration block in which the gate records what the job generator needs of the clause.
#pragma once

#include <cstdint>
#include <cstdio>

#include "hsfile.h"
#include "hsrc.h"
#include "whnode.h"

// A pushed numeric comparison: the column's width, whether the literal is missing, the comparison kind.
struct hp_hdcmpn_t {
  int32_t width, missing, kind;
};
// A pushed character comparison: the comparison kind and the literal's length class (0 shorter than the
// column, 1 as long, 2 longer, 3 empty).
struct hp_hdcmpc_t {
  int32_t kind, lenclass;
};
// A list of texts of a prepared job: `count` slots, each with the size allocated for its NUL-terminated
// text; the used slots end with one empty text (size 1), the slots after it stay null.
struct hp_hdlist_t {
  int32_t count;
  int32_t *sizes;
  char **texts;
};
// A literal of the clause: its bytes (inside the plan's tree) and their count.
struct hp_hdlit_t {
  int32_t len;
  const char *bytes;
};

// Acceleration modes of the block.
constexpr uint32_t HP_HDA_OFF = 0x1, HP_HDA_ON = 0x2, HP_HDA_FORCED = 0x4;

// The Hadoop acceleration block of an open table of a Hadoop domain (hp_yoehdl_t::hadoop): made by the open
// with the mode and read switch, replaced by the gate at every decision (its lists point into the plan's
// tree, so the block is valid only with the plan that made it), and filled further by the job preparation
// (the job part) that the pushed-down delivery reads. Freed by hpfrhdacc.
struct hp_hdacc_t {
  uint8_t numwidths[9];  // [w] = 1: a pushed numeric comparison on a column of w bytes (1 to 8)
  int32_t ncmpn, capcmpn;
  hp_hdcmpn_t *cmpn;
  int32_t ninnum, capinnum;
  wh_node_t **innum;     // value sets of IN / NOT IN on numeric columns
  int32_t ninchar, capinchar;
  wh_node_t **inchar;    // ... on character columns
  int32_t ncmpc, capcmpc;
  hp_hdcmpc_t *cmpc;
  int32_t nlit, caplit;
  hp_hdlit_t *lits;
  int64_t liveruns;      // runs of undeleted rows (tables with deleted rows)
  uint32_t mode;         // HP_HDA_*; 0 off
  int32_t readswitch;
  // The job part (the pushdown job record), filled by the job preparation (hpgetstartj) and read by the
  // delivery: the job configuration and settings strings (each array ended by an empty string), the result
  // path (the wide output file) and the work directory (UTF-16, NUL-terminated), the Hadoop file system the
  // job runs over, the result file, and the read state of the delivery: bytes read, current chunk, chunk
  // buffer. The fields after `chunk` are the rest of the prepared job.
  char **jobconfig;
  char **jobsettings;
  char16_t *resultpath;
  char16_t *workdir;
  qv_hconn_t *conn;
  hs_hfile_t result;
  int32_t resultopen;
  int64_t readpos;
  int32_t chunklen, chunkcap;
  char *chunk;
  // The job id: 24 upper-case hexadecimal digits, as UTF-16 and as 8-bit text (NUL-terminated).
  char16_t jobidw[25];
  char jobid[26];
  // The slot counts and text sizes of the configuration and job-settings lists (texts in jobconfig and
  // jobsettings; a size is the bytes allocated for its text, NUL included).
  int32_t nconfig, nsettings;
  int32_t *configsizes, *settingsizes;
  // The Java sources (paths) and the class files to pack (bare names): the same list form.
  hp_hdlist_t sources, classes;
  // The local source directory (sources, classes and the jar), narrow and wide; srcmade: the preparation
  // made it (it is removed with the job), else it is the domain's own directory and stays.
  char *srcdir;
  char16_t *srcdirw;
  int32_t srcmade;
  char *jver;         // the domain's Java version, or null
  char *compilearg;   // the domain's compile argument, or null
  char *jarpath;      // the source directory, "/" and "VRNEmapJobJar.jar"
  char16_t *wdirw;    // the domain's Hadoop working directory, or null
  char *wdir;
  char *resultpathn;  // the narrow output file
  char *workdirn;     // the narrow work directory
};

// Frees a block with everything it owns (the gate's lists and the job part: see hpfrhdpjob); null accepted.
void hpfrhdacc(hp_hdacc_t *block);

// The gate. ctx: the file-service context through which the Hadoop and JNI extension is reached; tree: the
// plan's row tree; slot: the plan's work-path slot, set when the plan is pushed down; table: the table
// object (its open-table handle carries the block); with traceon 1 every refusal writes one trace line.
void whinitj(hs_fsctx_t *ctx, wh_node_t *tree, FILE *trace, char **slot, da_fid_t *table, int32_t traceon);
// Checks and records the clause, makes sure a Java compiler is at hand and sets the slot: 0 (the slot set
// or, when no compiler can be had or the tree is a bare column, empty), a negative value for a refused
// clause, 0x803fc002 when a list could not grow, 0x80000407 when the work path could not be copied.
hs_rc_t whsayj(hs_fsctx_t *ctx, wh_node_t *tree, char **slot, da_fid_t *table, int32_t traceon);
// Checks and records one node and its subtree: 0, -1 refused, or 0x803fc002.
hs_rc_t whsayjnode(hs_fsctx_t *ctx, wh_node_t *node, da_fid_t *table, int32_t traceon);
// Checks and records an IN or NOT IN node: 0, -1 refused, or 0x803fc002.
hs_rc_t whsayjin(hs_fsctx_t *ctx, wh_node_t *node, da_fid_t *table, int32_t traceon);
// *equal = 1 when the value sets a and b hold the same members, else 0. Returns 0.
hs_rc_t whtreeeq(hs_fsctx_t *ctx, const wh_node_t *a, const wh_node_t *b, int32_t *equal);

// The most runs of undeleted rows a pushed-down table may have.
constexpr int64_t WH_HD_MAXRUNS = 2048;
