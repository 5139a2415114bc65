// The block converter registry: the process's named compressors and ciphers, found by name, initialised on
// first use, terminated when their last user leaves, and opened per file; and the option words that name
// them.
#pragma once

#include <cstdint>

#include "dapub.h"
#include "hsrc.h"

constexpr hs_rc_t DA_RC_NOCONV = hs_rc(0x80000220);     // no converter of that name
constexpr hs_rc_t DA_RC_CONVINIT = hs_rc(0x80000242);   // the converter's initialisation failed
constexpr hs_rc_t DA_RC_WRONGKEY = hs_rc(0x80000240);   // the open refused the key
constexpr hs_rc_t DA_RC_NOKEY = hs_rc(0x80000267);      // the open needs a key and has none
constexpr hs_rc_t DA_RC_CONVOPEN = hs_rc(0x80000243);   // any other failed open

// Kind flags of daxcname.
constexpr int DA_XC_COMPRESS = 1;
constexpr int DA_XC_ENCRYPT = 2;

// Results of a converter's encode and decode: done; (encode of a compressor) the block does not get smaller
// and is stored as it is; failure; (decode of a cipher) the block is not one the converter wrote for that
// block number under this key (its authentication tag fails): damage.
constexpr int DA_XC_DONE = 0, DA_XC_KEEP = 1, DA_XC_FAIL = -1, DA_XC_DAMAGED = -4;
// Results of a converter's open besides 0: a wrong key, a missing key (any other negative value: failure).
constexpr int DA_XC_BADKEY = -2, DA_XC_MISSINGKEY = -3;
// Init states (kinds) the built-in initialisations set.
constexpr int32_t DA_XC_KCOMPRESS = 4, DA_XC_KCIPHER = 11;

struct da_xcinst_t;

// The caller's eight open arguments, in order; the eighth is the open mode. Their meaning is the
// converter's: the ciphers take their key request here.
struct da_xcargs_t {
  void *arg[8] = {};
};

// A converter's operations; a null slot does nothing (init: succeeds).
struct da_xcops_t {
  int (*init)(int32_t *state, void **global);  // 0 or a failure
  void (*term)(void *global);
  // Fills *state for one file: 0, DA_XC_BADKEY, DA_XC_MISSINGKEY or another failure.
  int (*open)(const da_xcargs_t *args, void *global, void **state, da_xcinst_t *inst);
  void (*close)(void *state);
  // The strong cipher's two further operations: a per-cursor cipher handle made from an instance's state
  // (0 or a failure), and its release.
  int (*crh)(void *state, void **handle);
  void (*crdestroy)(void *state, void *handle);
  // Block transforms: `block` counts from 0; *outlen holds the output capacity and receives the length.
  int (*encode)(void *state, int64_t block, const void *in, int64_t inlen, void *out, int64_t *outlen);
  int (*decode)(void *state, int64_t block, const void *in, int64_t inlen, void *out, int64_t *outlen);
};

// One converter of the list in da_gcb_t. Its use count and global handle change only under the registry's
// lock.
struct da_xc_t {
  da_xcops_t ops;
  char name[8];
  void *global = nullptr;
  uint32_t uses = 0;
  int32_t initstate = 0;
};

// An open converter instance: its converter and the state its open made. The open also sets the bytes an
// encoded block may carry beyond its input (a cipher's vector and tag) and the converter kind the fixed-block layout
// reads (3: the text is kept in 16-byte granules).
struct da_xcinst_t {
  da_xc_t *xc = nullptr;
  void *state = nullptr;
  int32_t overhead = 0;
  int32_t kind = 0;
};

// Registers the built-in converters at the tail of the list (the data-access start-up's converter hook).
hs_rc_t daxcreg(da_gcb_t *gcb);
// Appends one converter at the tail of the list; 0x80000227 when memory runs out.
hs_rc_t daxcappend(da_gcb_t *gcb, const da_xcops_t &ops, const char name[8]);
// Resolves an option word into a converter name (both 8 characters, blank-padded).
void daxcname(int kind, const char word[8], char name[8]);
// Finds a converter by name and takes a use (initialising it when it had none).
hs_rc_t daxcfind(const char name[8], da_xc_t **out);
// Gives a use back (terminating the converter with its last use); always 0.
hs_rc_t daxcfree(da_xc_t *xc);
// Opens an instance of the named converter with the caller's arguments; *out is null on failure.
hs_rc_t daxcopen(const da_xcargs_t &args, const char name[8], da_xcinst_t **out);
// Closes an instance made by daxcopen and gives its use back; null does nothing.
void daxcclose(da_xcinst_t *inst);

// An instance's block transforms: `block` counts from 0 (the converter sees its low 31 bits); *outlen holds
// the output capacity and receives the length. DA_XC_DONE, DA_XC_KEEP (encode of a compressor), DA_XC_FAIL,
// DA_XC_DAMAGED (decode of a cipher).
inline int daxcencode(const da_xcinst_t *inst, int64_t block, const void *in, int64_t inlen, void *out,
                      int64_t *outlen) {
  return inst->xc->ops.encode(inst->state, block & 0x7fffffff, in, inlen, out, outlen);
}
inline int daxcdecode(const da_xcinst_t *inst, int64_t block, const void *in, int64_t inlen, void *out,
                      int64_t *outlen) {
  return inst->xc->ops.decode(inst->state, block & 0x7fffffff, in, inlen, out, outlen);
}
