// The fault hook of tests: rules parsed from the environment or given by a test, checked at the call points
// of the index update operations and of the layers above that name themselves.
#include "ixfault.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daidx.h"

namespace {

struct rule_t {
  std::string op;
  std::string index;  // empty: any index
  std::vector<int64_t> calls;
  hs_rc_t rc = hs_rc(0x80000520);
  int64_t seen = 0;
};

std::mutex g_mtx;
// Made once and never destroyed: index work of a connection's teardown may still consult the rules while the
// process exit runs the static destructors.
std::vector<rule_t> &g_rules = *new std::vector<rule_t>;
std::atomic<bool> g_armed{false};
std::once_flag g_envonce;

bool parse_num(const std::string &s, int64_t *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  if (end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

bool parse_rule(const std::string &text, rule_t *r) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string head = text.substr(0, colon), tail = text.substr(colon + 1);
  if (const size_t at = head.find('@'); at != std::string::npos) {
    r->index = head.substr(at + 1);
    head.resize(at);
    if (r->index.empty() || r->index.size() > 32) return false;
  }
  if (head.empty()) return false;
  r->op = head;
  if (const size_t eq = tail.find('='); eq != std::string::npos) {
    int64_t v = 0;
    if (!parse_num(tail.substr(eq + 1), &v)) return false;
    r->rc = static_cast<hs_rc_t>(static_cast<uint32_t>(v));
    tail.resize(eq);
  }
  size_t from = 0;
  while (from <= tail.size()) {
    size_t comma = tail.find(',', from);
    if (comma == std::string::npos) comma = tail.size();
    int64_t n = 0;
    if (!parse_num(tail.substr(from, comma - from), &n) || n < 1) return false;
    r->calls.push_back(n);
    from = comma + 1;
  }
  return !r->calls.empty();
}

hs_rc_t arm_locked(const char *spec) {
  std::vector<rule_t> rules;
  if (spec != nullptr) {
    std::string s(spec);
    size_t from = 0;
    while (from < s.size()) {
      size_t semi = s.find(';', from);
      if (semi == std::string::npos) semi = s.size();
      if (semi > from) {
        rule_t r;
        if (!parse_rule(s.substr(from, semi - from), &r)) return hs_rc(0x80000520);
        rules.push_back(std::move(r));
      }
      from = semi + 1;
    }
  }
  g_rules = std::move(rules);
  g_armed.store(!g_rules.empty(), std::memory_order_release);
  return 0;
}

void from_env() {
  const char *v = std::getenv("VORNIXFAULT");
  if (v == nullptr || *v == '\0') return;
  std::lock_guard<std::mutex> g(g_mtx);
  (void)arm_locked(v);
}

}  // namespace

hs_rc_t ixfaultarm(const char *spec) {
  std::call_once(g_envonce, from_env);  // a later environment read never overrides the test's rules
  std::lock_guard<std::mutex> g(g_mtx);
  return arm_locked(spec);
}

bool ixfaultchk(const char *op, const char *name, int32_t namelen, hs_rc_t *rc) {
  std::call_once(g_envonce, from_env);
  if (!g_armed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(g_mtx);
  bool fail = false;
  for (rule_t &r : g_rules) {
    if (strcasecmp(r.op.c_str(), op) != 0) continue;
    if (!r.index.empty()) {
      if (name == nullptr || namelen < 0) continue;
      // Index names are blank-padded in some records: trailing blanks do not count.
      int32_t n = namelen;
      while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\0')) --n;
      if (static_cast<size_t>(n) != r.index.size() || strncasecmp(r.index.c_str(), name, static_cast<size_t>(n)) != 0)
        continue;
    }
    ++r.seen;
    for (int64_t c : r.calls)
      if (c == r.seen && !fail) {
        fail = true;
        if (rc != nullptr) *rc = r.rc;
      }
  }
  return fail;
}

bool ixfaultchk(const char *op, const da_idxname_t *name, hs_rc_t *rc) {
  if (!g_armed.load(std::memory_order_acquire)) {
    std::call_once(g_envonce, from_env);
    if (!g_armed.load(std::memory_order_acquire)) return false;
  }
  return name != nullptr ? ixfaultchk(op, name->name, name->len, rc) : ixfaultchk(op, nullptr, 0, rc);
}

int64_t ixfaultcalls(const char *op) {
  std::lock_guard<std::mutex> g(g_mtx);
  for (const rule_t &r : g_rules)
    if (strcasecmp(r.op.c_str(), op) == 0) return r.seen;
  return -1;
}
