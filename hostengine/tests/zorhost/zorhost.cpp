// The test host's services: each records the call and the in-call flags raised for it, then does the
// little a module relies on (messages recorded with their arguments, log lines kept, a pool that counts
// its live blocks, macro variables, anchors, settings, scripted prompts, windows and event posts).
#include "zorhost.h"

#include "hpdesql.h"
#include "hpxlib.h"
#include "hpxlibinfo.h"
#include "hpxptvec.h"

#include "mcpwdecode.h"

#include <dlfcn.h>
#include <setjmp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace zorhost {

namespace {

Host *g_host = nullptr;

// The host's own messages; the texts of set 611 come from the message module's msgget once it is loaded.
struct text_t {
  int32_t set, number;
  const char *text;
};
const text_t kTexts[] = {
    {566, 8, "Connection accepted from %s."},
    {566, 29, "Reply packet %d arrived out of order."},
    {566, 35, "Interrupt the request to the server?"},
    {566, 36, "Y interrupts it, N lets it go on."},
    {566, 37, "The wait for the server was interrupted by the user."},
    {566, 210, "The wait for the server failed (%d)."},
    {566, 50, "No host name was given and none could be found."},
    {566, 123, "The host %s could not be found."},
    {566, 124, "The service %s could not be found."},
    {169, 45, "The path list holds %s, which is not a path."},
};

const char *textof(int32_t set, int32_t number) {
  for (const auto &t : kTexts)
    if (t.set == set && t.number == number) return t.text;
  if (g_host != nullptr && g_host->msgget != nullptr) {
    const char *t = nullptr;
    if (g_host->msgget(set, number, &t, nullptr) == 0) return t;
  }
  return nullptr;
}

// One conversion of a message text: its flags, width (or '*'), length modifier and letter.
struct conv_t {
  bool star = false;
  int width = -1;
  int longs = 0;
  char letter = 0;
};

// Reads the conversion after a '%' at *pp and leaves *pp on its letter.
conv_t parseconv(const char **pp) {
  conv_t c;
  const char *p = *pp;
  while (*p == '-' || *p == '@') ++p;
  if (*p == '*') {
    c.star = true;
    ++p;
  } else if (*p >= '0' && *p <= '9') {
    c.width = 0;
    while (*p >= '0' && *p <= '9') c.width = c.width * 10 + (*p++ - '0');
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      c.star = true;  // "%.*s": a length and a pointer
      ++p;
    }
    while (*p >= '0' && *p <= '9') ++p;
  }
  while (*p == 'l') {
    ++c.longs;
    ++p;
  }
  c.letter = *p;
  *pp = p;
  return c;
}

// The arguments a message's text takes, as texts: %s, %b, %y and %v a text (%*s, %*b and %*v a length and a
// pointer), %d an int (%lld a long long), %f a double; %z, %t, %n, %m are the host's layout marks and take
// none. %b pads its text with blanks to its width.
std::vector<std::string> takeargs(const char *text, va_list ap) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    conv_t c = parseconv(&p);
    switch (c.letter) {
      case 's':
      case 'b':
      case 'y':
      case 'v': {
        int len = c.star ? va_arg(ap, int) : -1;
        const char *s = va_arg(ap, const char *);
        // A %<width>b field is a blank-padded name of that many bytes, not ended by a zero byte.
        if (len < 0 && c.letter == 'b' && c.width > 0 && s != nullptr) len = static_cast<int>(strnlen(s, static_cast<size_t>(c.width)));
        std::string v = s == nullptr ? "(null)" : len >= 0 ? std::string(s, static_cast<size_t>(len)) : std::string(s);
        if (c.letter == 'b' && c.width > 0) v.resize(static_cast<size_t>(c.width), ' ');
        out.push_back(v);
        break;
      }
      case 'd':
        out.push_back(c.longs >= 2 ? std::to_string(va_arg(ap, long long)) : std::to_string(va_arg(ap, int)));
        break;
      case 'f': {
        char b[64];
        std::snprintf(b, sizeof b, "%.2f", va_arg(ap, double));
        out.push_back(b);
        break;
      }
      default:
        break;
    }
    if (*p == '\0') break;
  }
  return out;
}

Host &H() { return *g_host; }

// Records a call with the in-call flags raised for it, and lowers them.
void enter(int32_t v, int32_t s) {
  mcnctx_t *c = H().ctx();
  std::lock_guard<std::mutex> l(H().mu);
  Call call{v, s, {}};
  for (int32_t i = 0; i < c->nvectors; ++i) {
    if (c->incall[i] != 0) call.raised.push_back(i);
    c->incall[i] = 0;
  }
  H().calls_.push_back(call);
}

void record(int32_t service, int32_t set, int32_t number, std::vector<std::string> args) {
  std::lock_guard<std::mutex> l(H().mu);
  H().messages_.push_back(Message{service, set, number, std::move(args)});
}

int32_t s_msg(int32_t set, int32_t number, va_list ap) {
  enter(30, 70);
  record(70, set, number, takeargs(textof(set, number), ap));
  return 0;
}

int32_t s_msgfmt(char *buffer, int32_t size, int32_t set, int32_t number, va_list ap) {
  enter(30, 74);
  auto args = takeargs(textof(set, number), ap);
  std::string t = Host::render(set, number, args);
  record(74, set, number, std::move(args));
  int32_t n = static_cast<int32_t>(t.size() < static_cast<size_t>(size) ? t.size() : static_cast<size_t>(size));
  std::memcpy(buffer, t.data(), static_cast<size_t>(n));
  return n;
}

int32_t s_msgtext(int32_t set, int32_t number, const char **text, int32_t *length) {
  enter(0, 95);
  record(95, set, number, {});
  const char *t = textof(set, number);
  if (t == nullptr) return 1;
  *text = t;
  *length = static_cast<int32_t>(std::strlen(t));
  return 0;
}

// (0, 144): the values are kept as the inserts of the next message raised by code; a single text is also a
// line of the host log (its length counts the terminating zero).
int32_t s_msgargs(int32_t count, va_list ap) {
  enter(0, 144);
  std::vector<std::string> values;
  for (int32_t i = 0; i < count; ++i) {
    const char *addr = va_arg(ap, const char *);
    int len = va_arg(ap, int);
    values.emplace_back(addr != nullptr && len > 0 ? std::string(addr, static_cast<size_t>(len)) : std::string());
  }
  std::lock_guard<std::mutex> l(H().mu);
  // An option-error line: a 4-byte field holding the option name's length, then the name.
  if (count == 2 && values[0].size() == 4) {
    int32_t n;
    std::memcpy(&n, values[0].data(), 4);
    H().optionerrors.push_back(values[1].substr(0, static_cast<size_t>(n < 0 ? 0 : n)));
  }
  if (count == 1) {
    std::string line = values[0];
    if (!line.empty() && line.back() == '\0') line.pop_back();
    H().log_.push_back(line);
  }
  H().inserts_ = std::move(values);
  return 0;
}

// A value handed as bytes, shown as text: cut at its first zero byte, without trailing blanks.
std::string shown(const std::string &bytes) {
  std::string t = bytes.substr(0, bytes.find('\0'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// (30, 130): the message set * 2048 + number with the inserts handed just before, taken by its text's
// conversions: %*v (and %@*v) a 4-byte length and that many bytes, %lld an 8-byte integer, %d a 4-byte one,
// every other conversion one text.
int32_t s_msgcode(void *, int32_t code) {
  enter(30, 130);
  const int32_t set = code / 2048, number = code % 2048;
  std::vector<std::string> in, args;
  {
    std::lock_guard<std::mutex> l(H().mu);
    in.swap(H().inserts_);
  }
  size_t k = 0;
  const char *text = textof(set, number);
  for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    conv_t c = parseconv(&p);
    if (c.letter == 's' || c.letter == 'b' || c.letter == 'y' || c.letter == 'v' || c.letter == 'd') {
      if (c.star && c.letter == 'v' && k + 1 < in.size() && in[k].size() == 4) {
        int32_t n;
        std::memcpy(&n, in[k].data(), 4);
        args.push_back(shown(in[k + 1].substr(0, static_cast<size_t>(n < 0 ? 0 : n))));
        k += 2;
      } else if (c.letter == 'd' && k < in.size() && (in[k].size() == 8 || in[k].size() == 4)) {
        int64_t v = 0;
        if (in[k].size() == 8) {
          std::memcpy(&v, in[k].data(), 8);
        } else {
          int32_t w;
          std::memcpy(&w, in[k].data(), 4);
          v = w;
        }
        args.push_back(std::to_string(v));
        ++k;
      } else if (k < in.size()) {
        args.push_back(shown(in[k++]));
      }
    }
    if (*p == '\0') break;
  }
  record(130, set, number, std::move(args));
  return 0;
}

void *p_alloc(mcnpool_t *, size_t size, int32_t flags) {
  std::lock_guard<std::mutex> l(H().mu);
  if (++H().allocs_ == H().failalloc) return nullptr;
  void *b = (flags & 6) == 6 ? std::calloc(1, size != 0 ? size : 1) : std::malloc(size != 0 ? size : 1);
  if (b != nullptr) {
    H().blocks_.insert(b);
    H().sizes_[b] = size;
  }
  return b;
}

void p_release(mcnpool_t *, void *block, int64_t, int32_t) {
  std::lock_guard<std::mutex> l(H().mu);
  if (H().blocks_.erase(block) == 0) {
    std::fprintf(stderr, "zorhost: release of a block the pool did not give\n");
    std::abort();
  }
  const size_t n = H().sizes_[block];
  H().sizes_.erase(block);
  const std::string &w = H().secret;
  if (!w.empty() && n >= w.size() && std::search(static_cast<char *>(block), static_cast<char *>(block) + n, w.begin(), w.end()) != static_cast<char *>(block) + n)
    H().secretfreed++;
  std::free(block);
}

// (30, 34): (pool, block, -1, size, 4) a block of the new size holding the old one's bytes; the old block is
// given back. Null when the allocation fails (the old block stays).
void *s_realloc(mcnpool_t *, void *block, int64_t, size_t size, int32_t) {
  enter(30, 34);
  std::lock_guard<std::mutex> l(H().mu);
  if (++H().allocs_ == H().failalloc) return nullptr;
  if (block != nullptr && H().blocks_.count(block) == 0) {
    std::fprintf(stderr, "zorhost: reallocation of a block the pool did not give\n");
    std::abort();
  }
  void *b = std::realloc(block, size != 0 ? size : 1);
  if (b == nullptr) return nullptr;
  H().blocks_.erase(block);
  H().blocks_.insert(b);
  return b;
}

mcnpool_t *s_pool(void) {
  enter(30, 33);
  return &H().pool_;
}

int32_t s_setmacvar(void *handle, const char *name, int32_t namelen, const char *value, int32_t valuelen,
                    int32_t option, int32_t zero) {
  enter(40, 31);
  if (handle != &H().macvarhandle_ || option != 71 || zero != 0) return 1;
  std::lock_guard<std::mutex> l(H().mu);
  H().macvars_[std::string(name, static_cast<size_t>(namelen))] = std::string(value, static_cast<size_t>(valuelen));
  return 0;
}

void *s_macvarhandle(void *session) {
  enter(31, 277);
  return session == H().ctx()->session ? &H().macvarhandle_ : nullptr;
}

void *s_anchorget(int32_t list) {
  enter(30, 159);
  return H().anchor(list);
}

void s_anchorset(int32_t list, void *head) {
  enter(30, 160);
  H().setanchor(list, head);
}

const char *s_release(void) {
  enter(0, 313);
  return H().release;
}

int32_t s_setting(const char *name, int32_t *flag) {
  enter(30, 39);
  if (std::memcmp(name, "GENERIC ", 8) != 0) return 0;
  *flag = H().generic_flag;
  return H().generic_answer;
}

int32_t s_prompt(int32_t mode, const char *text, const char *, int32_t, int64_t *result, int32_t) {
  enter(0, 216);
  std::lock_guard<std::mutex> l(H().mu);
  // A login prompt: result[1] the answer's buffer, result[2] its length, result[3] the capacity.
  if (mode == 3 || mode == 4) {
    H().asked.emplace_back(text != nullptr ? text : "");
    if (H().answers.empty()) {
      result[0] = 1;
      result[2] = 0;
      return 0;
    }
    std::string a = H().answers.front();
    H().answers.erase(H().answers.begin());
    const size_t n = a.size() < static_cast<size_t>(result[3]) ? a.size() : static_cast<size_t>(result[3]);
    std::memcpy(reinterpret_cast<char *>(result[1]), a.data(), n);
    result[0] = 0;
    result[2] = static_cast<int64_t>(n);
    return 0;
  }
  if (H().prompts.empty()) {
    result[0] = 1;
  } else {
    result[0] = H().prompts.front();
    H().prompts.erase(H().prompts.begin());
  }
  return 0;
}

int32_t g_wsobj = 0, g_windows = 0;
void *s_wsobj(int32_t) {
  enter(30, 161);
  return &g_wsobj;
}
void *s_mkwin(void *, const int32_t *, int32_t, void (*)(void)) {
  enter(1, 107);
  std::lock_guard<std::mutex> l(H().mu);
  return reinterpret_cast<void *>(static_cast<uintptr_t>(0x1000 + ++g_windows));
}
void s_rmwin(void *, void *) { enter(1, 108); }
void s_post(void *, int64_t *) {
  enter(0, 167);
  std::lock_guard<std::mutex> l(H().mu);
  H().posts_++;
}
void s_dispatch(void) { enter(0, 211); }

int32_t s_fmtcode(int64_t value, int32_t width, char *out) {
  enter(0, 293);
  return std::snprintf(out, 16, "%*lld", width, static_cast<long long>(value));
}

int32_t s_toint(const char *text, int32_t length, int64_t *value) {
  enter(0, 320);
  std::string t(text, static_cast<size_t>(length));
  char *end = nullptr;
  *value = std::strtoll(t.c_str(), &end, 10);
  return end != nullptr && *end == '\0' && !t.empty() ? 0 : 1;
}

// (0, 0) and (0, 338): a 32-bit and a 64-bit integer from a text (text, length, 0, out characters used, out
// value): the whole text must be a number (blanks around it allowed); 0 on success.
int32_t parsenum(const char *text, int32_t length, int32_t *used, int64_t *value, bool wide) {
  std::string t(text, static_cast<size_t>(length < 0 ? 0 : length));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  size_t lead = 0;
  while (lead < t.size() && t[lead] == ' ') ++lead;
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(t.c_str() + lead, &end, 10);
  if (used != nullptr) *used = static_cast<int32_t>(end - t.c_str());
  if (end == t.c_str() + lead || *end != '\0' || errno != 0) return 1;
  if (!wide && (v < INT32_MIN || v > INT32_MAX)) return 1;
  *value = v;
  return 0;
}

int32_t s_num32(const char *text, int32_t length, int32_t, int32_t *used, int32_t *value) {
  enter(0, 0);
  int64_t v = 0;
  const int32_t rc = parsenum(text, length, used, &v, false);
  if (rc == 0) *value = static_cast<int32_t>(v);
  return rc;
}

int32_t s_toint64(const char *text, int32_t length, int32_t, int32_t *used, int64_t *value) {
  enter(0, 338);
  return parsenum(text, length, used, value, true);
}

// A print line with the host's field conversions: %Nb an N-byte field, %*s and %*b a length and a text (up
// to a zero byte within it), %s, %d and %lld; the layout marks (%3z and the like) stay as they are.
std::string hostfields(const char *format, va_list ap) {
  std::string out;
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char *start = p++;
    bool star = false;
    int width = 0, longs = 0;
    if (*p == '*') {
      star = true;
      ++p;
    }
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    while (*p == 'l') {
      ++longs;
      ++p;
    }
    if (*p == 's' || *p == 'b') {
      const int len = star ? va_arg(ap, int) : *p == 'b' ? width : -1;
      const char *t = va_arg(ap, const char *);
      if (t == nullptr) out += "(null)";
      else if (len < 0) out += t;
      else out.append(t, strnlen(t, static_cast<size_t>(len)));
    } else if (*p == 'd') {
      out += longs >= 2 ? std::to_string(va_arg(ap, long long)) : std::to_string(va_arg(ap, int));
    } else {
      out.append(start, static_cast<size_t>(p - start) + (*p != '\0' ? 1 : 0));
    }
    if (*p == '\0') break;
  }
  return out;
}

// (30, 0): a formatted print line goes to the host log.
int32_t s_print(const char *format, va_list ap) {
  enter(30, 0);
  char b[1024];
  // Lines with the host's own field conversions; any other through the C formatter.
  bool fields = std::strstr(format, "%*") != nullptr;
  for (const char *p = std::strchr(format, '%'); p != nullptr && !fields; p = std::strchr(p + 1, '%')) {
    const char *q = p + 1;
    while (*q >= '0' && *q <= '9') ++q;
    fields = q > p + 1 && *q == 'b';
  }
  // A line opening with its class ("%<n>z") keeps the class as it stands and takes its conversions.
  if (format[0] == '%' && format[1] >= '0' && format[1] <= '9' && format[2] == 'z') fields = true;
  if (fields) {
    const std::string line = hostfields(format, ap);
    std::snprintf(b, sizeof b, "%s", line.c_str());
  } else {
    std::vsnprintf(b, sizeof b, format, ap);
  }
  std::lock_guard<std::mutex> l(H().mu);
  H().log_.push_back(b);
  return 0;
}

// (30, 79): the bounded formatter. The host's own codes are kept apart from printf's: "%<n>z" (the line's class)
// stays as it stands for the message layer, "%<n>b" is a blank-padded field of n bytes of text, "%*s" a length
// and a text; every other conversion (flags, width, precision and length as printf's) is printf's.
int32_t s_bfmt(char *buffer, int32_t size, const char *format, va_list ap) {
  enter(30, 79);
  if (size <= 0) return 0;
  std::string out;
  char piece[64];
  for (const char *f = format; *f != '\0'; ++f) {
    if (*f != '%') {
      out += *f;
      continue;
    }
    const char *start = f++;
    if (*f == '*' && f[1] == 's') {
      const int n = va_arg(ap, int);
      const char *t = va_arg(ap, const char *);
      out.append(t, n > 0 ? static_cast<size_t>(n) : 0);
      ++f;
      continue;
    }
    while (*f != '\0' && std::strchr("-+ #0", *f) != nullptr) ++f;
    int width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    if (*f == '.') {
      ++f;
      while (*f >= '0' && *f <= '9') ++f;
    }
    int longs = 0;
    while (*f == 'l' || *f == 'h' || *f == 'z') {
      if (*f == 'z' && std::strchr("diuxX", f[1]) == nullptr) break;
      if (*f == 'l' || *f == 'z') ++longs;
      ++f;
    }
    if (*f == '\0') break;
    const std::string spec(start, f + 1);
    switch (*f) {
      case 'z': out += spec; break;
      case 'b': {
        const char *t = va_arg(ap, const char *);
        size_t n = 0;
        while (n < static_cast<size_t>(width) && t[n] != '\0') ++n;
        out.append(t, n);
        out.append(static_cast<size_t>(width) - n, ' ');
        break;
      }
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'c':
        if (longs >= 2) std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(ap, long long));
        else if (longs == 1) std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(ap, long));
        else std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(ap, int));
        out += piece;
        break;
      case 's': {
        const char *t = va_arg(ap, const char *);
        const int n = std::snprintf(nullptr, 0, spec.c_str(), t);
        std::string w(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
        std::snprintf(w.data(), w.size(), spec.c_str(), t);
        out.append(w.c_str());
        break;
      }
      case 'f': case 'g': case 'e':
        std::snprintf(piece, sizeof piece, spec.c_str(), va_arg(ap, double));
        out += piece;
        break;
      case '%': out += '%'; break;
      default: out += spec; break;
    }
  }
  const auto n = static_cast<int32_t>(out.size() < static_cast<size_t>(size) ? out.size() : static_cast<size_t>(size - 1));
  std::memcpy(buffer, out.data(), static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

// (30, 336): the host value query.
int32_t s_hostvalue(int32_t, int64_t *value) {
  enter(30, 336);
  *value = H().hostvalue;
  return H().hostvaluerc;
}

// (0, 283): the column conversion.
void s_colconv(char *text, int32_t length) {
  enter(0, 283);
  for (int32_t i = 0; i < length; ++i)
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
}

// (155, 0): the date-time the script names.
double s_now(void) {
  enter(155, 0);
  return H().now;
}

// (2, 0): the host's date value: the bytes of `now` repeated over the area.
void s_dateval(void *area, int32_t size) {
  enter(2, 0);
  auto *p = static_cast<uint8_t *>(area);
  for (int32_t i = 0; i < size; ++i) p[i] = reinterpret_cast<const uint8_t *>(&H().now)[i % 8];
}

// (30, 41): a system option of `sysopts`, blank-padded; 1 when it has none.
int32_t s_sysopt(const char *name, char *buffer, int32_t size, int32_t *length) {
  enter(30, 41);
  auto it = H().sysopts.find(name);
  if (it == H().sysopts.end()) return 1;
  const std::string &v = it->second;
  const int32_t n = static_cast<int32_t>(v.size()) < size ? static_cast<int32_t>(v.size()) : size;
  std::memset(buffer, ' ', static_cast<size_t>(size));
  std::memcpy(buffer, v.data(), static_cast<size_t>(n));
  *length = n;
  return 0;
}

// (30, 180): the key check answers `keykind`.
int32_t s_keychk(int32_t zero, int32_t one, int32_t kind, const char *) {
  enter(30, 180);
  return zero == 0 && one == 1 && kind == 95 ? H().keykind : -1;
}

// (30, 27) and (30, 6): the informat MMDDYY of width 6 gives days since 1960-01-01.
// The same lookup finds the formats MMDDYY (other widths: mm/dd/yyyy of days since 1960-01-01) and DOLLAR.
int32_t g_mmddyy = 0, g_datefmt = 0, g_dollar = 0;
void *s_informat(const char *name, int32_t namelen, int32_t width) {
  enter(30, 27);
  const std::string n(name, static_cast<size_t>(namelen));
  if (n == "MMDDYY") return width == 6 ? &g_mmddyy : &g_datefmt;
  return n == "DOLLAR" ? &g_dollar : nullptr;
}
// (30, 8): a value in a format of the lookup above, right-aligned in `width`.
int32_t s_fmtput(void *format, double value, int32_t width, int32_t decimals, char *out, int32_t size) {
  enter(30, 8);
  char t[128] = {};
  if (format == &g_datefmt) {
    const std::time_t secs = static_cast<std::time_t>(value * 86400.0) - 315619200;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::snprintf(t, sizeof t, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
  } else if (format == &g_dollar) {
    std::snprintf(t, sizeof t, "$%.*f", decimals, value);
  } else {
    return 0;
  }
  const int n = std::snprintf(out, static_cast<size_t>(size), "%*s", width, t);
  return n < 0 ? 0 : n < size ? n : size - 1;
}
int32_t s_input(void *informat, const char *text, int32_t length, double *value) {
  enter(30, 6);
  if (informat != &g_mmddyy || length != 6) return 1;
  int m = 0, d = 0, y = 0;
  if (std::sscanf(std::string(text, 6).c_str(), "%2d%2d%2d", &m, &d, &y) != 3) return 1;
  y += y < 60 ? 2000 : 1900;
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  std::tm base{};
  base.tm_year = 60;
  base.tm_mday = 1;
  *value = std::round((static_cast<double>(timegm(&t)) - static_cast<double>(timegm(&base))) / 86400.0);
  return 0;
}

// (30, 181): the generation date for a missing or non-positive value: `gendate`.
double s_gendate(double) {
  enter(30, 181);
  return H().gendate;
}

// (39, 0), (39, 113), (39, 111): catalog entries of `catalog`, read record by record.
struct CatOpen {
  const std::vector<Host::CatRecord> *recs;
  size_t next;
};
int32_t s_catopen(const char *name, int32_t namelen, const char *type8, void **entry) {
  enter(39, 0);
  std::lock_guard<std::mutex> l(H().mu);
  const std::string key = std::string(name, static_cast<size_t>(namelen)) + "." + std::string(type8, 8);
  H().catnames.push_back(key);
  auto it = H().catalog.find(key);
  if (it == H().catalog.end()) return static_cast<int32_t>(0x8001C006u);
  *entry = new CatOpen{&it->second, 0};
  H().catopens++;
  return 0;
}
int32_t s_catread(void *entry, void *buffer, int32_t size, int16_t *kind) {
  enter(39, 113);
  auto *o = static_cast<CatOpen *>(entry);
  if (o->next >= o->recs->size()) return 0x1C00A;
  const Host::CatRecord &r = (*o->recs)[o->next++];
  if (r.status != 0) return r.status;
  std::memset(buffer, 0, static_cast<size_t>(size));
  std::memcpy(buffer, r.bytes.data(), std::min(r.bytes.size(), static_cast<size_t>(size)));
  *kind = r.kind;
  return 0;
}
int32_t s_catclose(void *entry) {
  enter(39, 111);
  delete static_cast<CatOpen *>(entry);
  std::lock_guard<std::mutex> l(H().mu);
  H().catopens--;
  return 0;
}

void s_upcase(char *field, int32_t length) {
  enter(0, 331);
  for (int32_t i = 0; i < length; ++i) field[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(field[i])));
}

// (0, 173): the running procedure's name (procname, 8 characters), or none when it is empty.
int32_t s_procname(int32_t, const char **name) {
  enter(0, 173);
  *name = H().procname.empty() ? nullptr : H().procname.c_str();
  return 0;
}

// (37, 10) keeps a range text and gives its handle; (37, 0) hands it back as one piece from the pool.
struct RangePiece {
  RangePiece *next;
  const char *text;
  int32_t len;
};
void *s_rangetext(const char *text, int32_t length) {
  enter(37, 10);
  std::lock_guard<std::mutex> l(H().mu);
  H().ranges.emplace_back(text, static_cast<size_t>(length));
  return reinterpret_cast<void *>(static_cast<uintptr_t>(H().ranges.size()));
}
void *s_rangepieces(void *handle, mcnpool_t *pool) {
  enter(37, 0);
  auto *p = static_cast<RangePiece *>(p_alloc(pool, sizeof(RangePiece), 6));
  std::lock_guard<std::mutex> l(H().mu);
  const std::string &t = H().ranges.at(reinterpret_cast<uintptr_t>(handle) - 1);
  p->next = nullptr;
  p->text = t.data();
  p->len = static_cast<int32_t>(t.size());
  return p;
}

void *s_stream(void) {
  enter(31, 23);
  return &H().stream;
}

hpxhtok_t *s_firsttok(void *stream, int32_t) {
  enter(31, 35);
  auto *t = static_cast<TokenStream *>(stream);
  return t->pos < t->toks.size() ? &t->toks[t->pos] : nullptr;
}

hpxhtok_t *s_nexttok(void *stream, hpxhtok_t *cur) {
  enter(31, 36);
  auto *t = static_cast<TokenStream *>(stream);
  if (!t->side.empty() && cur >= t->side.data() && cur < t->side.data() + t->side.size()) {
    const auto si = static_cast<size_t>(cur - t->side.data());
    if (si % 2 == 0) return cur + 1;  // the sign, then its number
    const size_t mi = t->split[si / 2] + 1;
    return mi < t->toks.size() ? &t->toks[mi] : nullptr;
  }
  if (t->toks.empty() || cur < t->toks.data() || cur + 1 >= t->toks.data() + t->toks.size()) return nullptr;
  const auto mi = static_cast<size_t>(cur + 1 - t->toks.data());
  if (H().toksettings[14] != 0)
    for (size_t j = 0; j < t->split.size(); ++j)
      if (t->split[j] == mi) return &t->side[2 * j];
  return cur + 1;
}

int32_t s_gettokset(int32_t which) {
  enter(31, 157);
  return which >= 0 && which < 32 ? H().toksettings[which] : 0;
}

int32_t s_settokset(int32_t which, int32_t value) {
  enter(31, 38);
  if (which < 0 || which >= 32) return 0;
  const int32_t old = H().toksettings[which];
  H().toksettings[which] = value;
  return old;
}

// (31, 13): the value of a quoted token, without its quotes and with doubled quotes made single.
int32_t s_readtext(void *, hpxhtok_t *tok, char *buffer, int32_t capacity) {
  enter(31, 13);
  std::string t(tok->text, tok->len), v;
  if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"')) {
    for (size_t i = 1; i + 1 < t.size(); ++i) {
      v += t[i];
      if (t[i] == t[0] && i + 2 < t.size() && t[i + 1] == t[0]) ++i;
    }
  } else {
    v = t;
  }
  if (static_cast<int32_t>(v.size()) >= capacity) return -1;
  std::memcpy(buffer, v.c_str(), v.size() + 1);
  return static_cast<int32_t>(v.size());
}

int32_t s_secret(void *, hpxhtok_t *) {
  enter(188, 7);
  std::lock_guard<std::mutex> l(H().mu);
  H().secrets++;
  return 0;
}

void *p_alloc(mcnpool_t *, size_t size, int32_t flags);
void p_release(mcnpool_t *, void *block, int64_t, int32_t);

// (31, 152): a piece appended to a path list value, a blank before it when the list holds text; the text
// comes from the host pool.
int32_t s_append(void *, hpxlistval_t *list, const char *text, int32_t length, int32_t hastext, int32_t) {
  enter(31, 152);
  std::string v = list->text != nullptr ? std::string(list->text, static_cast<size_t>(list->len)) : std::string();
  if (hastext != 0) v += ' ';
  v.append(text, static_cast<size_t>(length));
  auto *b = static_cast<char *>(p_alloc(nullptr, v.size() + 1, 0));
  std::memcpy(b, v.c_str(), v.size() + 1);
  if (list->text != nullptr) p_release(nullptr, list->text, 0, 4);
  list->text = b;
  list->len = static_cast<int32_t>(v.size());
  return 0;
}

int32_t s_collate(const char *a, int32_t alen, const char *b, int32_t blen, int32_t *equal) {
  enter(4, 66);
  if (!H().collating) return 1;
  bool eq = alen == blen;
  for (int32_t i = 0; eq && i < alen; ++i)
    eq = std::toupper(static_cast<unsigned char>(a[i])) == std::toupper(static_cast<unsigned char>(b[i]));
  *equal = eq ? 1 : 0;
  return 0;
}

// (39, 96): the libref registry fills the query {name, 0, 0} with the engine identity and the handle.
int32_t s_libreg(void *lookup, int64_t q[3]) {
  enter(39, 96);
  std::lock_guard<std::mutex> l(H().mu);
  if (lookup != H().librefhandle()) return 1;
  auto it = H().librefs.find(std::string(reinterpret_cast<const char *>(&q[0]), 8));
  if (it == H().librefs.end()) return 1;
  q[1] = reinterpret_cast<int64_t>(it->second.engine);
  q[2] = reinterpret_cast<int64_t>(it->second.rec != nullptr ? it->second.rec->lib : nullptr);
  return 0;
}

// (39, 97): an internal libref assigned through the engine and entered in the registry.
int32_t s_libassign(const hpxlibctx_t *ctx, void *desc, hpxlibrec_t *rec, void *options) {
  enter(39, 97);
  using assign_fn = int32_t (*)(void *, hpxlibrec_t *, const void *, char **, int32_t *, void *, int32_t *, void **);
  const std::string name(rec != nullptr ? rec->libref : "", rec != nullptr ? 8 : 0);
  void *fn = H().engassign;
  {
    std::lock_guard<std::mutex> l(H().mu);
    if (ctx == nullptr || ctx->lookup != H().librefhandle() || rec == nullptr || H().librefs.count(name) != 0) return 1;
    if (fn == nullptr && H().vector() != nullptr) fn = static_cast<void **>(H().vector())[6];
  }
  if (fn == nullptr) return 1;
  int32_t flags = 0;
  unsigned char attr[96] = {};
  void *a = attr;
  const int32_t rc = reinterpret_cast<assign_fn>(fn)(desc, rec, ctx, nullptr, nullptr, options, &flags, &a);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> l(H().mu);
  H().librefs[name] = {rec, ctx->engine};
  return 0;
}
// (39, 98): a libref taken out of the registry.
int32_t s_libclear(void *lookup, const char *libref8) {
  enter(39, 98);
  std::lock_guard<std::mutex> l(H().mu);
  if (lookup != H().librefhandle() || libref8 == nullptr) return 1;
  return H().librefs.erase(std::string(libref8, 8)) == 1 ? 0 : 1;
}

// (0, 266): a host option by number as text; a value longer than the buffer gives its whole length.
int32_t s_opttext(void *, int32_t number, char *buffer, int32_t capacity, int32_t *length) {
  enter(0, 266);
  std::lock_guard<std::mutex> l(H().mu);
  auto it = H().options.find(number);
  if (it == H().options.end()) return 1;
  const auto n = static_cast<int32_t>(it->second.size());
  std::memcpy(buffer, it->second.data(), static_cast<size_t>(std::min(n, capacity)));
  *length = n;
  return 0;
}
// (0, 267): a host option by number as a 64-bit number.
int32_t s_optnum(void *, int32_t number, int64_t *value) {
  enter(0, 267);
  std::lock_guard<std::mutex> l(H().mu);
  auto it = H().options.find(number);
  if (it == H().options.end()) return 1;
  char *end = nullptr;
  *value = std::strtoll(it->second.c_str(), &end, 10);
  return end != nullptr && *end == '\0' && !it->second.empty() ? 0 : 1;
}
// (21, 0): the session's locale and its details (the encoding name first).
int32_t s_locale(void *session, int32_t *id, char *info) {
  enter(21, 0);
  if (session != H().ctx()->session || H().localeindex < 0) return 1;
  *id = H().localeindex;
  std::memset(info, 0, 168);
  std::memcpy(info, H().localeencname.c_str(), std::min<size_t>(H().localeencname.size(), 167));
  return 0;
}
// (30, 352): the host takes the messages written so far (recorded only).
void s_msgsync(void) { enter(30, 352); }
// (30, 318): a journal's first creation option.
int64_t s_journalopt(int32_t) {
  enter(30, 318);
  return H().journalopt;
}

// (0, 265): a host setting by name into a buffer.
int32_t s_hostsetting(const char *name, char *buffer, int32_t capacity, int32_t *length) {
  enter(0, 265);
  std::lock_guard<std::mutex> l(H().mu);
  auto it = H().settings.find(name);
  if (it == H().settings.end()) return 1;
  const int32_t n = std::min<int32_t>(capacity, static_cast<int32_t>(it->second.size()));
  std::memcpy(buffer, it->second.data(), static_cast<size_t>(n));
  *length = n;
  return 0;
}
// (21, 4): the session's locale index.
int32_t s_localeindex(void *session, int32_t *index) {
  enter(21, 4);
  if (session != H().ctx()->session || H().localeindex < 0) return 1;
  *index = H().localeindex;
  return 0;
}
// (2, 2): the session's encoding block, the number in bytes 17 and 18 (big-endian).
int32_t s_encblock(unsigned char block[32]) {
  enter(2, 2);
  std::memset(block, 0, 32);
  block[17] = static_cast<unsigned char>(H().encoding >> 8);
  block[18] = static_cast<unsigned char>(H().encoding);
  return 0;
}
// (30, 63): a number in a host number format, right-aligned in -width characters.
int32_t s_numfmt(double value, int32_t width, int32_t, char *out) {
  enter(30, 63);
  const int w = width < 0 ? -width : width;
  return std::snprintf(out, static_cast<size_t>(w) + 1, "%*.0f", w, value);
}

void tokenize(TokenStream &stream, const std::string &text);

// (31, 22), (31, 125), (31, 21): a token stream of the engine's own on a scope, its text set (the stream
// then stands at its first token) and its end.
void *s_streamstart(void *scope) {
  enter(31, 22);
  if (scope != &H().scope_) return nullptr;
  std::lock_guard<std::mutex> l(H().mu);
  H().ownstreams_.emplace_back();
  return &H().ownstreams_.back();
}
int32_t s_streamtext(void *stream, const char *text, int32_t length) {
  enter(31, 125);
  std::lock_guard<std::mutex> l(H().mu);
  for (TokenStream &t : H().ownstreams_)
    if (&t == stream) {
      tokenize(t, std::string(text, static_cast<size_t>(length < 0 ? 0 : length)));
      H().streamtexts_.emplace_back(text, static_cast<size_t>(length < 0 ? 0 : length));
      return 0;
    }
  return 1;
}
void s_streamend(void *stream) {
  enter(31, 21);
  std::lock_guard<std::mutex> l(H().mu);
  H().ownstreams_.remove_if([stream](const TokenStream &t) { return &t == stream; });
}

void *s_scope(void *hostobj) {
  enter(31, 26);
  return hostobj != nullptr ? &H().scope_ : nullptr;
}
void s_unscope(void *) { enter(31, 27); }

int32_t l_lookup(mcnlookup_t *, void *scope, const char *name, int32_t namelen, char **value, int32_t *valuelen,
                 int32_t option, int32_t zero) {
  if (scope != &H().scope_ || option != 78 || zero != 0) return 1;
  std::lock_guard<std::mutex> l(H().mu);
  auto it = H().settings.find(std::string(name, static_cast<size_t>(namelen)));
  if (it == H().settings.end()) return 1;
  *value = static_cast<char *>(std::malloc(it->second.size() + 1));
  std::memcpy(*value, it->second.c_str(), it->second.size() + 1);
  *valuelen = static_cast<int32_t>(it->second.size());
  return 0;
}
void l_release(mcnlookup_t *, char *value) { std::free(value); }

int32_t l_set(mcnlookup_t *, void *scope, const char *name, int32_t namelen, const char *value, int32_t valuelen,
              int32_t option, int32_t zero) {
  if (scope != &H().scope_ || option != 71 || zero != 0 || (value == nullptr && valuelen != 0)) return 1;
  std::lock_guard<std::mutex> l(H().mu);
  H().settings[std::string(name, static_cast<size_t>(namelen))] =
      value == nullptr ? std::string() : std::string(value, static_cast<size_t>(valuelen));
  return 0;
}

// The decoder extension ZZORDEC: a text "{VRN001}" followed by base64 decodes to the bytes the base64
// gives; another text "{tag...}" (a brace first and eighth) decodes to the rest of the text reversed; any
// other text cannot be decoded (-1). The result block comes from the host's allocator.
int32_t g_decoder = 0;
void *s_decoder(int32_t scheme, const char *name, int32_t version) {
  enter(0, 84);
  return scheme == 48328 && std::memcmp(name, "ZORJIRX ", 8) == 0 && version == 2 ? &g_decoder : nullptr;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int32_t d_decode(mcndecext_t *, void *decoder, const char *text, int32_t length, char **out, int32_t *outlen) {
  if (decoder != &g_decoder) return 5;
  if (length < 8 || text[0] != '{' || text[7] != '}') return -1;
  std::string r(text + 8, static_cast<size_t>(length - 8));
  if (std::memcmp(text, "{VRN001}", 8) == 0) {
    std::string plain;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : r) {
      const char *at = c != '\0' ? std::strchr(kBase64, c) : nullptr;
      if (c == '=') break;
      if (at == nullptr) return -1;
      acc = (acc << 6) | static_cast<uint32_t>(at - kBase64);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        plain += static_cast<char>((acc >> bits) & 0xFF);
      }
    }
    r = plain;
  } else {
    r.assign(r.rbegin(), r.rend());
  }
  if (!H().decresult.empty()) r = H().decresult;
  *out = static_cast<char *>(p_alloc(nullptr, r.size() + 1, 0));
  std::memcpy(*out, r.c_str(), r.size() + 1);
  *outlen = static_cast<int32_t>(r.size());
  H().declen_ = r.size();
  return 0;
}

void d_freeresult(mcndecext_t *, char *out) {
  {
    std::lock_guard<std::mutex> l(H().mu);
    bool zero = true;
    for (size_t i = 0; i < H().declen_; ++i) zero = zero && out[i] == '\0';
    H().decwiped = H().decwiped && zero;
  }
  p_release(nullptr, out, 0, 4);
}

void d_release(mcndecext_t *, void *decoder) {
  std::lock_guard<std::mutex> l(H().mu);
  if (decoder == &g_decoder) H().decreleases++;
}

void *x_load(mcnextmgr_t *, const char16_t *name, int32_t namelen, mcnpool_t *allocator) {
  static const char16_t kDec[] = u"ZZORDEC";
  if (mgroot_t *g = H().gridroot; g != nullptr && name != nullptr && namelen > 0) {
    const std::u16string n(name, static_cast<size_t>(namelen));
    if (n == u"qvgrid") return g;
    if (n == u"qvperf" || n == u"qvequ" || n == u"qvmescl" || n == u"qvvrnmpiclient")
      return g->ops->extload(g, name, namelen, nullptr);
  }
  if (!H().decoder || allocator == nullptr || namelen != 7 ||
      std::memcmp(name, kDec, 7 * sizeof(char16_t)) != 0)
    return nullptr;
  return &H().decext_;
}

int64_t s_forward(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) {
  enter(1, 2);
  return 0;
}

// The record-transfer builder of vector 346.
struct builder_t {
  hpxbuilder_t head;  // first: the module's view of the builder
  hpxbinstr_t buf[4];
  std::vector<hpxbinstr_t> program;
  std::vector<void **> storage;
  bool compiled = false;
  int32_t estimate = 0;
};
std::set<builder_t *> g_builders;
constexpr intptr_t kIdBase = 0x5100;

int32_t b_flush(hpxbuilder_t *h) {
  auto *b = reinterpret_cast<builder_t *>(h);
  if (H().builderfail == 1) return 0x7E57;
  b->program.insert(b->program.end(), b->buf, b->buf + h->count);
  h->count = 0;
  return 0;
}

int32_t s_bcreate(void **out) {
  enter(346, 7);
  if (H().builderfail == 7) return 0x7E57;
  auto *b = new builder_t;
  b->head.buf = b->buf;
  b->head.count = 0;
  b->head.cap = 4;
  b->head.flush = b_flush;
  g_builders.insert(b);
  *out = b;
  return 0;
}

int32_t s_bdeclare(void *builder, void **storage, void **id) {
  enter(346, 4);
  auto *b = static_cast<builder_t *>(builder);
  if (H().builderfail == 4 || g_builders.count(b) == 0) return 0x7E57;
  b->storage.push_back(storage);
  *id = reinterpret_cast<void *>(kIdBase + static_cast<intptr_t>(b->storage.size()));
  return 0;
}

int32_t s_bcompile(void *builder, int32_t estimate) {
  enter(346, 5);
  auto *b = static_cast<builder_t *>(builder);
  if (H().builderfail == 5 || g_builders.count(b) == 0) return 0x7E57;
  if (b_flush(&b->head) != 0) return 0x7E57;
  b->compiled = true;
  b->estimate = estimate;
  return 0;
}

void s_brelease(void *builder) {
  enter(346, 13);
  auto *b = static_cast<builder_t *>(builder);
  if (g_builders.erase(b) == 0) {
    std::fprintf(stderr, "zorhost: release of a builder the host did not make\n");
    std::abort();
  }
  delete b;
}

int32_t s_runmode(const char *name, int64_t *value) {
  enter(30, 166);
  if (H().runmode < 0 || std::strcmp(name, "__EXECUTIVE_RUNMODE") != 0) return 1;
  *value = H().runmode;
  return 0;
}
void s_beforeread(void) { enter(0, 200); }
void s_afterread(void) { enter(0, 174); }

constexpr int32_t kSlots = 400;
constexpr int32_t kVectors = 347;

template <typename F>
mcnfn_t fn(F f) {
  return reinterpret_cast<mcnfn_t>(f);
}

// The entry function (offset 24) of an image block's first entry record when its kind (offset 32) is `kind`.
bool entryof(void *image, int32_t kind, void **fnp) {
  void *const *list = *reinterpret_cast<void *const *const *>(static_cast<char *>(image) + 88);
  if (list == nullptr || list[0] == nullptr) return false;
  const char *entry = static_cast<const char *>(list[0]);
  int32_t k;
  std::memcpy(&k, entry + 32, 4);
  if (k != kind) return false;
  std::memcpy(fnp, entry + 24, sizeof *fnp);
  return true;
}

}  // namespace

Host *current() { return g_host; }

namespace {

// Splits a statement's text into host tokens (see TokenStream).
void tokenize(TokenStream &stream, const std::string &text) {
  stream = TokenStream{};
  auto add = [&](int16_t kind, const std::string &t) {
    stream.texts.push_back(t);
    hpxhtok_t k{};
    k.kind = kind;
    k.len = static_cast<uint16_t>(t.size());
    stream.toks.push_back(k);
  };
  auto namech = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '/'; };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'' || c == '"') {
      size_t j = i + 1;
      for (; j < text.size(); ++j) {
        if (text[j] != c) continue;
        if (j + 1 < text.size() && text[j + 1] == c) {
          ++j;
          continue;
        }
        break;
      }
      add(HPX_TK_QUOTED, text.substr(i, j + 1 - i));
      i = j + 1;
    } else if (std::strchr("=.(),;", c) != nullptr) {
      add(5, std::string(1, c));
      ++i;
    } else {
      size_t j = i;
      if ((c == '-' || c == '+') && j + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[j + 1])) != 0) ++j;
      bool dotted = false;
      while (j < text.size() && (namech(text[j]) || (text[j] == '.' && j + 1 < text.size() && namech(text[j + 1]) && j > i))) {
        dotted = dotted || text[j] == '.';
        ++j;
      }
      if (j == i) ++j;
      const std::string t = text.substr(i, j - i);
      const bool digits = t.find_first_not_of("0123456789-+") == std::string::npos && t != "+" && t != "-";
      add(dotted ? HPX_TK_DOTTED : digits ? HPX_TK_NUMBER : HPX_TK_NAME, t);
      i = j;
    }
  }
  add(HPX_TK_END, "");
  for (size_t k = 0; k < stream.toks.size(); ++k) stream.toks[k].text = stream.texts[k].data();
  for (size_t k = 0; k < stream.toks.size(); ++k) {
    const std::string &t = stream.texts[k];
    if (stream.toks[k].kind != HPX_TK_NUMBER || (t[0] != '-' && t[0] != '+')) continue;
    stream.split.push_back(k);
    stream.sidetexts.push_back(t.substr(0, 1));
    stream.sidetexts.push_back(t.substr(1));
    hpxhtok_t sign{}, num{};
    sign.kind = 5;
    sign.len = 1;
    num.kind = HPX_TK_NUMBER;
    num.len = static_cast<uint16_t>(t.size() - 1);
    stream.side.push_back(sign);
    stream.side.push_back(num);
  }
  for (size_t k = 0; k < stream.side.size(); ++k) stream.side[k].text = stream.sidetexts[k].data();
}

// A line of procedure output or of the log in the host's conversions: %Nb an N-character field, %s a text,
// %*s, %*S and %*b a length and a text, %d an int32, %lld an int64, %n a new line, %t a tab; a message class
// "%Nz" stays as written.
std::string procformat(const char *format, va_list ap) {
  std::string out;
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    int width = 0;
    bool star = false;
    if (*p == '*') {
      star = true;
      ++p;
    }
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    if (star && (*p == 's' || *p == 'b' || *p == 'S')) {
      const int n = va_arg(ap, int);
      const char *t = va_arg(ap, const char *);
      if (t != nullptr && n > 0) out.append(t, static_cast<size_t>(n));
    } else if (*p == 'b') {
      out.append(va_arg(ap, const char *), static_cast<size_t>(width));
    } else if (*p == 's') {
      out += va_arg(ap, const char *);
    } else if (*p == 'd') {
      out += std::to_string(va_arg(ap, int32_t));
    } else if (p[0] == 'l' && p[1] == 'l' && p[2] == 'd') {
      out += std::to_string(va_arg(ap, long long));
      p += 2;
    } else if (*p == 'n') {
      out += '\n';
    } else if (*p == 't') {
      out += '\t';
    } else if (*p == 'z') {
      out += "%" + std::to_string(width) + "z";
    } else if (*p == '\0') {
      break;
    } else {
      out += *p;
    }
  }
  return out;
}

// (30, 77): one line of procedure output; (30, 89): one line of the log.
int32_t keepline(std::vector<std::string> Host::*to, const char *format, va_list ap) {
  std::string out = procformat(format, ap);
  std::lock_guard<std::mutex> l(H().mu);
  (H().*to).push_back(std::move(out));
  return 0;
}
int32_t s_procprint(const char *format, va_list ap) {
  enter(30, 77);
  return keepline(&Host::output, format, ap);
}
int32_t s_proclog(const char *format, va_list ap) {
  enter(30, 89);
  return keepline(&Host::log_, format, ap);
}
// (30, 92): one line of the host log (kept with the log's lines).
int32_t s_hostlog(const char *format, va_list ap) {
  enter(30, 92);
  return keepline(&Host::log_, format, ap);
}
// (203, 33): the rows of a member record bound to a row area; a mode 1 call gets the host's answer.
int32_t s_rowbind(void *rec, int32_t mode, void *row, int32_t *answer, const Host::RowLayout **layout) {
  enter(203, 33);
  std::lock_guard<std::mutex> l(H().mu);
  H().rowbinds.emplace_back(mode, row);
  std::array<uint32_t, 3> w{};
  if (rec != nullptr) std::memcpy(w.data(), static_cast<const char *>(rec) + 244, sizeof w);
  H().rowbindwords.push_back(w);
  if (answer != nullptr) *answer = mode == 1 ? H().rowanswer : 0;
  if (layout != nullptr) *layout = mode == 1 && H().rowanswer == 2 ? &H().rowlayout : nullptr;
  return 0;
}
// (40, 32): a macro variable set to a number (kept as its shortest text).
int32_t s_setmacnum(void *handle, const char *name, int32_t namelen, double value) {
  enter(40, 32);
  if (handle != &H().macvarhandle_) return 1;
  char b[32];
  std::snprintf(b, sizeof b, "%.15g", value);
  std::lock_guard<std::mutex> l(H().mu);
  H().macvars_[std::string(name, static_cast<size_t>(namelen))] = b;
  return 0;
}
// (30, 182): a one- or two-level name (kind 3) split at its point into its parts with their lengths: 1 for
// another kind or an invalid name (an empty part, more than two, one longer than 32 characters, or one that
// does not begin with a letter or "_" or holds other than letters, digits, "_" and "*").
int32_t s_namesplit(int32_t kind, const char *name, int32_t len, const char *parts[2], int32_t lens[2],
                    int32_t *count) {
  enter(30, 182);
  *count = 0;
  if (kind != 3 || name == nullptr || len <= 0) return 1;
  int32_t start = 0;
  for (int32_t i = 0; i <= len; ++i) {
    if (i < len && name[i] != '.') continue;
    const int32_t n = i - start;
    if (*count == 2 || n == 0 || n > 32) return 1;
    const auto c0 = static_cast<unsigned char>(name[start]);
    if (std::isalpha(c0) == 0 && c0 != '_' && c0 != '*') return 1;
    for (int32_t j = start; j < i; ++j) {
      const auto c = static_cast<unsigned char>(name[j]);
      if (std::isalnum(c) == 0 && c != '_' && c != '*') return 1;
    }
    parts[*count] = name + start;
    lens[*count] = n;
    ++*count;
    start = i + 1;
  }
  return 0;
}
void s_newpage() {
  enter(30, 105);
  std::lock_guard<std::mutex> l(H().mu);
  H().output.emplace_back("<page>");
}
void s_skip(int32_t n) {
  enter(30, 314);
  std::lock_guard<std::mutex> l(H().mu);
  for (int32_t i = 0; i < n; ++i) H().output.emplace_back();
}

// The procedure services.
// (30, 4): the step ends with a return code; back to runproc.
[[noreturn]] void s_exit(int32_t rc) {
  enter(30, 4);
  H().exitrc_ = rc;
  longjmp(*static_cast<jmp_buf *>(H().exitjmp_), 1);
}

void s_stepreg(void *) { enter(30, 132); }
void s_stepreg2(void *) { enter(30, 118); }
int32_t g_stephandles[3];
void *s_stephandle0() {
  enter(30, 119);
  return &g_stephandles[0];
}
void *s_stephandle1() {
  enter(30, 116);
  return &g_stephandles[1];
}
void *s_stephandle2() {
  enter(30, 117);
  return &g_stephandles[2];
}
void s_outctl(int32_t) { enter(30, 108); }

// (0, 76): a callback object over a host routine; (31, 121), (31, 236) the routines; (31, 137) a handle.
struct callback_t {
  mcnfn_t fn;
  void *ctx, *data;
};
std::list<callback_t> g_callbacks;
void *s_cbmake(mcnfn_t fn, void *hostctx, void *data) {
  enter(0, 76);
  if (fn == nullptr) return nullptr;
  g_callbacks.push_back({fn, hostctx, data});
  return &g_callbacks.back();
}
void s_cbroutine() {}
int32_t g_parsehandle;
void *s_parsehandle() {
  enter(31, 137);
  return &g_parsehandle;
}

// (39, 31): an assigned libref by its 8-character name.
hstlibref_t *s_procref(const char *name) {
  enter(39, 31);
  auto it = H().procrefs.find(std::string(name, 8));
  return it == H().procrefs.end() ? nullptr : &it->second;
}

// The tokens of one statement: words (upper case), numbers, quoted texts (without quotes, kind 'q') and
// single punctuation characters.
struct ptok_t {
  char kind;  // 'w' word, 'n' number, 'q' quoted text, 'p' punctuation
  std::string text;
};
std::vector<ptok_t> ptokens(const std::string &stmt) {
  std::vector<ptok_t> out;
  size_t i = 0;
  while (i < stmt.size()) {
    const unsigned char c = static_cast<unsigned char>(stmt[i]);
    if (std::isspace(c) != 0) {
      ++i;
    } else if (c == '\'' || c == '"') {
      const size_t e = stmt.find(static_cast<char>(c), i + 1);
      const size_t end = e == std::string::npos ? stmt.size() : e;
      out.push_back({'q', stmt.substr(i + 1, end - i - 1)});
      i = end + 1;
    } else if (std::isalnum(c) != 0 || c == '_' || c == '$' || c == '.' || c == '-' || c == '+' || c == '*') {
      size_t j = i;
      while (j < stmt.size() && (std::isalnum(static_cast<unsigned char>(stmt[j])) != 0 || stmt[j] == '_' ||
                                 stmt[j] == '$' || stmt[j] == '.' || stmt[j] == '-' || stmt[j] == '+' ||
                                 stmt[j] == '*'))
        ++j;
      std::string t = stmt.substr(i, j - i);
      char *end = nullptr;
      std::strtod(t.c_str(), &end);
      const bool num = end != nullptr && *end == '\0';
      if (!num)
        for (char &ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out.push_back({num ? 'n' : 'w', t});
      i = j;
    } else {
      out.push_back({'p', std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  return out;
}

// The procedure text cut into statements at each ";" outside quotes.
std::vector<std::string> pstatements(const std::string &text) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';') {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (cur.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(cur);
  return out;
}

// A parsed list: its items' kinds and texts. The lists of one statement live until the next statement.
struct plist_t {
  std::vector<int32_t> kinds;
  std::vector<std::string> texts;
};
std::list<plist_t> g_lists;

int32_t itemkind(const ptok_t &t) {
  return t.kind == 'n' ? VRNO_ITEM_NUM : t.kind == 'q' ? VRNO_ITEM_TEXT : VRNO_ITEM_NAME;
}

// (31, 242): the number of items of a list; (31, 243): item i's text and length, its kind as the result (0
// past the end).
int32_t s_listcount(void *list) {
  enter(31, 242);
  return list != nullptr ? static_cast<int32_t>(static_cast<plist_t *>(list)->texts.size()) : 0;
}
int32_t s_listitem(void *list, int32_t i, const char **text, int32_t *len) {
  enter(31, 243);
  auto *l = static_cast<plist_t *>(list);
  if (l == nullptr || i < 0 || static_cast<size_t>(i) >= l->texts.size()) return 0;
  *text = l->texts[static_cast<size_t>(i)].data();
  *len = static_cast<int32_t>(l->texts[static_cast<size_t>(i)].size());
  return l->kinds[static_cast<size_t>(i)];
}

// Whether a declared word ("A|B", optionally after a "/" or before a "=") names the token.
bool spelled(const std::string &decl, const std::string &word) {
  size_t from = 0;
  while (from <= decl.size()) {
    size_t bar = decl.find('|', from);
    if (bar == std::string::npos) bar = decl.size();
    if (decl.compare(from, bar - from, word) == 0 && bar > from) return true;
    from = bar + 1;
  }
  return false;
}

// The parser of one statement by the grammar's statement table.
class stmtparser_t {
 public:
  stmtparser_t(const vrno_gstmt_t *g, const std::vector<ptok_t> &toks, vrno_opnd_t *ops) : g_(g), t_(toks), ops_(ops) {}

  // False on a syntax error.
  bool run(vrno_stmt_t *st) {
    size_t i = 1;
    bool slash = false, positional = false;
    while (i < t_.size()) {
      const ptok_t &t = t_[i];
      // The word right after a "/" is an option (or a keyword operand); later words may be either, or
      // positional values.
      if (t.kind == 'p' && t.text == "/") {
        if (i + 1 >= t_.size()) return false;
        slash = true;
        ++i;
        const bool keyed = t_[i].kind == 'w' && i + 1 < t_.size() && t_[i + 1].text == "=";
        if (!keyed && (t_[i].kind != 'w' || option(t_[i].text, true, positional) < 0)) return false;
        continue;
      }
      const bool keyed = t.kind == 'w' && i + 1 < t_.size() && t_[i + 1].text == "=";
      if (keyed) {
        if (!keyword(&i)) return false;
        continue;
      }
      if (t.kind == 'w') {
        const int32_t k = option(t.text, slash, positional);
        if (k >= 0) {
          st->options[k / 8] = static_cast<uint8_t>(st->options[k / 8] | (1u << (k % 8)));
          ++i;
          continue;
        }
      }
      if (t.kind == 'p' || !takepositional(t)) return false;
      positional = true;
      ++i;
    }
    return true;
  }

 private:
  static std::string key(const char *decl) {
    const std::string d = decl;
    return d.substr(0, d.find('='));
  }

  // The option the word sets: a "/" option once a "/" was written, a form word before any positional.
  int32_t option(const std::string &w, bool slash, bool positional) const {
    for (int32_t k = 0; g_->options[k] != nullptr; ++k) {
      const std::string d = g_->options[k];
      if (d.empty()) continue;
      if (d[0] == '/' ? slash && spelled(d.substr(1), w) : !positional && spelled(d, w)) return k;
    }
    return -1;
  }

  void fill(vrno_opnd_t *o, const ptok_t &t) {
    o->present = 1;
    o->kind = t.kind == 'n' ? VRNO_OPND_NUM : t.kind == 'q' ? VRNO_OPND_TEXT : VRNO_OPND_NAME;
    if (t.kind == 'n') o->num = std::strtod(t.text.c_str(), nullptr);
    std::memset(o->name, ' ', sizeof o->name);
    std::memcpy(o->name, t.text.data(), std::min(t.text.size(), sizeof o->name));
    o->text = t.text.data();
    o->textlen = static_cast<int32_t>(t.text.size());
  }

  plist_t *list(vrno_opnd_t *o) {
    if (o->list == nullptr) {
      g_lists.emplace_back();
      o->list = &g_lists.back();
      o->present = 1;
      o->kind = VRNO_OPND_LIST;
    }
    return static_cast<plist_t *>(o->list);
  }

  // A parenthesised list at *i (on its "("): its items into l, empty places between commas as empty names.
  bool parens(size_t *i, plist_t *l) {
    bool place = true;  // a place is open: a "," there leaves it empty
    for (size_t j = *i + 1; j < t_.size(); ++j) {
      const ptok_t &t = t_[j];
      if (t.kind == 'p' && t.text == ")") {
        *i = j + 1;
        return true;
      }
      if (t.kind == 'p' && t.text == ",") {
        if (place) {
          l->kinds.push_back(VRNO_ITEM_NAME);
          l->texts.emplace_back();
        }
        place = true;
        continue;
      }
      if (t.kind == 'p') return false;
      l->kinds.push_back(itemkind(t));
      l->texts.push_back(t.text);
      place = false;
    }
    return false;
  }

  bool isopen(size_t i) const { return i < t_.size() && t_[i].kind == 'p' && t_[i].text == "("; }

  // KEY= at *i: a declared keyword operand or an entry of the "*=" operand.
  bool keyword(size_t *i) {
    const std::string &w = t_[*i].text;
    const size_t v = *i + 2;
    int32_t k = 0, any = -1;
    for (; g_->operands[k] != nullptr; ++k) {
      const std::string d = g_->operands[k];
      if (d == "*=") any = k;
      if (d.find('=') != std::string::npos && d != "*=" && spelled(key(g_->operands[k]), w)) break;
    }
    if (g_->operands[k] == nullptr) {
      if (any < 0) return false;
      // name=(values) or name=values: the key, then up to four values that are no key of their own.
      plist_t *l = list(&ops_[any]);
      l->kinds.push_back(VRNO_ITEM_KEY);
      l->texts.push_back(w);
      *i = v;
      if (isopen(v)) return parens(i, l);
      for (int32_t n = 0; n < 4 && *i < t_.size() && t_[*i].kind != 'p' &&
                          !(*i + 1 < t_.size() && t_[*i + 1].text == "=");
           ++n, ++*i) {
        l->kinds.push_back(itemkind(t_[*i]));
        l->texts.push_back(t_[*i].text);
      }
      return true;
    }
    const std::string d = g_->operands[k];
    const std::string form = d.substr(d.find('=') + 1);
    vrno_opnd_t *o = &ops_[k];
    if (form == "()") {
      if (o->present != 0) return false;
      plist_t *l = list(o);
      *i = v;
      if (isopen(v)) return parens(i, l);
      if (v >= t_.size() || t_[v].kind == 'p') return false;
      l->kinds.push_back(itemkind(t_[v]));
      l->texts.push_back(t_[v].text);
      *i = v + 1;
      return true;
    }
    if (v >= t_.size() || t_[v].kind == 'p') return false;
    if (form == "*") {
      plist_t *l = list(o);
      l->kinds.push_back(itemkind(t_[v]));
      l->texts.push_back(t_[v].text);
      *i = v + 1;
      return isopen(*i) ? parens(i, l) : true;
    }
    if (o->present != 0) return false;
    fill(o, t_[v]);
    *i = v + 1;
    return true;
  }

  // A positional value into the first free positional operand that takes it.
  bool takepositional(const ptok_t &t) {
    for (int32_t k = 0; g_->operands[k] != nullptr; ++k) {
      const std::string d = g_->operands[k];
      vrno_opnd_t *o = &ops_[k];
      if (d == "*") {
        plist_t *l = list(o);
        l->kinds.push_back(itemkind(t));
        l->texts.push_back(t.text);
        return true;
      }
      if (o->present != 0) continue;
      if (d.empty() || (d == "#" && t.kind == 'n') || (d == "'" && t.kind == 'q')) {
        fill(o, t);
        return true;
      }
    }
    return false;
  }

  const vrno_gstmt_t *g_;
  const std::vector<ptok_t> &t_;
  vrno_opnd_t *ops_;
};

// Parses one statement by the grammar's statement table: false on a syntax error.
bool parsestmt(const vrno_gstmt_t *table, const std::vector<ptok_t> &toks, vrno_stmt_t *st, vrno_opnd_t *ops) {
  std::memset(st, 0, sizeof *st);
  std::memset(ops, 0, sizeof(vrno_opnd_t) * VRNO_OPNDS);
  std::memset(st->keyword, ' ', sizeof st->keyword);
  std::memset(st->longkw, ' ', sizeof st->longkw);
  st->operands = ops;
  g_lists.clear();
  const std::string &kw = toks[0].text;
  std::memcpy(st->keyword, kw.data(), std::min(kw.size(), sizeof st->keyword));
  std::memcpy(st->longkw, kw.data(), std::min(kw.size(), sizeof st->longkw));
  const vrno_gstmt_t *g = table;
  while (g->keyword != nullptr && kw != g->keyword) ++g;
  if (g->keyword == nullptr) return false;
  return stmtparser_t(g, toks, ops).run(st);
}

// A parsed statement as the tests read it: the keyword, the option bytes in hex when any is set, and each
// present operand as "index=value" (a name trimmed, a number as written, a text in quotes, a list in
// brackets with a key as "KEY:").
std::string describe(const vrno_stmt_t &st) {
  std::string out(st.longkw, sizeof st.longkw);
  out.erase(out.find_last_not_of(' ') + 1);
  const uint32_t opts = st.options[0] | (uint32_t{st.options[1]} << 8) | (uint32_t{st.options[2]} << 16);
  if (opts != 0) {
    char b[16];
    std::snprintf(b, sizeof b, " /%06x", opts);
    out += b;
  }
  auto item = [](int32_t kind, const std::string &text) {
    return kind == VRNO_ITEM_TEXT ? "'" + text + "'" : kind == VRNO_ITEM_KEY ? text + ":" : text;
  };
  for (int32_t k = 0; k < VRNO_OPNDS; ++k) {
    const vrno_opnd_t &o = st.operands[k];
    if (o.present == 0) continue;
    out += " " + std::to_string(k) + "=";
    if (o.kind == VRNO_OPND_LIST) {
      const auto *l = static_cast<const plist_t *>(o.list);
      out += "[";
      for (size_t i = 0; i < l->texts.size(); ++i) out += (i > 0 ? " " : "") + item(l->kinds[i], l->texts[i]);
      out += "]";
    } else {
      out += item(o.kind == VRNO_OPND_TEXT ? VRNO_ITEM_TEXT : VRNO_ITEM_NAME, std::string(o.text, static_cast<size_t>(o.textlen)));
    }
  }
  return out;
}

// The statement items: the item a module pointer names (the item itself or its handle), or null.
Host::ParseItem *itemof(void *p) {
  for (Host::ParseItem &it : H().items)
    if (p != nullptr && (&it == p || it.handle == p)) return &it;
  return nullptr;
}

// (203, 50): a parse item of a statement item into buf.
int32_t s_parseitem(void *item, int32_t number, char *buf, int32_t size, int32_t *len) {
  enter(203, 50);
  Host::ParseItem *it = itemof(item);
  if (it == nullptr || buf == nullptr || size <= 0) return 1;
  std::string v;
  if (number == 11 || number == 46) {
    v = (number == 11 ? it->libref : it->type) + std::string(8, ' ');
    v.resize(8);
  } else if (number == 12) {
    v = it->member;
  } else if (number == 74) {
    v.assign(reinterpret_cast<const char *>(&it->limit), 4);
  } else {
    return 1;
  }
  const size_t n = std::min(v.size(), static_cast<size_t>(size));
  std::memcpy(buf, v.data(), n);
  *len = static_cast<int32_t>(n);
  return 0;
}

// (203, 11): a statement item released.
int32_t s_relitem(void *item) {
  enter(203, 11);
  Host::ParseItem *it = itemof(item);
  if (it == nullptr) return 1;
  if (H().relrc != 0) return H().relrc;
  if (!it->released && H().closeitem) H().closeitem(*it);
  it->released = true;
  return 0;
}

// (31, 171) and (31, 170): the parser's statement state, only recorded.
void s_stmtstate(void *, int32_t) { enter(31, 171); }
void s_stmtstate2(void *, int32_t) { enter(31, 170); }

// The output objects: the context, a table object whose methods record what the module hands them, and
// text objects.
int32_t g_outctx;
void *s_outctx(void *) {
  enter(326, 27);
  return &g_outctx;
}
int32_t o_method(void *, void *context, void *data, void *a, void *b) {
  auto *t = static_cast<Host::OutTable *>(data);
  const auto key = static_cast<int64_t>(reinterpret_cast<intptr_t>(context));
  if (key == H().outfail) return 0x7E57;
  auto text = [](void *obj) { return obj != nullptr ? *static_cast<std::string *>(obj) : std::string(); };
  switch (key) {
    case VRNO_OK_TEMPLATE:
      t->tmpl = static_cast<const char *>(a);
      t->name = static_cast<const char *>(b);
      break;
    case VRNO_OK_TITLE:
      t->title = text(a);
      break;
    case VRNO_OK_LABEL:
      t->label = text(a);
      break;
    case VRNO_OK_COLUMN: {
      const auto *c = static_cast<const vrno_ocol_t *>(a);
      t->columns.emplace_back(c->name);
      t->widths.push_back(c->width);
      t->collabels.push_back(text(c->label));
      break;
    }
    case VRNO_OK_ROW: {
      const auto *cells = static_cast<const char *const *>(a);
      const auto *lens = static_cast<const int32_t *>(b);
      std::vector<std::string> r;
      for (size_t k = 0; k < t->columns.size(); ++k) {
        std::string v(cells[k], static_cast<size_t>(lens[k]));
        v.erase(v.find_last_not_of(' ') + 1);
        r.push_back(v);
      }
      t->rows.push_back(r);
      break;
    }
    case VRNO_OK_END:
      t->ended = true;
      break;
    default:
      return MC_RC_NOMETHOD;
  }
  return 0;
}
mcnobject_t *s_outtable(void *context) {
  enter(326, 7);
  if (context != &g_outctx) return nullptr;
  std::lock_guard<std::mutex> l(H().mu);
  H().tables.emplace_back();
  Host::OutTable &t = H().tables.back();
  for (int64_t k = 1; k <= 6; ++k) {
    mcnmethod_t &m = t.ents[k - 1];
    m.key = k;
    m.fn = o_method;
    m.context = reinterpret_cast<void *>(static_cast<intptr_t>(k));
    m.data = &t;
    m.next = t.buckets[k & 7];
    t.buckets[k & 7] = &m;
  }
  t.tab.mask = 7;
  t.tab.buckets = t.buckets;
  t.obj.first = &t.tab;
  return &t.obj;
}
void *s_textobj(const char *text, int32_t len) {
  enter(320, 18);
  std::lock_guard<std::mutex> l(H().mu);
  H().textobjs.emplace_back(text, static_cast<size_t>(len > 0 ? len : 0));
  return &H().textobjs.back();
}

// The data set services of an OUT= data set.
void *s_dscreate(void *item, int32_t, int32_t) {
  enter(203, 71);
  Host::ParseItem *it = itemof(item);
  if (it == nullptr) return nullptr;
  H().datasets.emplace_back();
  H().datasets.back().name = it->member;
  return &H().datasets.back();
}
void s_dsvarinit(vrno_dsvar_t *var) {
  enter(203, 66);
  std::memset(var, 0, sizeof *var);
}
int32_t s_dsvaradd(void *ds, vrno_dsvar_t *var, void *field) {
  enter(203, 69);
  auto *d = static_cast<Host::DataSet *>(ds);
  Host::DataSet::Var v;
  v.name.assign(var->name, static_cast<size_t>(std::clamp(var->namelen, 0, 32)));
  v.label.assign(var->label != nullptr ? var->label : "", var->label != nullptr ? static_cast<size_t>(var->labellen) : 0);
  v.type = var->type;
  v.length = var->length;
  v.field = static_cast<const char *>(field);
  d->vars.push_back(v);
  return 0;
}
std::string dsfile(const Host::DataSet &d) { return H().outdir + "/" + d.name + ".out"; }
int32_t s_dsfinish(void *ds) {
  enter(203, 70);
  auto *d = static_cast<Host::DataSet *>(ds);
  d->defined = true;
  if (!H().outdir.empty()) {
    FILE *f = std::fopen(dsfile(*d).c_str(), "w");
    if (f == nullptr) return 1;
    for (const auto &v : d->vars) std::fprintf(f, "%s:%d:%s\n", v.name.c_str(), v.length, v.label.c_str());
    std::fprintf(f, "--\n");
    std::fclose(f);
  }
  return 0;
}
int32_t s_dswrite(void *ds) {
  enter(203, 28);
  auto *d = static_cast<Host::DataSet *>(ds);
  std::vector<std::string> r;
  std::string line;
  for (const auto &v : d->vars) {
    r.emplace_back(v.field, static_cast<size_t>(v.length));
    line += (r.size() == 1 ? "" : "|") + r.back();
  }
  d->rows.push_back(r);
  if (!H().outdir.empty()) {
    FILE *f = std::fopen(dsfile(*d).c_str(), "a");
    if (f == nullptr) return 1;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
  return 0;
}
int32_t s_dsrecord(void *rec) {
  enter(203, 10);
  void *item = nullptr;
  std::memcpy(&item, rec, sizeof item);
  Host::ParseItem *it = itemof(item);
  for (auto &d : H().datasets)
    if (it != nullptr && d.name == it->member) ++d.records;
  return 0;
}

// The statement items of a parsed statement: CONSTRAINT ADD's table and an OUT= data set; the PROC
// statement's LIB= kept as the libref of one-level names.
void stmtitems(vrno_stmt_t *st, vrno_opnd_t *ops, std::string *proclib) {
  const std::string kw(st->longkw, sizeof st->longkw);
  auto name = [](const vrno_opnd_t &o) { return std::string(o.text, static_cast<size_t>(o.textlen)); };
  if (kw.rfind("VRNO ", 0) == 0) {
    for (int k = 0; k < 2; ++k)
      if (ops[k].present != 0) *proclib = name(ops[k]);
    return;
  }
  auto make = [&](const std::string &full) {
    Host::ParseItem it;
    const size_t dot = full.find('.');
    it.libref = dot == std::string::npos ? *proclib : full.substr(0, dot);
    it.member = dot == std::string::npos ? full : full.substr(dot + 1);
    H().items.push_back(it);
    return &H().items.back();
  };
  if (kw.rfind("CONSTRAINT ", 0) == 0 && (st->options[0] & VRNO_CON_ADD) != 0 && ops[0].present != 0) {
    Host::ParseItem *it = make(name(ops[0]));
    if (H().openitem) it->handle = H().openitem(*it);
    st->item = it->handle != nullptr ? it->handle : it;
  }
  if (kw.rfind("CLUSTER ", 0) == 0 && ops[VRNO_CLOP_OUT].present != 0) {
    Host::ParseItem *it = make(name(ops[VRNO_CLOP_OUT]));
    it->limit = H().outlimit;
    ops[VRNO_CLOP_OUT].item = it;
  }
  // DISTRIBUTED (DIST) CLUSTER LIST and LIBNODES: OUT= is operand 2.
  if ((kw.rfind("DISTRIBUTED ", 0) == 0 || kw.rfind("DIST ", 0) == 0) && ops[2].present != 0) {
    Host::ParseItem *it = make(name(ops[2]));
    it->limit = H().outlimit;
    ops[2].item = it;
  }
}

// (31, 249): runs the procedure text through the grammar, calling the handlers. A WHERE statement goes to
// handlers 17 and 16 with the statement before it still the current one and its tokens the host's current
// token stream.
int32_t s_parse(vrno_gram_t *gram, void *instance, int32_t, vrnohandler_fn *handlers, int64_t, int64_t) {
  enter(31, 249);
  auto *inst = static_cast<vrno_inst_t *>(instance);
  const auto *table = static_cast<const vrno_gstmt_t *>(reinterpret_cast<vrno_grammar_t *>(gram)->tablev[0]);
  auto call = [&](int32_t n) {
    H().handled.push_back(n);
    return handlers[n] != nullptr ? handlers[n](instance) : 0;
  };
  // The statement, its operands and tokens live outside this frame: a handler may end the step ((30, 4))
  // without returning.
  static vrno_stmt_t st;
  static vrno_opnd_t ops[VRNO_OPNDS];
  static std::vector<ptok_t> toks;
  static std::vector<std::string> stmts;
  stmts = pstatements(H().proctext);
  bool have = false;
  std::string proclib;
  for (const std::string &text : stmts) {
    toks = ptokens(text);
    if (toks.empty()) continue;
    if (toks[0].text == "PROC") toks.erase(toks.begin());
    if (toks.empty()) continue;
    if (toks[0].text == "RUN" && toks.size() == 1) {
      call(5);
      continue;
    }
    if (toks[0].text == "QUIT" && toks.size() == 1) break;
    if (toks[0].text == "WHERE") {
      H().tokens(text + ";");
      inst->stmt = have ? &st : nullptr;
      call(17);
      call(16);
      inst->stmt = nullptr;
      continue;
    }
    const bool ok = parsestmt(table, toks, &st, ops);
    have = true;
    if (ok) stmtitems(&st, ops, &proclib);
    if (!ok) inst->synstatus = H().synstatus;
    {
      std::lock_guard<std::mutex> l(H().mu);
      H().parsed.push_back(ok ? describe(st) : "error " + toks[0].text);
    }
    inst->stmt = &st;
    const int32_t r = call(4);
    inst->stmt = nullptr;
    if (r == 2) return 2;
  }
  call(2);
  return 0;
}

}  // namespace

TokenStream *Host::tokens(const std::string &text) {
  tokenize(stream, text);
  return &stream;
}

Host::Host() {
  g_host = this;
  std::memset(release, 0, sizeof release);
  // A release record: "9.04", maintenance "M3" (offsets 116 to 124), platform "Linux" (pointer at 24, length at 32).
  std::memcpy(release + 116, "9.04", 4);
  std::memcpy(release + 122, "1M3", 3);
  static const char plat[] = "Linux";
  const char *pp = plat;
  int32_t plen = 5;
  std::memcpy(release + 24, &pp, sizeof pp);
  std::memcpy(release + 32, &plen, 4);
  pool_.alloc = p_alloc;
  pool_.release = p_release;
  for (int i = 0; i < 256; ++i) upcase_[i] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
  for (auto &v : vectors_) v = static_cast<mcnfn_t *>(std::calloc(kSlots, sizeof(mcnfn_t)));
  vectors_[30][70] = fn(s_msg);
  vectors_[30][74] = fn(s_msgfmt);
  vectors_[0][95] = fn(s_msgtext);
  vectors_[0][144] = fn(s_msgargs);
  vectors_[30][130] = fn(s_msgcode);
  vectors_[30][33] = fn(s_pool);
  vectors_[30][34] = fn(s_realloc);
  vectors_[40][31] = fn(s_setmacvar);
  vectors_[31][277] = fn(s_macvarhandle);
  vectors_[30][159] = fn(s_anchorget);
  vectors_[30][160] = fn(s_anchorset);
  vectors_[0][313] = fn(s_release);
  vectors_[30][39] = fn(s_setting);
  vectors_[0][216] = fn(s_prompt);
  vectors_[30][161] = fn(s_wsobj);
  vectors_[1][107] = fn(s_mkwin);
  vectors_[1][108] = fn(s_rmwin);
  vectors_[0][167] = fn(s_post);
  vectors_[0][211] = fn(s_dispatch);
  vectors_[0][293] = fn(s_fmtcode);
  vectors_[0][320] = fn(s_toint);
  vectors_[1][2] = fn(s_forward);
  vectors_[0][84] = fn(s_decoder);
  vectors_[31][26] = fn(s_scope);
  vectors_[31][27] = fn(s_unscope);
  vectors_[0][338] = fn(s_toint64);
  vectors_[0][331] = fn(s_upcase);
  vectors_[0][173] = fn(s_procname);
  vectors_[37][10] = fn(s_rangetext);
  vectors_[37][0] = fn(s_rangepieces);
  vectors_[31][23] = fn(s_stream);
  vectors_[31][35] = fn(s_firsttok);
  vectors_[31][36] = fn(s_nexttok);
  vectors_[30][166] = fn(s_runmode);
  vectors_[0][200] = fn(s_beforeread);
  vectors_[0][174] = fn(s_afterread);
  vectors_[346][7] = fn(s_bcreate);
  vectors_[346][4] = fn(s_bdeclare);
  vectors_[346][5] = fn(s_bcompile);
  vectors_[346][13] = fn(s_brelease);
  vectors_[31][157] = fn(s_gettokset);
  vectors_[31][38] = fn(s_settokset);
  vectors_[31][13] = fn(s_readtext);
  vectors_[31][152] = fn(s_append);
  vectors_[4][66] = fn(s_collate);
  vectors_[188][7] = fn(s_secret);
  vectors_[39][96] = fn(s_libreg);
  vectors_[39][97] = fn(s_libassign);
  vectors_[39][98] = fn(s_libclear);
  vectors_[31][22] = fn(s_streamstart);
  vectors_[31][125] = fn(s_streamtext);
  vectors_[31][21] = fn(s_streamend);
  vectors_[0][265] = fn(s_hostsetting);
  vectors_[21][4] = fn(s_localeindex);
  vectors_[2][2] = fn(s_encblock);
  vectors_[30][63] = fn(s_numfmt);
  vectors_[0][266] = fn(s_opttext);
  vectors_[0][267] = fn(s_optnum);
  vectors_[21][0] = fn(s_locale);
  vectors_[30][318] = fn(s_journalopt);
  vectors_[30][352] = fn(s_msgsync);
  vectors_[0][0] = fn(s_num32);
  vectors_[30][0] = fn(s_print);
  vectors_[30][79] = fn(s_bfmt);
  vectors_[155][0] = fn(s_now);
  vectors_[30][336] = fn(s_hostvalue);
  vectors_[0][283] = fn(s_colconv);
  vectors_[2][0] = fn(s_dateval);
  vectors_[30][41] = fn(s_sysopt);
  vectors_[30][4] = fn(s_exit);
  vectors_[30][132] = fn(s_stepreg);
  vectors_[30][118] = fn(s_stepreg2);
  vectors_[30][119] = fn(s_stephandle0);
  vectors_[30][116] = fn(s_stephandle1);
  vectors_[30][117] = fn(s_stephandle2);
  vectors_[30][108] = fn(s_outctl);
  vectors_[0][76] = fn(s_cbmake);
  vectors_[31][121] = fn(s_cbroutine);
  vectors_[31][236] = fn(s_cbroutine);
  vectors_[31][137] = fn(s_parsehandle);
  vectors_[31][249] = fn(s_parse);
  vectors_[203][50] = fn(s_parseitem);
  vectors_[203][11] = fn(s_relitem);
  vectors_[31][171] = fn(s_stmtstate);
  vectors_[31][170] = fn(s_stmtstate2);
  vectors_[326][27] = fn(s_outctx);
  vectors_[326][7] = fn(s_outtable);
  vectors_[320][18] = fn(s_textobj);
  vectors_[203][71] = fn(s_dscreate);
  vectors_[203][66] = fn(s_dsvarinit);
  vectors_[203][69] = fn(s_dsvaradd);
  vectors_[203][70] = fn(s_dsfinish);
  vectors_[203][28] = fn(s_dswrite);
  vectors_[203][10] = fn(s_dsrecord);
  vectors_[31][242] = fn(s_listcount);
  vectors_[30][89] = fn(s_proclog);
  vectors_[30][92] = fn(s_hostlog);
  vectors_[203][33] = fn(s_rowbind);
  vectors_[40][32] = fn(s_setmacnum);
  vectors_[30][182] = fn(s_namesplit);
  vectors_[31][243] = fn(s_listitem);
  vectors_[39][31] = fn(s_procref);
  vectors_[30][77] = fn(s_procprint);
  vectors_[30][105] = fn(s_newpage);
  vectors_[30][314] = fn(s_skip);
  vectors_[30][180] = fn(s_keychk);
  vectors_[30][27] = fn(s_informat);
  vectors_[30][8] = fn(s_fmtput);
  vectors_[30][6] = fn(s_input);
  vectors_[30][181] = fn(s_gendate);
  vectors_[39][0] = fn(s_catopen);
  vectors_[39][113] = fn(s_catread);
  vectors_[39][111] = fn(s_catclose);
  lookup_.lookup = l_lookup;
  lookup_.release = l_release;
  lookup_.set = l_set;
  decext_.decode = d_decode;
  decext_.freeresult = d_freeresult;
  decext_.release = d_release;
  extmgr_.load = x_load;
  ctx_.extmgr = &extmgr_;
  ctx_.lookup = &lookup_;
  ctx_.vectors = vectors_;
  ctx_.nvectors = kVectors;
  ctx_.incall = incall_;
  ctx_.pool = &pool_;
  ctx_.pool2 = &pool_;
  ctx_.upcase = upcase_;
  ctx_.session = &ctx_;
}

Host::~Host() {
  if (procdl_ != nullptr) dlclose(procdl_);
  if (dl_ != nullptr) dlclose(dl_);
  if (msgdl_ != nullptr) dlclose(msgdl_);
  for (builder_t *b : g_builders) delete b;
  g_builders.clear();
  for (auto &v : vectors_) std::free(v);
  for (void *b : blocks_) std::free(b);
  if (g_host == this) g_host = nullptr;
}

bool Host::load(const std::string &path, std::string *err) {
  // The host loads its message module first, from the directory of the module it is asked for.
  if (msgget == nullptr && msgdl_ == nullptr) {
    const std::string msgpath = path.substr(0, path.find_last_of('/') + 1) + "msgtab.so";
    std::string ignored;
    if (msgpath != path && access(msgpath.c_str(), R_OK) == 0) loadmsg(msgpath, &ignored);
  }
  image_ = openmodule(path, &dl_, "module", err);
  if (image_ == nullptr) return false;
  // A message module loaded as the module serves the host's messages too.
  void *fnp = nullptr;
  if (entryof(image_, 1, &fnp) && msgget == nullptr) msgget = reinterpret_cast<msgget_fn>(fnp);
  return true;
}

bool Host::loadproc(const std::string &path, std::string *err) {
  procimage_ = openmodule(path, &procdl_, "procedure module", err);
  void *fnp = nullptr;
  if (procimage_ != nullptr && !entryof(procimage_, 3, &fnp)) {
    *err = "the procedure module's entry record is not of kind 3";
    procimage_ = nullptr;
  }
  return procimage_ != nullptr;
}

bool Host::loadmsg(const std::string &path, std::string *err) {
  msgimage_ = openmodule(path, &msgdl_, "message module", err);
  if (msgimage_ == nullptr) return false;
  void *fnp = nullptr;
  if (!entryof(msgimage_, 1, &fnp)) {
    *err = "the message module's entry record is not of kind 1";
    return false;
  }
  msgget = reinterpret_cast<msgget_fn>(fnp);
  return true;
}

void *Host::openmodule(const std::string &path, void **dl, const char *what, std::string *err) {
  if (path.empty() || path[0] != '/') {
    *err = "a module is loaded by absolute path";
    return nullptr;
  }
  *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (*dl == nullptr) {
    *err = dlerror();
    return nullptr;
  }
  using main_fn = void *(*)(mcnctx_t *, void *);
  auto m = reinterpret_cast<main_fn>(dlsym(*dl, "mcn_main"));
  if (m == nullptr || dlsym(*dl, "qvvercn1") == nullptr) {
    *err = std::string("the ") + what + " lacks mcn_main or qvvercn1";
    return nullptr;
  }
  void *image = m(&ctx_, this);
  if (image == nullptr) *err = std::string("the ") + what + " gave no image block";
  return image;
}

int32_t Host::version(uint64_t words[26]) {
  std::memset(words, 0xAA, 26 * sizeof(uint64_t));
  using ver_fn = int (*)(uint64_t *);
  return reinterpret_cast<ver_fn>(dlsym(dl_, "qvvercn1"))(words);
}

int32_t Host::kind() const {
  if (image_ == nullptr) return 0;
  void *const *list = *reinterpret_cast<void *const *const *>(static_cast<char *>(image_) + 88);
  int32_t k;
  std::memcpy(&k, static_cast<const char *>(list[0]) + 32, 4);
  return k;
}

int32_t Host::runproc() {
  void *image = procimage_;
  if (image == nullptr) {
    if (kind() != 3) return static_cast<int32_t>(0x80000805);
    image = image_;
  }
  void *const *list = *reinterpret_cast<void *const *const *>(static_cast<char *>(image) + 88);
  void *fnp;
  std::memcpy(&fnp, static_cast<const char *>(list[0]) + 24, sizeof fnp);
  ctx_.steps = &step_;
  jmp_buf jb;
  exitjmp_ = &jb;
  exitrc_ = -1;
  if (setjmp(jb) == 0) reinterpret_cast<void (*)(void)>(fnp)();
  exitjmp_ = nullptr;
  if (step_.instance != nullptr) {
    vrno_inst_t *inst = step_.instance;
    step_.instance = nullptr;
    if (inst->state != nullptr) pool_.release(&pool_, inst->state, 0, 4);
    pool_.release(&pool_, inst, 0, 4);
  }
  return exitrc_;
}

int32_t Host::enter() {
  if (kind() != 2) return static_cast<int32_t>(0x80000805);
  void *const *list = *reinterpret_cast<void *const *const *>(static_cast<char *>(image_) + 88);
  const char *entry = static_cast<const char *>(list[0]);
  void *fnp;
  std::memcpy(&fnp, entry + 24, sizeof fnp);
  using entry_fn = int32_t (*)(mcnctx_t *, void **);
  out_[3] = &status_;
  return reinterpret_cast<entry_fn>(fnp)(&ctx_, out_);
}

std::vector<std::pair<std::string, std::string>> Host::liblisting(hpxlibrec_t *rec, int32_t *rc) {
  std::vector<std::pair<std::string, std::string>> out;
  using info_fn = int32_t (*)(void *, hpxlibrec_t *, hpxlibinfo_t **);
  using free_fn = int32_t (*)(void *, hpxlibinfo_t *);
  auto *vec = static_cast<mcnfn_t *>(out_[0]);
  hpxlibinfo_t *info = nullptr;
  *rc = reinterpret_cast<info_fn>(vec[131])(out_[2], rec, &info);
  if (*rc != 0 || info == nullptr) return out;
  for (int32_t i = 0; i < info->count && i < 12; ++i) {
    const hpxlibitem_t &it = info->item[i];
    out.emplace_back(std::string(it.label, static_cast<size_t>(it.labellen)), std::string(it.value, static_cast<size_t>(it.valuelen)));
  }
  reinterpret_cast<free_fn>(vec[132])(out_[2], info);
  return out;
}

int32_t Host::callslot(int32_t n, void *arg) {
  using slot_fn = int32_t (*)(void *);
  return reinterpret_cast<slot_fn>(static_cast<mcnfn_t *>(out_[0])[n])(arg);
}

std::vector<Message> Host::messages() {
  std::lock_guard<std::mutex> l(mu);
  return messages_;
}
std::vector<std::string> Host::log() {
  std::lock_guard<std::mutex> l(mu);
  return log_;
}
std::vector<Call> Host::calls() {
  std::lock_guard<std::mutex> l(mu);
  return calls_;
}
std::map<std::string, std::string> Host::macvars() {
  std::lock_guard<std::mutex> l(mu);
  return macvars_;
}
int64_t Host::liveblocks() {
  std::lock_guard<std::mutex> l(mu);
  return static_cast<int64_t>(blocks_.size());
}
int64_t Host::posts() {
  std::lock_guard<std::mutex> l(mu);
  return posts_;
}
void *Host::anchor(int32_t list) {
  std::lock_guard<std::mutex> l(mu);
  return list >= 0 && list < 32 ? anchors_[list] : nullptr;
}
void Host::setanchor(int32_t list, void *head) {
  std::lock_guard<std::mutex> l(mu);
  if (list >= 0 && list < 32) anchors_[list] = head;
}

int64_t Host::livebuilders() { return static_cast<int64_t>(g_builders.size()); }

std::string Host::listing(void *builder) {
  auto *b = static_cast<builder_t *>(builder);
  if (g_builders.count(b) == 0) return "no builder";
  auto id = [&](const void *p) -> std::string {
    const intptr_t k = reinterpret_cast<intptr_t>(p) - kIdBase;
    if (p == nullptr) return "-";
    if (k >= 1 && k <= static_cast<intptr_t>(b->storage.size())) return "s" + std::to_string(k);
    return "?";
  };
  std::string out;
  for (const hpxbinstr_t &i : b->program) {
    out += std::to_string(i.op) + " " + std::to_string(i.width) + " " + std::to_string(i.flags) + " ";
    if (i.op == 81) {
      out += i.a != nullptr ? "table" : "-";
      out += "\n";
      continue;
    }
    out += id(i.a) + " ";
    out += i.op == 62 ? id(reinterpret_cast<const void *>(static_cast<intptr_t>(i.imm))) : std::to_string(i.imm);
    out += " ";
    out += i.op == 76 ? std::to_string(reinterpret_cast<intptr_t>(i.b)) : id(i.b);
    out += "\n";
  }
  return out;
}

bool Host::runplan(void *builder) {
  auto *b = static_cast<builder_t *>(builder);
  if (g_builders.count(b) == 0 || !b->compiled) return false;
  auto slot = [&](const void *p) -> void ** {
    const intptr_t k = reinterpret_cast<intptr_t>(p) - kIdBase;
    return k >= 1 && k <= static_cast<intptr_t>(b->storage.size()) ? b->storage[static_cast<size_t>(k - 1)] : nullptr;
  };
  struct item_t {
    char *at = nullptr;
    int64_t fmt = 0, len = 0;
  } item[2];
  int described = 0;
  std::set<void **> cursors;
  for (const hpxbinstr_t &i : b->program) {
    switch (i.op) {
      case 77: {
        void **from = slot(i.a), **to = slot(i.b);
        if (from == nullptr || to == nullptr) return false;
        *to = static_cast<char *>(*from) + i.imm;
        cursors.insert(to);
        break;
      }
      case 76: {
        void **at = slot(i.a);
        if (at == nullptr || described > 1) return false;
        item_t &t = item[described++];
        const bool cursor = cursors.count(at) != 0;
        t.at = static_cast<char *>(*at) + (cursor ? 0 : i.imm);
        t.fmt = cursor ? i.imm : 0;
        t.len = reinterpret_cast<intptr_t>(i.b);
        break;
      }
      case 81:
      case 79: {
        if (described != 2) return false;
        const item_t &s = item[0], &t = item[1];
        const int64_t n = s.len < t.len ? s.len : t.len;
        if (i.op == 81 && (s.fmt == 0 || t.fmt == 0)) return false;
        if (i.op == 81 && i.width == HPX_KIND_NUM && ((s.fmt == HPX_FMT_OTHER) != (t.fmt == HPX_FMT_OTHER))) {
          for (int64_t k = 0; k < n; ++k) t.at[k] = s.at[n - 1 - k];
        } else if (i.op == 81 && i.width == HPX_KIND_CHAR && i.a != nullptr) {
          const auto *table = static_cast<const uint8_t *>(i.a);
          for (int64_t k = 0; k < n; ++k) t.at[k] = static_cast<char>(table[static_cast<uint8_t>(s.at[k])]);
        } else {
          std::memmove(t.at, s.at, static_cast<size_t>(n));
        }
        described = 0;
        break;
      }
      case 70: return described == 0;
      case 78: case 11: case 26: case 62: break;
      default: return false;
    }
  }
  return false;  // no end of plan
}

std::string Host::render(int32_t set, int32_t number, const std::vector<std::string> &args) {
  const char *t = textof(set, number);
  if (t == nullptr) return "";
  std::string out;
  size_t k = 0;
  for (const char *p = t; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    conv_t c = parseconv(&p);
    if (c.letter == 's' || c.letter == 'd' || c.letter == 'b' || c.letter == 'y' || c.letter == 'v' ||
        c.letter == 'f') {
      if (k < args.size()) out += args[k++];
    } else if (c.letter == 'n') {
      out += ' ';
    }
    if (*p == '\0') break;
  }
  return out;
}

namespace {

// The script's next statement: its words before the parenthesised text (upper case, one blank apart), the
// text inside the parentheses (quotes and nested parentheses kept), and the words after it.
struct PtStmt {
  std::string head, text, tail;
  bool paren = false;
};

bool nextstmt(const std::string &s, size_t *at, PtStmt *st) {
  *st = PtStmt{};
  size_t i = *at;
  auto words = [&](std::string *into) {
    while (i < s.size() && s[i] != '(' && s[i] != ';') {
      const char c = s[i++];
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!into->empty() && into->back() != ' ') *into += ' ';
      } else {
        *into += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    while (!into->empty() && into->back() == ' ') into->pop_back();
  };
  words(&st->head);
  if (i < s.size() && s[i] == '(') {
    st->paren = true;
    int depth = 0;
    char quote = 0;
    const size_t start = i + 1;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '\'' || c == '"') quote = c;
      else if (c == '(') ++depth;
      else if (c == ')' && --depth == 0) break;
    }
    if (i >= s.size()) return false;
    st->text = s.substr(start, i - start);
    ++i;
    words(&st->tail);
  }
  if (i < s.size() && s[i] == ';') ++i;
  *at = i;
  return !st->head.empty();
}

}  // namespace

int32_t Host::ptscript(void *vector, void *libctx, const std::string &script, std::string *out) {
  auto *v = static_cast<hpx_ptvec_t *>(vector);
  using objfn = int32_t (*)(hpx_ptobj_t *);
  using execfn = int32_t (*)(hpx_ptobj_t *, const char *, int32_t);
  using libsfn = int32_t (*)(hpx_ptobj_t *, hpxlibrec_t **, int32_t);
  hpx_ptobj_t obj{}, imp{};
  obj.libctx = libctx;
  imp.libctx = libctx;
  std::string conntext;
  size_t at = 0;
  PtStmt st;
  auto query = [&](hpx_ptobj_t *o) { return ptquery(vector, o, st.text, out); };
  int32_t rc = 0;
  while (rc == 0) {
    while (at < script.size() && std::isspace(static_cast<unsigned char>(script[at]))) ++at;
    if (at >= script.size()) break;
    if (!nextstmt(script, &at, &st)) return -1;
    const auto n = static_cast<int32_t>(st.text.size());
    if (st.head == "CONNECT TO VORN" && st.paren && st.tail.empty()) {
      conntext = st.text;
      obj.text = conntext.data();
      obj.textlen = n;
      rc = reinterpret_cast<objfn>(v->slot[0])(&obj);
    } else if (st.head == "EXECUTE" && st.paren && st.tail == "BY VORN") {
      rc = reinterpret_cast<execfn>(v->slot[20])(&obj, st.text.data(), n);
    } else if (st.head.rfind("IMPLICIT ", 0) == 0 && st.paren && st.tail.empty()) {
      // The librefs the statement reads, from the host's registry, handed over once per script.
      if (imp.libs == nullptr) {
        std::vector<hpxlibrec_t *> recs;
        size_t w = 9;
        while (w < st.head.size()) {
          size_t e = st.head.find(' ', w);
          if (e == std::string::npos) e = st.head.size();
          std::string name = st.head.substr(w, e - w);
          name.resize(8, ' ');
          auto it = librefs.find(name);
          if (it == librefs.end()) return -1;
          recs.push_back(it->second.rec);
          w = e + 1;
        }
        if ((rc = reinterpret_cast<libsfn>(v->slot[25])(&imp, recs.data(), static_cast<int32_t>(recs.size()))) != 0)
          break;
      }
      size_t b = 0;
      while (b < st.text.size() && std::isspace(static_cast<unsigned char>(st.text[b]))) ++b;
      if (st.text.size() - b >= 6 && strncasecmp(st.text.c_str() + b, "select", 6) == 0) rc = query(&imp);
      else rc = reinterpret_cast<execfn>(v->slot[20])(&imp, st.text.data(), n);
    } else if (st.head == "SELECT * FROM CONNECTION TO VORN" && st.paren && st.tail.empty()) {
      rc = query(&obj);
    } else if (st.head == "DISCONNECT FROM VORN" && !st.paren) {
      rc = reinterpret_cast<objfn>(v->slot[14])(&obj);
    } else {
      rc = -1;
    }
  }
  // An object the script left connected is disconnected.
  if (obj.libs != nullptr) (void)reinterpret_cast<objfn>(v->slot[14])(&obj);
  if (imp.libs != nullptr) (void)reinterpret_cast<objfn>(v->slot[14])(&imp);
  return rc;
}

int32_t Host::ptquery(void *vector, void *object, const std::string &text, std::string *out) {
  auto *v = static_cast<hpx_ptvec_t *>(vector);
  auto *o = static_cast<hpx_ptobj_t *>(object);
  using implfn = int32_t (*)(hpx_ptobj_t *, const char *, int32_t, hpxptres_t **, int32_t *);
  using stmtfn = int32_t (*)(hpxptres_t *);
  using descfn = int32_t (*)(hpxptres_t *, void *);
  const auto n = static_cast<int32_t>(text.size());
  int32_t rc = 0;
  {
    {
      hpxptres_t *s = nullptr;
      int32_t ncols = 0;
      if ((rc = reinterpret_cast<implfn>(v->slot[16])(o, text.data(), n, &s, &ncols)) != 0) return rc;
      std::vector<hpde_sqlcol_t> cols(static_cast<size_t>(ncols > 0 ? ncols : 0));
      rc = reinterpret_cast<descfn>(v->slot[17])(s, cols.data());
      std::vector<double> nums(cols.size());
      std::vector<std::string> texts(cols.size());
      for (size_t k = 0; k < cols.size(); ++k) {
        if (cols[k].type == 1 && cols[k].length == 8) {
          cols[k].dest = &nums[k];
        } else {
          texts[k].assign(static_cast<size_t>(cols[k].length > 0 ? cols[k].length : 0), ' ');
          cols[k].dest = texts[k].data();
        }
      }
      while (rc == 0 && (rc = reinterpret_cast<stmtfn>(v->slot[18])(s)) == 0) {
        for (size_t k = 0; k < cols.size(); ++k) {
          if (k > 0) *out += '|';
          if (cols[k].type == 1 && cols[k].length == 8) {
            char b[40];
            std::snprintf(b, sizeof b, "%.17g", nums[k]);
            *out += b;
          } else {
            size_t e = texts[k].size();
            while (e > 0 && texts[k][e - 1] == ' ') --e;
            out->append(texts[k], 0, e);
          }
        }
        *out += '\n';
      }
      if (rc == 2049) rc = 0;
      const int32_t f = reinterpret_cast<stmtfn>(v->slot[19])(s);
      if (rc == 0) rc = f;
    }
  }
  return rc;
}

}  // namespace zorhost
