// One client connection of the gateway: its record, the thread routine that runs the handshake and serves
// its requests through the SQL call interface, and the clean-up of a thread that faults.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "kxql.h"
#include "snetmsg.h"

constexpr int SNET_NSLOTS = 64;
constexpr int SNET_CREDMAX = 100;  // bytes of the decoded credentials text
constexpr int SNET_USERMAX = 24;   // characters of a user name
constexpr int SNET_CONSTRMAX = 256;
constexpr int SNET_TEXTMAX = 1025;  // bytes of a connection text, a code text and message text

// Body sizes of the connect request and of the result record, in the aligned and the packed layout.
constexpr int SNET_CONNREQ_ALIGNED = 1076;
constexpr int SNET_CONNREQ_PACKED = 1071;
constexpr int SNET_RESULT_ALIGNED = 1072;
constexpr int SNET_RESULT_PACKED = 1086;

// A statement slot (the statement requests add their fields).
struct snetslot_t {
  kxqlstmttok_t *tok;
};

// One connection, allocated zero-filled (snetclntnew) and freed by snetfail on the connection's own thread.
// Plain data: snetfail frees it with free().
struct snetclnt_t {
  int sock;
  int32_t id;  // connection id, from 1
  sockaddr_in addr;  // the peer
  char user[SNET_USERMAX + 1];
  unsigned char appname[8];  // bytes 8..15 of the client initialisation body
  kxqlcontok_t *tok;  // the SQL connection, null until a connect succeeds
  snetslot_t slots[SNET_NSLOTS];
  char *stmttext;  // the text of the last prepare or execute, NUL-terminated
  char constr[SNET_CONSTRMAX];
  unsigned char xvec[56];  // the tcpxvec as sent back
  int32_t layout;  // non-zero: aligned body records
  int32_t byteorder;  // 1: the client's integers have the gateway's byte order
  int32_t align;  // A
  int32_t clflags;  // the client's request value 4
  int16_t vals[16];  // the request values kept from the client initialisation
  int32_t blocksize;  // rows of a fetch block
  // The decoded credentials ("user.password "), kept until the connection ends and wiped then.
  char creds[SNET_CREDMAX];
  int32_t credlen;
};

// A zero-filled record for an accepted socket (null when there is no memory).
snetclnt_t *snetclntnew(int sock, const sockaddr_in *peer, int32_t id);

// Creates the thread keys the client threads use (the signal-routine key of the host layer and the key that
// names the thread's record) when they do not exist yet. 0, or the failing status. Call before any client
// thread starts.
int snetkeyinit(void);

// The thread routine of one connection (the argument is its snetclnt_t): handshake, then the request loop
// until the connection ends; the record is freed when it returns.
void *snetclient(void *arg);

// The routine under the signal-routine key: when the thread has a record, clears the key, logs
// "Thread Aborting.  Client connection id %d\n", disconnects the SQL connection, closes the socket, wipes the
// credentials and frees the statement text. The record is not freed.
void snetabort(void);

// Ends what a connection holds: clears the thread's keys when they name this record, disconnects the SQL
// connection, closes the socket, wipes the credentials and the connection string, frees the statement text
// and, with `freerecord`, the record.
void snetclntend(snetclnt_t *c, bool freerecord);

// The handshake: greeting, security exchange with the credentials, layout and alignment, client
// initialisation and its reply. Fills the record (tcpxvec, flags, alignment, client values, credentials) and
// *align, and sets *byteorder to 1 when the client's integers have the gateway's byte order. 0, or -1 when
// the connection is refused.
int snetwqeopen(snetclnt_t *c, int32_t *align, int32_t *byteorder, char *creds, int32_t *credlen);

// The key pair with which the gateway decodes the security exchange: VORNSNETKEY ("<modulus> <exponent>" in
// hexadecimal), else the built-in pair the clients use. false when the setting is not two hexadecimal words.
bool snetkeypair(uint32_t *modulus, uint32_t *exponent);

// The dotted IPv4 address of the peer into out (16 bytes).
const char *snetpeer(const snetclnt_t *c, char out[16]);
