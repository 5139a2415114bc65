// Masking of secret option values in a text that goes into a trace or a log line: connect strings, LIBNAME
// options and whole SQL statements.
#pragma once

#include <cstdint>

// The masked value: eight asterisks, whatever the value's length.
constexpr const char *OPTMASK_VALUE = "********";

// Copies `text` (length bytes; a negative length: NUL-terminated) into out (cap bytes, NUL-terminated,
// cut at cap - 1) with the value of every PASSWORD, PASSWD, PWD, PW, NEWPASS, NEWPASSWD,
// NEWPASSWORD, NEWPWD, READ, WRITE,
// ALTER and ENCRYPTKEY option replaced by OPTMASK_VALUE. The options are found as the option lexer's
// tokens (any case, blanks around "=", a value quoted with either quote or a bare word); a quoted value
// that never closes is masked to the end of the text. Returns the bytes written, NUL not counted.
int32_t optmask(const char *text, int32_t length, char *out, int32_t cap);
