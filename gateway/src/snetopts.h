// The start-up pieces the gateway and the name server share: the command-line parser, the shutdown-signal
// hand-off to a routine on its own thread, the quit routine and the outside logger's launch and stop.
#pragma once

#include <cstdint>
#include <string>

struct qv_proc_t;

// What the command line sets. The texts are empty and the port 0 unless given.
struct snet_opts_t {
  int32_t port = 0;  // -listenport, kept in 16 bits
  bool haveport = false;  // -listenport was given (0 then asks for any free port)
  std::string logfile;
  std::string logtime;
  bool havelogtime = false;  // -logtime was given (the logger's third word is "NULL" otherwise)
};

// Parses the words after the program name: -listenport N, -logfile F, -logtime T, -debug and, with `operport`,
// -operport W (accepted and ignored). The leading '-' is optional, a lone "-" is skipped and a word matches an
// option when it begins with the option's name. 0 when every word was understood; 1 at the first word that is
// not an option or an option whose value is missing (what was parsed before it stays in *out).
int snetopts(int count, char *const *words, snet_opts_t *out, bool operport);

// The logger process and the socket port handed to it.
struct snet_logger_t {
  qv_proc_t *proc = nullptr;
  int32_t port = 0;
  int64_t pid = 0;
};
// Starts "vornlog" (the one beside the running program, else along PATH) with the words
// "<port> <logfile> <logtime|NULL>" and the handles read_pipe_for_logger, write_pipe_for_logger and ls_socket,
// then makes the pipe the process's standard output (unbuffered) and waits `waitsec` seconds. Failures are
// logged with the lines of the start-up; the value is the exit status the caller ends with (1, or 0 when the
// launch itself failed), -1 on success.
int snetlogger(const snet_opts_t &opts, snet_logger_t *logger, int waitsec);
// Stops the logger when it runs and forgets it: standard output leaves the logger's pipe (for /dev/null),
// the logger is given 5 seconds to copy what it holds and end, and is stopped if it has not.
void snetlogstop(snet_logger_t *logger);

// Hands the listed signals to `action`: they are blocked in the calling thread (and so in every thread it
// starts afterwards) and a thread of their own waits for them and calls action(signal) there, outside any
// signal context. Call before other threads start. Failure: perror "sigaction failed" and exit 1.
void snetsigset(void (*action)(int), int count, const int *signals);

namespace snet {
// The quit routine of signals 2, 3 and 15: stops the logger named by snetsetquit, logs
// "sig_quitterm signal handler, signal=%d" and ends the process with status 1. (The supervisor has a quit
// routine of the same name of its own, outside this namespace.)
[[noreturn]] void sig_quitterm(int signo);
}  // namespace snet
// The logger that snet::sig_quitterm stops (null: none).
void snetsetquit(snet_logger_t *logger);
