// The print layer: builds output lines from texts in the layer's formatting language and from catalog
// messages, wraps them at blanks under a hang column, and writes them to the log, the paged listing with its
// carriage control, or a scratch line that formats into a caller's buffer.
#include "xpprint.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "hslog.h"
#include "hsmem.h"
#include "vvgcb.h"
#include "wznum.h"
#include "xfmt.h"
#include "xkcat.h"
#include "zbtext.h"

namespace {

constexpr int32_t XP_WIDTH = 256;
constexpr int32_t XP_PAGELEN = 60;
constexpr int32_t XP_NOPAGE = -666;
constexpr int32_t XP_CARRY = 512;
constexpr int32_t XP_MAXPIECES = 10;

}  // namespace

// One destination's line.
struct xp_line_t {
  int32_t width;      // text columns
  int32_t pagelen;    // lines per page
  int32_t align;      // alignment mode ("A"); negative on continuation lines
  uint8_t centre;     // centring switch (off at start)
  uint8_t pending;    // something was put on the line
  int32_t blockw;     // block width of alignment 3 with a precision (0: none)
  int32_t len;        // text columns in use
  int32_t suppress;   // the line is not written (a note while notes are off)
  int32_t lineno;     // line number on the page, from 1
  int32_t left;       // lines left on the page; XP_NOPAGE when no page is started
  int32_t margin;     // left margin (1)
  int32_t hang;       // columns before the text of continuation lines
  int32_t indent;     // indent kept for continuation lines (-1: not computed yet)
  char cls;           // line class
  char buf[XP_WIDTH + 2];  // [0] carriage control, [1..256] the text, then a NUL
  const int32_t *tabs;     // ascending 1-based tab stops ending with 0, or null
  int64_t page;            // page number of the listing
  bool saved;              // class, hang and alignment saved at the start of the current message
  char scls;
  int32_t shang, salign;
  bool nocount;            // lines are not counted
  bool overprint;          // overprint allowed on this line
  int32_t dest;            // 1 log, 2 listing, 3 scratch
};

struct xp_pcb_t {
  xp_line_t log, scratch, listing;
  int32_t cur;           // current destination
  int32_t *outside;      // mirrors the current destination when set
  int32_t stack[10];
  int32_t depth;
  int32_t hicol;         // highest column reached in the current text
  int32_t wrapmark;      // column marked by "%W" (0 none)
  uint8_t flushmode;     // non-zero while a page is being flushed
  uint8_t pagepending;   // the next listing line begins a page
  uint8_t lastmode;      // destination of the last write: 1 log, 2 listing
  char *carry;           // text moved to the next line by a wrap (null: carrying off)
  int64_t pagecount;
  int32_t logpagelen;
  uint8_t noteson;
  char texts[6][21];     // class prefixes, "line", "column"
  uint8_t emphasis;
  int32_t overprint;
  uint8_t showids;
  int32_t lastgrp, lastno;
  int32_t wdepth, rcdepth;
  int32_t sepfill;       // page separator fill character (0 none)
  uint8_t endedbyn;      // the last formatted text ended with an "N" conversion: its line is written
  xp_sink_t sink;
  void *sinkuser;
  uint8_t hold;          // 1: xpwrite records nothing (a statement is being torn down)
  char tag[4];
  // Threads without a print block of their own share the process block: every entry point holds this lock
  // while it works on the block. Recursive, because the sink and nested messages re-enter the layer.
  std::recursive_mutex lock;
};

namespace {

// Recorded message arguments: each thread records its own, so that a routine's pieces reach the status
// message its own caller prints even while other threads print through the shared process block.
struct xp_argrec_t {
  char *buf = nullptr;
  int32_t cursor = 0;  // offset of the next piece for xpargnext
  int32_t end = 0;     // offset after the last piece
  int32_t size = 0;    // allocated bytes
  int32_t recoff = 0;  // 1 while a status message is formatted: nothing is recorded
  ~xp_argrec_t() { hsfree(buf); }
};

xp_argrec_t &argrec() {
  thread_local xp_argrec_t rec;
  return rec;
}

// Where the arguments of conversions come from: the caller's variable arguments (texts of the program
// itself), the typed arguments of a numbered message, or recorded pieces (every argument is then a text:
// numbers are read from it, and nothing is read through it as a pointer). A typed argument of another kind
// than the conversion reads, or one past the last, is taken as an empty piece: 0, an empty text, no pointer.
struct xp_args_t {
  va_list *ap = nullptr;
  const hs_msgarg_t *typed = nullptr;
  int32_t ntyped = 0;
  const char *const *pieces = nullptr;
  const int32_t *lengths = nullptr;
  int32_t npieces = 0;
  int32_t next = 0;
  bool given = false;    // the last text was the caller's own (not a stand-in for a missing one)
  bool textptr = false;  // the last pointer was a typed text
  bool nonumber = false;  // the last typed integer was missing or of another kind

  const char *piece(int32_t *len = nullptr) {
    if (next >= npieces) {
      next++;
      if (len) *len = 0;
      return "";
    }
    if (len) *len = lengths[next];
    return pieces[next++];
  }
  const hs_msgarg_t *take() { return next < ntyped ? &typed[next++] : (next++, nullptr); }
  const hs_msgarg_t *take(hs_msgarg_t::kind_t kind) {
    const hs_msgarg_t *a = take();
    return a != nullptr && a->kind == kind ? a : nullptr;
  }
  int64_t integer() {
    const hs_msgarg_t *a = take(hs_msgarg_t::INT);
    nonumber = a == nullptr;
    return a != nullptr ? a->i : 0;
  }
  int32_t i32() {
    if (ap) return va_arg(*ap, int32_t);
    if (typed) return static_cast<int32_t>(integer());
    return static_cast<int32_t>(std::strtol(piece(), nullptr, 10));
  }
  int64_t i64() {
    if (ap) return va_arg(*ap, int64_t);
    if (typed) return integer();
    return std::strtoll(piece(), nullptr, 10);
  }
  double dbl() {
    if (ap) return va_arg(*ap, double);
    if (typed) {
      const hs_msgarg_t *a = take(hs_msgarg_t::DBL);
      return a != nullptr ? a->d : 0;
    }
    return std::strtod(piece(), nullptr);
  }
  // A pointer read through; `textok` lets a text serve as one.
  const void *ptr(bool textok = true) {
    textptr = false;
    if (ap) return va_arg(*ap, const void *);
    if (typed) {
      const hs_msgarg_t *a = take();
      if (a == nullptr) return nullptr;
      if (a->kind == hs_msgarg_t::PTR) return a->p;
      textptr = a->kind == hs_msgarg_t::TEXT && textok && a->s != nullptr;
      return textptr ? a->s : nullptr;
    }
    return piece();
  }
  const char *text() {
    const char *t;
    if (ap) {
      t = va_arg(*ap, const char *);
    } else if (typed) {
      const hs_msgarg_t *a = take();
      t = a != nullptr && a->kind == hs_msgarg_t::TEXT ? a->s : nullptr;
    } else {
      given = false;
      return piece();
    }
    given = t != nullptr;
    return t != nullptr ? t : "";
  }
  // Whether the next typed argument is a text (a record conversion then prints it as it stands).
  bool nexttext() const { return typed != nullptr && next < ntyped && typed[next].kind == hs_msgarg_t::TEXT; }
  bool recorded() const { return ap == nullptr && typed == nullptr; }
  // Whether the last text's field width is the caller's to keep (a text of the caller, not a piece).
  bool fixed() const { return !recorded() && given; }
  // The bytes of a field of width w the conversion takes: all w of the program's own arguments; of a typed
  // text (whose width the message file may set) those before its end, so a width wider than the caller's
  // text never reads past it.
  int32_t field(const char *t, int32_t w) const {
    return typed != nullptr ? static_cast<int32_t>(strnlen(t, static_cast<size_t>(w))) : w;
  }
};

xp_args_t typed_args(const hs_msgarg_t *args, int32_t count) {
  static const hs_msgarg_t none(0);
  xp_args_t a;
  a.typed = args != nullptr ? args : &none;
  a.ntyped = args != nullptr && count > 0 ? count : 0;
  return a;
}

std::once_flag xp_process_once;
xp_pcb_t *xp_process = nullptr;

xp_line_t &line_of(xp_pcb_t *pcb, int32_t dest) {
  return dest == 2 ? pcb->listing : dest == 3 ? pcb->scratch : pcb->log;
}

void init_line(xp_line_t &L, int32_t dest, int32_t pagelen) {
  std::memset(&L, 0, sizeof L);
  L.width = XP_WIDTH;
  L.pagelen = pagelen;
  L.left = XP_NOPAGE;
  L.margin = 1;
  L.indent = -1;
  L.cls = 'd';
  std::memset(L.buf, ' ', XP_WIDTH + 1);
  L.buf[XP_WIDTH + 1] = 0;
  L.dest = dest;
}

int class_code(char cls) { return static_cast<unsigned char>(cls == 'm' ? 'e' : cls); }

void emit(xp_pcb_t *pcb, int code, const char *text, int32_t n) {
  if (pcb->sink != nullptr) {
    pcb->sink(pcb->sinkuser, code, text, n);
    return;
  }
  // The line and its line end go out with one write: threads with print blocks of their own print at the
  // same time, and separate writes of the text and its end would let their lines mix.
  static thread_local char line[1 + 9998 + XP_WIDTH + 2];
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) + 1 > sizeof line) n = static_cast<int32_t>(sizeof line - 1);
  std::memcpy(line, text, static_cast<size_t>(n));
  line[n] = '\n';
  hsputline(line, static_cast<size_t>(n) + 1);
}

// Blanks the line after a write. At the end of a message the settings saved at its start come back; a
// wrapped line keeps them for its continuation.
void clear_line(xp_line_t &L, bool end_of_message) {
  std::memset(L.buf, ' ', XP_WIDTH + 1);
  L.buf[XP_WIDTH + 1] = 0;
  L.len = 0;
  L.pending = 0;
  L.suppress = 0;
  L.overprint = false;
  if (end_of_message && L.saved) {
    L.cls = L.scls;
    L.hang = L.shang;
    L.align = L.salign;
    L.saved = false;
  }
}

int32_t line_indent(xp_line_t &L) {
  int32_t mode = L.align < 0 ? -L.align : L.align;
  if (mode == 0) return L.margin - 1;
  if (!L.centre || L.len > L.width) return 0;
  int32_t span = L.blockw > 0 ? L.blockw : L.len;
  int32_t ind = (L.width - span) / 2;
  if (mode == 1) return ind;
  // Alignments 2 and 3 keep the first line's indent for the lines after it.
  if (L.align < 0 || (mode == 3 && L.indent >= 0)) return L.indent >= 0 ? L.indent : ind;
  L.indent = ind;
  return ind;
}

// Sends the log line out: `code` 1 for message lines, the class for the page-aware writer.
void put_log(xp_pcb_t *pcb, xp_line_t &L, bool pageaware) {
  if (!L.suppress) {
    char cc = L.buf[0];
    if (cc == '+' && (pcb->lastmode == 2 || (pageaware && !L.overprint && !pcb->overprint))) cc = ' ';
    int32_t ind = line_indent(L);
    if (ind < 0 || ind > 9998) ind = 0;
    static thread_local char out[1 + 9998 + XP_WIDTH + 1];
    out[0] = cc;
    std::memset(out + 1, ' ', ind);
    std::memcpy(out + 1 + ind, L.buf + 1, L.len);
    int32_t n = 1 + ind + L.len;
    out[n] = 0;
    emit(pcb, pageaware ? class_code(L.cls) : 1, out, n);
    if (pageaware && pcb->emphasis && pcb->overprint && L.cls == 'e') {
      out[0] = '+';
      emit(pcb, class_code(L.cls), out, n);
      emit(pcb, class_code(L.cls), out, n);
    }
    pcb->lastmode = 1;
    if (L.left != XP_NOPAGE && cc != '+' && !L.nocount && pcb->flushmode == 0) {
      L.lineno++;
      L.left--;
    }
  }
}

void new_listing_page(xp_pcb_t *pcb, xp_line_t &L) {
  pcb->pagecount++;
  L.page = pcb->pagecount > 32767 ? 32767 : pcb->pagecount;
  L.left = L.pagelen;
  L.lineno = 1;
  pcb->pagepending = 0;
}

void put_listing(xp_pcb_t *pcb, xp_line_t &L) {
  char cc = L.buf[0];
  if (cc == '+' && (pcb->lastmode == 1 || (!L.overprint && !pcb->overprint))) cc = ' ';
  if (cc == '1' || L.left <= 0 || pcb->pagepending) {
    new_listing_page(pcb, L);
    if (cc == '-' || cc == '0') {
      emit(pcb, 'd', "1 ", 2);
      cc = cc == '-' ? '0' : ' ';
    } else {
      cc = '1';
      if (pcb->sepfill != 0) {
        char sep[XP_WIDTH + 1];
        sep[0] = ' ';
        std::memset(sep + 1, static_cast<char>(pcb->sepfill), L.width);
        emit(pcb, 'd', "  ", 2);
        emit(pcb, 'd', sep, L.width + 1);
        emit(pcb, 'd', "  ", 2);
        cc = ' ';
      }
    }
  }
  char save = L.buf[0];
  L.buf[0] = cc;
  emit(pcb, class_code(L.cls), L.buf, L.len + 1);
  if (pcb->emphasis && pcb->overprint && L.cls == 'e') {
    L.buf[0] = '+';
    emit(pcb, class_code(L.cls), L.buf, L.len + 1);
    emit(pcb, class_code(L.cls), L.buf, L.len + 1);
  }
  L.buf[0] = save;
  pcb->lastmode = 2;
  if (cc != '+' && !L.nocount && pcb->flushmode == 0) {
    L.lineno++;
    L.left--;
  }
}

// Writes the line of its destination. `pageaware`: a skip or page flush ends it.
void write_line(xp_pcb_t *pcb, xp_line_t &L, bool pageaware, bool end_of_message) {
  L.buf[L.len + 1] = 0;
  if (L.dest == 1)
    put_log(pcb, L, pageaware);
  else if (L.dest == 2)
    put_listing(pcb, L);
  L.buf[L.len + 1] = ' ';
  L.buf[XP_WIDTH + 1] = 0;
  clear_line(L, end_of_message);
}

// Writes a line of n blanks' worth of text (the empty line of skips).
void blank_line(xp_pcb_t *pcb, xp_line_t &L) {
  L.len = 0;
  write_line(pcb, L, true, false);
}

int32_t start_col(const xp_line_t &L) {
  int32_t mode = L.align < 0 ? -L.align : L.align;
  int32_t col = mode == 1 ? 0 : L.hang;
  return col < L.width - L.margin ? col : 0;
}

// Writes the line as part of a longer message and starts its continuation at the hang column.
void continue_line(xp_pcb_t *pcb, xp_line_t &L) {
  write_line(pcb, L, false, false);
  if (L.align > 0) L.align = -L.align;
  L.len = start_col(L);
  pcb->hicol = L.len;
}

// The column where a UTF-8 character that the line's end cuts begins (its lead byte without all of the
// continuation bytes it announces), or the line's length when the line ends on a whole character.
int32_t cut_char_start(const xp_line_t &L) {
  const auto *t = reinterpret_cast<const unsigned char *>(L.buf + 1);
  int32_t i = L.len;
  while (i > 0 && L.len - i < 3 && (t[i - 1] & 0xC0) == 0x80) i--;
  if (i == 0) return L.len;
  unsigned char lead = t[i - 1];
  int32_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
  return need > L.len - (i - 1) ? i - 1 : L.len;
}

// Wraps the line at column `col`, or with 0 at its last blank at or after the hang column. A line without
// such a blank is broken where it is full, but never inside a UTF-8 character: one the line's end would cut
// moves whole to the next line.
void wrap_line(xp_pcb_t *pcb, xp_line_t &L, int32_t col) {
  int32_t keep, from;
  if (col > 0 && col < L.len) {
    keep = col;
    from = col;
  } else {
    int32_t p = L.len - 1;
    int32_t low = L.hang + L.margin - 1;
    while (p >= low && p >= 0 && L.buf[1 + p] != ' ') p--;
    if (p < low || p < 0) {
      int32_t cut = cut_char_start(L);
      if (pcb->carry == nullptr || cut <= low || cut >= L.len) {
        continue_line(pcb, L);
        return;
      }
      keep = cut;
      from = cut;
    } else {
      keep = p;
      from = p + 1;
    }
  }
  int32_t n = L.len - from;
  if (pcb->carry != nullptr && n > 0) std::memcpy(pcb->carry, L.buf + 1 + from, n);
  if (pcb->carry == nullptr) n = 0;
  std::memset(L.buf + 1 + keep, ' ', L.len - keep);
  L.len = keep;
  continue_line(pcb, L);
  if (L.len + n > L.width - L.margin + 1) L.len = 0;
  if (n > 0) {
    std::memcpy(L.buf + 1 + L.len, pcb->carry, n);
    L.len += n;
    L.pending = 1;
  }
  pcb->hicol = L.len;
}

bool has_room(const xp_line_t &L, int32_t n) { return L.len + n + L.margin - 1 <= L.width; }

void put_char(xp_pcb_t *pcb, xp_line_t &L, char c) {
  if (!has_room(L, 1)) wrap_line(pcb, L, pcb->wrapmark > 0 ? pcb->wrapmark : 0);
  if (!has_room(L, 1)) return;
  L.buf[1 + L.len++] = c;
  L.pending = 1;
  if (L.len > pcb->hicol) pcb->hicol = L.len;
}

void put_text(xp_pcb_t *pcb, xp_line_t &L, const char *t, int32_t n) {
  for (int32_t i = 0; i < n; i++) put_char(pcb, L, t[i]);
}

// A field of fixed width is never split: when it does not fit, the line goes first (at the wrap mark when
// one is set) and the field starts the next line. A field wider than what the hang column leaves of that
// line starts it at the left margin instead, so that none of its digits is lost.
void put_field(xp_pcb_t *pcb, xp_line_t &L, const char *t, int32_t n) {
  if (n <= 0) return;
  if (!has_room(L, n)) {
    if (pcb->wrapmark > 0 && pcb->wrapmark < L.len)
      wrap_line(pcb, L, pcb->wrapmark);
    else
      continue_line(pcb, L);
    if (!has_room(L, n) && !L.pending) {
      L.len = 0;
      pcb->hicol = 0;
    }
    if (!has_room(L, n)) n = L.width - L.margin + 1 - L.len;
    if (n <= 0) return;
  }
  std::memcpy(L.buf + 1 + L.len, t, n);
  L.len += n;
  L.pending = 1;
  if (L.len > pcb->hicol) pcb->hicol = L.len;
}

// Drops the leading blanks of a right-aligned field.
void put_trimmed(xp_pcb_t *pcb, xp_line_t &L, const char *t, int32_t n, bool trim) {
  if (trim)
    while (n > 0 && *t == ' ') t++, n--;
  put_field(pcb, L, t, n);
}

void set_page_next(xp_pcb_t *pcb, xp_line_t &L) {
  if (L.dest == 2) {
    pcb->pagepending = 1;
  }
}

// Ends the line for "N" and skips: the line and n - 1 blank lines, within the lines left on a page.
void end_lines(xp_pcb_t *pcb, xp_line_t &L, int32_t n, bool pageaware) {
  write_line(pcb, L, pageaware, true);
  int32_t blanks = n - 1;
  if (L.dest == 2 && L.left != XP_NOPAGE && !pcb->pagepending) blanks = std::min(blanks, std::max(L.left, 0));
  for (int32_t i = 0; i < blanks && L.dest != 3; i++) blank_line(pcb, L);
}

// The largest width and precision a conversion takes (written digits stop growing there).
constexpr int32_t kMaxWidth = 1000000;
constexpr int64_t kMaxPrecision = 100000000;

struct xp_spec_t {
  bool at = false, left = false, rel = false, haswidth = false, hasprec = false, isl = false;
  int32_t width = 0;
  int64_t prec = 0;
};

void fmt_text(xp_pcb_t *pcb, xp_line_t &L, const char *text, int32_t len, xp_args_t &args);

void conv_z(xp_pcb_t *pcb, xp_line_t &L, const xp_spec_t &s) {
  int32_t w = s.haswidth ? s.width : 1;
  int32_t kind = w < 0 ? -w : w;
  if (kind < 1 || kind > 4) kind = 1;
  static const char classes[] = {'e', 'w', 'n', 'e'};
  L.cls = classes[kind - 1];
  if (s.hasprec) return;
  if (kind == 3 && L.dest == 1 && !pcb->noteson) {
    L.suppress = 1;
    return;
  }
  char pre[64];
  int n;
  if (pcb->showids && pcb->lastgrp > 0)
    n = std::snprintf(pre, sizeof pre, "%s %d-%d: ", pcb->texts[kind - 1], pcb->lastno, pcb->lastgrp);
  else
    n = std::snprintf(pre, sizeof pre, "%s: ", pcb->texts[kind - 1]);
  if (w < 0) {
    for (int i = 0; i < n; i++) put_char(pcb, L, ' ');
  } else {
    put_text(pcb, L, pre, n);
  }
  if (L.len < L.width) L.hang = L.len;
}

void conv_int(xp_pcb_t *pcb, xp_line_t &L, const xp_spec_t &s, xp_args_t &args, bool is64, int32_t defw,
              int32_t maxw, bool best) {
  int64_t v;
  if (s.at && args.recorded()) {
    // A recorded piece of 4 (8) bytes holds the integer itself; a shorter one is read as decimal text.
    int32_t plen;
    const char *p = args.piece(&plen);
    if (plen >= (is64 ? 8 : 4)) {
      if (is64) {
        std::memcpy(&v, p, 8);
      } else {
        int32_t v32;
        std::memcpy(&v32, p, 4);
        v = v32;
      }
    } else {
      v = std::strtoll(p, nullptr, 10);
    }
  } else if (s.at) {
    const void *p = args.ptr(false);
    if (p == nullptr) return;
    if (is64) {
      std::memcpy(&v, p, 8);
    } else {
      int32_t v32;
      std::memcpy(&v32, p, 4);
      v = v32;
    }
  } else {
    v = is64 ? args.i64() : args.i32();
  }
  int32_t w = s.haswidth ? (s.width < 0 ? -s.width : s.width) : defw;
  if (w < 1 || w > maxw) return;
  char fld[64];
  if (zitoa(v, fld, w) != 0 && best) {
    double d = static_cast<double>(v);
    wzfmn(&d, w, 99, fld);
  }
  put_trimmed(pcb, L, fld, w, !s.haswidth || s.left);
}

void conv_float(xp_pcb_t *pcb, xp_line_t &L, char letter, const xp_spec_t &s, xp_args_t &args) {
  double v = args.dbl();
  int32_t w = s.haswidth ? (s.width < 0 ? -s.width : s.width) : 32;
  bool trim = !s.haswidth || s.left;
  if (w > 32) {
    put_field(pcb, L, "*****", 5);
    return;
  }
  if (w < 1) return;
  char fld[40];
  if (wzismiss(v)) {
    char m = wzmisschar(v);
    int32_t n = m == '.' ? 1 : 2;
    std::memset(fld, ' ', w);
    if (n > w) n = w;
    fld[w - n] = '.';
    if (n == 2) fld[w - 1] = m;
    put_trimmed(pcb, L, fld, w, trim);
    return;
  }
  switch (letter) {
    case 'E': {
      int32_t p = s.hasprec ? static_cast<int32_t>(s.prec) : 2;
      wzfmn(&v, w, p > 0 ? -p : -999, fld);
      break;
    }
    case 'G':
      wzfmn(&v, w, 99, fld);
      break;
    default: {
      int64_t p = s.hasprec ? s.prec : 2;
      if (p >= 100) {
        std::memset(fld, ' ', w);
        xffmt(nullptr, &v, 8, w, static_cast<int32_t>(p % 100), fld, 0, static_cast<int32_t>(p / 100));
      } else if (p >= 70 && p <= 79) {
        // The best fit for p - 70 significant digits sets the width.
        int32_t digits = static_cast<int32_t>(p - 70);
        w = std::min<int32_t>(32, std::max<int32_t>(1, digits) + 2 + (v < 0 ? 1 : 0));
        wzfmn(&v, w, 99, fld);
      } else {
        wzfmn(&v, w, static_cast<int32_t>(p < 0 ? 0 : p), fld);
      }
    }
  }
  put_trimmed(pcb, L, fld, w, trim);
}

void conv_s(xp_pcb_t *pcb, xp_line_t &L, const xp_spec_t &s, xp_args_t &args) {
  const char *t = args.text();
  int32_t n;
  if (s.haswidth && args.fixed()) {
    n = args.field(t, s.width < 0 ? -s.width : s.width);
  } else {
    // A width or a precision bounds the read, so a text need not be NUL-terminated within its field.
    size_t bound = SIZE_MAX;
    if (s.haswidth) bound = static_cast<size_t>(s.width < 0 ? -static_cast<int64_t>(s.width) : s.width);
    else if (s.hasprec) bound = static_cast<size_t>(std::min<int64_t>(s.prec < 0 ? -static_cast<int64_t>(s.prec) : s.prec, XP_WIDTH));
    n = static_cast<int32_t>(strnlen(t, bound));
  }
  if (!s.hasprec) {
    put_text(pcb, L, t, n);
    return;
  }
  int32_t p = static_cast<int32_t>(s.prec < 0 ? -s.prec : s.prec);
  if (p > XP_WIDTH) p = XP_WIDTH;
  char fld[XP_WIDTH];
  std::memset(fld, ' ', p);
  int32_t m = std::min(n, p);
  if (s.prec >= 0) {
    std::memcpy(fld, t, m);
  } else {
    m = zlentrim(t, m);
    std::memcpy(fld + p - m, t, m);
  }
  put_text(pcb, L, fld, p);
}

void conv_b(xp_pcb_t *pcb, xp_line_t &L, const xp_spec_t &s, xp_args_t &args) {
  const char *t = args.text();
  // A field of the given width need not end in a NUL.
  int32_t n = s.haswidth && args.fixed() ? args.field(t, s.width < 0 ? -s.width : s.width)
                                         : static_cast<int32_t>(std::strlen(t));
  int32_t m;
  if (s.left) {
    m = zlentrim(t, n);
  } else {
    m = 0;
    while (m < n && t[m] != ' ') m++;
  }
  put_text(pcb, L, t, m);
}

void conv_t(xp_pcb_t *pcb, xp_line_t &L, const xp_spec_t &s) {
  int32_t target;
  if (s.haswidth && s.rel) {
    // A relative move to the left stops at the first column, as the "-" form does.
    target = std::max(0, L.len + s.width);
  } else if (s.haswidth && s.width < 0) {
    target = std::max(0, L.len + s.width);
  } else if (s.haswidth) {
    target = s.width > 0 ? s.width - 1 : 0;
  } else {
    target = 4 * ((L.len + 1) / 4 + 1);
    if (L.tabs != nullptr) {
      for (const int32_t *t = L.tabs; *t > 0; t++)
        if (*t - 1 > L.len) {
          target = *t - 1;
          break;
        }
    }
  }
  if (target + L.margin - 1 > L.width) {
    continue_line(pcb, L);
    return;
  }
  L.len = target;
  L.pending = 1;
  if (L.len > pcb->hicol) pcb->hicol = L.len;
}

void conv_k(xp_pcb_t *pcb, xp_line_t &L, const xp_spec_t &s) {
  static const char ccs[] = {'+', ' ', '0', '-', '1'};
  char cc = '+';
  if (s.haswidth) cc = (s.width >= 0 && s.width <= 4) ? ccs[s.width] : ' ';
  if ((cc == '0' || cc == '-') && L.dest == 2 && !pcb->pagepending && L.left != XP_NOPAGE) {
    int32_t lines = cc == '0' ? 2 : 3;
    if (L.left < lines) {
      cc = '1';
    } else {
      L.left -= lines - 1;
      L.lineno += lines - 1;
    }
  }
  L.buf[0] = cc;
  if (cc == '+') L.overprint = true;
}

void conv_n(xp_pcb_t *pcb, xp_line_t &L, const xp_spec_t &s) {
  if (!s.haswidth && s.hasprec) {
    if (L.dest == 2 && (pcb->pagepending || L.left <= s.prec)) set_page_next(pcb, L);
    return;
  }
  if (!s.haswidth) {
    write_line(pcb, L, false, true);
  } else if (s.width > 0) {
    end_lines(pcb, L, s.width, false);
  } else if (s.width == 0) {
    write_line(pcb, L, false, true);
    L.buf[0] = '+';
    L.overprint = true;
  } else if (s.width == -2) {
    int32_t hang = L.hang;
    write_line(pcb, L, false, false);
    L.len = hang < L.width ? hang : 0;
  } else {
    if (L.pending || L.len > 0) write_line(pcb, L, false, true);
    set_page_next(pcb, L);
  }
  pcb->hicol = L.len;
}

void conv_y(xp_pcb_t *pcb, xp_line_t &L, const xp_spec_t &s, xp_args_t &args) {
  if (args.recorded() || args.nexttext()) {
    const char *t = args.text();
    put_text(pcb, L, t, static_cast<int32_t>(std::strlen(t)));
    return;
  }
  const auto *rec = static_cast<const char *>(args.ptr(false));
  if (rec == nullptr) return;
  int32_t w = s.haswidth ? (s.width < 0 ? -s.width : s.width) : 7;
  const char *parts[3];
  int32_t lens[3];
  int np = 0;
  if (w % 2 == 1) {
    parts[np] = rec;
    lens[np++] = 8;
  }
  if (w != 4) {
    int16_t n2;
    std::memcpy(&n2, rec + 32, 2);
    parts[np] = rec + 34;
    lens[np++] = std::clamp<int32_t>(n2, 0, 32);
  }
  if (w >= 4) {
    parts[np] = rec + 66;
    lens[np++] = 8;
  }
  for (int i = 0; i < np; i++) {
    if (lens[i] == 0 || parts[i][0] == ' ') break;
    int32_t m = 0;
    while (m < lens[i] && parts[i][m] != ' ' && parts[i][m] != 0) m++;
    if (i > 0) put_char(pcb, L, '.');
    put_text(pcb, L, parts[i], m);
  }
}

void conv_q(xp_pcb_t *pcb, xp_line_t &L, const xp_spec_t &s, xp_args_t &args) {
  int64_t pos = args.i64();
  char out[128];
  int n;
  long line = static_cast<long>(pos / 256), col = static_cast<long>(pos % 256);
  if (pos == 0)
    n = std::snprintf(out, sizeof out, "<no line/column information available>");
  else if (!s.haswidth || s.width == 1)
    n = std::snprintf(out, sizeof out, "%-6li:%-3li", line, col);
  else
    n = std::snprintf(out, sizeof out, "%s %-6li %s %-3li", pcb->texts[4], line, pcb->texts[5], col);
  put_text(pcb, L, out, n);
}

void conv_a(xp_line_t &L, const xp_spec_t &s) {
  L.align = s.haswidth ? s.width : 1;
  L.blockw = (s.haswidth && s.width == 3 && s.hasprec) ? static_cast<int32_t>(s.prec) : 0;
  L.indent = -1;
}

void conv_h(xp_line_t &L, const xp_spec_t &s) {
  static const char classes[] = "dhstbfewnm";
  if (!s.haswidth)
    L.cls = 'h';
  else if (s.width >= 0 && s.width <= 9)
    L.cls = classes[s.width];
}

// Interprets the conversion whose text starts at text[i] (after its '%') into line L; returns the index after
// what it consumed.
int32_t conv_one(xp_pcb_t *pcb, xp_line_t &L, const char *text, int32_t i, int32_t len, xp_args_t &args) {
  if (i >= len) return len;
  if (text[i] == 'W' || text[i] == 'w') {
    pcb->wrapmark = L.len;
    return i + 1;
  }
  xp_spec_t s;
  if (text[i] == '/') {
    const char *end = static_cast<const char *>(std::memchr(text + i + 1, '/', len - i - 1));
    i = end ? static_cast<int32_t>(end - text) + 1 : len;
  }
  for (; i < len; i++) {
    if (text[i] == '@')
      s.at = true;
    else if (text[i] == '-')
      s.left = true;
    else if (text[i] == '+')
      s.rel = true;
    else
      break;
  }
  if (i < len && text[i] == '*') {
    // A width from the arguments is held to the bounds of a written one, so that negating it (the "-"
    // form, the conversions' field lengths) or adding it to a column never leaves the 32-bit range.
    s.haswidth = true;
    s.width = std::clamp<int32_t>(args.i32(), -kMaxWidth, kMaxWidth);
    i++;
  } else if (i < len && std::isdigit(static_cast<unsigned char>(text[i]))) {
    s.haswidth = true;
    while (i < len && std::isdigit(static_cast<unsigned char>(text[i])))
      s.width = std::min(s.width * 10 + (text[i++] - '0'), kMaxWidth);
  }
  if (s.left && s.haswidth) s.width = -s.width;
  if (i < len && text[i] == '.') {
    i++;
    s.hasprec = true;
    bool negp = false;
    if (i < len && text[i] == '-') {
      negp = true;
      i++;
    }
    // A precision from the arguments is held to the bounds of a written one, as widths are.
    if (i < len && text[i] == '*') {
      s.prec = std::clamp<int64_t>(args.i32(), -kMaxPrecision, kMaxPrecision);
      i++;
    } else if (i < len && text[i] == '$') {
      s.prec = std::clamp<int64_t>(args.i64(), -kMaxPrecision, kMaxPrecision);
      i++;
    } else {
      while (i < len && std::isdigit(static_cast<unsigned char>(text[i])))
        s.prec = std::min<int64_t>(s.prec * 10 + (text[i++] - '0'), kMaxPrecision);
    }
    if (negp) s.prec = -s.prec;
  }
  if (i < len && (text[i] == 'l' || text[i] == 'L') && i + 1 < len &&
      std::isalpha(static_cast<unsigned char>(text[i + 1]))) {
    s.isl = true;
    i++;
  }
  if (i >= len) return len;
  char letter = text[i++];
  if (!std::isalpha(static_cast<unsigned char>(letter))) {
    put_char(pcb, L, letter);
    return i;
  }
  switch (std::toupper(static_cast<unsigned char>(letter))) {
    case 'A': conv_a(L, s); break;
    case 'B': conv_b(pcb, L, s, args); break;
    case 'C': {
      const char c = static_cast<char>(args.i32());
      if (!args.nonumber) put_char(pcb, L, c);  // a missing character puts no NUL into the line
      break;
    }
    case 'D':
    case 'I': conv_int(pcb, L, s, args, s.isl, 12, 32, true); break;
    case 'E': conv_float(pcb, L, 'E', s, args); break;
    case 'F': conv_float(pcb, L, 'F', s, args); break;
    case 'G': conv_float(pcb, L, 'G', s, args); break;
    case 'H': conv_h(L, s); break;
    case 'K': conv_k(pcb, L, s); break;
    case 'L': conv_int(pcb, L, s, args, true, 20, 64, false); break;
    case 'M':
      if (L.len < L.width) L.hang = L.len;
      break;
    case 'N':
      conv_n(pcb, L, s);
      pcb->endedbyn = 1;
      break;
    case 'O': {
      const void *p = args.ptr();
      int32_t n = s.width < 0 ? -s.width : s.width;
      if (args.recorded()) n = std::min<int32_t>(n, static_cast<int32_t>(std::strlen(static_cast<const char *>(p))));
      if (args.textptr && n > 0) n = args.field(static_cast<const char *>(p), n);
      if (n < 1 || n > 100 || p == nullptr) break;
      char fld[200];
      wzhexfmt(p, n, 2 * n, 1, fld);
      put_field(pcb, L, fld, 2 * n);
      break;
    }
    case 'P': {
      uint64_t v = reinterpret_cast<uintptr_t>(args.ptr());
      char fld[16];
      wzhexfmt(&v, 8, 16, 0, fld);
      put_field(pcb, L, fld, 16);
      break;
    }
    case 'Q': conv_q(pcb, L, s, args); break;
    case 'S': conv_s(pcb, L, s, args); break;
    case 'T': conv_t(pcb, L, s); break;
    case 'X': {
      uint64_t v = s.isl ? static_cast<uint64_t>(args.i64()) : static_cast<uint64_t>(static_cast<int64_t>(args.i32()));
      int32_t w = s.haswidth ? (s.width < 0 ? -s.width : s.width) : (s.isl ? 16 : 8);
      if (w < 1 || w > 32) break;
      char fld[32];
      wzhexfmt(&v, 8, w, 0, fld);
      put_field(pcb, L, fld, w);
      break;
    }
    case 'Y': conv_y(pcb, L, s, args); break;
    case 'Z': conv_z(pcb, L, s); break;
    default: put_char(pcb, L, letter); break;
  }
  return i;
}

// Formats `len` bytes of `text` into line L.
void fmt_text(xp_pcb_t *pcb, xp_line_t &L, const char *text, int32_t len, xp_args_t &args) {
  if (!L.saved) {
    L.saved = true;
    L.scls = L.cls;
    L.shang = L.hang;
    L.salign = L.align;
  }
  pcb->wrapmark = 0;
  pcb->hicol = L.len;
  pcb->wdepth++;
  pcb->endedbyn = 0;
  int32_t i = 0;
  while (i < len) {
    char c = text[i++];
    pcb->endedbyn = 0;
    if (c != '%') {
      put_char(pcb, L, c);
      continue;
    }
    i = conv_one(pcb, L, text, i, len, args);
  }
  pcb->wdepth--;
  if (pcb->hicol > L.len) L.len = pcb->hicol;
}

// Formats catalog message (group, number) into line L.
void fmt_msg(xp_pcb_t *pcb, xp_line_t &L, int32_t group, int32_t number, xp_args_t &args) {
  const char *text = nullptr;
  int32_t len = 0;
  if (xkgmsg(group, number, &text, &len) == HS_RC_WNOMEM) {
    text = "***MESSAGE NOT FOUND***";
    len = 23;
  }
  int32_t sg = pcb->lastgrp, sn = pcb->lastno;
  pcb->lastgrp = group;
  pcb->lastno = number;
  fmt_text(pcb, L, text, len, args);
  pcb->lastgrp = sg;
  pcb->lastno = sn;
}

// Formats the message of a status code with the calling thread's recorded pieces.
void fmt_rc(xp_pcb_t *pcb, xp_line_t &L, hs_rc_t code) {
  xp_argrec_t &rec = argrec();
  const char *pieces[XP_MAXPIECES];
  int32_t lengths[XP_MAXPIECES];
  int32_t np = 0;
  pcb->rcdepth++;
  if (pcb->rcdepth == 1 && rec.buf != nullptr) {
    int32_t off = 0;
    while (np < XP_MAXPIECES && off + 4 <= rec.end) {
      int32_t n;
      std::memcpy(&n, rec.buf + off, 4);
      lengths[np] = n;
      pieces[np++] = rec.buf + off + 4;
      off += (4 + n + 1 + 3) & ~3;
    }
  }
  int32_t saved_off = rec.recoff;
  rec.recoff = 1;
  xp_args_t args;
  args.pieces = pieces;
  args.lengths = lengths;
  args.npieces = np;
  uint32_t u = static_cast<uint32_t>(code);
  if (u & 0x40000000u) {
    L.cls = (u & 0x80000000u) ? 'e' : (u & 0x20000000u) ? 'n' : 'w';
    const char *t = np > 0 ? pieces[0] : "";
    put_text(pcb, L, t, static_cast<int32_t>(std::strlen(t)));
  } else {
    int32_t group = hs_rc_group(code);
    // Every group numbers its messages HH*200+LL, as the status code layout says.
    int32_t number = hs_rc_msgno(code);
    if (group != 0 && group != 11) {
      const char *cls = (u & 0x80000000u) ? "%1z" : (u & 0x20000000u) ? "%3z" : "%2z";
      xp_args_t none;
      none.pieces = pieces;
      none.lengths = lengths;
      none.npieces = 0;
      int32_t sg = pcb->lastgrp, sn = pcb->lastno;
      pcb->lastgrp = group;
      pcb->lastno = number;
      fmt_text(pcb, L, cls, 3, none);
      pcb->lastgrp = sg;
      pcb->lastno = sn;
    }
    fmt_msg(pcb, L, group, number, args);
  }
  rec.recoff = saved_off;
  pcb->rcdepth--;
}

// Copies the scratch line into a caller's buffer and blanks it. Returns the length copied.
int32_t take_scratch(xp_pcb_t *pcb, char *buf, int32_t size, bool pad) {
  xp_line_t &S = pcb->scratch;
  int32_t n = std::min(S.len, std::max(size, 0));
  if (buf != nullptr && n > 0) std::memcpy(buf, S.buf + 1, n);
  if (pad && buf != nullptr && size > n) std::memset(buf + n, ' ', size - n);
  clear_line(S, true);
  return n;
}

void page_flush(xp_pcb_t *pcb) {
  xp_line_t &L = line_of(pcb, pcb->cur);
  if (L.dest == 2) {
    if (L.pending || L.len > 0) write_line(pcb, L, true, true);
    pcb->pagepending = 1;
    L.left = 0;
  } else if (L.dest == 1) {
    if (pcb->flushmode != 0) return;
    if (L.pending || L.len > 0) write_line(pcb, L, true, true);
    pcb->flushmode = 1;
    if (L.left != XP_NOPAGE && !pcb->emphasis) {
      for (int32_t i = 0; i < L.left; i++) emit(pcb, 'd', "  ", 2);
    }
    pcb->flushmode = 0;
    L.left = pcb->logpagelen;
    L.lineno = 1;
  }
}

// Writes the line a message built, unless the message's own "N" conversion wrote it already.
void end_message(xp_pcb_t *pcb, xp_line_t &L) {
  if (pcb->endedbyn && !L.pending) return;
  write_line(pcb, L, false, true);
}

void set_dest(xp_pcb_t *pcb, int32_t d) {
  pcb->cur = d;
  if (pcb->outside != nullptr) *pcb->outside = d;
}

}  // namespace

xp_pcb_t *xpinit(void) {
  void *mem = hsmalloc(sizeof(xp_pcb_t));
  if (mem == nullptr) {
    std::fputs("Unable to allocate print control block\n", stderr);
    std::exit(1);
  }
  auto *pcb = new (mem) xp_pcb_t;
  init_line(pcb->log, 1, XP_PAGELEN);
  init_line(pcb->scratch, 3, XP_PAGELEN);
  init_line(pcb->listing, 2, XP_PAGELEN);
  pcb->cur = 1;
  pcb->outside = nullptr;
  std::memset(pcb->stack, 0, sizeof pcb->stack);
  pcb->stack[0] = 1;
  pcb->depth = 0;
  pcb->hicol = 0;
  pcb->wrapmark = 0;
  pcb->flushmode = 0;
  pcb->pagepending = 1;
  pcb->lastmode = 0;
  pcb->carry = static_cast<char *>(xmalloc(XM_POOL_PROCESS, XP_CARRY, 0));
  pcb->pagecount = 0;
  pcb->logpagelen = XP_PAGELEN;
  pcb->noteson = 1;
  std::memset(pcb->texts, 0, sizeof pcb->texts);
  const char *texts[6] = {"VORN_ERROR", "VORN_WARNING", "VORN_NOTE", "VORN_FATAL", "line", "column"};
  for (int i = 0; i < 6; i++) std::snprintf(pcb->texts[i], 21, "%s", texts[i]);
  pcb->emphasis = 0;
  pcb->overprint = 0;
  pcb->showids = 0;
  pcb->lastgrp = -1;
  pcb->lastno = 0;
  pcb->wdepth = 0;
  pcb->rcdepth = 0;
  pcb->sepfill = 0;
  pcb->endedbyn = 0;
  pcb->sink = nullptr;
  pcb->sinkuser = nullptr;
  pcb->hold = 0;
  std::memcpy(pcb->tag, "VRGB", 4);
  return pcb;
}

void xpfree(xp_pcb_t *pcb) {
  if (pcb == nullptr) return;
  if (pcb->carry != nullptr) xmfree(XM_POOL_PROCESS, pcb->carry, XP_CARRY);
  pcb->~xp_pcb_t();
  hsfree(pcb);
}

xp_pcb_t *xpcurpcb(void) {
  // Slot 1 of the thread's VVLCB (its own block) or of VGCB (the process's block, made by vvinit).
  if (auto *pcb = static_cast<xp_pcb_t *>(vvgvlcb(1))) return pcb;
  // Before the portable layer starts, the process prints through a block of its own.
  std::call_once(xp_process_once, [] { xp_process = xpinit(); });
  return xp_process;
}

void xpsetsink(xp_pcb_t *pcb, xp_sink_t sink, void *user) {
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  pcb->sink = sink;
  pcb->sinkuser = user;
}

void xpmsgv(int32_t group, int32_t number, const hs_msgarg_t *args, int32_t count) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  xp_args_t a = typed_args(args, count);
  xp_line_t &L = line_of(pcb, pcb->cur);
  fmt_msg(pcb, L, group, number, a);
  end_message(pcb, L);
}

void xpmsgidv(int32_t group, int32_t number, const hs_msgarg_t *args, int32_t count) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  xp_args_t a = typed_args(args, count);
  fmt_msg(pcb, line_of(pcb, pcb->cur), group, number, a);
}

int32_t xpgmsgv(char *buf, int32_t size, int32_t group, int32_t number, const hs_msgarg_t *args, int32_t count) {
  const char *text;
  int32_t len;
  if (xkgmsg(group, number, &text, &len) != 0) return 0;
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  xp_args_t a = typed_args(args, count);
  fmt_msg(pcb, pcb->scratch, group, number, a);
  return take_scratch(pcb, buf, size, false);
}

void xpprintf(const char *text, ...) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  va_list ap;
  va_start(ap, text);
  xp_args_t args;
  args.ap = &ap;
  fmt_text(pcb, pcb->log, text, static_cast<int32_t>(std::strlen(text)), args);
  va_end(ap);
  end_message(pcb, pcb->log);
}

int32_t xpfmt(char *buf, int32_t size, const char *text, ...) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  va_list ap;
  va_start(ap, text);
  xp_args_t args;
  args.ap = &ap;
  fmt_text(pcb, pcb->scratch, text, static_cast<int32_t>(std::strlen(text)), args);
  va_end(ap);
  return take_scratch(pcb, buf, size, false);
}

hs_rc_t xpwrite(int32_t count, ...) {
  xp_argrec_t &rec = argrec();
  if (rec.recoff) return 0;
  if (xpcurpcb()->hold == 1) return 0;
  va_list ap;
  va_start(ap, count);
  rec.end = 0;
  rec.cursor = 0;
  for (int32_t i = 0; i < count; i++) {
    const char *p = va_arg(ap, const char *);
    int32_t n = va_arg(ap, int32_t);
    if (p == nullptr || n < 0) n = 0;
    int32_t need = rec.end + ((4 + n + 1 + 3) & ~3);
    if (need > rec.size) {
      int32_t size = std::max(need, rec.size * 2 + 256);
      char *grown = static_cast<char *>(hsrealloc(rec.buf, size));
      if (grown == nullptr) {
        va_end(ap);
        rec.end = 0;
        return HS_RC_WNOMEM;
      }
      rec.buf = grown;
      rec.size = size;
    }
    std::memcpy(rec.buf + rec.end, &n, 4);
    if (n > 0) std::memcpy(rec.buf + rec.end + 4, p, n);
    rec.buf[rec.end + 4 + n] = 0;
    rec.end = need;
  }
  va_end(ap);
  return 0;
}

hs_rc_t xpargnext(const char **piece, int32_t *length) {
  xp_argrec_t &rec = argrec();
  if (rec.buf == nullptr || rec.cursor + 4 > rec.end) return HS_RC_EOD;
  int32_t n;
  std::memcpy(&n, rec.buf + rec.cursor, 4);
  *piece = rec.buf + rec.cursor + 4;
  *length = n;
  rec.cursor += (4 + n + 1 + 3) & ~3;
  return 0;
}

void xprcmsg(hs_rc_t code) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  int32_t dest = pcb->cur;
  char cls = pcb->log.cls;
  int32_t hang = pcb->log.hang;
  set_dest(pcb, 1);
  fmt_rc(pcb, pcb->log, code);
  end_message(pcb, pcb->log);
  pcb->log.cls = cls;
  pcb->log.hang = hang;
  set_dest(pcb, dest);
}

int32_t xprctext(char *buf, hs_rc_t code, int32_t size) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  fmt_rc(pcb, pcb->scratch, code);
  return take_scratch(pcb, buf, size, true);
}

int32_t xpdest(int32_t code) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  if (code == 100) return pcb->cur;
  if (code < 0 && code >= -3) {
    if (pcb->depth < 9) pcb->stack[++pcb->depth] = pcb->cur;
    set_dest(pcb, -code);
  } else if (code >= 1 && code <= 3) {
    set_dest(pcb, code);
  } else if (code == 0) {
    set_dest(pcb, pcb->depth > 0 ? pcb->stack[pcb->depth--] : 1);
  } else if (code == 4) {
    if (pcb->outside != nullptr && *pcb->outside >= 1 && *pcb->outside <= 3) pcb->cur = *pcb->outside;
  }
  return 0;
}

void xpskip(int32_t n) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  xp_line_t &L = line_of(pcb, pcb->cur);
  if (n < 0) {
    if (L.pending || L.len > 0) write_line(pcb, L, true, true);
    set_page_next(pcb, L);
    return;
  }
  if (L.dest == 2 && L.left != XP_NOPAGE && !pcb->pagepending) n = std::min(n, std::max(L.left, 1));
  end_lines(pcb, L, std::max(n, 1), true);
}

void xpflush(void) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  page_flush(pcb);
}

void xpwrap(int32_t col) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  wrap_line(pcb, line_of(pcb, pcb->cur), col);
}

void xpgetsink(xp_pcb_t *pcb, xp_sink_t *sink, void **user) {
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  if (sink != nullptr) *sink = pcb->sink;
  if (user != nullptr) *user = pcb->sinkuser;
}

int32_t xpwritehold(int32_t on) {
  if (on != 0 && on != 1) return 0;
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  pcb->hold = static_cast<uint8_t>(on);
  return 0;
}

void xpputsv(const char *text, va_list ap) {
  if (text == nullptr) return;
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  va_list copy;
  va_copy(copy, ap);
  xp_args_t args;
  args.ap = &copy;
  fmt_text(pcb, line_of(pcb, pcb->cur), text, static_cast<int32_t>(std::strlen(text)), args);
  va_end(copy);
}

void xpputs(const char *text, ...) {
  va_list ap;
  va_start(ap, text);
  xpputsv(text, ap);
  va_end(ap);
}

int32_t xpconv(const char *conv, va_list *ap) {
  if (conv == nullptr || ap == nullptr) return 0;
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  xp_args_t args;
  args.ap = ap;
  xp_line_t &L = line_of(pcb, pcb->cur);
  int32_t len = static_cast<int32_t>(std::strlen(conv));
  int32_t used = conv_one(pcb, L, conv, 0, len, args);
  if (pcb->hicol > L.len) L.len = pcb->hicol;
  return used;
}

int32_t xplinelen(char *last) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  const xp_line_t &L = line_of(pcb, pcb->cur);
  if (last != nullptr) *last = L.len > 0 ? L.buf[L.len] : ' ';
  return L.len;
}

void xpnewln(hs_rc_t code) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  xp_line_t &L = line_of(pcb, pcb->cur);
  if (L.dest == 3) {  // the scratch line is never written: the message only replaces what it held
    fmt_rc(pcb, L, code);
    clear_line(L, true);
    return;
  }
  char cls = L.cls;
  int32_t hang = L.hang;
  fmt_rc(pcb, L, code);
  end_message(pcb, L);
  L.cls = cls;
  L.hang = hang;
}

int32_t xpfmtf(char *buf, hs_rc_t code, int32_t size) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  fmt_rc(pcb, pcb->scratch, code);
  return take_scratch(pcb, buf, size, false);
}

void xpwline(int32_t mode) {
  xp_pcb_t *pcb = xpcurpcb();
  std::lock_guard<std::recursive_mutex> guard(pcb->lock);
  if (mode == 1 || mode == 2) {
    xp_line_t &L = line_of(pcb, mode);
    write_line(pcb, L, false, true);
  } else if (mode == 3) {
    clear_line(pcb->scratch, true);
  }
}
