// Re-creation of a full section's table through SQL: the checks that keep names read from a backup file
// plain names, the quoting of labels, the CREATE TABLE and create index statements, and CreateDS, which
// keeps the connection in step with the table's encoding and locale and performs them.
#include <cstdio>
#include <cstring>

#include "bkmsg.h"
#include "kxql.h"
#include "rs.h"

namespace {

int32_t get32(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

int64_t get64(const uint8_t *p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool alnum(char c) { return alpha(c) || (c >= '0' && c <= '9'); }

// Appends "\" and the name when it is a plain name; false (and *what the name) when it is not.
bool name(std::string *out, const char *text, int len, std::string *what) {
  if (!rsplainname(text, len)) {
    what->assign(text, static_cast<size_t>(len < 0 ? 0 : (len > 32 ? 32 : len)));
    return false;
  }
  *out += '\\';
  out->append(text, static_cast<size_t>(len));
  return true;
}

// " informat=" or " format=" with the name and "w.d", or "." alone when the width is not positive.
bool fmtclause(std::string *out, const char *key, const char *text, int len, int32_t w, int32_t d,
               std::string *what) {
  if (len <= 0 && w <= 0) return true;
  if (len > 0 && !rsfmtname(text, len)) {
    what->assign(text, static_cast<size_t>(len));
    return false;
  }
  *out += key;
  out->append(text, static_cast<size_t>(len > 0 ? len : 0));
  char wd[32];
  if (w > 0)
    std::snprintf(wd, sizeof wd, "%d.%d", static_cast<int>(w), static_cast<int>(d));
  else
    std::snprintf(wd, sizeof wd, ".");
  *out += wd;
  return true;
}

}  // namespace

bool rsplainname(const char *text, int len) {
  if (text == nullptr || len < 1 || len > 32 || !alpha(text[0])) return false;
  for (int i = 1; i < len; ++i)
    if (!alnum(text[i])) return false;
  return true;
}

bool rsfmtname(const char *text, int len) {
  if (text != nullptr && len > 1 && text[0] == '$') return rsplainname(text + 1, len - 1);
  return rsplainname(text, len);
}

void rsquote(std::string *out, const char *text, int len) {
  const std::string l(text, static_cast<size_t>(len));
  const char q = l.find('\'') != std::string::npos ? '"' : '\'';
  *out += q;
  for (char c : l) {
    *out += c;
    if (c == q) *out += q;
  }
  *out += q;
}

hs_rc_t rscrstmt(const bk_section_t &s, std::string *out, std::string *what) {
  const bk_tblent_t &e = s.ent;
  const uint8_t *h = s.attr.header;
  out->clear();
  *out += "CREATE TABLE ";
  if (!name(out, e.name, e.namelen, what)) return BK_RC_BAD;
  char t[64];
  std::snprintf(t, sizeof t, " [IOBLOCKSIZE=%d ", static_cast<int>(get32(h + 52)));
  *out += t;
  const int64_t part = get64(h + 24);
  if (part != 0) {
    std::snprintf(t, sizeof t, "PARTSIZE=%lld ", static_cast<long long>((part + 1048575) / 1048576));
    *out += t;
  }
  const uint32_t flags = static_cast<uint32_t>(get32(h + 188));
  if (flags & 0x1) {
    // The codec's name: its characters before the first blank, which must be a plain name.
    const char *c = reinterpret_cast<const char *>(h + 80);
    int n = 0;
    while (n < 8 && c[n] != ' ' && c[n] != '\0') ++n;
    if (!rsplainname(c, n)) {
      what->assign(c, static_cast<size_t>(n));
      return BK_RC_BAD;
    }
    *out += "COMPRESS=";
    out->append(c, static_cast<size_t>(n));
    *out += ' ';
  }
  int16_t ll;
  std::memcpy(&ll, h + 236, 2);
  if (ll > 256) ll = 256;
  const char *label = reinterpret_cast<const char *>(h + 238);
  // A table option's value ends at its first closing quote and a doubled quote is refused there, so a label
  // holding both kinds is left out: the table's header copy gives it back when the rows are finished.
  if (ll > 0) {
    const std::string l(label, static_cast<size_t>(ll));
    if (l.find('\'') == std::string::npos || l.find('"') == std::string::npos) {
      *out += " label=";
      rsquote(out, label, ll);
      *out += ' ';
    }
  }
  if (flags & 0x8000) {
    *out += "minmaxvarlist=(";
    for (const bk_coldesc_t &c : s.cols) {
      if (!(c.flags & 0x1000)) continue;
      if (!name(out, c.name, c.namelen, what)) return BK_RC_BAD;
      out->erase(out->size() - static_cast<size_t>(c.namelen) - 1, 1);  // the list takes bare names
      *out += ' ';
    }
    *out += ")";
  }
  *out += "](";
  for (size_t i = 0; i < s.cols.size(); ++i) {
    const int32_t k = static_cast<int32_t>(i);
    if (k == e.bk1 || k == e.bk2 || k == e.bk3) continue;
    const bk_coldesc_t &c = s.cols[i];
    if (!name(out, c.name, c.namelen, what)) return BK_RC_BAD;
    std::snprintf(t, sizeof t, c.type == 1 ? " numeric(%d)" : " char(%d)", static_cast<int>(c.length));
    *out += t;
    if (c.labellen > 0) {
      *out += " label=";
      rsquote(out, c.label, c.labellen);
    }
    if (!fmtclause(out, " informat=", c.infmt, c.infmtlen, c.infmtw, c.infmtd, what)) return BK_RC_BAD;
    if (!fmtclause(out, " format=", c.fmt, c.fmtlen, c.fmtw, c.fmtd, what)) return BK_RC_BAD;
    *out += ", ";
  }
  if (out->size() >= 2 && out->compare(out->size() - 2, 2, ", ") == 0) {
    out->resize(out->size() - 2);
    *out += ")";
  } else {
    *out += ")";
  }
  return 0;
}

hs_rc_t rsixstmt(const bk_section_t &s, size_t i, std::string *out, std::string *what) {
  const bk_section_t::index_t &x = s.indexes[i];
  out->clear();
  *out += (x.desc.flags & 0x1) ? "create unique index " : "create index ";
  if (!name(out, x.desc.name, x.desc.namelen, what)) return BK_RC_BAD;
  *out += " on ";
  if (!name(out, s.ent.name, s.ent.namelen, what)) return BK_RC_BAD;
  *out += ' ';
  if (x.desc.flags & 0x42) {
    *out += "[";
    if (x.desc.flags & 0x2) *out += "NOMISS=YES ";
    if (x.desc.flags & 0x40) {
      char t[32];
      std::snprintf(t, sizeof t, "segsize=%d ", static_cast<int>(get32(s.attr.header + 16)));
      *out += t;
    }
    *out += "]";
  }
  *out += "(";
  for (size_t k = 0; k < x.keys.size(); ++k) {
    if (!name(out, x.keys[k].name, x.keys[k].len, what)) return BK_RC_BAD;
    *out += ' ';
  }
  *out += ")";
  return 0;
}

namespace {

// Performs one statement: 0, or ERROR 19 with its text and the status.
hs_rc_t perform(kxqlcontok *conn, const std::string &stmt) {
  int32_t actions = 0;
  kxqlstmttok_t *st = nullptr;
  const int32_t rc = kxqlperform(conn, stmt.c_str(), static_cast<int32_t>(stmt.size()), &actions, &st);
  if (st != nullptr) (void)kxqlfreestok(st);
  if (rc < 0) {
    bkerror(19, -1, stmt.c_str());
    return rc;
  }
  return 0;
}

}  // namespace

hs_rc_t CreateDS(rs_tabrun_t *r, const bk_section_t &s) {
  const rs_args_t &a = *r->a;
  const bk_tblent_t &e = s.ent;
  const uint8_t *h = s.attr.header;
  // The connection follows the table's encoding and locale.
  const int32_t enc = get32(h + 168);
  std::string loc(reinterpret_cast<const char *>(h + 136), strnlen(reinterpret_cast<const char *>(h + 136), 32));
  while (!loc.empty() && loc.back() == ' ') loc.pop_back();
  if (r->conn == nullptr || enc != r->encoding || loc != r->locale) {
    if (r->conn != nullptr) (void)kxqldisconnect(r->conn);
    r->conn = nullptr;
    r->shortnum = false;
    bk_domargs_t d = r->dom;  // the connect wipes the password it is given
    const hs_rc_t rc = bkconnect(&d, enc, loc.c_str(), true, &r->conn);
    if (rc != 0) {
      r->conn = nullptr;
      r->encoding = -1;
      r->locale.clear();
      return rc;
    }
    r->encoding = enc;
    r->locale = loc;
  }
  if (!r->shortnum) {
    if (hs_rc_t rc = perform(r->conn, "reset shortnum;"); rc != 0) return rc;
    r->shortnum = true;
  }
  std::string stmt, what;
  if (rscrstmt(s, &stmt, &what) != 0) {
    bkerror(0, -1, ("a name of the backup file is not a plain name: '" + what + "'").c_str());
    return BK_RC_BAD;
  }
  if (hs_rc_t rc = perform(r->conn, stmt); rc != 0) return rc;
  if (e.nidx <= 0) return 0;
  if (a.noidx) {
    bknote(19, static_cast<int>(e.namelen), e.name);
    return 0;
  }
  for (size_t i = 0; i < s.indexes.size(); ++i) {
    if (rsixstmt(s, i, &stmt, &what) != 0) {
      bkerror(0, -1, ("a name of the backup file is not a plain name: '" + what + "'").c_str());
      return BK_RC_BAD;
    }
    if (hs_rc_t rc = perform(r->conn, stmt); rc != 0) return rc;
  }
  bknote(20, static_cast<int>(e.namelen), e.name, static_cast<int>(s.indexes.size()));
  return 0;
}
