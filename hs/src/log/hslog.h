// Log lines and error traces: every program reports on standard output one self-contained line at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"

// Sets the program name shown in log lines (at most 64 characters are kept). Returns 0.
int hssetpgm(const char *name);
// The program name shown in log lines.
const char *hspgmname(void);

// Writes one log line: "<date> <time>:(<pid>) <program>- " followed by the formatted text. The caller
// supplies the final new-line. Returns the result of flushing standard output.
int hslog(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes `length` bytes of a whole line (its new-line included) to standard output with one write call,
// after what the stream still holds. Returns 0, or EOF when the line could not be written.
int hsputline(const char *text, size_t length);

// Writes an error trace line for `code` and returns `code` unchanged.
hs_rc_t hstrace(const char *file, int line, hs_rc_t code);

#define HSTRACE(code) hstrace(__FILE__, __LINE__, (code))

// System description filled by hssysinfo.
struct hs_sysinfo_t {
  char os[32];       // operating system name
  char host[32];     // host name
  char version[32];  // "<major>.<minor>" of the system's release
  char build[32];    // "Build <n>"
  char cpu[64];      // processor text with the count of processors
};
int hssysinfo(hs_sysinfo_t *info);

// Writes the start-up banner with the caller's text after the build stamp, then the system and hardware
// lines.
void hsbanner(const char *text);
// The build stamp of a build time (seconds since 1970 UTC) as the banner shows it: the calendar time in US
// Eastern time (daylight time in summer, still labelled EST by the banner), asctime form without weekday.
void hsbldstamp(int64_t build_time, char *out, size_t capacity);

// Creates the traceback lock (host services start-up).
hs_rc_t hstbinit(void **lock);  // void * is hs_holder_t
// Writes the traceback of the calling thread for a signal (context: the signal's saved context or null).
void hstraceback(const void *context, int signal);
// Writes at most `limit` frames (0: all) of a saved context through the stack walk of `root` (nothing when root
// is null), separated by `separator`. No terminator is written.
struct qv_kernel_t;
void hstbwalk(qv_kernel_t *root, const void *context, int limit, char *buffer, size_t capacity, size_t *length_out,
              const char *separator, size_t separator_length);
// Writes the frames of a saved context (null: the calling thread's stack) as text, separated by
// `separator`, at most depth + 1 frames when depth > 0. No terminator is written.
void hstbtext(const void *context, int depth, char *buffer, size_t capacity, size_t *length_out,
              const char *separator, size_t separator_length);
