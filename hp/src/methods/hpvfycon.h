// Clause check of an integrity constraint (method YVFYCON): the client's options are read with the option
// lexer and only options of a fixed list pass; the clause is checked by preparing "select * from <member>
// <clause> ;" in a private SQL session (prepare only, its own statement log) over a library reference
// "C%7.7d" of the connection's counter; a clause that does not parse answers 1514 with the engine's message,
// anything but one query of the member with one WHERE expression and no sub-query 0x800003b4; a clause that
// passes answers its WHERE expression in stored tree form.
#pragma once

#include <cstdint>
#include <string>

#include "hpgcb.h"
#include "hsrc.h"

constexpr hs_rc_t HP_RC_VFYOPTION = hs_rc(0x80000220);  // an option that is not on the list, or not NAME=VALUE
constexpr hs_rc_t HP_RC_VFYNOSQL = hs_rc(0x8000022E);   // the SQL service is not there to prepare the clause
constexpr hs_rc_t HP_RC_VFYNOTONE = hs_rc(0x800003B4);  // the clause is not one WHERE expression of one query
constexpr hs_rc_t HP_RC_VFYBAD = hs_rc(0x800003B3);     // no error line, or the clause cannot be saved or rendered
constexpr hs_rc_t HP_RC_VFYPARSE = 1514;                // the clause does not parse (reply status, severity 2)

struct sql_node_t;

// Checks the option bytes: NAME=VALUE pairs whose names are on the list and whose values are words or numbers
// (or quoted texts, for the login options of a pass-through connection text). 0 with the options rebuilt
// from the checked tokens in *out (one blank between pairs); 0x80000220 else.
hs_rc_t hpvfyopts(const char *bytes, int32_t len, std::string *out);

// The error text of a failed prepare from the statement log's lines (NUL or new-line separated): after the
// first "VORN_ERROR: ", or after the echoed query start when the line holds "Parse Failure: ", up to a further
// "VORN_ERROR:" marker (the non-printable characters before it dropped). Without such a line the messages
// themselves, new-line separated, the echoed statement shown from the clause on. False when the log is empty.
bool hpvfyerrtext(const char *log, int32_t len, const char *member, int32_t memberlen, std::string *out);
// The parsed statement is one plain query "select * from <one table> where <expression>": no second
// statement, no join, set operation, grouping or sub-query. Its WHERE expression, or null.
sql_node_t *hpvfyshape(sql_node_t *root);
// Reply kind 145: 0 with the clause in stored form, 1514 with the engine's message, or a failure status.
void hpvfycon(hp_methcall_t *call);
