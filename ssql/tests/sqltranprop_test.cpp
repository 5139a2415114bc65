// The normalisation keeps the meaning of a condition: seeded random AND, OR, NOT, BETWEEN, IN and comparison
// trees over a numeric and a character column, with missing values among the literals, give the same truth
// under a reference evaluator of the trees before and after normalisation on a sample of rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hsstr.h"
#include "hsutil.h"
#include "sqlsemfix.h"
#include "sqltran.h"

namespace sqltranprop_test {

// One row: x numeric (possibly missing), y character of 4.
struct Row {
  double x;
  std::string y;
};

// A value the evaluator computes: numeric or character.
struct Val {
  // Selects the member that counts: d when true, s when false. The other stays at zero or empty.
  bool num;
  double d;
  std::string s;
};

// The order of two values: -1, 0, 1; missing values first, by class; character values blank-padded.
int cmp(const Val &a, const Val &b) {
  // Only a's class is tested, so both values must be of the same class; Gen keeps to this by
  // pairing x with numeric literals and y with character ones.
  if (a.num) {
    const bool ma = hsismiss(a.d), mb = hsismiss(b.d);
    if (ma && mb) {
      const int ta = hsmisstyp(a.d), tb = hsmisstyp(b.d);
      return ta < tb ? -1 : ta > tb ? 1 : 0;
    }
    if (ma) return -1;
    if (mb) return 1;
    return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
  }
  std::string x = a.s, y = b.s;
  // x grows to the longer length first, then y follows x's new size, so memcmp reads equally many
  // bytes from both. 'a' against 'ab' compares "a " with "ab" and gives -1; 'b' against 'b  '
  // gives 0.
  x.resize(std::max(x.size(), y.size()), ' ');
  y.resize(x.size(), ' ');
  const int c = std::memcmp(x.data(), y.data(), x.size());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// value() and truth() call each other: a condition used as a value becomes 1 or 0, and a
// comparison takes the values of its two children. The logic is two-valued, so a missing operand
// still gives true or false: with x = . the condition x < 1 is true.
class Eval {
 public:
  // xs may be null when the condition doesn't mention x; every symbol is then read as y. The
  // pointer is borrowed and compared by address.
  explicit Eval(const sql_sym_t *xs) : xsym_(xs) {}
  Val value(const sql_node_t *n, const Row &r) const {
    switch (n->code) {
      case SQL_LITN: return {true, n->litn.value, {}};
      case SQL_LITC: return {false, 0, std::string(n->litc.text, static_cast<size_t>(n->litc.length))};
      case SQL_SYM:
        if (sqlsymof(n) == xsym_) return {true, r.x, {}};
        return {false, 0, r.y};
      case SQL_ANEG: {
        Val v = value(sqtchild(n, 0), r);
        // A missing value passes through negation unchanged, so it keeps its class for cmp().
        if (!hsismiss(v.d)) v.d = 0 - v.d;
        return v;
      }
      case SQL_APOS: return value(sqtchild(n, 0), r);
      default: return {true, truth(n, r) ? 1.0 : 0.0, {}};
    }
  }
  bool inset(const Val &v, const sql_node_t *set, const Row &r) const {
    for (int32_t i = 0; i < set->nkids; ++i) {
      const sql_node_t *it = sqtchild(set, i);
      // Relies on the four range codes being contiguous, from SQL_RANB to SQL_RANN. Gen writes
      // single literals only, yet a set may hold ranges by the time it is evaluated again after
      // sqltran().
      if (it->code >= SQL_RANB && it->code <= SQL_RANN) {
        const int lo = cmp(v, value(sqtchild(it, 0), r)), hi = cmp(v, value(sqtchild(it, 1), r));
        const bool loinc = it->code == SQL_RANB || it->code == SQL_RANL;
        const bool hiinc = it->code == SQL_RANB || it->code == SQL_RANH;
        // For SQL_RANL over 1 and 3, v = 1 passes through loinc, while v = 3 fails because hi is 0
        // and hiinc is false.
        if ((lo > 0 || (lo == 0 && loinc)) && (hi < 0 || (hi == 0 && hiinc))) return true;
      } else if (cmp(v, value(it, r)) == 0) {
        return true;
      }
    }
    return false;
  }
  bool truth(const sql_node_t *n, const Row &r) const {
    switch (n->code) {
      case SQL_LITN: return n->litn.value != 0 && !hsismiss(n->litn.value);
      case SQL_LITC: return !hsallchr(' ', n->litc.text, n->litc.length);
      case SQL_SYM: {
        const Val v = value(n, r);
        return v.num ? v.d != 0 && !hsismiss(v.d) : v.s.find_first_not_of(' ') != std::string::npos;
      }
      case SQL_LAND:
        // Loops over nkids rather than two children, so a flattened AND or OR evaluates as well as
        // a nested one.
        for (int32_t i = 0; i < n->nkids; ++i)
          if (!truth(sqtchild(n, i), r)) return false;
        return true;
      case SQL_LOR:
        for (int32_t i = 0; i < n->nkids; ++i)
          if (truth(sqtchild(n, i), r)) return true;
        return false;
      case SQL_LNOT: return !truth(sqtchild(n, 0), r);
      case SQL_IN:
      case SQL_NIN: return inset(value(sqtchild(n, 0), r), sqtchild(n, 1), r) == (n->code == SQL_IN);
      case SQL_BETW:
      case SQL_NBTW: {
        // The bounds in either order.
        const Val v = value(sqtchild(n, 0), r), a = value(sqtchild(n, 1), r), b = value(sqtchild(n, 2), r);
        // BETWEEN 5 AND 1 makes up false, so lo is 1 and hi is 5, and x = 3 is inside.
        const bool up = cmp(a, b) <= 0;
        const Val &lo = up ? a : b, &hi = up ? b : a;
        return (cmp(v, lo) >= 0 && cmp(v, hi) <= 0) == (n->code == SQL_BETW);
      }
      default: break;
    }
    // Every code not handled above lands here and has children 0 and 1 read before the code is
    // checked.
    const int c = cmp(value(sqtchild(n, 0), r), value(sqtchild(n, 1), r));
    switch (n->code) {
      case SQL_CEQ: return c == 0;
      case SQL_CNE: return c != 0;
      case SQL_CLT: return c < 0;
      case SQL_CLE: return c <= 0;
      case SQL_CGT: return c > 0;
      case SQL_CGE: return c >= 0;
      default: ADD_FAILURE() << "code " << n->code; return false;
    }
  }

 private:
  const sql_sym_t *xsym_;
};

// Random condition texts.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  std::string cond(int depth) {
    // At depth 0 the pick stays below 6, which always yields an atom and ends the recursion.
    const int k = pick(depth > 0 ? 10 : 6);
    if (k == 6) return "NOT (" + cond(depth - 1) + ")";
    if (k == 7 || k == 8) return "(" + cond(depth - 1) + (k == 7 ? " AND " : " OR ") + cond(depth - 1) + ")";
    // No inner parentheses here: the parser's precedence of AND over OR decides the tree.
    if (k == 9) return "(" + cond(depth - 1) + " AND " + cond(depth - 1) + " OR " + cond(depth - 1) + ")";
    return atom();
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string numlit() {
    static const char *const lits[] = {".", ".A", "._", "-1", "0", "1", "2", "3", "4", "5", "2.5", "7", "9"};
    // The argument of pick() must equal the number of entries in the table; the same holds in
    // chrlit() and op().
    return lits[pick(13)];
  }
  std::string chrlit() {
    static const char *const lits[] = {"''", "'a'", "'b'", "'ab'", "'abc'", "'b  '", "'abcd'", "'ba'", "'c'"};
    return lits[pick(9)];
  }
  std::string op() {
    static const char *const ops[] = {"=", "<>", "<", "<=", ">", ">="};
    return ops[pick(6)];
  }
  std::string list(bool num) {
    std::string s = "(";
    // One to four items, so a list is never empty; duplicates and missing values can occur.
    const int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + (num ? numlit() : chrlit());
    return s + ")";
  }
  std::string atom() {
    const bool num = pick(3) != 0;
    const std::string col = num ? "x" : "y";
    auto lit = [&] { return num ? numlit() : chrlit(); };
    switch (pick(7)) {
      case 0: return col + " " + op() + " " + lit();
      case 1: return lit() + " " + op() + " " + col;
      case 2: return col + " BETWEEN " + lit() + " AND " + lit();
      case 3: return col + " NOT BETWEEN " + lit() + " AND " + lit();
      case 4: return col + " IN " + list(num);
      case 5: return col + " NOT IN " + list(num);
      default: return col + " " + op() + " " + lit();
    }
  }
  std::mt19937 rng_;
};

class SqlTranProp : public SqlSemFix {};

TEST_F(SqlTranProp, NormalisationKeepsTheTruthOfRandomConditions) {
  // 300 sample rows: every numeric value the literals name and values between them, missing ones included.
  std::vector<Row> rows;
  // The index i % 25 below depends on there being exactly 25 values here.
  const double xs[] = {hsmissval('.'), hsmissval('A'), hsmissval('_'), -2, -1, -0.5, 0, 0.5, 1, 1.5, 2,
                       2.5, 3, 3.5, 4, 4.5, 5, 6, 7, 8, 9, 10, 2.25, 3.75, 100};
  const char *const ys[] = {"", "a", "ab", "abc", "abcd", "b", "ba", "c"};
  // Twelve passes over the numbers, with the character value shifting between passes: row 1 pairs
  // xs[1] with ys[1], row 26 pairs xs[1] with ys[3]. The count must match the size of before[].
  for (int i = 0; rows.size() < 300; ++i) rows.push_back({xs[i % 25], ys[(i / 25 + i) % 8]});

  Gen gen(20261230);
  const int kTrees = 100000;
  int checked = 0;
  for (int t = 0; t < kTrees; ++t) {
    // No node pointer outlives its iteration, so the reset leaves none dangling.
    if (t % 500 == 0) {
      // A fresh statement's memory now and then, as each statement has its own.
      sqlctxreset(ctx);
      ASSERT_EQ(sqlctxpools(ctx), 0);
    }
    const std::string text = gen.cond(1 + t % 3);
    sql_node_t *stmt = parse(("SELECT x FROM A WHERE " + text + ";").c_str());
    ASSERT_NE(stmt, nullptr) << text;
    sql_node_t *w = sqtchild(sqtchild(stmt, 0), 2);
    resolve(w);
    // Found after resolve(), since the walk looks for symbol nodes; stays null for a condition on
    // y alone.
    const sql_sym_t *xsym = nullptr;
    sqt_walk_t walk{ctx, w, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&walk))
      if (n->code == SQL_SYM && sqlsymof(n)->type == 1) xsym = sqlsymof(n);
    Eval ev(xsym);
    bool before[300];
    // Recorded first because sqltran() rewrites the tree under w, and the same pointer is
    // evaluated again afterwards.
    for (size_t r = 0; r < rows.size(); ++r) before[r] = ev.truth(w, rows[r]);
    sqltran(ctx, w, 0, 0);
    for (size_t r = 0; r < rows.size(); ++r) {
      if (ev.truth(w, rows[r]) != before[r]) {
        ADD_FAILURE() << text << " at x=" << rows[r].x << " y='" << rows[r].y << "'";
        return;
      }
    }
    ++checked;
  }
  EXPECT_EQ(checked, kTrees);
}

}  // namespace sqltranprop_test
