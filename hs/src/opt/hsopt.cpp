// The option table: lookup by binary search with the "NO" form of YES/NO options, setting and reading values
// under the block's change counter, and the number syntax of option values.
#include "hsopt.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "hslog.h"

namespace {

// Finds, sets and reads named options in a table that others may be changing at the same moment.
// Readers run their whole lookup inside seq_read, which repeats it until the counter shows that no
// writer came between, and writers hold a seq_writer, which keeps the counter odd while bytes
// change. hsoptset registers the process's table, but the lookup and value routines work on
// whichever table they are passed. hsnumparse stands apart and turns option text into a 32-bit
// number.
std::atomic<hs_opttab_t *> g_opttab{nullptr};

// A table may be mapped by several processes and rewritten while it is read: every byte of it is read and
// written through relaxed atomics, and the change counter orders them (a sequence lock).
inline unsigned char ld(const void *p) {
  return std::atomic_ref<unsigned char>(*const_cast<unsigned char *>(static_cast<const unsigned char *>(p)))
      .load(std::memory_order_relaxed);
}
inline void st(void *p, unsigned char v) {
  std::atomic_ref<unsigned char>(*static_cast<unsigned char *>(p)).store(v, std::memory_order_relaxed);
}
void ld_bytes(void *dst, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  for (size_t i = 0; i < n; ++i) d[i] = ld(s + i);
}
void st_bytes(void *dst, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  for (size_t i = 0; i < n; ++i) st(d + i, s[i]);
}
template <class T>
T ld_val(const void *p) {
  // Going through bytes needs no alignment. A value read during a write can mix old and new bytes,
  // so it may be trusted only after the counter check or while holding the seq_writer.
  T v;
  ld_bytes(&v, p, sizeof v);
  return v;
}
template <class T>
void st_val(void *p, T v) {
  st_bytes(p, &v, sizeof v);
}

inline std::atomic_ref<uint32_t> seq_of(const hs_opttab_t *t) {
  return std::atomic_ref<uint32_t>(const_cast<hs_opttab_t *>(t)->seq);
}

// Runs `read` until it ran while no writer changed the table.
template <class F>
auto seq_read(const hs_opttab_t *t, F read) {
  // The callable may run several times, and its outputs may be written by a run that is then
  // thrown away. It must therefore only overwrite results, never add to them. Calling this while
  // holding a seq_writer on the same table would spin forever.
  auto seq = seq_of(t);
  for (;;) {
    uint32_t s1 = seq.load(std::memory_order_acquire);
    // An odd counter means a writer is at work, so the processor is yielded instead of reading
    // bytes that would be rejected.
    if (s1 & 1) {
      sched_yield();
      continue;
    }
    auto r = read();
    // The fence keeps the data loads ahead of the second look at the counter. If it went from 6 to
    // 8 meanwhile, the result is dropped and the read starts over.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) == s1) return r;
  }
}

// Holds a table for writing: the counter is odd from construction to destruction.
class seq_writer {
 public:
  // Takes the table by moving an even counter to the next odd one, say 6 to 7; the destructor then
  // stores 8. The exchange lets only one writer through. It does not nest: a second writer on the
  // same table in the same thread would wait forever.
  explicit seq_writer(hs_opttab_t *t) : seq_(seq_of(t)) {
    for (;;) {
      s_ = seq_.load(std::memory_order_relaxed);
      if (!(s_ & 1) && seq_.compare_exchange_weak(s_, s_ + 1, std::memory_order_acquire)) break;
      sched_yield();
    }
    // Keeps the data writes behind the odd counter, so a reader that picked up a new byte also
    // finds the counter changed.
    std::atomic_thread_fence(std::memory_order_release);
  }
  ~seq_writer() { seq_.store(s_ + 2, std::memory_order_release); }
  seq_writer(const seq_writer &) = delete;
  seq_writer &operator=(const seq_writer &) = delete;

 private:
  std::atomic_ref<uint32_t> seq_;
  uint32_t s_;
};

// Compares a name (with its terminator) byte by byte, unsigned, with a descriptor's name.
int name_cmp(const char *name, const hs_optdesc_t *d) {
  for (int i = 0; i < 16; ++i) {
    unsigned a = static_cast<unsigned char>(name[i]);
    unsigned b = ld(&d->name[i]);
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) return 0;
  }
  // Sixteen equal bytes without a terminator mean the given name is longer than a descriptor can
  // hold, so it sorts after it.
  return 1;
}

// Needs the descriptors in ascending order of name, by unsigned bytes; an entry out of order may
// not be found. An empty table gives hi = -1 and the loop never runs.
int search(const hs_opttab_t *t, const char *name) {
  int lo = 0;
  int hi = ld_val<int32_t>(&t->count) - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int c = name_cmp(name, hsoptdesc(t, mid));
    if (c == 0) return mid;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return -1;
}

// Lookup without the change counter (the caller reads or writes under it).
int find(const hs_opttab_t *t, const char *name, int *index, int *noform, uint32_t *flags) {
  int i = search(t, name);
  int no = 0;
  // The full name is tried first, so an option whose own name starts with NO is found as itself.
  // The prefix counts only as "NO" or "no", not in mixed case.
  if (i < 0 && (std::strncmp(name, "NO", 2) == 0 || std::strncmp(name, "no", 2) == 0)) {
    i = search(t, name + 2);
    no = 1;
  }
  if (i < 0) return -1;
  uint32_t f = ld_val<uint32_t>(&hsoptdesc(t, i)->flags);
  // Only YES/NO options can be negated; for other kinds the NO form is an unknown name.
  if (no && !(f & OPT_YESNO)) return -1;
  *index = i;
  *noform = no;
  *flags = f;
  return 0;
}

inline bool has_value(uint32_t flags) { return (flags & (OPT_BYPARM | OPT_BYSERVER)) != 0; }

}  // namespace

int hsoptset(hs_opttab_t *table) {
  // The release store pairs with the acquire load in hsopttab, so a thread that gets the pointer
  // also sees what was written to the table before. The table is not copied and must outlive its
  // use; null unregisters it.
  g_opttab.store(table, std::memory_order_release);
  return 0;
}

hs_opttab_t *hsopttab(void) { return g_opttab.load(std::memory_order_acquire); }

// Returns 0 when found, -1 for an unknown name and -24 without a table. The outputs are written
// only when the name is found.
int hsoptfind(const hs_opttab_t *table, const char *name, int *index, int *noform) {
  if (table == nullptr) return -24;
  if (name == nullptr) return -1;
  return seq_read(table, [&] {
    int i, no;
    uint32_t f;
    int rc = find(table, name, &i, &no, &f);
    if (rc == 0) {
      *index = i;
      *noform = no;
    }
    return rc;
  });
}

// Returns 0 when stored, -1 for an unknown name, -3 for a bad value, -11 for one that is too long
// and -24 without a table. It uses find, not hsoptfind, because the latter would wait for the
// writer held here.
int hsoptstore(hs_opttab_t *table, const char *name, const void *value, int32_t length, uint32_t setby) {
  if (table == nullptr) return -24;
  if (name == nullptr) return -1;
  seq_writer w(table);
  int i, no;
  uint32_t f;
  if (find(table, name, &i, &no, &f) != 0) return -1;
  hs_optdesc_t *d = hsoptdesc(table, i);
  // An obsolete option is accepted and left unchanged, even when the value is null.
  if (f & OPT_OBSOLETE) {
    hslog("WARNING Option %s is OBSOLETE and will be ignored\n", name);
    return 0;
  }
  if (value == nullptr) return -3;
  switch (f & OPT_KINDMASK) {
    case OPT_CHAR: {
      int32_t cap = ld_val<int32_t>(d->limit);
      if (length < 0 || length > cap) return -11;
      // The text lies elsewhere in the table, at an offset from its start, so the table works at
      // whatever address it is mapped. No terminator is stored; the length beside the offset marks
      // the end.
      uint32_t off = ld_val<uint32_t>(d->value);
      st_bytes(reinterpret_cast<char *>(table) + off, value, static_cast<size_t>(length));
      st_val<int32_t>(d->value + 4, length);
      break;
    }
    case OPT_DOUBLE: {
      if (length != 8) return length > 8 ? -11 : -3;
      double v;
      std::memcpy(&v, value, 8);
      double max = ld_val<double>(d->limit);
      // NaN needs its own test because its comparisons are all false. A maximum of zero or less
      // means there is no upper bound.
      if (std::isnan(v) || v < 0 || (max > 0 && v > max)) return -3;
      st_val<double>(d->value, v);
      break;
    }
    case OPT_INTEGER: {
      if (length != 4) return length > 4 ? -11 : -3;
      int32_t v;
      std::memcpy(&v, value, 4);
      // The integer's maximum sits in the four bytes after the value and is unsigned; the sign is
      // tested first, so -1 cannot pass as a large unsigned number.
      uint32_t max = ld_val<uint32_t>(d->value + 4);
      if (v < 0 || static_cast<uint32_t>(v) > max) return -3;
      st_val<int32_t>(d->value, v);
      break;
    }
    case OPT_YESNO: {
      if (length != 4) return length > 4 ? -11 : -3;
      int32_t v;
      std::memcpy(&v, value, 4);
      if (v != 0 && v != 1) return -3;
      // The stored value is that of the positive name: setting the NO form to 1 stores 0.
      if (no) v = v == 1 ? 0 : 1;
      st_val<int32_t>(d->value, v);
      break;
    }
    default:
      return -1;
  }
  // Replaces the mark of who set the value and keeps the other flags. has_value looks at this
  // mark, so a setby with neither bit would leave the option reading as unset.
  st_val<uint32_t>(&d->flags, (f & ~(OPT_BYPARM | OPT_BYSERVER)) | setby);
  return 0;
}

int hsoptput(hs_opttab_t *table, const char *name, const void *value, int32_t length) {
  return hsoptstore(table, name, value, length, OPT_BYSERVER);
}

// Returns -2 for a known option that has no value yet. out must have room for the option's kind:
// the limit's bytes for text, 8 for a double, else 4. Text comes back without a terminator.
int hsoptget(const hs_opttab_t *table, const char *name, void *out, int32_t *out_length) {
  if (table == nullptr) return -24;
  if (name == nullptr) return -1;
  return seq_read(table, [&] {
    int i, no;
    uint32_t f;
    if (find(table, name, &i, &no, &f) != 0) return -1;
    if (!has_value(f)) return -2;
    const hs_optdesc_t *d = hsoptdesc(table, i);
    switch (f & OPT_KINDMASK) {
      case OPT_CHAR: {
        int32_t len = ld_val<int32_t>(d->value + 4);
        int32_t cap = ld_val<int32_t>(d->limit);
        // The length is held between 0 and the limit before copying, because this run may be
        // reading a table in mid-change and the counter is checked only afterwards.
        if (len < 0) len = 0;
        if (len > cap) len = cap;
        ld_bytes(out, reinterpret_cast<const char *>(table) + ld_val<uint32_t>(d->value), static_cast<size_t>(len));
        if (out_length != nullptr) *out_length = len;
        return 0;
      }
      case OPT_DOUBLE:
        ld_bytes(out, d->value, 8);
        if (out_length != nullptr) *out_length = 8;
        return 0;
      case OPT_YESNO:
        if (no) {
          int32_t v = ld_val<int32_t>(d->value) != 1 ? 1 : 0;
          std::memcpy(out, &v, 4);
          if (out_length != nullptr) *out_length = 4;
          return 0;
        }
        [[fallthrough]];
      default:
        ld_bytes(out, d->value, 4);
        if (out_length != nullptr) *out_length = 4;
        return 0;
    }
  });
}

// Returns the answer as 1 or 0, turned round for the NO form, so negative results must be told
// apart from a yes: -1 for no such YES/NO option, -2 for no value, -24 for no table.
int hsoptyes(const hs_opttab_t *table, const char *name) {
  if (table == nullptr) return -24;
  if (name == nullptr) return -1;
  return seq_read(table, [&] {
    int i, no;
    uint32_t f;
    if (find(table, name, &i, &no, &f) != 0 || !(f & OPT_YESNO)) return -1;
    if (!has_value(f)) return -2;
    int32_t v = ld_val<int32_t>(hsoptdesc(table, i)->value);
    if (no) return v == 1 ? 0 : 1;
    return v;
  });
}

// Takes a consistent copy. The target is written with plain stores and must not be in use by
// others yet; its own counter then starts at 0.
void hsoptcopy(hs_opttab_t *target, const hs_opttab_t *source, size_t size) {
  seq_read(source, [&] {
    ld_bytes(target, source, size);
    return 0;
  });
  target->seq = 0;
}

// Readers of the target see either the old contents or the new. The counter is left out of the
// copy because the writer owns it. The source is read without its counter, so it must not change
// meanwhile.
void hsoptpublish(hs_opttab_t *target, const hs_opttab_t *source, size_t size) {
  seq_writer w(target);
  st_val<int32_t>(&target->count, source->count);
  if (size > sizeof(hs_opttab_t))
    st_bytes(reinterpret_cast<char *>(target) + sizeof(hs_opttab_t),
             reinterpret_cast<const char *>(source) + sizeof(hs_opttab_t), size - sizeof(hs_opttab_t));
}

int hsnumparse(const char *text, int32_t *out) {
  if (text == nullptr) return -6;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const char *hex = text + 2;
    // Only hexadecimal digits follow the prefix: strtol alone would also take white space, a sign and a
    // second "0x" there, and read "0x0x1F" or a value with a tab before it as a number.
    if (*hex == '\0') return -6;
    for (const char *c = hex; *c != '\0'; ++c)
      if (!std::isxdigit(static_cast<unsigned char>(*c))) return -6;
    errno = 0;
    char *end;
    long v = std::strtol(hex, &end, 16);
    if (*end != '\0') return -6;
    // 0x7FFFFFFF is the largest value accepted; 0x80000000 gives -8.
    if (errno == ERANGE || v > 2147483647L) return -8;
    *out = static_cast<int32_t>(v);
    return 0;
  }
  const char *p = text;
  if (*p == '+' || *p == '-') ++p;
  size_t len = std::strlen(p);
  size_t digits = 0;
  char suffix = 0;
  for (size_t i = 0; i < len; ++i) {
    if (p[i] >= '0' && p[i] <= '9') {
      if (suffix != 0) return -6;  // a digit after the suffix
      ++digits;
    } else if (suffix != 0) {
      return -6;  // a second non-digit
    } else {
      suffix = p[i];
    }
  }
  // Length is judged after the characters, so a malformed text gives -6 however long it is. The
  // limit of 11 also keeps the digits within buf, and leading zeros count towards it.
  if (len > 11) return -8;
  if (digits == 0) return -6;
  char buf[16];
  std::memcpy(buf, p, digits);
  buf[digits] = '\0';
  long long v = std::strtoll(buf, nullptr, 10);
  long long limit;
  long long mult;
  switch (suffix) {
    // Each limit is checked before multiplying, so the product cannot overflow 64 bits.
    case 0: mult = 1; limit = 2147483647LL; break;
    case 'K': case 'k': mult = 1024; limit = 2097152; break;
    case 'M': case 'm': mult = 1048576; limit = 2048; break;
    case 'G': case 'g': mult = 1073741824; limit = 2; break;
    default: return -6;
  }
  // "2G" passes the limit, becomes 2147483648 and is lowered to 2147483647 below; "3G" gives -8.
  if (v > limit) return -8;
  v *= mult;
  *out = v > 2147483647LL ? 2147483647 : static_cast<int32_t>(v);
  return 0;
}
