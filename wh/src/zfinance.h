// Financial kernels of the financial functions: compound interest, mortgages, savings, depreciation by
// straight line, declining balance (with and without the switch to straight line), sum of the years' digits
// and a table of rates, net present values and internal rates of return. Every kernel returns its result
// and a status; a failure returns the missing value. No kernel keeps state.
#pragma once

#include <cstdint>

// Hands a kernel the value of the index-th flow or rate (0-based); missing values are allowed.
using zflow_fn = double (*)(int32_t index, void *context);

// Compound interest: amount a, future amount f, rate r per period, n periods; `which` (1 to 4) names the
// one to solve for. Status 0 or 1.
double zcmpnd(double a, double f, double r, double n, int32_t which, int32_t *status);
// Mortgage: amount a, payment p, rate r per period, n payments. Status 0; 1 a bad argument, no convergence
// or a bad `which`; 2 and 3 bad arguments of the rate and payment-count solutions; 4 a payment that does
// not cover the interest.
double zmort(double a, double p, double r, double n, int32_t which, int32_t *status);
// Savings: future amount f of a payment p at the start of each of n periods at rate r. Status 0 or 1.
double zsaving(double f, double p, double r, double n, int32_t which, int32_t *status);

// Depreciation of value v over a life of y periods, at period p; r is the declining-balance rate factor
// (2 for double declining balance). zdacc* accumulate up to p, zdep* give period p alone. Status 0; -1,
// -2, -3, -4 a bad period, value, life or rate; a positive status a failed power.
double zdaccdb(double p, double v, double y, double r, int32_t *status);
double zdepdb(double p, double v, double y, double r, int32_t *status);
double zdaccdbsl(double p, double v, double y, double r, int32_t *status);
double zdepdbsl(double p, double v, double y, double r, int32_t *status);
double zdaccsl(double p, double v, double y, int32_t *status);
double zdepsl(double p, double v, double y, int32_t *status);
double zdaccsyd(double p, double v, double y, int32_t *status);
double zdepsyd(double p, double v, double y, int32_t *status);
// Depreciation of period p from `count` rates read through `rate`. Status 0 or 1.
double zdeptab(double p, double v, int32_t count, zflow_fn rate, void *context, int32_t *status);

// Net present value at rate r (a fraction) with freq payments per period (0: continuous) of `count` flows.
double znpv(double r, double freq, int32_t count, zflow_fn flow, void *context, int32_t *status);
// Internal rate of return (a fraction) of `count` flows with freq payments per period (0: continuous).
double zirr(double freq, int32_t count, zflow_fn flow, void *context, int32_t *status);
