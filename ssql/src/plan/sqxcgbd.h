// Binding of a statement's generated code at its first execute, the run-time functions the text calls, the
// arithmetic-exception handler it pushes, and the release of the code-generation state.
#pragma once

#include <cstdint>

#include "sqlcg.h"
#include "sqlctx.h"

// Binds the run-time functions, compiles the text and finds qvgProcessSQL: 0, or 0x8001000f when the text
// cannot be compiled. A statement without generated text: 0.
hs_rc_t sqxcgbd(sql_stmtctx_t *ctx);
// Releases the pool, the module and the generator instance of the state and clears the context's pointer.
void sqlcgfree(sql_stmtctx_t *ctx);

// The handler pushed by every call of the generated function: arithmetic exceptions (codes 1 to 5, 10 and
// 11) resume at the saved context with the code recorded; any other ends the process.
int32_t sq_matherr(void *thread, void *context, int32_t exception);

// Calls the compiled function and afterwards restores the thread's floating-point state and drops the
// handler, also when the call left without its own pop (a sub-query call returns early).
int32_t sqxcgcall(sqxcg_state_t *state, uint32_t thread, uint32_t resume);

// Run-time functions bound into the module by name.
int contains(const X_STRING *a, const X_STRING *b);
int soundslik(const X_STRING *a, const X_STRING *b);
void pow_xyr(double x, double y, double *out);
int32_t cgzstrcom(const char *a, int32_t alen, const char *b, int32_t blen);
void sq_prolog(sqx_step_t *step, sql_node_t *subq, void *val);

struct sql_sym_t;
// The first problem of a function call, reported once per call node (*reported set): status 1 a missing
// argument (SQL message 668), 2 out of range or no memory (355), 256 and above an argument out of its domain
// (354 with the argument number: status - 256, 1 for 256). Status 0 reports nothing.
void sqxfnreport(uint8_t *reported, const sql_sym_t *sym, int32_t status);
// A PUT or INPUT of one value with the format or informat `code` (width, decimals): kind 4 formats the number
// `num`, 8 the text; 16 reads the text into *out, 32 into the text result. The text result goes to `res` (at
// most `cap` bytes, *len its length); a failing format fills it with '*'. The status of the conversion.
int32_t sqxfmtcall(int32_t kind, int64_t code, int32_t width, int32_t decimals, double num, const char *text,
                   int32_t textlen, char *res, int32_t cap, int32_t *len, double *out);
