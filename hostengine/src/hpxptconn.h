// The texts with which the SQL pass-through driver sets a connection up: the option scan that finds the
// keyword=value options of an option text outside quoted values, the connect text sent to the server's SQL
// service (passwords quoted with the quote character they lack, the new-password keywords and the BYTESWAP
// and ODBC options found as option tokens), the copy of a text with its passwords shown as XXX, and the
// LIBREF statements that attach the host's librefs to the server's SQL session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxrc.h"

struct hpxconopt_t;
struct hpxlib_t;
struct hpxptctx_t;

// One option of an option text: its keyword and its value (offsets into the text; the value's own quote
// characters included; vallen 0 when "=" ends the text).
struct hpxptopt_t {
  int32_t key, keylen;
  int32_t val, vallen;
};

// The keyword=value options of text[0..n): words, quoted strings (a doubled quote character stays inside
// the string) and the punctuation "=", "." and ";", separated by blanks, tabs, line feeds and commas. A
// keyword is a word followed by "=" that is not itself the value of an option. Fills at most cap entries;
// returns the number found.
int32_t hpxptopts(const char *text, int32_t n, hpxptopt_t *out, int32_t cap);

// True for a keyword whose value is a secret: PWD, or one that begins with PASS, PW or NEWPASS (any case).
bool hpxptsecret(const char *key, int32_t keylen);

// The connect text: `buf` holds the connection text (NUL-terminated) and has room for `cap` bytes. Appends
// the password and the new password (each " PASSWD=" and the value in the quote character it lacks), turns
// every NEWPASS... keyword into "   PASS...", appends " LOCKING=YES" when the host's VORNLOCK is YES and no
// LOCKING option is there, blanks the BYTESWAP and ODBC options (ODBC asks for a server of platform "NT":
// else "Architecture mismatch, connect failed" goes to the host log and the result is HPX_RC_FAILED), then
// appends " LOCALE='<32 characters>' ENCODING=<n>" and " DYNLOCK=YES" for dynamic locking. 0;
// HPX_RC_NOQUOTE for a password that holds both quote characters; HPX_RC_FAILED when it does not fit.
hs_rc_t hpxptconntext(char *buf, int32_t cap, const hpxconopt_t *o, const char *platform8, const char locale[32],
                      int32_t encoding, int32_t dynlock);

// Copies text[0..n) into out (cap bytes, NUL-terminated) with the value of every secret option shown as
// XXX (in its own quotes when it was quoted). The length written, or -1 when it does not fit.
int32_t hpxptmask(const char *text, int32_t n, char *out, int32_t cap);

// The hand-over text of a libref's connection string: the string names the data server the name server
// pointed at, and the re-assignment looks the domain up again, so a libref looked up at a name server
// hands over that name server's host and service. The string's other words stay as they are. The length
// of the text written to out (null: only measured); 0 for a string of another shape (then it goes as it
// is); -1 for a name that no quote character can carry.
int32_t hpxpthandover(const hpxlib_t *lib, char *out, size_t cap);

// The LIBREF statement of a library handle. Forms: HPX_PT_LRFULL the libref with its options (implicit
// pass-through; explicit pass-through sends it too), HPX_PT_LRSHORT without them (what explicit
// pass-through prints). The options are the handle's connection string; masked: its passwords as XXX.
// Inside the statement's double-quoted ENGOPT value every double quote is doubled, and TEMPDIR is quoted
// with the quote character it lacks, so no value can end the string or the option early. The statement's
// length, or -1 (HPX_RC_NOQUOTE in *rc) for a TEMPDIR holding both quote characters, -1 (HPX_RC_FAILED)
// when it does not fit.
constexpr int32_t HPX_PT_LRFULL = 1, HPX_PT_LRSHORT = 2;
int32_t hpxptlibref(char *out, int32_t cap, const hpxlib_t *lib, int32_t form, bool masked, hs_rc_t *rc);

// The SQL connect (method 70) on the context's library with the connect text: the body (each text as a
// big-endian length and its bytes: the text, the user, the password, the domain, the host and the service
// of the options, then the 8-character default engine name and the default engine options) goes scrambled
// after the header. The reply rule; on success the server's SQL connection id is kept and the reply's
// message lines are written. 0 or a status.
hs_rc_t hpxptconnect(hpxptctx_t *c, const char *text, const hpxconopt_t *o);
// The SQL disconnect (method 71) of the context's SQL connection id. A server error writes its text and
// gives HPX_RC_FAILED (HPX_RC_TAKEBACK and HPX_RC_PTBUSY as the reply rule says); a broken connection
// writes (611, 75) and is marked broken. 0 on success (the id is then 0).
hs_rc_t hpxptdisc(hpxptctx_t *c);
