// ACL handles of the operator connections: a process-wide list of libraries whose ACL stores are opened
// once and shared by reference count, per-connection handles carrying the operator's and the acting user's
// identities, the keys built from request fields, the wire privilege word, and the plain and model adds.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "acstore.h"
#include "hptok.h"
#include "hsrc.h"

constexpr hs_rc_t HPAC_RC_NOMEM = hs_rc(0x8000034c);
constexpr hs_rc_t HPAC_RC_NOMODEL = hs_rc(0x8000034e);  // the model resource has no ACL
constexpr hs_rc_t HPAC_RC_PARTIAL = 782;                 // a model's profile entries were copied only in part

struct hpac_lib_t {
  hpac_lib_t *next = nullptr, *prev = nullptr;
  ac_store_t *store = nullptr;
  int32_t refs = 0;
  std::shared_mutex lock;  // orders scans (shared) and changes (exclusive)
  char *path = nullptr;
};

struct hpac_mgr_t {
  hpac_lib_t head;  // the circular list's anchor
  std::mutex lock;  // guards the list and the reference counts
  hp_usertok_t token{};  // the identity library ACL stores are opened under
};

struct hpac_hdl_t {
  hpac_lib_t *lib = nullptr;
  ac_store_t *store = nullptr;
  char opname[9] = {};
  hp_usertok_t optok{};
  char username[9] = {};
  hp_usertok_t usertok{};
  int32_t special = 0;  // 0 none, positive ACL-special, negative an unrestricted scan
};

// Creates the process's list (0 when it exists); 0x8000034c without memory.
hs_rc_t hpacinit();
hpac_mgr_t *hpacmgr();
hs_rc_t hpacopen(const char *path, const hp_usertok_t *optok, const hp_usertok_t *usertok, int32_t special,
                 hpac_hdl_t **out);
void hpacclose(hpac_hdl_t *h);
// The wire privilege word of a stored privilege byte (each right granted or denied, 65536 for bit 6).
int32_t hpacwire(uint8_t b);
int32_t hpacmkkey(int32_t cls, const char name[32], const char memtype[8], const char name2[32], char *key,
                  int32_t *wild);
void hpacunkey(int32_t cls, const char *key, char name[32], char memtype[8], char name2[32]);
int hpacmatch(int32_t cls, int32_t wild, const char *reqkey, int32_t keylen, const char *stored);
hs_rc_t hpacadd(hpac_hdl_t *h, int32_t cls, const char *key, int32_t word, int32_t gword);
hs_rc_t hpacaddmodel(hpac_hdl_t *h, int32_t cls, const char *key, const char *model);
int hpacsameuser(const hp_usertok_t *a, const hp_usertok_t *b);
void hpacerr(const hpac_hdl_t *h, const char *text, hs_rc_t status);
