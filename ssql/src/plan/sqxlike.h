// The LIKE matcher of the expression interpreter and generated code: "%" any run of characters, "_" one
// character, no escape character; trailing blanks of the text (and of the pattern) never count.
#pragma once

#include <cstdint>

// Modes of sqxlike.
constexpr int32_t SQX_LIKE_ONCE = 0;     // compile, match and discard
constexpr int32_t SQX_LIKE_USE = 1;      // use the slot's pattern, compiling it first when the slot is empty
constexpr int32_t SQX_LIKE_RENEW = 2;    // discard the slot's pattern, compile anew and keep it
constexpr int32_t SQX_LIKE_DISCARD = 3;  // only discard the slot's pattern

// 1 when the text matches the pattern, else 0 (mode 3: 0). A compiled pattern lives in the calling
// thread's pool until discarded; no memory for it aborts the statement.
int32_t sqxlike(const char *text, int32_t textlen, const char *pattern, int32_t patlen, int32_t mode,
                void **slot);

struct sql_stmtctx_t;
struct sqlp_likebuf_t;
// The match of one LIKE node against its kept pattern (`kept`, the node's run-time buffer; null: compile,
// match and discard): a constant pattern is used as kept; another is compiled again only when its text or
// length differs from the one kept. A pattern longer than the buffer gets a larger one from the statement
// pool of `ctx`, or, without a context, is matched once and not kept. 1 match, 0 no match.
int32_t sqxlikenode(sql_stmtctx_t *ctx, sqlp_likebuf_t *kept, const char *text, int32_t textlen,
                    const char *pattern, int32_t patlen);
