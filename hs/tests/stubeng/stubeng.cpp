// A stub engine module for the tests: the entry ("vorneng" or "vorndsv") fills the slots of the routine
// vector that the library, member and catalog layers call, over in-memory members, views and catalogs.
#include "stubeng.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hpdesql.h"
#include "hpdevec.h"
#include "optlex.h"
#include "xikobtn.h"
#include "xhlib.h"
#include "xomem.h"

namespace {

// Every slot routine writes its counts and takes its configured answers here, and stub_reset
// returns its address, so a test and the engine work on one object.
stub_state g_state;
hpde_vector_t g_vector;
char g_anchor[16] = "STUBANCHOR";
// s_libopt sets this and g_dbq, and s_assign consumes and clears both, so the options must be
// parsed before the assignment they belong to. Both live outside g_state, so stub_reset leaves
// them alone.
bool g_gridlib = false;  // the options of the assignment being parsed asked for a grid library
std::string g_dbq;       // the DBQ value (unquoted) of the assignment being parsed: its path when no data came

// One open member, made by s_open and deleted by s_close. A non-null table marks a grid open, and
// routines that serve both kinds test it before they touch m.
struct stub_open {
  stub_member *m;
  void *table;  // a grid library's table (m is null then)
  int32_t reclen;
  int64_t pos;  // rows delivered
  uint32_t flags;
  int filtered;  // a grid table took a WHERE clause: rows it does not keep are skipped
  // Handed out as the row address for in-memory members, so a row stays valid only until the next
  // read on the same open or its close.
  unsigned char row[64];
};

// A view's header cursor; reads makes the header come out once and end of data follow.
struct stub_cursor {
  stub_member *m;
  int reads;
};

struct stub_entry {
  int32_t left;
};

// The grid path behind a library handle, or null for an ordinary library.
const char *grid_path(const char *libhandle) {
  // An ordinary handle ("LIBHNDL1") fails the prefix test. Until a test sets gridops, a GRID
  // handle also counts as ordinary and its names are looked up among the in-memory members.
  if (std::memcmp(libhandle, "GRID", 4) != 0 || g_state.gridops == nullptr) return nullptr;
  // The handle is 8 characters with no terminator, so its four digits are copied out before
  // conversion: "GRID0007" gives index 7.
  int n = std::atoi(std::string(libhandle + 4, 4).c_str());
  return n >= 0 && n < g_state.ngridpaths ? g_state.gridpaths[n] : nullptr;
}

// Compares raw bytes, so name and type must be blank padded to 32 and 8 characters, just as
// stored.
stub_member *find(const char *name, const char *type) {
  for (auto &m : g_state.members)
    if (m.used && std::memcmp(m.name, name, 32) == 0 && std::memcmp(m.type, type, 8) == 0) return &m;
  return nullptr;
}

// Builds the row from the position alone: at position 3 the first 8 bytes hold 3 and the rest are
// zero. The position must be set before the call.
void give_row(stub_open *o, void **row) {
  std::memset(o->row, 0, sizeof o->row);
  std::memcpy(o->row, &o->pos, 8);
  *row = o->row;
}

// A position outside 1 to nrows leaves o->pos as it was, so reading past the end can be repeated
// with the same answer. With 3 rows and pos 3, asking for 4 answers 65537 and pos stays 3.
hs_rc_t at_pos(stub_open *o, int64_t pos, void **row) {
  if (pos < 1 || pos > o->m->nrows) {
    *row = nullptr;
    return 65537;
  }
  o->pos = pos;
  give_row(o, row);
  return 0;
}

// libref is 8 characters of name followed by 8 for the handle written here. data and length go
// both ways: the caller's path comes in and the configured data goes out, so the path has to be
// copied before they are overwritten.
hs_rc_t s_assign(void *, char *libref, const char *, void **data, int32_t *length, void *, int32_t *, void **,
                 int64_t *v1, int32_t *libflags, int64_t *v2, int32_t *v3) {
  g_state.assigns++;
  std::memcpy(g_state.assigned, libref, 8);
  std::memcpy(libref + 8, "LIBHNDL1", 8);
  // Once STUB_GRIDMAX paths are kept, a further assignment keeps the ordinary handle written
  // above.
  if (g_gridlib && g_state.ngridpaths < STUB_GRIDMAX) {
    // The path arrives as the assignment's data; the library handle names where it is kept.
    int n = g_state.ngridpaths++;
    // At most 255 bytes are taken, which leaves room for the terminator in the 256-byte path.
    int32_t len = *length < 255 ? *length : 255;
    if (*data != nullptr && len > 0) {
      std::memcpy(g_state.gridpaths[n], *data, static_cast<size_t>(len));
    } else if (!g_dbq.empty()) {
      len = static_cast<int32_t>(std::min<size_t>(g_dbq.size(), 255));
      std::memcpy(g_state.gridpaths[n], g_dbq.data(), static_cast<size_t>(len));
    }
    g_state.gridpaths[n][len] = '\0';
    // Records the length as the caller gave it, before clipping and even when the path came from
    // g_dbq: a 300-byte path is stored as 255 bytes with 300 noted here.
    g_state.gridpathlens[n] = *length;
    char handle[16];
    // Four digits make the handle exactly 8 characters, the form grid_path parses back. n is below
    // STUB_GRIDMAX, so the modulo leaves it unchanged.
    std::snprintf(handle, sizeof handle, "GRID%04d", n % 10000);
    std::memcpy(libref + 8, handle, 8);
  }
  *data = g_state.data;
  *length = g_state.datalen;
  *v1 = 11;
  *v2 = 22;
  *v3 = 33;
  *libflags = g_gridlib ? 0x1000 : 0;
  // Without this reset the next assignment would become a grid library, or take this path, without
  // having asked.
  g_gridlib = false;
  g_dbq.clear();
  // A configured failure is reported only after the counts and outputs are set, so a test can
  // still see what was handed in.
  return g_state.assign_status;
}

hs_rc_t s_deassign(void *, const char *libref) {
  g_state.deassigns++;
  std::memcpy(g_state.deassigned, libref, 8);
  return 0;
}

// Handles one option per call and reports in used how many tokens it took: 3 for KEY=VALUE, 1 for
// a bare key, 0 for the refused key BAD.
hs_rc_t s_libopt(void *, const char *, optlex_t *lex, int32_t *used, void **server) {
  optlex_tok_t *tok = optlextok(lex, 1);
  char key[40] = {};
  std::strncpy(key, tok->text, sizeof key - 1);
  if (std::strcmp(key, "BAD") == 0) {
    *used = 0;
    return static_cast<hs_rc_t>(0x80040066);
  }
  optlex_tok_t *eq = optlexback(lex, tok);
  // Only the first 16 options are recorded; later ones are still parsed and take effect.
  char *slot = g_state.nopts < 16 ? g_state.opts[g_state.nopts++] : nullptr;
  if (eq->kind != OPTLEX_PUNCT || eq->text[0] != '=') {
    if (slot != nullptr) std::snprintf(slot, 80, "%s", key);
    *used = 1;
    return 0;
  }
  optlex_tok_t *val = optlexback(lex, eq);
  if (slot != nullptr) std::snprintf(slot, 80, "%s=%s", key, val->text);
  if (std::strcmp(key, "GRIDLIB") == 0) g_gridlib = std::strcmp(val->text, "YES") == 0;
  // The token text still has its quotes, so the first and last characters are dropped: an
  // 8-character '/tmp/a' with quotes becomes the 6-character path. A value shorter than 2
  // characters is ignored.
  if (std::strcmp(key, "DBQ") == 0 && val->length >= 2) g_dbq.assign(val->text + 1, static_cast<size_t>(val->length - 2));
  // The first SERVER value wins, because a block the caller already holds is neither replaced nor
  // leaked. The block comes from malloc, to be released through s_freeblk; its text is cut at 159
  // characters.
  if (std::strcmp(key, "SERVER") == 0 && *server == nullptr) {
    char *block = static_cast<char *>(std::malloc(160));
    std::snprintf(block, 160, "%s", val->text);
    *server = block;
  }
  *used = 3;
  return 0;
}

// Counts each call, including one with null, for which free does nothing.
hs_rc_t s_freeblk(void *block) {
  g_state.freeblks++;
  std::free(block);
  return 0;
}

hs_rc_t s_exist(void *, void *nb, int32_t, void *) {
  auto *b = static_cast<xo_nameblk_t *>(nb);
  if (const char *path = grid_path(b->libhandle)) {
    // A grid library's table exists when it opens; it holds no views or other kinds.
    if (std::memcmp(b->type, "DATA    ", 8) != 0) return static_cast<hs_rc_t>(0x80040011);
    void *table = nullptr;
    int32_t reclen = 0;
    // Existence is probed by opening the table and closing it at once. Whatever status a failed
    // open gives, the caller sees the one not-found answer, and the probe does not add to
    // gridopens or gridcloses.
    if (g_state.gridops->open(g_state.gridops->ctx, path, b->name, 0x1, &table, &reclen) != 0)
      return static_cast<hs_rc_t>(0x80040011);
    g_state.gridops->close(g_state.gridops->ctx, table);
    return 0;
  }
  return find(b->name, b->type) != nullptr ? 0 : static_cast<hs_rc_t>(0x80040011);
}

hs_rc_t s_del(void *, void *nb, int32_t) {
  auto *b = static_cast<xo_nameblk_t *>(nb);
  if (const char *path = grid_path(b->libhandle)) {
    // Counted before the routine runs, so refused deletes are included.
    g_state.griddels++;
    return g_state.gridops->del(g_state.gridops->ctx, path, b->name);
  }
  stub_member *m = find(b->name, b->type);
  if (m == nullptr) return static_cast<hs_rc_t>(0x80040011);
  if (m->locked) return static_cast<hs_rc_t>(0x80040013);
  // Only the mark is cleared; the old contents stay until s_open claims the slot and zeroes it.
  m->used = 0;
  return 0;
}

// A grid handle goes to the test's open routine, with the request flags passed on unchanged; other
// handles search the in-memory members. A failed open leaves the caller's member pointer and the
// open counts untouched.
hs_rc_t s_open(void *, void **member, void *request, void *) {
  auto *req = static_cast<xo_openreq_t *>(request);
  if (const char *path = grid_path(req->nb.libhandle)) {
    void *table = nullptr;
    int32_t reclen = 0;
    hs_rc_t rc = g_state.gridops->open(g_state.gridops->ctx, path, req->nb.name, req->flags, &table, &reclen);
    if (rc != 0) return rc;
    auto *o = new (std::nothrow) stub_open{};
    o->table = table;
    o->reclen = reclen;
    o->flags = req->flags;
    *member = o;
    g_state.gridopens++;
    return 0;
  }
  stub_member *m = find(req->nb.name, req->nb.type);
  // Flag 0x2 creates a missing member in the first free slot. An existing member is opened as it
  // is and keeps its rows; with all 8 slots in use m stays null and the open is refused below.
  if (m == nullptr && (req->flags & 0x2)) {
    for (auto &slot : g_state.members) {
      if (!slot.used) {
        std::memset(&slot, 0, sizeof slot);
        slot.used = 1;
        std::memcpy(slot.name, req->nb.name, 32);
        std::memcpy(slot.type, req->nb.type, 8);
        // s_append copies this many bytes into the 64-byte lastrow, so a member a test sets up
        // with its own reclen must stay within 64.
        slot.reclen = 16;
        m = &slot;
        break;
      }
    }
  }
  if (m == nullptr) return static_cast<hs_rc_t>(0x8004000A);
  if (req->viewcursor != nullptr) g_state.viewcursor_seen++;
  auto *o = new (std::nothrow) stub_open{};
  o->m = m;
  o->flags = req->flags;
  *member = o;
  g_state.opens++;
  return 0;
}

// The index lists handed out, by open: the statistics routine gets an index alone and finds its table here.
std::vector<std::pair<const xik_key_t *, stub_open *>> g_keyowner;
// Drops every key recorded for this open. s_ikstat follows the stored pointer, so no entry may
// outlive its stub_open.
void forget_keys(const stub_open *o) {
  std::erase_if(g_keyowner, [o](const auto &e) { return e.second == o; });
}

// For a grid table the object is deleted and the close counted even when the close routine reports
// a failure, which is passed on. The close mode is recorded for in-memory members only.
hs_rc_t s_close(void *member, int32_t mode) {
  auto *o = static_cast<stub_open *>(member);
  // Has to come before either delete, while the key list can still be matched to this open.
  forget_keys(o);
  if (o->table != nullptr) {
    hs_rc_t rc = g_state.gridops->close(g_state.gridops->ctx, o->table);
    delete o;
    g_state.gridcloses++;
    return rc;
  }
  delete o;
  g_state.closes++;
  g_state.last_close_mode = mode;
  return 0;
}

// Has to agree with the two columns s_colinfo describes and the column count s_meminfo stores.
hs_rc_t s_ncols(void *, int32_t *count) {
  *count = 2;
  return 0;
}

// Writes two blank-padded 32-character names, A at offset 0 and B at offset 48, and points ptrs at
// them inside the caller's buffer. The buffer needs at least 80 bytes; bytes 32 to 47 are left
// alone.
hs_rc_t s_colinfo(void *, void *desc, void **ptrs) {
  auto *d = static_cast<char *>(desc);
  std::memset(d, ' ', 32);
  d[0] = 'A';
  std::memset(d + 48, ' ', 32);
  d[48] = 'B';
  ptrs[0] = d;
  ptrs[1] = d + 48;
  return 0;
}

// Only the latest row's bytes are kept, in lastrow; reads make rows from their number. After three
// appends the reads give 1, 2 and 3, whatever was appended.
hs_rc_t s_append(void *member, void **row) {
  auto *o = static_cast<stub_open *>(member);
  std::memcpy(o->m->lastrow, *row, static_cast<size_t>(o->m->reclen));
  o->m->nrows++;
  g_state.appends++;
  *row = o->row;  // the next row goes into the engine's buffer
  return 0;
}

// The code decides how much is written: 624 bytes for code 1, 8 bytes for row counts, and
// otherwise mostly a 32-bit word, so the caller's buffer must match the code.
hs_rc_t s_meminfo(void *member, int32_t code, void *value) {
  auto *o = static_cast<stub_open *>(member);
  if (o->table != nullptr) {
    if (code == 1) {
      auto *a = static_cast<unsigned char *>(value);
      std::memset(a, 0, 624);
      std::memcpy(a + 86, "DATA    ", 8);
      int64_t reclen = o->reclen, nrows = 0;
      g_state.gridops->info(g_state.gridops->ctx, o->table, 78, &nrows);
      // The fields of this block sit at offsets such as 350 that are not multiples of 8, so they
      // are copied bytewise rather than stored through a typed pointer.
      std::memcpy(a + 350, &reclen, 8);
      std::memcpy(a + 358, &nrows, 8);
      return 0;
    }
    int64_t v = 0;
    // Code 2 asks for the row count, which the grid routines know as code 78, so it is translated
    // first.
    hs_rc_t rc = g_state.gridops->info(g_state.gridops->ctx, o->table, code == 2 ? 78 : code, &v);
    if (rc != 0) return rc;
    // Row counts and the compression name (code 49) are 8-byte answers; the other codes a 32-bit word.
    if (code == 2 || code == 49 || code == 78 || code == 79) {
      std::memcpy(value, &v, 8);
    } else {
      // Writing all 8 bytes here would run past a caller's 32-bit word.
      int32_t w = static_cast<int32_t>(v);
      std::memcpy(value, &w, 4);
    }
    return 0;
  }
  if (code == 1) {
    auto *a = static_cast<unsigned char *>(value);
    std::memset(a, 0, 624);
    int32_t ncols = 2;
    std::memcpy(a + 74, &ncols, 4);
    std::memcpy(a + 86, o->m->type, 8);
    int16_t ll = 5;
    std::memcpy(a + 94, &ll, 2);
    std::memcpy(a + 96, "LABEL", 5);
    int64_t reclen = o->m->reclen;
    std::memcpy(a + 350, &reclen, 8);
    std::memcpy(a + 358, &o->m->nrows, 8);
    return 0;
  }
  if (code == 2) {
    std::memcpy(value, &o->m->nrows, 8);
    return 0;
  }
  if (code == 4) {
    int32_t v = 7;
    std::memcpy(value, &v, 4);
    return 0;
  }
  // Codes 1, 2 and 4 have returned by now, so only the others are logged, up to the first 32.
  if (g_state.nmeminfo < 32) g_state.meminfo_codes[g_state.nmeminfo++] = code;
  // The answer is derived from the code, so a test can tell which one was asked: code 12 gives
  // 120.
  int32_t v = code * 10;
  std::memcpy(value, &v, 4);
  return 0;
}

// Only a negative load_status is returned; zero or a positive one ends in 0. A row address is
// supplied only when the test asked for it and the caller brought none.
hs_rc_t s_load(void *member, void **row) {
  auto *o = static_cast<stub_open *>(member);
  g_state.loads++;
  if (g_state.load_status < 0) return g_state.load_status;
  if (g_state.load_gives_row && *row == nullptr) *row = o->row;
  return 0;
}

// The next row of a grid library's table (the next one its clause keeps, when it took one).
hs_rc_t grid_next(stub_open *o, void **row) {
  for (;;) {
    const void *data = nullptr;
    hs_rc_t rc = g_state.gridops->read(g_state.gridops->ctx, o->table, o->pos + 1, &data);
    if (rc != 0) {
      *row = nullptr;
      return rc;
    }
    // The position moves on before the clause is checked, so a dropped row is not read again. It
    // counts table rows, not kept ones: if only rows 2 and 5 are kept, the first call ends at
    // position 2 and the second at 5. A failed read leaves it in place.
    o->pos++;
    if (o->filtered && g_state.gridops->keep != nullptr && !g_state.gridops->keep(g_state.gridops->ctx, o->table, data))
      continue;
    *row = const_cast<void *>(data);
    return 0;
  }
}

// A WHERE clause: a grid library's table takes it through its routine; any other member keeps its rows
// (0x40002: the caller filters them).
hs_rc_t s_where(void *member, const void *tree) {
  auto *o = static_cast<stub_open *>(member);
  g_state.wheres++;
  g_state.last_where = tree;
  if (o->table == nullptr || g_state.gridops->where == nullptr) return static_cast<hs_rc_t>(0x00040002);
  const hs_rc_t rc = g_state.gridops->where(g_state.gridops->ctx, o->table, tree);
  // Set only when the table accepts the clause. Nothing clears it while the table is open, so a
  // later refused clause leaves the skipping on.
  if (rc == 0) o->filtered = 1;
  return rc;
}

hs_rc_t s_order(void *, int32_t mode, int32_t n, const int32_t *keys, int32_t *result) {
  g_state.orders++;
  g_state.order_mode = mode;
  g_state.order_n = n;
  // Keeps the first 8 keys, while order_n holds the full count the caller gave.
  for (int32_t i = 0; i < n && i < 8; ++i) g_state.order_keys[i] = keys[i];
  // The request is recorded before this, so a refused order can still be inspected.
  if (g_state.order_status != 0) return g_state.order_status;
  // stub_reset leaves order_result at 0, so a test that wants the caller's word left untouched has
  // to set -1 itself.
  if (result != nullptr && g_state.order_result != -1) *result = g_state.order_result;
  return 0;
}

hs_rc_t s_whmode(void *, int32_t mode) {
  g_state.whmodes++;
  g_state.last_whmode = mode;
  return 0;
}

hs_rc_t s_getrow(void *member, void **row) {
  auto *o = static_cast<stub_open *>(member);
  g_state.reads++;
  if (o->table != nullptr) return grid_next(o, row);
  return at_pos(o, o->pos + 1, row);
}

// Reads just as s_getrow does but has its own counter, so a test can tell which operation the host
// used.
hs_rc_t s_readnext(void *member, void **row, int64_t *) {
  g_state.readnexts++;
  auto *o = static_cast<stub_open *>(member);
  if (o->table != nullptr) return grid_next(o, row);
  return at_pos(o, o->pos + 1, row);
}

// For a grid table the position is set to one before the wanted row, because grid_next reads the
// row after it: '@' with 5 sets 4 and reads row 5, and '&' with 2 from position 3 sets 5 and reads
// row 6. On a filtered table the result is the first kept row from there on.
hs_rc_t s_getbyreq(void *member, hpde_req_t *req, void **row) {
  auto *o = static_cast<stub_open *>(member);
  g_state.last_req = req->letter;
  g_state.last_req_value = req->value;
  if (o->table != nullptr) {
    switch (req->letter) {
      case 'n': break;
      case '&': o->pos += req->value; break;
      case '@': case '#': case '\0': o->pos = req->value - 1; break;
      default: o->pos -= 1; break;
    }
    // Keeps the next read at row 1 or later. Rereading before anything was read gives -1, which
    // becomes 0 and delivers row 1, whereas an in-memory member answers 65537 in that case.
    if (o->pos < 0) o->pos = 0;
    return grid_next(o, row);
  }
  switch (req->letter) {
    case 'n': return at_pos(o, o->pos + 1, row);
    case '&': return at_pos(o, o->pos + req->value + 1, row);
    case '@': case '#': case '\0': return at_pos(o, req->value, row);
    default: return at_pos(o, o->pos, row);
  }
}

hs_rc_t s_write(void *, void *) {
  g_state.writes++;
  return g_state.write_status;
}

hs_rc_t s_obsio(void *member, hpde_req_t *req) {
  auto *o = static_cast<stub_open *>(member);
  g_state.last_req = req->letter;
  g_state.last_req_value = req->value;
  // Rewinds, so the next sequential read delivers row 1; other letters are only recorded.
  if (req->letter == 'd') o->pos = 0;
  return 0;
}

hs_rc_t s_force(void *member, int32_t code) {
  g_state.force_code = code;
  auto *o = static_cast<stub_open *>(member);
  // The member may be null; then, as for an in-memory member, the code is recorded and 0 returned.
  if (o != nullptr && o->table != nullptr) {
    g_state.gridforces++;
    return g_state.gridops->force(g_state.gridops->ctx, o->table, code);
  }
  return 0;
}

hs_rc_t s_ufopen(void *, void **cursor, void *request) {
  auto *req = static_cast<xc_openreq_t *>(request);
  stub_member *m = find(req->nb.name, req->nb.type);
  if (m == nullptr) return static_cast<hs_rc_t>(0x80040011);
  *cursor = new (std::nothrow) stub_cursor{m, 0};
  // Goes up here and down in s_ufclose, so it shows the cursors still open and not a total.
  g_state.cursors_open++;
  return 0;
}

hs_rc_t s_ufclose(void *cursor, int32_t) {
  delete static_cast<stub_cursor *>(cursor);
  g_state.cursors_open--;
  return 0;
}

hs_rc_t s_ufread(void *cursor, void *buffer, int64_t *length) {
  auto *c = static_cast<stub_cursor *>(cursor);
  if (c->reads++ > 0) return 65537;
  // length brings the buffer size in and takes the byte count out: 200 becomes 120, the whole
  // header, while 64 stays 64.
  int64_t n = *length < 120 ? *length : 120;
  std::memcpy(buffer, c->m->header, static_cast<size_t>(n));
  *length = n;
  return 0;
}

// Only the blank-padded name FORMATS exists. The handle is a small heap object with no content of
// interest, released by s_catclose.
hs_rc_t s_catopen(void *, const char *, const char *name, int32_t, int16_t, void **cat) {
  if (std::memcmp(name, "FORMATS                         ", 32) != 0) return static_cast<hs_rc_t>(0x80040011);
  *cat = new (std::nothrow) int(1);
  g_state.catopens++;
  return 0;
}

hs_rc_t s_catclose(void *cat, int32_t) {
  delete static_cast<int *>(cat);
  g_state.catcloses++;
  return 0;
}

hs_rc_t s_entopen(void *, const char *rec, int16_t, int32_t, void *, int32_t, void **entry) {
  // The record starts with 8 characters of type and 32 of name. Both are noted before the name is
  // checked, so a lookup that fails is visible too.
  std::memcpy(g_state.last_enttype, rec, 8);
  std::memcpy(g_state.last_entname, rec + 8, 32);
  // Compares 7 characters only, so a longer name that starts with MISSING is refused as well.
  if (std::memcmp(rec + 8, "MISSING", 7) == 0) return static_cast<hs_rc_t>(0x80040011);
  *entry = new (std::nothrow) stub_entry{g_state.entry_records};
  g_state.entopens++;
  return 0;
}

hs_rc_t s_entclose(void *entry, int32_t) {
  delete static_cast<stub_entry *>(entry);
  g_state.entcloses++;
  return 0;
}

hs_rc_t s_rdrec(void *entry, void *buffer, int32_t *length, int16_t *value) {
  auto *e = static_cast<stub_entry *>(entry);
  if (e->left <= 0) return 65537;
  // The records count down: with 3 configured, the reads give REC3, REC2 and REC1, then 65537.
  // Counts of 1 to 9 keep the text at the 4 characters reported as its length.
  std::snprintf(static_cast<char *>(buffer), 16, "REC%d", e->left--);
  *length = 4;
  *value = 9;
  return 0;
}

// The index key list and statistics: a grid library's table answers through its routines; a member of
// the stub's own has no indexes (an empty list).
hs_rc_t s_ikobtn(void *member, xik_key_t **list) {
  auto *o = static_cast<stub_open *>(member);
  g_state.keylists++;
  if (o->table != nullptr) {
    if (g_state.gridops->keys == nullptr) return XIK_RC_NOOP;
    const hs_rc_t rc = g_state.gridops->keys(g_state.gridops->ctx, o->table, list);
    // Done whatever the status, so a repeated request replaces this open's keys instead of adding
    // them twice.
    forget_keys(o);
    if (rc == 0)
      for (const xik_key_t *k = *list; k != nullptr; k = k->next) g_keyowner.emplace_back(k, o);
    return rc;
  }
  *list = nullptr;
  return 0;
}

hs_rc_t s_ikstat(const xik_key_t *key, xik_stat_t *stats) {
  stub_open *o = nullptr;
  // Keys match by address, not by content, so the caller must pass a node of the list s_ikobtn
  // gave out while that table is still open.
  for (const auto &e : g_keyowner)
    if (e.first == key) o = e.second;
  g_state.keystats++;
  if (o != nullptr && o->table != nullptr) {
    if (g_state.gridops->keystat == nullptr) return XIK_RC_NOOP;
    return g_state.gridops->keystat(g_state.gridops->ctx, o->table, key, stats);
  }
  return static_cast<hs_rc_t>(0x80040011);
}

// Member directory listings: the used members in table order.
struct stub_dir {
  int next;
};

hs_rc_t s_diropen(void *, void *, void **dir) {
  *dir = new (std::nothrow) stub_dir{0};
  return 0;
}

// Reads the live member table and resumes at the stored index. With slots 0 and 2 in use it gives
// slot 0, then slot 2, then 65537.
hs_rc_t s_dirread(void *dir, char *name32, char *type8) {
  auto *d = static_cast<stub_dir *>(dir);
  while (d->next < 8 && !g_state.members[d->next].used) d->next++;
  if (d->next >= 8) return 65537;
  const stub_member &m = g_state.members[d->next++];
  std::memcpy(name32, m.name, 32);
  std::memcpy(type8, m.type, 8);
  return 0;
}

hs_rc_t s_dirclose(void *dir, int32_t) {
  delete static_cast<stub_dir *>(dir);
  return 0;
}

void clus_note(const char *cluster32, const char *member32, int32_t ops, void *options) {
  g_state.clus_calls++;
  g_state.clus_op = ops;
  // The fields hold 33 bytes and the names 32, so clearing first leaves a terminator, and a null
  // name reads as "".
  std::memset(g_state.clus_cluster, 0, sizeof g_state.clus_cluster);
  std::memset(g_state.clus_member, 0, sizeof g_state.clus_member);
  if (cluster32 != nullptr) std::memcpy(g_state.clus_cluster, cluster32, 32);
  if (member32 != nullptr) std::memcpy(g_state.clus_member, member32, 32);
  g_state.clus_had_options = options != nullptr;
}

hs_rc_t s_clus(const char *, const char *cluster32, const char *member32, int32_t ops, void *options) {
  // Refused before anything is noted, so clus_calls counts only the requests taken.
  if (!g_state.clus_on) return static_cast<hs_rc_t>(0x8001000B);
  clus_note(cluster32, member32, ops, options);
  g_state.clus_listlen = 0;
  return 0;
}

hs_rc_t s_dclus(const char *, const char *cluster32, const char *member32, const char *list, int32_t listlen,
                int32_t ops, void *options, void *) {
  if (!g_state.clus_on) return static_cast<hs_rc_t>(0x8001000B);
  clus_note(cluster32, member32, ops, options);
  // A null list is recorded as -1, which sets it apart from an empty list of length 0.
  g_state.clus_listlen = list != nullptr ? listlen : -1;
  // The filler shows where the copied bytes end. At most 64 are copied, while clus_listlen keeps
  // the length given.
  std::memset(g_state.clus_list, 0x7f, sizeof g_state.clus_list);
  if (list != nullptr && listlen > 0)
    std::memcpy(g_state.clus_list, list, static_cast<size_t>(std::min<int32_t>(listlen, sizeof g_state.clus_list)));
  return 0;
}

hs_rc_t s_truncate(void *, const void *request) {
  auto *b = static_cast<const xo_nameblk_t *>(request);
  stub_member *m = find(b->name, b->type);
  if (m == nullptr) return static_cast<hs_rc_t>(0x80040011);
  g_state.truncates++;
  // Only the row count goes; the record length and the last appended row stay.
  m->nrows = 0;
  return 0;
}

hs_rc_t s_rename(void *, const void *from, const void *to) {
  auto *a = static_cast<const xo_nameblk_t *>(from);
  auto *b = static_cast<const xo_nameblk_t *>(to);
  stub_member *m = find(a->name, a->type);
  if (m == nullptr) return static_cast<hs_rc_t>(0x80040011);
  // The new name is checked with the old member's type; the type in the target block is not used.
  // Renaming a member to its own name is refused too, because the lookup finds the member itself.
  if (find(b->name, a->type) != nullptr) return static_cast<hs_rc_t>(0x80040013);
  g_state.renames++;
  std::memcpy(m->name, b->name, 32);
  return 0;
}

// SQL pass-through: the routines slot 109 hands a host, counting what they were asked.
hs_rc_t sq_connect(sqp_conn_t *c) {
  g_state.sq_connects++;
  // The text comes with a length, so the precision limits what is read, and a null text is
  // recorded as empty. The capture happens before the status is returned, so refused connects are
  // recorded too.
  std::snprintf(g_state.sq_last_opts, sizeof g_state.sq_last_opts, "%.*s", static_cast<int>(c->connlen),
                c->conntext != nullptr ? c->conntext : "");
  std::snprintf(g_state.sq_last_alias, sizeof g_state.sq_last_alias, "%.*s", static_cast<int>(c->aliaslen), c->alias);
  return g_state.sq_connect_status;
}
hs_rc_t sq_disconnect(sqp_conn_t *) {
  g_state.sq_disconnects++;
  return 0;
}
hs_rc_t sq_terminate(sqp_module_t *) {
  g_state.sq_terminates++;
  return 0;
}
hs_rc_t sq_execute(sqp_conn_t *, const char *text, int32_t n) {
  g_state.sq_executes++;
  std::snprintf(g_state.sq_last_exec, sizeof g_state.sq_last_exec, "%.*s", static_cast<int>(n), text);
  return g_state.sq_exec_status;
}
int32_t sq_never(const char *, int32_t) { return 0; }
// Only its address matters; nothing is allocated for a statement, so sq_freestmt has nothing to
// release and just counts.
int g_sqstmt;  // the statement handle every prepare answers
// The handle and column count go out even when sq_prep_status reports a failure.
hs_rc_t sq_prepare(sqp_conn_t *, const char *text, int32_t n, void **stmt, int32_t *ncols) {
  g_state.sq_prepares++;
  std::snprintf(g_state.sq_last_query, sizeof g_state.sq_last_query, "%.*s", static_cast<int>(n), text);
  *stmt = &g_sqstmt;
  *ncols = g_state.sq_ncols;
  return g_state.sq_prep_status;
}
hs_rc_t sq_describe(void *, hpde_sqlcol_t *cols, int32_t ncols, int32_t tabbit) {
  g_state.sq_describes++;
  g_state.sq_last_tabbit = tabbit;
  for (int32_t i = 0; i < ncols; ++i) {
    hpde_sqlcol_t &c = cols[i];
    // The index is 0-based and the names 1-based, so COL1 and COL3 are numeric of length 8 and
    // COL2 is character of length 4.
    const bool num = i % 2 == 0;
    c.type = num ? 1 : 2;
    c.length = num ? 8 : 4;
    c.namelen = static_cast<int16_t>(std::snprintf(c.name, sizeof c.name, "COL%d", i + 1));
    std::memcpy(c.format, "BEST", 4);
    c.formatlen = 4;
    c.formatw = 12;
  }
  return 0;
}
hs_rc_t sq_freestmt(void *) {
  g_state.sq_frees++;
  return 0;
}
hs_rc_t sq_fill(sqp_module_t *m, void *) {
  g_state.sq_fills++;
  // A configured failure returns before any routine is set, so the module's operations stay as the
  // host passed them.
  if (g_state.sq_fill_status != 0) return g_state.sq_fill_status;
  m->ops.connect = reinterpret_cast<hpde_fn_t>(sq_connect);
  m->ops.disconnect = reinterpret_cast<hpde_fn_t>(sq_disconnect);
  m->ops.terminate = reinterpret_cast<hpde_fn_t>(sq_terminate);
  m->ops.execute = reinterpret_cast<hpde_fn_t>(sq_execute);
  m->ops.prepare = reinterpret_cast<hpde_fn_t>(sq_prepare);
  m->ops.describe = reinterpret_cast<hpde_fn_t>(sq_describe);
  m->ops.freestmt = reinterpret_cast<hpde_fn_t>(sq_freestmt);
  // Unless a test asks for replacements, the two query tests the module already has are left in
  // place.
  if (g_state.sq_replace_tests != 0) {
    m->ops.isquery = reinterpret_cast<hpde_fn_t>(sq_never);
    m->ops.notquery = reinterpret_cast<hpde_fn_t>(sq_never);
  }
  if (g_state.sq_noshare != 0) m->flags |= SQP_MOD_NOSHARE;
  return 0;
}

// The cast drops the signature, so the compiler cannot check a routine against its slot; each one
// must match exactly what the host calls through that number.
template <typename F>
void put(int slot, F fn) {
  g_vector.slot[slot] = reinterpret_cast<hpde_fn_t>(fn);
}

hs_rc_t entry(const char *name, int32_t version, xh_engblk_t *block) {
  g_state.entries++;
  g_state.version = version;
  g_state.entry_name = name;
  // Copied before the block is changed, so words shows what the host passed in. The block must be
  // at least as large as the 12 pointers read here.
  std::memcpy(g_state.words, block, sizeof g_state.words);
  // A configured refusal goes out both in the result word and as the return value, and leaves the
  // vector, caps and anchor of the block unset.
  if (g_state.entry_status != 0) {
    *block->result = g_state.entry_status;
    return g_state.entry_status;
  }
  put(HPDE_ASSIGN, s_assign);
  put(HPDE_DEASSIGN, s_deassign);
  put(HPDE_LIBOPT, s_libopt);
  put(HPDE_FREEBLK, s_freeblk);
  put(HPDE_MEMDEL, s_del);
  put(HPDE_MEMEXIST, s_exist);
  put(HPDE_OPEN, s_open);
  put(HPDE_CLOSE, s_close);
  put(HPDE_NCOLS, s_ncols);
  put(HPDE_COLINFO, s_colinfo);
  put(HPDE_APPEND, s_append);
  put(HPDE_MEMINFO, s_meminfo);
  put(HPDE_LOAD, s_load);
  put(HPDE_GETROW, s_getrow);
  put(HPDE_GETBYREQ, s_getbyreq);
  put(HPDE_WRITE, s_write);
  put(HPDE_OBSIO, s_obsio);
  put(HPDE_FORCE, s_force);
  put(HPDE_UFOPEN, s_ufopen);
  put(HPDE_UFCLOSE, s_ufclose);
  put(HPDE_UFREAD, s_ufread);
  put(HPDE_CATOPEN, s_catopen);
  put(HPDE_CATCLOSE, s_catclose);
  put(HPDE_CATENTOPEN, s_entopen);
  put(HPDE_CATENTCLOSE, s_entclose);
  put(HPDE_CATRDREC, s_rdrec);
  put(HPDE_READNEXT, s_readnext);
  put(HPDE_IKOBTN, s_ikobtn);
  put(HPDE_IKSTAT, s_ikstat);
  put(12, s_rename);
  put(13, s_diropen);
  put(14, s_dirread);
  put(15, s_dirclose);
  put(121, s_truncate);
  put(123, s_clus);
  put(126, s_dclus);
  put(HPDE_WHERE, s_where);
  put(52, s_order);
  put(118, s_whmode);
  put(109, sq_fill);
  block->vector = &g_vector;
  // The host gets a pointer into g_state, so a later change by a test, or the clearing in
  // stub_reset, shows through it.
  block->caps = g_state.caps;
  block->anchor = g_anchor;
  *block->result = 0;
  return 0;
}

}  // namespace

// Clears what the tests configure and count; the entry's record stays.
extern "C" stub_state *stub_reset(void) {
  // An engine's entry may run only once while its module stays loaded, so its record has to
  // survive the clearing. Everything else becomes zero, including members, kept paths and gridops,
  // after which an old GRID handle counts as an ordinary library.
  stub_state keep = g_state;
  std::memset(&g_state, 0, sizeof g_state);
  g_state.entries = keep.entries;
  g_state.version = keep.version;
  g_state.entry_name = keep.entry_name;
  std::memcpy(g_state.words, keep.words, sizeof g_state.words);
  return &g_state;
}

// Both names lead to the same routine and state within one loaded module; entry_name tells which
// was called last.
extern "C" hs_rc_t vorneng(int32_t version, xh_engblk_t *block) { return entry("vorneng", version, block); }
extern "C" hs_rc_t vorndsv(int32_t version, xh_engblk_t *block) { return entry("vorndsv", version, block); }
