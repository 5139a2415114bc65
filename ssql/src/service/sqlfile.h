// File references of the SQL layers (the FILENAME statement): assigned, reassigned and cleared through the
// access method that serves their device, each reference bound to its method by an "AMLO" link in the
// access-method table, so that a later clear or reassignment goes to the method that assigned it.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "xxvft.h"

constexpr hs_rc_t SQF_RC_NOMETHOD = hs_rc(0x8009002A);  // no access method of that name
constexpr hs_rc_t SQF_RC_BADDEV = hs_rc(0x8001000B);    // the device names a method that is not loaded
constexpr hs_rc_t SQF_RC_NOMEM = hs_rc(0x80010003);
constexpr hs_rc_t SQF_RC_BLANK = hs_rc(0x8009000E);     // a blank file reference

constexpr uint32_t SQF_ASSIGNED = 0x1;

// A file reference's binding to its access method.
struct sqf_link_t {
  xx_link_t link;
  char tag[4];        // "AMLO"
  uint32_t flags;     // SQF_ASSIGNED: assigned through the method
  char name[8];       // upper case, blank padded
  xx_amec_t *method;
  xx_amop_t *ops;     // the method's operations
};

// The access method for a device word (null or blank: the built-in method): its name and entry.
hs_rc_t sqlfildev(const char *fileref, char *device, int32_t options, int32_t value, char *method,
                  xx_amec_t **entry);
// The built-in method.
hs_rc_t sqlfildflt(const char *fileref, char *method, xx_amec_t **entry);
// Assigns the reference to the path through the device's method (a reference assigned before is cleared
// through its old method first).
hs_rc_t sqlfilasgn(const char *fileref, const char *device, const char *path, int32_t pathlen, vx_opts_t *opts);
// Clears the reference through its method and removes its link; a blank reference 0x8009000E. A reference
// without a link is looked up in the file layer (vxmlookup): its note 0x00090004 when the layer does not
// hold it either, else it is cleared through the built-in method.
hs_rc_t sqlfilclr(const char *fileref);
// Checks and normalises a file-reference name (mode 0) or member name (mode 1) of `length` bytes for a file
// kind word (vxkind of the file layer).
hs_rc_t sqlfilchk(char *name, const char *kind, int32_t length, int32_t mode);
// Parses one option of a file statement through the reference's method (its link's, or the device's when a
// device word is given or the reference has none; the reference is then bound to it): the method's option
// parser (operation 61) with the kind, the lexer, the count of tokens it took and the option record. A
// FILENAME (kind 4) whose option fails loses its record (freed, count 0) and its link.
hs_rc_t sqlfilopt(const char *fileref, const char *device, int32_t kind, void *lexer, int32_t *count,
                  vx_opts_t **opts);
// Frees an option record through the reference's method (its link's, else the built-in method, which the
// reference is then bound to); a null record 0.
hs_rc_t sqlfilfree(const char *fileref, vx_opts_t *opts);
// The reference's link (null when it has none); for the tests and the statement layers.
sqf_link_t *sqlfillink(const char *fileref);
