// Per-thread message blocks, kxqlgmsg and kxqlQVTSgmsg, the thread numbers and line writer of the call
// trace, and the first-error line.
#include "kxqlmsg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxql.h"
#include "kxqlglob.h"
#include "optmask.h"

namespace {

// The length leaves out the final NUL, so the search compares 11 bytes and finds the marker in the
// middle of a piece too.
constexpr char VORN_ERROR[] = "VORN_ERROR:";
constexpr int32_t VORN_ERROR_LEN = sizeof VORN_ERROR - 1;

}  // namespace

// The text pointer lives in the block, so the text has to go first. Runs as the key's destructor
// at thread end, and directly from kxqlterm for the calling thread.
void kxqlkeyfree(void *block) {
  if (block == nullptr) return;
  auto *m = static_cast<kxqlmsg_t *>(block);
  std::free(m->text);
  std::free(m);
}

// The new message replaces the old one whole. A negative n changes nothing, while n = 0 stores an
// empty string, which the readers report as no message.
void kxqlstore(hs_holder_t key, const char *text, int32_t n) {
  if (n < 0) return;
  void *v = nullptr;
  if (hskeyget(key, &v) != 0) return;
  auto *m = static_cast<kxqlmsg_t *>(v);
  if (m == nullptr) {
    m = static_cast<kxqlmsg_t *>(std::calloc(1, sizeof(kxqlmsg_t)));
    if (m == nullptr) {
      std::fputs("ERROR: Unable to allocate kxqlmsg_t\n", stderr);
      return;
    }
    if (hskeyset(key, m) != 0) {
      std::fputs("ERROR: Unable to set message key pointer\n", stderr);
      std::free(m);
      return;
    }
  }
  // The capacity must exceed n to leave room for the NUL: 511 bytes fit the first 512-byte buffer,
  // 512 bytes need a new one of 513. The old text is freed without copying, so a pointer handed
  // out earlier by kxqlgmsg or kxqlQVTSgmsg ends here.
  if (n >= m->capacity) {
    int32_t cap = n + 1 > 512 ? n + 1 : 512;
    std::free(m->text);
    m->text = static_cast<char *>(std::malloc(cap));
    // With capacity and length at 0, readers see no message and the next store tries the
    // allocation again.
    if (m->text == nullptr) {
      m->capacity = 0;
      m->length = 0;
      return;
    }
    m->capacity = cap;
  }
  if (n > 0) std::memmove(m->text, text, n);
  m->text[n] = '\0';
  m->length = n;
}

// Searches piece by piece because an error text may hold several NUL-separated lines. For "note",
// NUL, "x VORN_ERROR: bad" the second piece starts at 5 and is 17 bytes long; the hit lies 2 bytes
// into it, so *piecelen is 15.
const char *kxqlvornerr(const char *text, int32_t length, int32_t *piecelen) {
  if (text == nullptr) return nullptr;
  for (int32_t walked = 0; walked < length;) {
    const char *piece = text + walked;
    int32_t len = static_cast<int32_t>(strnlen(piece, length - walked));
    if (len > 9) {
      const char *hit = static_cast<const char *>(memmem(piece, len, VORN_ERROR, VORN_ERROR_LEN));
      if (hit != nullptr) {
        if (piecelen != nullptr) *piecelen = static_cast<int32_t>(piece + len - hit);
        return hit;
      }
    }
    // The extra byte steps over the NUL, so an empty piece still moves the walk forward.
    walked += len + 1;
  }
  return nullptr;
}

void kxqlfirsterr(const char *text, int32_t length) {
  int32_t n = 0;
  const char *hit = kxqlvornerr(text, length, &n);
  if (hit != nullptr) kxqltracef("        %.*s\n", static_cast<int>(n), hit);
}

int32_t kxqltid(void) {
  hs_holder_t key = kxqltidkey();
  void *v = nullptr;
  if (hskeyget(key, &v) != 0) return -1;
  if (v != nullptr) return *static_cast<int32_t *>(v);
  auto *p = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
  if (p == nullptr) {
    std::fputs("ERROR: Unable to allocate tidp\n", stderr);
    return -1;
  }
  // The block is tied to the key before a number is drawn, so a failure here uses up no thread
  // number.
  if (hskeyset(key, p) != 0) {
    std::fputs("ERROR: Unable to set tidp\n", stderr);
    std::free(p);
    return -1;
  }
  *p = kxqlnexttid();
  return *p;
}

void kxqltracef(const char *format, ...) {
  FILE *f = kxqltracefile();
  if (f == nullptr) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
}

void kxqltraceflush(void) {
  FILE *f = kxqltracefile();
  if (f != nullptr) std::fflush(f);
}

int32_t kxqlmasktext(const char *text, int32_t length, char *out, int32_t cap) {
  return optmask(text, length, out, cap);
}

namespace {

// The masked copy of a traced text: at most seven bytes longer for every four of the text (the shortest
// masked option, "pw=x", grows to "pw=********"), in a buffer of the call's own.
struct masked {
  char *text = nullptr;
  int32_t length = 0;
  masked(const char *in, int32_t n) {
    if (in == nullptr) return;
    if (n < 0) n = static_cast<int32_t>(std::strlen(in));
    int64_t cap = 2 * static_cast<int64_t>(n) + 16;
    text = static_cast<char *>(std::malloc(cap));
    // If the allocation fails, length stays 0 and the trace line shows an empty text, never the
    // unmasked one.
    if (text != nullptr) length = optmask(in, n, text, static_cast<int32_t>(cap));
  }
  ~masked() { std::free(text); }
};

}  // namespace

void kxqltraceconnect(const char *constr) {
  // Tested first so that an untraced call makes no masked copy.
  if (kxqltracefile() == nullptr) return;
  masked m(constr, -1);
  kxqltracef("(tid %4d) kxqlconnect: constr=%s\n", kxqltid(), m.text != nullptr ? m.text : "");
}

void kxqltraceperform(const void *contok, const char *stmt, int32_t length) {
  if (kxqltracefile() == nullptr) return;
  masked m(stmt, length);
  kxqltracef("(tid %4d) kxqlperform: contok_p=%p stmt=%.*s\n", kxqltid(), contok, static_cast<int>(m.length),
             m.text != nullptr ? m.text : "");
}

namespace {

bool tracing() {
  kxqlglobal_t *g = kxqlstate();
  return g != nullptr && (g->flags & KXQL_TRACE) != 0;
}

bool capturing() {
  kxqlglobal_t *g = kxqlstate();
  return g != nullptr && (g->flags & KXQL_CAPTURE) != 0;
}

}  // namespace

// Gives -1 if the key cannot be read, 0 without a message, otherwise the length. The text still
// belongs to the thread's block: the caller must not free it, and the thread's next store may
// overwrite it. Without capture the same message is returned again on later calls.
extern "C" int32_t kxqlgmsg(char **mbuf_pp) {
  const bool trace = tracing();
  if (trace) {
    kxqltracef("(tid %4d) kxqlgmsg: mbuf_pp=%p\n", kxqltid(), static_cast<void *>(mbuf_pp));
    kxqltraceflush();
  }
  char *text = nullptr;
  int32_t result;
  void *v = nullptr;
  if (hskeyget(kxqlerrkey(), &v) != 0) {
    result = -1;
  } else if (v == nullptr || static_cast<kxqlmsg_t *>(v)->length < 1) {
    result = 0;
  } else {
    auto *m = static_cast<kxqlmsg_t *>(v);
    if (!capturing()) {
      text = m->text;
      result = m->length;
    } else {
      int32_t n = 0;
      const char *hit = kxqlvornerr(m->text, m->length, &n);
      if (hit != nullptr) {
        text = const_cast<char *>(hit);
        result = n;
      } else {
        text = m->text;
        result = m->length;
      }
      // Only the length is cleared; the bytes stay, so the pointer returned below remains
      // readable.
      m->length = 0;  // reported once
    }
  }
  if (mbuf_pp != nullptr) *mbuf_pp = text;
  if (trace) {
    kxqltracef("(tid %4d) kxqlgmsg return: *mbuf_pp=%p, retlen=%d\n", kxqltid(), static_cast<void *>(text),
               result);
    kxqltraceflush();
  }
  return result;
}

// Reading does not use the message up: it is returned again until another one replaces it.
extern "C" int32_t kxqlQVTSgmsg(char **mbuf_pp) {
  char *text = nullptr;
  int32_t result;
  void *v = nullptr;
  if (hskeyget(kxqlsrvkey(), &v) != 0) {
    result = -1;
  } else if (v == nullptr) {
    result = 0;
  } else {
    auto *m = static_cast<kxqlmsg_t *>(v);
    result = m->length;
    text = m->length > 0 ? m->text : nullptr;
  }
  if (mbuf_pp != nullptr) *mbuf_pp = text;
  return result;
}
