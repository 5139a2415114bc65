// The gateway program's main routine: start-up, the logger, the listen socket and the accept loop that gives
// every client connection its own thread.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "snetopts.h"

// The gateway's global block: its options and the logger it started.
struct snetgcb_t {
  std::string logfile, logtime;
  snet_logger_t logger;  // the logger process, its pipe ends and its socket's port
  int32_t listenport = 0;
  int listensock = -1;
};

// The main routine of vornsnet: returns only on a start-up failure (its exit status); the accept loop runs
// until a signal or the accept failure limit ends the process.
int snetmain(int argc, char **argv);

// Accepts a connection, retrying up to 200 times in a row while accept is interrupted or would block: the
// socket, or -1 (errno tells why).
int snetaccept(int sock, sockaddr_in *addr, socklen_t *len);

// The routine of SIGUSR1. Over Linux the signal is taken by the signal thread, which names no client thread:
// it is noted in the log and nothing ends.
void snetthrend(int signo);

// The fault hand-over of the gateway: after the faulting thread's clean-up routine (the client's snetabort)
// has run, logs "sig_thread_handler:  sig=<kind>", stops the logger and ends the process with status 1.
void sig_thread_handler(int kind);
