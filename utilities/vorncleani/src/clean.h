// The disk cleanup program's shared state and interfaces: the process-wide settings, the domain list, the
// statement tokenizer, the directory walker and its scan flags, and the cleaning phases.
#pragma once

#include <cstdint>
#include <cstdio>

#include "hsrc.h"

struct qv_hconn_t;
struct da_dirscan_t;
struct hs_dirscan_t;

// One pattern of the -domains / +domains list, in command-line order.
struct cln_domain_t {
  cln_domain_t *next;
  char name[100];  // at most 99 characters, as typed
};

// The process-wide settings: switches are 32-bit booleans; command-line paths point into the argument vector,
// values read from the parameter file are copies that live until the end of the run.
struct cln_opts_t {
  int32_t tmp = 1;
  int32_t acl = 0;
  int32_t lib11 = 0;
  int32_t systmp = 1;
  int32_t vwork = 0;
  int32_t vdomain = 0;
  int32_t debug = 0;
  int32_t logage = 7;
  const char *logdir = nullptr;
  const char *parmfile = nullptr;
  const char *libnamefile = nullptr;
  const char *hadoopaclpath = nullptr;
  const char *hadoopcfg = nullptr;
  const char *hadoopjar = nullptr;
  cln_domain_t *domains = nullptr;
  int32_t domains_exclude = 0;
  const char *jreoptions = nullptr;
  const char *hadooprealm = nullptr;
  const char *hadoopkeytab = nullptr;
  const char *parm_hadoopaclpath = nullptr;
  const char *hadoopworkpath = nullptr;
  int32_t parm_kerberos = 0;
};

extern cln_opts_t cln_opts;

// The Hadoop connection of the run, made by the Hadoop phase; null while none is open.
extern qv_hconn_t *cln_hconn;

// The program's main routine on the kernel task: start-up, options, the phases; the process exit code.
int clnmain(int argc, char **argv);

// Fills cln_opts from the arguments after the program name; returns 0 or ends the process with exit code 1.
int ParseOptions(int argc, char **argv);
// Replaces the domain list with the comma-separated pieces of value; 0, or ends the process with exit code 1.
int ParseDomains(const char *option, const char *value);
void PrintUsage(void);

// The next token of a parameter or libname file into *buf (capacity *cap, grown as needed; the caller frees
// it): 0 with the token in the buffer and its length in *len, ';' at the end of a statement, -1 at the end of
// the file, -2 when the buffer cannot grow.
int NextParmToken(FILE *file, char **buf, int32_t *cap, int32_t *len);

// Set by the walker for the entry rules: the walk reads through a Hadoop connection; the entry just read is a
// directory (only Hadoop listings set it).
extern int32_t scan_hadoop;
extern int32_t entry_isdir;

// An entry rule: the open directory (a descriptor the rule acts relative to; -1 on Hadoop), the directory
// path and its length as given to the walker, the entry's name and its length. 0 goes on, non-zero stops.
using cln_rule_t = int (*)(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen);

// Visits the entries of a directory other than "." and "..", local or (hadoop non-zero) through the Hadoop
// connection. A local directory itself is opened as named; -1 (after "Unable to access directory %s:
// Reason=%s\n") when it cannot be opened, else 0.
int WalkDirectory(const char *dir, int32_t dirlen, cln_rule_t rule, int hadoop);
// The next entry of a scan that daopendir opened through the connection conn: 0 with its name in a new
// 256-byte buffer the caller frees (NUL-terminated, its byte length in *length) and *isdir 1 for a directory,
// else 0; 518 at the end; 0x80000220 without a connection; 0x80000227 when the buffer cannot be had; the
// transcoding's status when the name has no byte form.
hs_rc_t ReadHadoopDir(da_dirscan_t *scan, qv_hconn_t *conn, char **name, int32_t *length, int32_t *isdir);
// The next entry's name of a Hadoop scan as 16-bit text in the scan's name buffer (without its directory),
// *isdir 1 when the listing marks it a directory; its length in units, 0 at the end.
int32_t NextHadoopEntry(hs_dirscan_t *scan, int32_t *isdir);
// The same walk of the directory `name` inside the open directory `parentfd`, opened without following a
// link (O_NOFOLLOW | O_DIRECTORY), so that a name swapped for a link cannot lead the walk elsewhere.
int WalkSubdirectory(int parentfd, const char *path, int32_t pathlen, const char *name, cln_rule_t rule);

// The data-access status of a failed local file call's errno: for opens and status queries, for deletions.
hs_rc_t clnopenrc(int err);
hs_rc_t clndelrc(int err);

// The Hadoop state of the run, one process-wide record: the kernel objects the last successful set-up made,
// whether a set-up succeeded and whether it was for a Kerberos domain. The connection itself is cln_hconn.
struct hs_kpool_t;
struct qv_journal_t;
struct qv_nlsconv_t;
struct cln_hadoop_t {
  hs_kpool_t *pool = nullptr;            // "vornclean pool"
  qv_journal_t *journal = nullptr;       // "Hadoop in-memory Journal"
  qv_nlsconv_t *transcoder = nullptr;    // byte text (encoding 28) to the kernel's 16-bit text
  int32_t env_ready = 0;
  int32_t env_kerberos = 0;
};
extern cln_hadoop_t cln_hadoop;

// Prepares the kernel for Hadoop access: 0 ready, -2 when the configuration path, the jar path or the JRE
// options are known nowhere (after the warning lines); any other failure ends the process with exit code 1.
int SetupHadoopEnv(void);
// Connects to the file system "DEFAULT" of the configuration directory the kernel property
// "OSENV.ZOR_HADOOP_CONFIG_PATH" names, into cln_hconn; the status (0 connected).
hs_rc_t HadoopConnect(void);
// Releases the connection and clears cln_hconn.
void HadoopDisconnect(void);

// The phases.
int CleanupParms(const char *path);
int CleanupWorkEntry(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen);
void CleanupSysTmp(void);
int CleanupSysTmpEntry(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen);
void CleanupLogDir(void);
int CleanupLogEntry(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen);
// The age in days of a file modified at mtime, seen at now, as the log rule counts it (years of 366 days).
int32_t clnlogage(int64_t now, int64_t mtime);
void CleanupHadoopWork(void);
int CleanupHadoopWorkEntry(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen);
int CleanupLibname(const char *path);
// 1 when the name matches the pattern ("?" and "." any one character, "*" any run; letters in either case).
int MatchDomainPattern(const char *pattern, const char *name);
// The residue rules of domain directories (always local) and of a domain's PATHNAME directory (local or on
// Hadoop): 0 goes on, 1 stops the walk after a Hadoop directory error.
int CleanupDomainEntry(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen);
int CleanupPathnameEntry(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen);
// Takes a leftover temporary domain (the directory `name` of the open directory dirfd) apart: its members
// through the data-access delete, then what is left, then the directory itself; the status of the last step.
hs_rc_t CleanupTempDomain(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen, int32_t log,
                          const char *line);
