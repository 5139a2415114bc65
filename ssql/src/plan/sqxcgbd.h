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
