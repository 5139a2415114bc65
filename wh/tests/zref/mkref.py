#!/usr/bin/python3
"""Writes the reference tables of the special-function and distribution tests.

Each table is a text file of lines "arguments... results..." in shortest round-trip decimal form, computed
with mpmath at 50 significant digits and rounded once to double. The tests read the tables and need no
Python; run this script (Debian package python3-mpmath) only to change the sample points:
    python3 wh/tests/zref/mkref.py
"""
import math
import os
import random

import mpmath as mp

mp.mp.dps = 50
here = os.path.dirname(os.path.abspath(__file__))
rnd = random.Random(20261217)


def logu(lo, hi):
    """Log-uniform sample in [lo, hi]."""
    return math.exp(rnd.uniform(math.log(lo), math.log(hi)))


def f(x):
    """The double nearest to an mpmath value (inf and nan kept)."""
    return repr(float(x))


def write(name, rows):
    with open(os.path.join(here, name + ".txt"), "w") as out:
        for r in rows:
            out.write(" ".join(r) + "\n")


def pts_sym(n, lo, hi):
    """Points spread over [-hi, -lo] and [lo, hi], linearly and logarithmically, plus 0."""
    xs = [0.0]
    for _ in range(n // 2):
        xs.append(rnd.uniform(-hi, hi))
    while len(xs) < n:
        xs.append(rnd.choice((-1, 1)) * logu(lo, hi))
    return xs


def erf_tables():
    rnd.seed(1000)
    xs = pts_sym(2000, 1e-300, 30.0)
    xs += [0.46875, -0.46875, 4.0, -4.0, 26.5, 26.6, 1003.0, -1003.0, 1e5]
    write("erf", [(f(x), f(mp.erf(x)), f(mp.erfc(x))) for x in xs])
    xs = [rnd.uniform(-40, 10) for _ in range(1500)] + [-logu(1e-300, 40) for _ in range(500)] + [0.0]
    write("normcdf", [(f(x), f(mp.ncdf(x))) for x in xs])
    ps = [logu(1e-300, 0.5) for _ in range(1000)] + [1 - logu(1e-16, 0.5) for _ in range(600)]
    ps += [rnd.random() for _ in range(400)] + [0.5, 0.01, 1e-16, 1e-17]
    write("probit", [(f(p), f(-mp.sqrt(2) * mp.erfinv(1 - 2 * mp.mpf(p)))) for p in ps])


def gamma_tables():
    rnd.seed(1001)
    xs = [logu(1e-300, 1e300) for _ in range(800)] + [rnd.uniform(0, 30) for _ in range(1200)]
    xs += [0.5, 1.5, 2.5, 14.5, 15.0, 1e-10]
    write("lgamma", [(f(x), f(mp.loggamma(x))) for x in xs])
    rows = []
    for _ in range(2000):
        a, b = logu(1e-4, 1e7), logu(1e-4, 1e7)
        rows.append((f(a), f(b), f(mp.log(mp.beta(a, b)))))
    write("lbeta", rows)
    xs = [rnd.uniform(-50, 50) for _ in range(1200)] + [logu(1e-8, 1e12) for _ in range(600)]
    xs += [-logu(1e-8, 1e6) for _ in range(200)]
    xs = [x for x in xs if abs(x - round(x)) > 1e-6 or x > 0]
    write("digamma", [(f(x), f(mp.digamma(x)), f(mp.psi(1, x))) for x in xs])


def gammapq(a, x):
    """Regularized incomplete gamma P and Q: the series below a + 1, Legendre's continued fraction above."""
    a, x = mp.mpf(a), mp.mpf(x)
    lead = mp.exp(a * mp.log(x) - x - mp.loggamma(a))
    tol = mp.mpf(10) ** -45
    if x < a + 1:
        term = total = 1 / a
        n = 0
        while abs(term) > tol * abs(total):
            n += 1
            term *= x / (a + n)
            total += term
        p = lead * total
        return p, 1 - p
    # modified Lentz on Q = lead / (x + 1 - a - 1 (1 - a) / (x + 3 - a - ...))
    tiny = mp.mpf(10) ** -300
    b = x + 1 - a
    c = 1 / tiny
    d = 1 / b
    h = d
    i = 0
    while True:
        i += 1
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = tiny if d == 0 else d
        c = b + an / c
        c = tiny if c == 0 else c
        d = 1 / d
        delta = d * c
        h *= delta
        if abs(delta - 1) < tol:
            break
    q = lead * h
    return 1 - q, q


def betacf(x, a, b):
    """I_x(a, b) by the continued fraction (modified Lentz), for x below (a + 1) / (a + b + 2)."""
    tiny = mp.mpf(10) ** -300
    tol = mp.mpf(10) ** -45
    c = mp.mpf(1)
    d = 1 - (a + b) * x / (a + 1)
    d = 1 / (tiny if d == 0 else d)
    h = d
    m = 0
    while True:
        m += 1
        m2 = 2 * m
        an = m * (b - m) * x / ((a + m2 - 1) * (a + m2))
        d = 1 / (1 + an * d if 1 + an * d != 0 else tiny)
        c = 1 + an / c
        h *= d * c
        an = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1))
        d = 1 / (1 + an * d if 1 + an * d != 0 else tiny)
        c = 1 + an / c
        delta = d * c
        h *= delta
        if abs(delta - 1) < tol:
            break
    lead = mp.exp(a * mp.log(x) + b * mp.log1p(-x) - mp.log(mp.beta(a, b))) / a
    return lead * h


def betaij(x, a, b):
    """I_x(a, b) and 1 - I_x(a, b), each computed directly on its own side."""
    x, a, b = mp.mpf(x), mp.mpf(a), mp.mpf(b)
    if x < (a + 1) / (a + b + 2):
        i = betacf(x, a, b)
        return i, 1 - i
    j = betacf(1 - x, b, a)
    return 1 - j, j


def gammai_tables():
    rnd.seed(1002)
    rows = []
    for i in range(2000):
        a = logu(1e-3, 1e4) if i % 8 else logu(1e4, 1e6)
        # x around the bulk of the distribution, with tails reaching far out
        s = math.sqrt(a) + 1
        x = max(a + rnd.gauss(0, 1) * s * rnd.choice((1, 3, 8)), 0) if i % 3 else a * logu(1e-3, 1e3)
        if x <= 0:
            x = logu(1e-10, 1.0)
        p, q = gammapq(a, x)
        d = mp.exp((a - 1) * mp.log(x) - x - mp.loggamma(a))
        rows.append((f(x), f(a), f(p), f(q), f(d)))
    write("gammai", rows)
    rows = []
    for i in range(2000):
        a = logu(1e-2, 1e5)
        b = logu(1e-2, 1e5)
        m = a / (a + b)
        x = rnd.random() if i % 2 else min(max(m * logu(0.2, 5), 1e-300), 1 - 1e-16)
        x = min(x, 1 - 1e-16)
        i_, j_ = betaij(x, a, b)
        d = mp.exp((a - 1) * mp.log(x) + (b - 1) * mp.log1p(-mp.mpf(x)) - mp.log(mp.beta(a, b)))
        rows.append((f(x), f(a), f(b), f(i_), f(j_), f(d)))
    write("betai", rows)


def ncchi(x, df, nc):
    x, df, nc = mp.mpf(x), mp.mpf(df), mp.mpf(nc)
    c = nc / 2
    if c == 0:
        return mp.gammainc(df / 2, 0, x / 2, regularized=True)
    jm = int(c)
    span = int(40 * mp.sqrt(c + 1)) + 60
    s = mp.mpf(0)
    for j in range(max(0, jm - span), jm + span):
        w = mp.exp(j * mp.log(c) - c - mp.loggamma(j + 1))
        s += w * mp.gammainc(df / 2 + j, 0, x / 2, regularized=True)
    return s


def ncf(x, n, d, nc):
    x, n, d, nc = mp.mpf(x), mp.mpf(n), mp.mpf(d), mp.mpf(nc)
    y = n * x / (n * x + d)
    c = nc / 2
    jm = int(c)
    span = int(40 * mp.sqrt(c + 1)) + 60
    s = mp.mpf(0)
    for j in range(max(0, jm - span), jm + span):
        w = mp.exp(j * mp.log(c) - c - mp.loggamma(j + 1)) if c > 0 else (1 if j == 0 else 0)
        if w:
            s += w * betaij(y, n / 2 + j, d / 2)[0]
    return s


def nct(t, df, nc):
    """P(T <= t) of the non-central t: Φ(-nc) plus the Poisson-weighted beta series, the beta values taken by
    their exact recurrence I_x(a + 1, b) = I_x(a, b) - x^a (1 - x)^b / (a B(a, b)) from one continued
    fraction at the mode of the weights (50 digits leave far more than double precision after the steps)."""
    t, df, nc = mp.mpf(t), mp.mpf(df), mp.mpf(nc)
    if t < 0:
        return 1 - nct(-t, df, -nc)
    if t == 0:
        return mp.ncdf(-nc)
    x = t * t / (t * t + df)
    b = df / 2
    h = nc * nc / 2
    jm = int(h)
    span = int(14 * mp.sqrt(h + 1)) + 40  # Poisson weights beyond 14 standard deviations are below 1e-40
    lo, hi = max(0, jm - span), jm + span
    s = mp.mpf(0)
    for off in (mp.mpf(0.5), mp.mpf(1)):  # I_x(j + 1/2, b) with p_j, I_x(j + 1, b) with q_j
        a = jm + off
        i0 = betaij(x, a, b)[0]
        t0 = mp.exp(a * mp.log(x) + b * mp.log1p(-x) - mp.log(a) - mp.log(mp.beta(a, b)))
        vals = {jm: i0}
        i, tt, aa = i0, t0, a
        for j in range(jm + 1, hi):  # upward
            i -= tt
            tt *= x * (aa + b) / (aa + 1)
            aa += 1
            vals[j] = i
        i, tt, aa = i0, t0, a
        for j in range(jm - 1, lo - 1, -1):  # downward
            tt *= aa / ((aa - 1 + b) * x)
            aa -= 1
            i += tt
            vals[j] = i
        for j in range(lo, hi):
            if h == 0:
                w = (1 if j == 0 else 0) if off == 0.5 else 0
            elif off == 0.5:
                w = mp.exp(j * mp.log(h) - h - mp.loggamma(j + 1))
            else:
                w = nc * mp.exp(j * mp.log(h) - h - mp.loggamma(j + mp.mpf(1.5))) / mp.sqrt(2)
            s += w * vals[j]
    return mp.ncdf(-nc) + s / 2


def dist_tables():
    rnd.seed(1003)
    rows = []
    for i in range(1000):
        df = logu(0.1, 1000)
        nc = 0.0 if i % 5 == 0 else logu(0.01, 500)
        mean, sd = df + nc, math.sqrt(2 * (df + 2 * nc))
        x = max(mean + sd * rnd.gauss(0, 2), logu(1e-3, 1) * mean)
        rows.append((f(x), f(df), f(nc), f(ncchi(x, df, nc))))
    write("probchi", rows)
    rows = []
    for i in range(1000):
        n, d = logu(0.5, 500), logu(1, 500)
        nc = 0.0 if i % 5 == 0 else logu(0.01, 200)
        x = logu(1e-3, 50)
        rows.append((f(x), f(n), f(d), f(nc), f(ncf(x, n, d, nc))))
    write("probf", rows)


def nct_table():
    rnd.seed(1005)
    rows = []
    for i in range(1000):
        df = logu(0.5, 500)
        nc = rnd.choice((0.0, rnd.uniform(-5, 5), rnd.uniform(-30, 30), logu(0.01, 40)))
        t = nc + rnd.gauss(0, 1) * rnd.choice((1, 3, 10))
        rows.append((f(t), f(df), f(nc), f(nct(t, df, nc))))
    write("probt", rows)


def hyper_tables():
    rnd.seed(1004)
    rows = []
    for i in range(2000):
        N = int(logu(2, 5000))
        K = rnd.randint(0, N)
        n = rnd.randint(0, N)
        lo, hi = max(0, n + K - N), min(K, n)
        x = rnd.randint(lo, hi)
        r = 1.0 if i % 3 == 0 else logu(0.01, 100)
        num = den = mp.mpf(0)
        for k in range(lo, hi + 1):
            term = mp.binomial(K, k) * mp.binomial(N - K, n - k) * mp.mpf(r) ** k
            den += term
            if k <= x:
                num += term
        rows.append((str(N), str(K), str(n), str(x), f(r), f(num / den)))
    write("hypgeo", rows)


if __name__ == "__main__":
    erf_tables()
    gamma_tables()
    gammai_tables()
    hyper_tables()
    dist_tables()
    nct_table()
