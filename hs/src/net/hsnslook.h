// The name-server lookup codec shared by the name server, the engine client and the host engine module: the
// lookup request body (written and read) and the lookup reply body (written and read in its full and short
// layouts and by its status). Kernel-free: the host engine module builds it in.
#pragma once

#include <cstdint>

// A text of a body: pointer and length, not terminated.
struct hs_nstext_t {
  const char *p = "";
  int32_t n = 0;
};

// The plain size of a lookup reply with every text empty.
constexpr int HS_NSLOOKFIXED = 84;
// The reply kind of the short layout (no Hadoop words and texts).
constexpr int32_t HS_NSSHORT = -28;

// Lookup request body: the nonce echo, the libname, the group and three further texts the name server skips
// (user, password, local host).
struct hs_nslook_t {
  int32_t nonce = 0;
  hs_nstext_t libname, group, user, password, local;
};
// Plain size of the lookup body: 24 plus its five text lengths.
int64_t hsnslooksize(const hs_nslook_t &q);
// Writes the body (hsnslooksize bytes) and returns the end.
unsigned char *hsnslookput(unsigned char *b, const hs_nslook_t &q);
// Reads a decoded body of n bytes: false when a field does not fit.
bool hsnslookget(const unsigned char *b, int32_t n, hs_nslook_t *out);

// The fields of a lookup reply.
struct hs_nsfound_t {
  hs_nstext_t path, node;
  int32_t listenport = 0;
  hs_nstext_t options, roptions;
  int32_t nonce = 0;
  unsigned char owner[8] = {};
  int32_t reserved1 = 0;  // sent as 0
  int32_t operport = 0;
  int32_t reserved2 = 0;  // sent as 0
  int32_t backup = 0, libflags = 0, hadoop = 0, kerberos = 0;
  hs_nstext_t hadooptext[6];  // HADOOPCFG, HADOOPJAR, HADOOPUSER, HADOOPREALM, HADOOPKEYTAB, HADOOPACLPATH
};
// Plain size of the full reply body: 84 plus its text lengths.
int32_t hsnsfoundsize(const hs_nsfound_t &f);
// Writes the full plain body (hsnsfoundsize bytes); a null record writes the not-found body of 84 zero bytes.
void hsnsfoundput(unsigned char *b, const hs_nsfound_t *f);
// Reads a decoded reply body of n bytes by the reply's kind, status and total length: status 1 (not found)
// reads nothing; status 2 or less the fields up to the second reserved word; status 3 or more also the backup word,
// the library flags (only when the total length is above 40) and, unless the kind is HS_NSSHORT, the Hadoop
// words and texts. A body may end early at a field boundary (an older name server's shorter reply): the
// fields after it stay 0 and empty. False when a field is cut or a text runs past the body. *out is reset
// first; its texts point into b.
bool hsnsfoundget(const unsigned char *b, int32_t n, int32_t kind, int32_t status, int32_t total,
                  hs_nsfound_t *out);
