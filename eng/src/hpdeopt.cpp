// Library and data set options: the LIBNAME and data set option parsers work one option (keyword, "=" and a
// value) at a time on the option-string lexer and fill the library connection options and the data set
// option record; the loop parses a whole LIBNAME string. Also the text helpers the options share, the
// server-settings lookup and the read-password digest.
#include "hpdeopt.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "daqvcry.h"
#include "hpdeentry.h"
#include "hsmem.h"
#include "xfmt.h"
#include "xpprint.h"
#include "zbtext.h"
#include "hpdemem.h"

namespace {

// Turns option strings into filled option records, one option at a time. A descriptor walks over
// the lexer's tokens without consuming them; the parser reports how many tokens the option took,
// and its caller then moves the lexer on by that number. hpdelibopt and hpdedsopt create the
// record when the caller has none and pass it through one_option to libopt or dsopt, which match
// the keyword and store the value. hpdeoptloop repeats this over a whole LIBNAME string and
// carries on after a failure. The records own their chains, lists and copied texts, so they have
// to be released through hpdeconfree, hpdedsfree or hpdefreeblk, which tells them apart by their
// leading tag.
constexpr hs_rc_t RC_FAILED = HPDE_RC_FAILED;
// Upper limit of a list text with its NUL: the used and capacity counts of a list are stored as
// int16_t, which ends at 32767.
constexpr int32_t STRMAX = 32767;


void freechain(hpde_namenode_t *n) {
  while (n != nullptr) {
    // The link is read before the node is released, because the node's memory may not be touched
    // afterwards.
    hpde_namenode_t *next = n->next;
    hpdepfree(n);
    n = next;
  }
}

// Blank-pads `len` bytes of text into a field of `cap` bytes.
void padcopy(char *field, int32_t cap, const char *text, int32_t len) {
  // The whole field is blanked first, so a shorter text leaves no remains of an earlier value. A
  // longer text is cut without notice; callers that must refuse it test the length beforehand.
  std::memset(field, ' ', static_cast<size_t>(cap));
  std::memcpy(field, text, static_cast<size_t>(len < cap ? len : cap));
}

// Copies at most `cap` bytes of text into a NUL-terminated field of cap + 1 bytes.
void zcopy(char *field, int32_t cap, const char *text, int32_t len) {
  int32_t n = len < cap ? len : cap;
  std::memcpy(field, text, static_cast<size_t>(n));
  field[n] = '\0';
}

// Tells hpdeoptloop which keywords carry a value that must not be printed. The comparison is exact
// and case-sensitive. A new option with a secret value has to be added here as well as in its
// parser, or a malformed value would appear in the message.
bool is_secret_keyword(const char *kw) {
  static const char *const secrets[] = {"PASSWD", "PASSWORD", "PWD", "NEWPASSWD", "NEWPASSWORD",
                                        "PW",     "READ",     "ENCRYPTKEY"};
  for (const char *s : secrets)
    if (std::strcmp(kw, s) == 0) return true;
  return false;
}

// One option being parsed: the lexer, the descriptor walking over its tokens and the tokens used so far.
struct Opt {
  optlex_t *lex;
  // The caller's token count for this option, keyword included: KEY=value counts 3. On success it
  // is how far the caller must advance; on failure it gives the position of the offending token.
  int32_t *used;
  // Its tok member remembers the current lexer token, from which the next step continues; text,
  // length and kind describe that token.
  hpde_optstr_t d;
  char kw[40];  // the keyword (empty when the first token is no word)

  bool is(const char *name) const {
    // An empty keyword matches nothing, so a token that is no word falls through every test of a
    // parser to its unknown-keyword end. The equal-length test rules out abbreviations and longer
    // words.
    return kw[0] != '\0' && zbcmp(kw, static_cast<int32_t>(std::strlen(kw)), name,
                                  static_cast<int32_t>(std::strlen(name))) == 0 &&
           std::strlen(kw) == std::strlen(name);
  }
  // Marks the descriptor's token as the offending one and sets the tokens used.
  hs_rc_t bad(int32_t n) {
    // The descriptor has to stand on the offending token when this is called, since that is the
    // token that gets the mark.
    if (d.tok != nullptr) d.tok->cmark |= 1;
    *used = n;
    return HPDE_RC_BADVALUE;
  }
  // The next token into the descriptor.
  hs_rc_t next() { return hpdeoptstr(lex, &d); }
  // "=" and the value token: 0, or the failure (bad value with tokens used 2 for a missing "=").
  hs_rc_t value(int32_t missing_eq_used = 2) {
    // Expects the descriptor on the keyword and leaves it on the value. The end of the text counts
    // as a value here and still returns 0, so a caller that accepts any kind of token has to test
    // for OPTLEX_END itself.
    hs_rc_t rc = next();
    if (rc != 0) return rc;
    if (d.kind != OPTLEX_PUNCT || d.text[0] != '=') return bad(missing_eq_used);
    rc = next();
    if (rc != 0) return rc;
    return 0;
  }
  bool word(const char *w) const { return d.kind == OPTLEX_WORD && std::strcmp(d.text, w) == 0; }
  // A number token read as a decimal integer (leading digits only).
  bool number(int64_t *v, bool signok) const {
    // The parsed digit count is dropped, so trailing characters go unnoticed here; NUMGEN, which
    // needs the whole token to be digits, does its own check.
    if (d.kind != OPTLEX_NUMBER) return false;
    int32_t count = 0;
    return zparseint(d.text, d.length, signok ? 1 : 0, &count, v) == 0;
  }
  // Any token read as a decimal integer.
  bool digits(int64_t *v) const {
    int32_t count = 0;
    return d.kind != OPTLEX_END && zparseint(d.text, d.length, 0, &count, v) == 0;
  }
  // The inner text of a quoted value (at most 256 characters copied); -1 when the token is no string.
  int32_t string(char out[257]) const {
    // The result is the full length of the inner text, which may exceed the 256 characters stored
    // in out. Callers compare it with their limit first and must not use it as a copy length
    // beyond 256.
    if (d.kind != OPTLEX_STRING) return -1;
    return hpdeunquote(d.text, out);
  }
  // The token's text without its first and last characters.
  int32_t inner(const char **text) const {
    *text = d.length > 0 ? d.text + 1 : d.text;
    // A token of two characters or fewer has no inner text and gives 0; a quoted abc is five
    // characters long and gives 3. Doubled quotes stay doubled, unlike in string(). The pointer
    // leads into the descriptor's buffer and holds only until the next token is read.
    return d.length > 2 ? d.length - 2 : 0;
  }
  hs_rc_t ok(int32_t n) {
    *used = n;
    return 0;
  }
};

// One of two words into a flag bit: `on` sets it, `off` clears it, any other value is refused.
hs_rc_t words_bit(Opt &o, uint32_t *flags, uint32_t bit, const char *on, const char *off) {
  // The flags word is touched only after the value is recognised, so a refused value leaves the
  // earlier setting in force. Passing the words in reverse gives a negative flag: NETCOMP=NO sets
  // HPDE_CO_NONETCOMP and YES clears it.
  hs_rc_t rc = o.value();
  if (rc != 0) return rc;
  if (o.word(on)) {
    *flags |= bit;
  } else if (o.word(off)) {
    *flags &= ~bit;
  } else {
    return o.bad(3);
  }
  return o.ok(3);
}

// YES/NO into a bit of a flags word.
hs_rc_t yesno_bit(Opt &o, uint32_t *flags, uint32_t bit) { return words_bit(o, flags, bit, "YES", "NO"); }

// YES/NO into a switch (1/0, or the given values).
hs_rc_t yesno_switch(Opt &o, int32_t *sw, int32_t yes = 1, int32_t no = 0) {
  // Used where YES and NO stand for values other than 1 and 0, for example PARALLELREAD, which
  // stores 2 or 1, and MEMMAP, which stores -1 or 0.
  hs_rc_t rc = o.value();
  if (rc != 0) return rc;
  if (o.word("YES")) {
    *sw = yes;
  } else if (o.word("NO")) {
    *sw = no;
  } else {
    return o.bad(3);
  }
  return o.ok(3);
}

// YES/NO into one of a pair of bits (the pair cleared first).
hs_rc_t yesno_pair(Opt &o, uint32_t *flags, uint32_t yesbit, uint32_t nobit, int32_t missing_eq_used = 2) {
  // Two bits give three states: neither bit means the option was not given, which a single bit
  // could not tell from NO. Clearing both before setting one keeps them from being set together
  // when the option is repeated.
  hs_rc_t rc = o.value(missing_eq_used);
  if (rc != 0) return rc;
  if (!o.word("YES") && !o.word("NO")) return o.bad(3);
  *flags &= ~(yesbit | nobit);
  *flags |= o.word("YES") ? yesbit : nobit;
  return o.ok(3);
}

// A quoted value of at most `max` characters into a NUL-terminated field (cut instead when `cut`).
hs_rc_t string_field(Opt &o, char *field, int32_t max, bool cut, int32_t *lenout = nullptr) {
  hs_rc_t rc = o.value();
  if (rc != 0) return rc;
  char buf[257];
  int32_t n = o.string(buf);
  if (n < 0) return o.bad(3);
  // The length returned can be larger than what buf holds, so it is brought down to 256 before it
  // serves as a copy length.
  if (n > 256) n = 256;
  if (n > max) {
    // With cut unset an overlong value is refused and the field keeps its old content; with cut
    // set, as for USER and the passwords, the first max characters are kept.
    if (!cut) return o.bad(3);
    n = max;
  }
  // The field needs max + 1 bytes, since the terminating NUL is written behind the longest
  // permitted value.
  zcopy(field, max, buf, n);
  if (lenout != nullptr) *lenout = n;
  return o.ok(3);
}

// A parenthesised list of words into a chain of name nodes, names cut to `cut` characters.
hs_rc_t word_list(Opt &o, hpde_namenode_t **chain, int32_t *count, int32_t cut) {
  hs_rc_t rc = o.value();
  if (rc != 0) return rc;
  if (!o.word("(")) return o.bad(3);
  // Keyword, "=" and "(" are already counted. For BITINDEX=(A B) the count goes to 4 at A, 5 at B
  // and 6 at the closing parenthesis, which is the number reported.
  int32_t n = 3;
  for (;;) {
    rc = o.next();
    if (rc != 0) return rc;
    n++;
    // An empty list is accepted: the closing parenthesis may follow at once and the chain stays as
    // it was.
    if (o.word(")")) break;
    if (o.d.kind != OPTLEX_WORD || o.word("(")) return o.bad(n);
    auto *node = static_cast<hpde_namenode_t *>(hpdepalloc(sizeof(hpde_namenode_t)));
    // Nodes linked so far remain in the record's chain after a failure here or on a bad token, and
    // are released with the record.
    if (node == nullptr) return HPDE_RC_NOMEM;
    // The name field is 32 bytes wide whatever the cut, so a name cut to 8 characters is followed
    // by 24 blanks.
    padcopy(node->name, 32, o.d.text, o.d.length < cut ? o.d.length : cut);
    // Each name goes to the front, so (A B) is chained as B, A. A repeated option adds to the
    // chain instead of replacing it, and duplicate names are kept.
    node->next = *chain;
    *chain = node;
    if (count != nullptr) (*count)++;
  }
  return o.ok(n);
}

// Only the fields with a default other than zero are set. The rest, among them the chain and text
// pointers that hpdeconfree later follows, rely on hpdepalloc handing out cleared memory.
hpde_conopt_t *newconopt(const hpde_anchor_t *anchor) {
  auto *c = static_cast<hpde_conopt_t *>(hpdepalloc(sizeof(hpde_conopt_t)));
  if (c == nullptr) return nullptr;
  // hpdefreeblk recognises the record by these four bytes, so the tag has to stay at its start.
  std::memcpy(c->tag, "HPCO", 4);
  c->flags = HPDE_CO_VORNWHERE | HPDE_CO_BYSORT;
  c->wheresize = 65536;
  c->backup = 1;
  std::memset(c->locale, ' ', sizeof c->locale);
  std::memset(c->sqldefeng, ' ', sizeof c->sqldefeng);
  if (anchor != nullptr) {
    c->encoding = anchor->encoding;
    // The anchor's locale is taken as a whole field; when it is empty, the blanks set above
    // remain.
    if (anchor->locale[0] != '\0') std::memcpy(c->locale, anchor->locale, sizeof c->locale);
  }
  return c;
}

// Sets the defaults that mark an option as not given; hpdedsfree relies on the remaining fields,
// the chains above all, being zero.
hpde_dsopt_t *newdsopt() {
  auto *r = static_cast<hpde_dsopt_t *>(hpdepalloc(sizeof(hpde_dsopt_t)));
  if (r == nullptr) return nullptr;
  std::memcpy(r->tag, "HPDS", 4);
  r->memmap = -1;
  r->flags = HPDE_DS_BYSORT;
  // -1 stands for "not given": the parser never stores a negative value in these three fields.
  r->firstobs = r->lastobs = r->partsize = -1;
  // Lies just below the lowest value NUMGEN can store, -999, so an unset generation cannot be
  // mistaken for a requested one.
  r->generation = -1000;
  std::memset(r->codec, ' ', sizeof r->codec);
  std::memset(r->label, ' ', sizeof r->label);
  std::memset(r->type, ' ', sizeof r->type);
  return r;
}

// Matches the keyword against one option after another and stores its value in the record. A
// return of 0 goes with the number of tokens taken; a bad value goes with the position where
// parsing stopped. The order of the tests does not matter, since is() accepts exact names only,
// but the order of options in the string can, as DELREC shows.
hs_rc_t libopt(Opt &o, hpde_conopt_t *c) {
  int64_t v = 0;
  hs_rc_t rc;
  char buf[257];
  if (o.is("RPCSIZE")) {
    if ((rc = o.value()) != 0) return rc;
    if (!o.number(&v, false)) return o.bad(3);
    c->rpcsize = static_cast<int32_t>(v);
    return o.ok(3);
  }
  if (o.is("STARTOBS") || o.is("ENDOBS")) {
    if ((rc = o.value()) != 0) return rc;
    if (!o.digits(&v)) return o.bad(3);
    (o.is("STARTOBS") ? c->firstobs : c->lastobs) = v;  // stored before the test
    return v > 0 ? o.ok(3) : o.bad(3);
  }
  if (o.is("ENCODING")) {
    if ((rc = o.value()) != 0) return rc;
    // -1 and 0 are accepted here, whereas the data set option of the same name takes -1 but
    // refuses 0.
    if (!o.number(&v, true) || v < -1 || v > INT32_MAX) return o.bad(3);
    c->encoding = static_cast<int32_t>(v);
    return o.ok(3);
  }
  if (o.is("SERV") || o.is("SERVICE")) return string_field(o, c->service, 128, false, &c->servlen);
  if (o.is("GROUP")) return string_field(o, c->group, 100, false);
  if (o.is("TEMPDIR")) return string_field(o, c->tempdir, 256, false);
  if (o.is("PROJDIR")) return string_field(o, c->projdir, 256, false, &c->projdirlen);
  if (o.is("LOCALE")) {
    if ((rc = o.value()) != 0) return rc;
    int32_t n = o.string(buf);
    // The length is that of the whole quoted text, not of the part stored in buf, so a long value
    // is refused and not cut.
    if (n < 0 || n > 32) return o.bad(3);
    padcopy(c->locale, 32, buf, n);
    return o.ok(3);
  }
  if (o.is("SERVER")) {
    if ((rc = o.value()) != 0) return rc;
    // Takes a host and a service joined by a period, five tokens in all with the keyword and "=".
    // Either part may be a number token, and a missing period is reported with a count of 1, so
    // that hpdeoptloop names the keyword.
    if (o.d.kind != OPTLEX_WORD && o.d.kind != OPTLEX_NUMBER) return o.bad(3);
    if (o.d.length > 128) return o.bad(3);
    // The host is stored before the period and the service are seen; a failure further on leaves
    // the new host next to the earlier service.
    zcopy(c->host, 128, o.d.text, o.d.length);
    c->hostlen = o.d.length;
    if ((rc = o.next()) != 0) return rc;
    if (o.d.kind != OPTLEX_PUNCT || o.d.text[0] != '.') return o.bad(1);
    if ((rc = o.next()) != 0) return rc;
    if (o.d.kind == OPTLEX_END || o.d.kind == OPTLEX_PUNCT || o.d.length > 128) return o.bad(5);
    zcopy(c->service, 128, o.d.text, o.d.length);
    c->servlen = o.d.length;
    return o.ok(5);
  }
  if (o.is("USER") || o.is("UID")) return string_field(o, c->user, 128, true);
  if (o.is("ACLGRP")) {
    if ((rc = string_field(o, c->aclgrp, 8, false)) != 0) return rc;
    // Runs only after string_field has succeeded, on a field it has NUL-terminated; the length of
    // -1 leaves finding the end to zupcase.
    zupcase(c->aclgrp, -1);
    return 0;
  }
  if (o.is("HOST")) return string_field(o, c->host, 128, false, &c->hostlen);
  if (o.is("SQLDEFENG")) {
    if ((rc = o.value()) != 0) return rc;
    int32_t n = o.string(buf);
    if (n < 0 || n > 8) return o.bad(3);
    padcopy(c->sqldefeng, 8, buf, n);
    return o.ok(3);
  }
  if (o.is("SQLDEFOPT")) {
    if ((rc = o.value()) != 0) return rc;
    if (o.d.kind == OPTLEX_END) return o.bad(3);
    const char *t;
    int32_t n = o.inner(&t);
    // The text has no fixed limit, so the record owns a copy of its own. An earlier value is
    // released only once the new copy exists, and running out of memory keeps the old one.
    auto *copy = static_cast<char *>(hpdepalloc(static_cast<size_t>(n) + 1));
    if (copy == nullptr) return HPDE_RC_NOMEM;
    std::memcpy(copy, t, static_cast<size_t>(n));
    hpdepfree(c->sqldefopt);
    c->sqldefopt = copy;
    c->sqldefoptlen = n;
    return o.ok(3);
  }
  hpde_optlist_t *path = o.is("METAPATH")    ? &c->metapath
                         : o.is("DATAPATH")  ? &c->datapath
                         : o.is("INDEXPATH") ? &c->indexpath
                         : o.is("WORKPATH")  ? &c->workpath
                                             : nullptr;
  if (path != nullptr) {
    if ((rc = o.value()) != 0) return rc;
    if (!o.word("(")) return o.bad(3);
    // The list is collected in a local and replaces the record's list only when it is complete, so
    // a malformed repeat of the option keeps the earlier paths. Ownership of the text passes to
    // the record with the structure assignment, which is why the local is freed on failure only.
    hpde_optlist_t list{};
    int32_t n = 0;
    // The descriptor stands on "(": the list reader starts from the "=" before it.
    rc = hpdeoptlist(o.lex, &list, &o.d, &n);
    *o.used = 2 + n;
    if (rc != 0) {
      hpdelistfree(&list);
      return rc;
    }
    hpdelistfree(path);
    *path = list;
    return 0;
  }
  if (o.is("PASSWD") || o.is("PASSWORD") || o.is("PWD")) return string_field(o, c->password, 128, true);
  if (o.is("DBQ") || o.is("SCHEMA")) {
    if ((rc = o.value()) != 0) return rc;
    if (o.d.kind == OPTLEX_END) return o.bad(3);
    const char *t;
    int32_t n = o.inner(&t);
    if (n > 60) return o.bad(3);
    zcopy(c->domain, 60, t, n);
    return o.ok(3);
  }
  if (o.is("NEWPASSWD") || o.is("NEWPASSWORD")) return string_field(o, c->newpassword, 128, true);
  if (o.is("PROMPT")) return yesno_bit(o, &c->flags, HPDE_CO_PROMPT);
  if (o.is("FMTLIB")) return yesno_switch(o, &c->fmtlib);
  if (o.is("LOCKING")) return yesno_bit(o, &c->flags, HPDE_CO_LOCKING);
  if (o.is("NOCATLOCK")) return yesno_bit(o, &c->flags, HPDE_CO_NOCATLOCK);
  if (o.is("NOCATOPEN")) return yesno_bit(o, &c->flags, HPDE_CO_NOCATOPEN);
  if (o.is("DELREC")) {
    if ((rc = o.value()) != 0) return rc;
    if (!o.word("YES") && !o.word("NO")) return o.bad(3);
    // The switch takes effect only when hpdeprivpid names this very process, or when it gives -1
    // and HPDE_CO_ACLSPECIAL is already set. In the second case ACLSPECIAL=YES has to come before
    // DELREC in the string. Otherwise a well-formed DELREC is accepted with no effect and no
    // error.
    int32_t priv = hpdeprivpid(0);
    bool privileged = priv == static_cast<int32_t>(getpid()) || (priv == -1 && (c->flags & HPDE_CO_ACLSPECIAL));
    if (privileged) {
      if (o.word("YES"))
        c->flags |= HPDE_CO_DELREC;
      else
        c->flags &= ~HPDE_CO_DELREC;
    }
    return o.ok(3);
  }
  if (o.is("TRUST")) return yesno_bit(o, &c->flags, HPDE_CO_TRUST);
  if (o.is("NOZORSORT")) return yesno_bit(o, &c->flags, HPDE_CO_NOZORSORT);
  if (o.is("VORNWHERE")) return yesno_bit(o, &c->flags, HPDE_CO_VORNWHERE);
  if (o.is("WHERESIZE")) {
    if ((rc = o.value()) != 0) return rc;
    if (!o.number(&v, false) || v < 0 || v > INT32_MAX) return o.bad(3);
    c->wheresize = static_cast<int32_t>(v);
    return o.ok(3);
  }
  if (o.is("FASTOPT")) return yesno_bit(o, &c->flags, HPDE_CO_FASTOPT);
  if (o.is("CHNGPASS")) return yesno_bit(o, &c->flags, HPDE_CO_CHNGPASS);
  if (o.is("DISCONNECT")) return yesno_bit(o, &c->flags, HPDE_CO_DISCONNECT);
  if (o.is("ASYNCINDEX")) {
    if ((rc = o.value()) != 0) return rc;
    if (o.d.kind == OPTLEX_END) return o.bad(3);
    if (o.word("NO"))
      c->flags |= HPDE_CO_PROMPT;
    else
      c->flags &= ~HPDE_CO_PROMPT;
    return o.ok(3);
  }
  if (o.is("UNIXDOMAIN")) return yesno_bit(o, &c->flags, HPDE_CO_UNIXDOMAIN);
  if (o.is("ACLREAD")) return yesno_pair(o, &c->flags, HPDE_CO_ACLREAD, HPDE_CO_NOACLREAD);
  if (o.is("ACLCONTROL")) return yesno_pair(o, &c->flags, HPDE_CO_ACLCONTROL, HPDE_CO_NOACLCONTROL);
  if (o.is("ACLWRITE")) return yesno_pair(o, &c->flags, HPDE_CO_ACLWRITE, HPDE_CO_NOACLWRITE, 1);
  if (o.is("ACLALTER")) return yesno_pair(o, &c->flags, HPDE_CO_ACLALTER, HPDE_CO_NOACLALTER);
  if (o.is("ACLRES")) {
    if ((rc = o.value()) != 0) return rc;
    int32_t n = o.string(buf);
    if (n < 0 || n > 8) return o.bad(3);
    auto *node = static_cast<hpde_namenode_t *>(hpdepalloc(sizeof(hpde_namenode_t)));
    if (node == nullptr) return HPDE_RC_NOMEM;
    padcopy(node->name, 8, buf, n);
    // Every ACLRES adds one name at the front, so repeating the option builds a list with the
    // latest name first.
    node->next = c->aclres;
    c->aclres = node;
    return o.ok(3);
  }
  if (o.is("ACLSPECIAL")) return yesno_bit(o, &c->flags, HPDE_CO_ACLSPECIAL);
  if (o.is("DEBUG")) {
    if ((rc = o.value()) != 0) return rc;
    if (o.word("YES"))
      c->flags |= HPDE_CO_DEBUG;
    else if (o.word("CORE"))
      c->flags |= HPDE_CO_DEBUGCORE;
    else if (o.word("NO"))
      c->flags &= ~HPDE_CO_DEBUG;
    else
      return o.bad(3);
    return o.ok(3);
  }
  if (o.is("ALTPATH")) return yesno_bit(o, &c->flags, HPDE_CO_ALTPATH);
  if (o.is("TRUNCWARN")) return yesno_switch(o, &c->truncwarn);
  if (o.is("DYNLOCK")) return yesno_switch(o, &c->dynlock);
  if (o.is("BACKUP")) return yesno_switch(o, &c->backup, c->backup, 0);
  if (o.is("NETCOMP")) return words_bit(o, &c->flags, HPDE_CO_NONETCOMP, "NO", "YES");
  if (o.is("BYSORT")) return yesno_bit(o, &c->flags, HPDE_CO_BYSORT);
  if (o.is("CREATE")) return yesno_bit(o, &c->flags, HPDE_CO_CREATE);
  if (o.is("INDEXTYPE")) return words_bit(o, &c->flags, HPDE_CO_BITMAP, "BITMAP", "BTREE");
  if (o.is("BYTESWAP") || o.is("ODBC") || o.is("SHARE")) {
    if ((rc = o.value()) != 0) return rc;
    // These switches can only be turned on: NO is refused like any other word. SHARE has its bit
    // in flags2, the other two in flags.
    if (!o.word("YES")) return o.bad(3);
    if (o.is("SHARE"))
      c->flags2 |= HPDE_CO2_SHARE;
    else
      c->flags |= o.is("ODBC") ? HPDE_CO_ODBC : HPDE_CO_BYTESWAP;
    return o.ok(3);
  }
  if (o.is("TEMP")) {
    if ((rc = o.value()) != 0) return rc;
    if (o.word("YES"))
      c->flags |= HPDE_CO_TEMP;
    else if (!o.word("NO"))
      return o.bad(3);
    return o.ok(3);
  }
  if (o.is("GRIDLIB")) return yesno_switch(o, &c->gridlib);
  if (o.is("OSUSER")) {
    if ((rc = o.value()) != 0) return rc;
    if (o.d.kind == OPTLEX_END) return o.bad(3);
    const char *t;
    int32_t n = o.inner(&t);
    zcopy(c->osuser, 8, t, n);
    return o.ok(3);
  }
  *o.used = 0;
  // An unknown keyword is told from a bad value by its code and by a token count of 0; the
  // keyword's own token gets the mark.
  if (o.d.tok != nullptr) o.d.tok->cmark |= 1;
  return HPDE_RC_BADKEYWORD;
}

// The data set counterpart of libopt, with the same rules for token counts and failures. Several
// keywords occur in both but differ in range or meaning, so a change to one parser does not carry
// over to the other.
hs_rc_t dsopt(Opt &o, hpde_dsopt_t *r) {
  int64_t v = 0;
  hs_rc_t rc;
  char buf[257];
  // Handles number options that differ only in field type and lower bound. minus_one_ok lets -1
  // through although it lies below the bound, and signok has to be set with it so that a sign is
  // read at all. A bound of INT32_MIN is used where the value has no lower limit of its own.
  auto number_into = [&](auto *field, int64_t lo, bool minus_one_ok, bool signok) -> hs_rc_t {
    hs_rc_t r2 = o.value();
    if (r2 != 0) return r2;
    if (!o.number(&v, signok)) return o.bad(3);
    if (v < lo && !(minus_one_ok && v == -1)) return o.bad(3);
    *field = static_cast<std::remove_reference_t<decltype(*field)>>(v);
    return o.ok(3);
  };
  if (o.is("ENCODING")) return number_into(&r->encoding, 1, true, true);
  if (o.is("NETPACKSIZE")) return number_into(&r->netpacksize, INT32_MIN, false, false);
  if (o.is("SORTSIZE")) {
    if ((rc = o.value()) != 0) return rc;
    if (!o.digits(&v)) return o.bad(3);
    r->sortsize = v;
    return o.ok(3);
  }
  if (o.is("PW") || o.is("READ")) {
    if ((rc = o.value()) != 0) return rc;
    // Any kind of token is accepted and its text is stored as the lexer gives it, so the quotes of
    // a string are kept and count toward the 40 characters.
    if (o.d.kind == OPTLEX_END || o.d.length > 40) return o.bad(3);
    zcopy(r->readpw, 40, o.d.text, o.d.length);
    return o.ok(3);
  }
  if (o.is("STARTOBS") || o.is("ENDOBS")) {
    if ((rc = o.value()) != 0) return rc;
    // The range is tested before storing, unlike in the library option, so a refused 0 leaves the
    // earlier bound in place.
    if (!o.digits(&v) || v <= 0) return o.bad(3);
    (o.is("STARTOBS") ? r->firstobs : r->lastobs) = v;
    return o.ok(3);
  }
  if (o.is("NUMGEN")) {
    if ((rc = o.value()) != 0) return rc;
    int sign = 0;  // 0 none, 1 plus, -1 minus
    int32_t n = 3;
    // The sign can be a separate token, which makes the option four tokens long, or the first
    // character of the number's own text, which leaves it at three. Both forms end in the same
    // sign value.
    if (o.word("+") || o.word("-")) {  // the sign as a token of its own
      sign = o.word("+") ? 1 : -1;
      if ((rc = o.next()) != 0) return rc;
      n = 4;
    }
    if (o.d.kind != OPTLEX_NUMBER && o.d.kind != OPTLEX_WORD) return o.bad(n);
    const char *digits = o.d.text;
    if (sign == 0 && (*digits == '+' || *digits == '-')) sign = *digits++ == '+' ? 1 : -1;
    int32_t count = 0;
    int32_t len = static_cast<int32_t>(std::strlen(digits));
    // The text behind the sign has to consist of digits throughout, which count != len checks;
    // this also sorts out word tokens such as 5A. An empty text and numbers above 999 are refused.
    if (len == 0 || !std::isdigit(static_cast<unsigned char>(*digits)) ||
        zparseint(digits, len, 0, &count, &v) != 0 || count != len || v > 999)
      return o.bad(n);
    // One field holds both kinds of generation. A signed number is relative and stored as it is:
    // +2 gives 2 and -3 gives -3. An unsigned one is absolute and moved up by 999: 1 gives 1000
    // and 5 gives 1004, beyond the reach of relative numbers. Zero is 0 in every form.
    if (sign == 1)
      r->generation = static_cast<int32_t>(v);
    else if (sign == -1)
      r->generation = -static_cast<int32_t>(v);
    else
      r->generation = v == 0 ? 0 : static_cast<int32_t>(v) + 999;
    return o.ok(n);
  }
  if (o.is("MEMNUM")) {
    if ((rc = o.value()) != 0) return rc;
    if (o.word("LASTCLUSTERMEMBER")) {
      r->generation = 2147483647;
      return o.ok(3);
    }
    // The bound keeps the addition of 999 below from overflowing a 32-bit integer.
    if (!o.number(&v, false) || v > 2147483647 - 999) return o.bad(3);
    // Uses the same offset as an unsigned NUMGEN, so both options share the field: member 1 is
    // stored as 1000. Whichever option comes last wins.
    r->generation = v == 0 ? 0 : static_cast<int32_t>(v) + 999;
    return o.ok(3);
  }
  if (o.is("MAXGEN")) return number_into(&r->maxgen, 1, false, false);
  if (o.is("GENDATE")) {
    if ((rc = o.value()) != 0) return rc;
    int32_t n = o.string(buf);
    if (n < 0) return o.bad(3);
    if (n > 256) n = 256;
    XF_FMTCODE code = 0;
    // The date is read through the MMDDYY informat, looked up by name at each use; if it cannot be
    // found, the option fails as a bad value.
    if (xffind("MMDDYY", 6, 'I', nullptr, &code) != 0) return o.bad(3);
    char out[8];
    xffmtcode(nullptr, buf, n, 0, code, out);
    // Copied as eight raw bytes, because out is a plain character buffer without the alignment of
    // a number.
    std::memcpy(&r->gendate, out, 8);
    return o.ok(3);
  }
  if (o.is("IOBLOCKSIZE")) return number_into(&r->ioblocksize, INT32_MIN, false, false);
  if (o.is("BITINDEX")) return word_list(o, &r->bitindex, nullptr, 8);
  if (o.is("WHERENOINDEX")) return word_list(o, &r->wherenoindex, &r->wherenoindexcount, 8);
  if (o.is("MINMAXVARLIST")) return word_list(o, &r->minmax, &r->minmaxcount, 32);
  if (o.is("ASYNCINDEX")) {
    if ((rc = o.value()) != 0) return rc;
    if (o.d.kind == OPTLEX_END) return o.bad(3);
    if (o.word("YES"))
      r->flags |= HPDE_DS_ASYNCINDEX;
    else
      r->flags &= ~HPDE_DS_ASYNCINDEX;
    return o.ok(3);
  }
  if (o.is("RANKINDEX") || o.is("SORTTYPE")) {
    if ((rc = o.value()) != 0) return rc;
    bool rank = o.is("RANKINDEX");
    // Each of the two options knows a single word, so it can set its bit but never clear it.
    if (!o.word(rank ? "LINEAR" : "QUICK")) return o.bad(3);
    r->flags |= rank ? HPDE_DS_RANKLINEAR : HPDE_DS_QUICKSORT;
    return o.ok(3);
  }
  if (o.is("UNIXDOMAIN")) return yesno_bit(o, &r->flags, HPDE_DS_UNIXDOMAIN);
  if (o.is("ACLREAD")) return yesno_pair(o, &r->flags, HPDE_DS_ACLREAD, HPDE_DS_NOACLREAD);
  if (o.is("ACLCONTROL")) return yesno_pair(o, &r->flags, HPDE_DS_ACLCONTROL, HPDE_DS_NOACLCONTROL);
  if (o.is("ACLWRITE")) return yesno_pair(o, &r->flags, HPDE_DS_ACLWRITE, HPDE_DS_NOACLWRITE);
  if (o.is("VERBOSE")) return yesno_bit(o, &r->flags, HPDE_DS_VERBOSE);
  if (o.is("COMPRESS")) {
    if ((rc = o.value()) != 0) return rc;
    // Blanked before the value is looked at, so that COMPRESS=YES after COMPRESS=name drops the
    // earlier name. A plain YES or NO therefore leaves the codec blank, and any other word turns
    // compression on and becomes the codec name, cut to 8 characters.
    std::memset(r->codec, ' ', sizeof r->codec);
    if (o.word("YES")) {
      r->compress = 1;
    } else if (o.word("NO")) {
      r->compress = 0;
    } else if (o.d.kind == OPTLEX_WORD) {
      r->compress = 1;
      padcopy(r->codec, 8, o.d.text, o.d.length);
    } else {
      return o.bad(3);
    }
    return o.ok(3);
  }
  if (o.is("LABEL")) {
    if ((rc = o.value()) != 0) return rc;
    int32_t n = o.string(buf);
    if (n < 0 || n > 258) return o.bad(3);
    // Lengths of 257 and 258 are accepted but cut, since buf holds no more than 256 characters;
    // from 259 on the value is refused.
    if (n > 256) n = 256;  // the field holds the first 256 characters
    padcopy(r->label, 256, buf, n);
    r->labellen = static_cast<int16_t>(n);
    return o.ok(3);
  }
  if (o.is("TYPE")) {
    if ((rc = o.value()) != 0) return rc;
    int32_t n = o.string(buf);
    if (n < 0 || n > 8) return o.bad(3);
    padcopy(r->type, 8, buf, n);
    return o.ok(3);
  }
  if (o.is("BYSORT")) return yesno_bit(o, &r->flags, HPDE_DS_BYSORT);
  if (o.is("NOMISS")) {
    if ((rc = o.value()) != 0) return rc;
    // YES is accepted with a note and changes no flag, while NO still clears the bit.
    if (o.word("YES"))
      xpprintf("%3zNOMISS option is ignored for VRN Indexes");
    else if (o.word("NO"))
      r->flags &= ~HPDE_DS_NOMISS;
    else
      return o.bad(3);
    return o.ok(3);
  }
  if (o.is("NOINDEX")) return yesno_switch(o, &r->noindex);
  if (o.is("BYNOEQUALS")) return yesno_switch(o, &r->noequals);
  if (o.is("ACLALTER")) return yesno_pair(o, &r->flags, HPDE_DS_ACLALTER, HPDE_DS_NOACLALTER);
  if (o.is("CNTLLEV")) {
    if ((rc = o.value()) != 0) return rc;
    // REC and MEM exclude each other, so setting one bit clears the other; with neither set, the
    // option was not given.
    if (o.word("REC"))
      r->flags = (r->flags & ~HPDE_DS_CNTLMEM) | HPDE_DS_CNTLREC;
    else if (o.word("MEM"))
      r->flags = (r->flags & ~HPDE_DS_CNTLREC) | HPDE_DS_CNTLMEM;
    else
      return o.bad(3);
    return o.ok(3);
  }
  if (o.is("MEMMAP")) return yesno_switch(o, &r->memmap, -1, 0);
  if (o.is("NOSEGINDEX")) return word_list(o, &r->nosegindex, nullptr, 8);
  if (o.is("SEGSIZE")) return number_into(&r->segsize, 1024, false, false);
  if (o.is("THREADNUM")) return number_into(&r->threads, INT32_MIN, false, false);
  if (o.is("PARTSIZE")) return number_into(&r->partsize, 0, false, false);
  if (o.is("SYNCADD")) return yesno_bit(o, &r->flags, HPDE_DS_SYNCADD);
  if (o.is("UNIQUESAVE") || o.is("UNIQUEINDEX")) {
    if ((rc = o.value()) != 0) return rc;
    // The bits are negative, so the words work the other way round: NO sets the bit and YES clears
    // it.
    uint32_t bit = o.is("UNIQUESAVE") ? HPDE_DS_NOUNIQUESAVE : HPDE_DS_NOUNIQUEINDEX;
    if (o.word("NO"))
      r->flags |= bit;
    else if (o.word("YES"))
      r->flags &= ~bit;
    else
      return o.bad(3);
    return o.ok(3);
  }
  if (o.is("BUFFERCACHE")) return number_into(&r->buffercache, 1, false, false);
  if (o.is("MAXSLOT")) return number_into(&r->maxslot, 1, true, true);
  if (o.is("DELETE")) return yesno_bit(o, &r->flags, HPDE_DS_DELETE);
  if (o.is("ACCELWHERE")) {
    if ((rc = o.value()) != 0) return rc;
    // Each word has a value other than zero, which keeps a record that never saw the option
    // distinguishable from ACCELWHERE=NO.
    if (o.word("YES"))
      r->accelwhere = 2;
    else if (o.word("NO"))
      r->accelwhere = 1;
    else if (o.word("FORCE"))
      r->accelwhere = 4;
    else
      return o.bad(3);
    return o.ok(3);
  }
  if (o.is("PARALLELREAD")) return yesno_switch(o, &r->parallelread, 2, 1);
  if (o.is("ENCRYPTKEY")) {
    if ((rc = o.value()) != 0) return rc;
    if (o.d.kind == OPTLEX_END || o.d.length > 64) return o.bad(3);
    // Only what daqvenckey derives is kept in the record, not the text itself. Its failure code is
    // passed on unchanged, with all three tokens counted.
    rc = daqvenckey(o.d.text, o.d.length, r->enckey);
    if (rc != 0) {
      *o.used = 3;
      return rc;
    }
    return o.ok(3);
  }
  *o.used = 0;
  if (o.d.tok != nullptr) o.d.tok->cmark |= 1;
  return HPDE_RC_BADKEYWORD;
}

// Takes the keyword into the option and runs one parser.
template <typename Rec, typename Fn>
hs_rc_t one_option(optlex_t *lex, int32_t *used, Rec *rec, Fn parse) {
  // Sets up the state for a single option and frees the descriptor's buffer on success and failure
  // alike. The lexer's position is unchanged afterwards; advancing it by the count in *used is the
  // caller's part.
  Opt o{};
  o.lex = lex;
  o.used = used;
  *used = 0;
  hs_rc_t rc = hpdestrinit(&o.d);
  if (rc != 0) return rc;
  rc = o.next();
  if (rc == 0) {
    // A keyword of 40 characters or more, or a token that is no word, leaves kw empty and so ends
    // as an unknown keyword. The extra byte copied is the NUL that hpdeoptstr puts behind the
    // text.
    if (o.d.kind == OPTLEX_WORD && o.d.length < static_cast<int32_t>(sizeof o.kw)) std::memcpy(o.kw, o.d.text, o.d.length + 1);
    rc = parse(o, rec);
  }
  hpdestrfree(&o.d);
  return rc;
}

}  // namespace

hs_rc_t hpdestrinit(hpde_optstr_t *desc) {
  std::memset(desc, 0, sizeof *desc);
  // Room for 16 characters and the NUL; hpdeoptstr enlarges the buffer when a token is longer.
  // With tok cleared, the first read starts at the lexer's current position.
  desc->text = static_cast<char *>(hpdepalloc(17));
  if (desc->text == nullptr) return HPDE_RC_NOMEM;
  desc->capacity = 17;
  return 0;
}

void hpdestrfree(hpde_optstr_t *desc) {
  hpdepfree(desc->text);
  std::memset(desc, 0, sizeof *desc);
}

hs_rc_t hpdeoptstr(optlex_t *lex, hpde_optstr_t *desc) {
  if (lex == nullptr) lex = optlexcur();
  if (lex == nullptr) return HPDE_RC_NOMEM;
  // Without a remembered token the one at the lexer's position is looked at; otherwise the token
  // following the remembered one is fetched. Neither consumes anything, so an option can be read
  // to its end and still be skipped or reported by its caller.
  optlex_tok_t *t = desc->tok == nullptr ? optlextok(lex, 1) : optlexback(lex, desc->tok);
  // The end token is given an empty text, so callers can look at the text without testing the kind
  // first.
  int32_t len = t->kind == OPTLEX_END ? 0 : t->length;
  if (len + 1 > desc->capacity || desc->text == nullptr) {
    // The new buffer is obtained before the old one is released, so a failed allocation leaves the
    // descriptor usable. The old text is not carried over because it is about to be overwritten,
    // and the spare 16 bytes save an allocation for slightly longer tokens.
    auto *grown = static_cast<char *>(hpdepalloc(static_cast<size_t>(len) + 17));
    if (grown == nullptr) return HPDE_RC_NOMEM;
    hpdepfree(desc->text);
    desc->text = grown;
    desc->capacity = static_cast<int16_t>(len + 17);
  }
  std::memcpy(desc->text, t->text, static_cast<size_t>(len));
  desc->text[len] = '\0';
  desc->length = static_cast<int16_t>(len);
  // A token with cflag set is reported as a word whatever its own kind. Opt::word() and the list
  // readers test this reported kind, so they depend on the mapping.
  desc->kind = static_cast<int16_t>(t->cflag != 0 ? OPTLEX_WORD : t->kind);
  desc->cvalue = static_cast<int16_t>(t->cvalue);
  desc->tok = t;
  return 0;
}

// Appends blanks and then text to a list, growing it as needed. A negative len means a
// NUL-terminated text. Nothing is returned: if the result would be too long or memory runs out,
// the list stays exactly as it was.
void hpdestrset(hpde_optlist_t *list, const char *text, int32_t len, int32_t blanks, int32_t firstcap) {
  if (len < 0) len = static_cast<int32_t>(std::strlen(text));
  if (blanks < 0) blanks = 0;
  // Added up in 64 bits so that the sum cannot overflow before it is compared; the last 1 is for
  // the NUL.
  int64_t need = static_cast<int64_t>(list->used) + blanks + len + 1;
  if (need > STRMAX) {
    xpprintf("%1z,string loo large");
    return;
  }
  if (list->text == nullptr || need > list->capacity) {
    int64_t cap;
    if (list->text == nullptr) {
      // The first allocation takes firstcap when the text fits below it, else at least 82 bytes:
      // with firstcap 80, a need of 2 gives 80 and a need of 100 gives 100. Later ones grow by
      // half, from 80 to 120, or to the exact need if that is more.
      cap = need >= firstcap ? (need > 82 ? need : 82) : firstcap;
    } else {
      cap = list->capacity + list->capacity / 2;
      if (cap < need) cap = need;
    }
    if (cap > STRMAX) cap = STRMAX;
    auto *grown = static_cast<char *>(hpdepalloc(static_cast<size_t>(cap)));
    if (grown == nullptr) return;
    // The NUL is not copied, as a new one is written after the appended text.
    if (list->text != nullptr) std::memcpy(grown, list->text, static_cast<size_t>(list->used));
    hpdepfree(list->text);
    list->text = grown;
    list->capacity = static_cast<int16_t>(cap);
  }
  while (blanks > 0) {
    int32_t piece = blanks > 50 ? 50 : blanks;
    std::memset(list->text + list->used, ' ', static_cast<size_t>(piece));
    list->used = static_cast<int16_t>(list->used + piece);
    blanks -= piece;
  }
  std::memcpy(list->text + list->used, text, static_cast<size_t>(len));
  list->used = static_cast<int16_t>(list->used + len);
  list->text[list->used] = '\0';
}

void hpdelistfree(hpde_optlist_t *list) {
  hpdepfree(list->text);
  std::memset(list, 0, sizeof *list);
}

// Rebuilds a parenthesised list as one text with a single blank before each later token, the
// closing parenthesis included; strings keep their quotes. The input ('/a' '/b') becomes ( '/a'
// '/b' ) and counts 4 tokens. The caller owns the list and has to free it on failure too.
hs_rc_t hpdeoptlist(optlex_t *lex, hpde_optlist_t *list, hpde_optstr_t *desc, int32_t *used) {
  // The descriptor stands on "(" (the caller checked it): it opens the list text.
  hpdestrset(list, desc->text, desc->length, 0, 80);
  int32_t n = 1;
  hs_rc_t result = 0;
  for (;;) {
    hs_rc_t rc = hpdeoptstr(lex, desc);
    if (rc != 0) return rc;
    n++;
    *used = n;
    // Running into the end of the text or a semicolon means that the closing parenthesis is
    // missing; without this test the loop would not stop.
    bool ends = desc->kind == OPTLEX_END || (desc->kind == OPTLEX_PUNCT && desc->text[0] == ';') || desc->cvalue == -1;
    if (ends) {
      xpprintf("ERROR in parsing %s", desc->text);
      return RC_FAILED;
    }
    if (desc->kind == OPTLEX_WORD || desc->kind == OPTLEX_STRING) {
      hpdestrset(list, desc->text, desc->length, 1, 80);
      if (desc->kind == OPTLEX_WORD && std::strcmp(desc->text, ")") == 0) return result;
      continue;
    }
    xpprintf("ERROR in parsing %s", desc->text);
    // An unsuitable token makes the list fail but does not end the reading, so the count covers
    // everything up to the closing parenthesis and further bad tokens are printed too.
    result = RC_FAILED;
  }
}

// Strips the outer quotes and turns each doubled quote into one. The seven characters 'it''s' give
// it's and a result of 4. At most 256 characters are stored, so out needs 257 bytes, yet the
// result counts all of them to let callers notice an overlong value.
int32_t hpdeunquote(const char *quoted, char *out) {
  size_t len = std::strlen(quoted);
  int32_t n = 0;
  if (len >= 1) {
    char q = quoted[0];
    // Excludes the closing quote. A text of a single character gives an empty result.
    size_t last = len >= 2 ? len - 1 : 1;
    for (size_t i = 1; i < last; i++) {
      // The second quote of a pair has to lie before the closing one, so the closing quote is
      // never taken as half of a pair.
      if (quoted[i] == q && i + 1 < last && quoted[i + 1] == q) i++;
      if (n < 256) out[n] = quoted[i];
      n++;
    }
  }
  out[n < 256 ? n : 256] = '\0';
  return n;
}

// Gives the offset of the first exact match, or -1. An empty pattern matches at 0, even in an
// empty text. Negative lengths stand for NUL-terminated arguments.
int32_t hpdestrstr(const char *text, int32_t len, const char *pattern, int32_t patlen) {
  if (patlen < 0) patlen = static_cast<int32_t>(std::strlen(pattern));
  if (patlen == 0) return 0;
  if (len < 0) len = static_cast<int32_t>(std::strlen(text));
  for (int32_t i = 0; i + patlen <= len; i++)
    if (std::memcmp(text + i, pattern, static_cast<size_t>(patlen)) == 0) return i;
  return -1;
}

// Finds the first byte that differs from the given one: two blanks followed by ab, searched with a
// blank, give 2. A result of -1 means that the text is null, empty or made up of that byte alone.
int32_t hpdespan(const char *text, int32_t len, int byte) {
  if (text == nullptr) return -1;
  if (len < 0) len = static_cast<int32_t>(std::strlen(text));
  for (int32_t i = 0; i < len; i++)
    if (static_cast<unsigned char>(text[i]) != static_cast<unsigned char>(byte)) return i;
  return -1;
}

// Looks up a setting by its 8-byte name, writes its value as text and returns 0, or 1 when it is
// not found. The output gets no NUL and is cut to outcap, so the caller has to go by *outlen.
int32_t hpdesrvopt(const hpde_setting_t *list, const char *name8, char *out, int32_t outcap, int32_t *outlen) {
  if (outlen != nullptr) *outlen = 0;
  if (list == nullptr) return 1;
  // The list ends at the first entry with a blank name, which may be the first entry itself.
  for (const hpde_setting_t *e = list; e->name[0] != ' '; e++) {
    auto be = [](const unsigned char *p) {
      return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                  static_cast<uint32_t>(p[2]) << 8 | p[3]);
    };
    // Flags and values are stored with the high byte first and are put together byte by byte,
    // which works on any host byte order and alignment.
    int32_t flags = be(e->flags);
    // An entry with the 0x8 flag is passed over without ending the search, so a later entry of the
    // same name can still answer.
    if (std::memcmp(e->name, name8, 8) == 0 && (flags & 0x8) == 0) {
      char text[16];
      int32_t n = 0;
      // The 0x1 flag gives a decimal number and 0x2 gives YES or NO, with 0x1 winning if both are
      // set. With neither, the setting counts as found but has an empty value. The longest number,
      // -2147483648, takes 11 of the 16 bytes.
      if (flags & 0x1) {
        n = std::snprintf(text, sizeof text, "%d", be(e->value));
      } else if (flags & 0x2) {
        n = be(e->value) != 0 ? 3 : 2;
        std::memcpy(text, be(e->value) != 0 ? "YES" : "NO", static_cast<size_t>(n));
      }
      if (n > outcap) n = outcap;
      if (n > 0) std::memcpy(out, text, static_cast<size_t>(n));
      if (outlen != nullptr) *outlen = n;
      return 0;
    }
  }
  return 1;
}

// Replaces the text in place by a digest: the first four bytes receive 32 bits, high byte first,
// and the fifth is set to 0xFF. All eight input bytes take part, and the last three are not
// written.
void hpdeebcdic(unsigned char buf[8]) {
  // Printable ASCII to EBCDIC (code page 037); other bytes pass through.
  static const unsigned char a2e[95] = {
      0x40, 0x5A, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
      0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
      0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
      0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xBA, 0xE0, 0xBB, 0xB0, 0x6D,
      0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
      0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x4F, 0xD0, 0xA1};
  unsigned char e[8];
  // The table starts at the blank, so A, 0x41, is looked up at index 33 and gives 0xC1. The code
  // page matters for the result: any changed table entry would yield another digest for the same
  // text.
  for (int i = 0; i < 8; i++) e[i] = buf[i] >= 0x20 && buf[i] < 0x7F ? a2e[buf[i] - 0x20] : buf[i];
  // Two multiply-and-carry chains of 48 bits, each folding its four bytes and their top bits.
  auto chain = [](const unsigned char *p, uint64_t mul, uint64_t add) {
    uint64_t h = add;
    // The product may exceed 64 bits, but unsigned arithmetic wraps and leaves the low 48 bits
    // exact, so masking after each step is enough. The added top bit is 1 for bytes from 0x80 up,
    // which includes the EBCDIC letters and digits.
    for (int i = 0; i < 4; i++) h = ((h ^ p[i]) * mul + add + (p[i] >> 7)) & 0xFFFFFFFFFFFFull;
    return h;
  };
  // The first four bytes go through one chain and the last four through the other, each with
  // constants of its own, so swapping the halves of a text does not simply swap the results.
  uint64_t a = chain(e, 0x5DEECE66Dull, 0x0B3A9F2C1D4Eull);
  uint64_t b = chain(e + 4, 0x2545F491ull, 0x07E5C3A1B9D3ull);
  uint32_t d = static_cast<uint32_t>((a >> 16) ^ (b >> 8) ^ (a << 5));
  buf[0] = static_cast<unsigned char>(d >> 24);
  buf[1] = static_cast<unsigned char>(d >> 16);
  buf[2] = static_cast<unsigned char>(d >> 8);
  buf[3] = static_cast<unsigned char>(d);
  buf[4] = 0xFF;
}

// Parses the single library option at the lexer's position. Without a lexer there is nothing to
// do, and *used is left untouched. The record is created when *options is null and stays with the
// caller even if the option fails, so that several calls can fill the same one.
hs_rc_t hpdelibopt(hpde_anchor_t *anchor, const char *, optlex_t *lex, int32_t *used, hpde_conopt_t **options) {
  if (lex == nullptr) return 0;
  if (*options == nullptr) {
    *options = newconopt(anchor != nullptr ? anchor : hpdeanchor());
    if (*options == nullptr) return HPDE_RC_NOMEM;
  }
  return one_option(lex, used, *options, libopt);
}

// Works as hpdelibopt does, for a data set option record; it needs no anchor because none of the
// defaults come from there.
hs_rc_t hpdedsopt(hpde_anchor_t *, void *, optlex_t *lex, int32_t *used, hpde_dsopt_t **request) {
  if (lex == nullptr) return 0;
  if (*request == nullptr) {
    *request = newdsopt();
    if (*request == nullptr) return HPDE_RC_NOMEM;
  }
  return one_option(lex, used, *request, dsopt);
}

hs_rc_t hpdeoptloop(optlex_t *lex, hpde_conopt_t **options, hpde_anchor_t *anchor, const char *caller) {
  hs_rc_t result = 0;
  for (;;) {
    optlex_tok_t *t = optlextok(lex, 1);
    // The end or a semicolon is only looked at, not consumed, so the lexer still stands on it when
    // the loop returns.
    if (t->kind == OPTLEX_END || t->text[0] == ';') return result;
    char kw[40] = "";
    // The keyword is kept for the secrecy test in the failure branch; a token that is no word
    // leaves it empty and counts as not secret.
    if (t->kind == OPTLEX_WORD && t->length < static_cast<int32_t>(sizeof kw)) std::memcpy(kw, t->text, t->length + 1);
    int32_t used = 0;
    hs_rc_t rc = hpdelibopt(anchor, caller, lex, &used, options);
    if (rc == 0) {
      // Consumes the option just parsed, and at least one token, so that the loop moves forward in
      // any case.
      for (int32_t i = 0; i < (used > 0 ? used : 1); i++) optlextok(lex, 0);
      continue;
    }
    // The codes are compared without their top byte. These two keep their own value as the result,
    // while other failures that counted tokens are reported as HPDE_RC_BADVALUE.
    uint32_t low = static_cast<uint32_t>(rc) & 0xFFFFFF;
    if (low != 0x40065 && low != 0x40066) {
      if (used == 0) {
        optlextok(lex, 0);
        continue;
      }
      rc = HPDE_RC_BADVALUE;
    }
    // The token where parsing stopped: the used-th token from the position (the keyword for an unknown one).
    optlex_tok_t *stop = optlextok(lex, 1);
    // A count of 3 leads two tokens past the keyword to the value, a count of 2 to the place where
    // "=" was expected, and 0 or 1 stays on the keyword.
    for (int32_t i = 1; i < used && stop->kind != OPTLEX_END; i++) stop = optlexback(lex, stop);
    bool secret = is_secret_keyword(kw);
    // With used above 1 the stop lies behind the keyword and may be the secret itself, even when
    // the "=" is missing, so asterisks are printed in its place.
    if (stop->kind != OPTLEX_END) xpprintf("%s", secret && used > 1 ? "********" : stop->text);
    // The last failure is what the caller gets; options that parse well afterwards still take
    // effect but do not reset it.
    result = rc;
    // A secret option's value is skipped whole, so that it is never parsed (and printed) as a keyword.
    int32_t skip = secret && used > 1 ? used : 1;
    // For other options only the keyword is dropped, so the "=" and the value are each tried as a
    // keyword next and are printed as well.
    for (int32_t i = 0; i < skip; i++) optlextok(lex, 0);
  }
}

// Releases what the record owns before the record itself, since the pointers are lost with it. A
// null record is accepted. Any new owned pointer in the record has to be freed here.
void hpdeconfree(hpde_conopt_t *c) {
  if (c == nullptr) return;
  hpdelistfree(&c->metapath);
  hpdelistfree(&c->indexpath);
  hpdelistfree(&c->datapath);
  hpdelistfree(&c->workpath);
  freechain(c->aclres);
  hpdepfree(c->sqldefopt);
  for (char *h : c->hadoop) hpdepfree(h);
  // The passwords are overwritten before the memory goes back to the pool.
  std::memset(c->password, 0, sizeof c->password);
  std::memset(c->newpassword, 0, sizeof c->newpassword);
  hpdepfree(c);
}

void hpdedsfree(hpde_dsopt_t *r) {
  if (r == nullptr) return;
  freechain(r->bitindex);
  freechain(r->nosegindex);
  freechain(r->wherenoindex);
  freechain(r->minmax);
  // The password and the derived key are wiped while the record is still owned, before its memory
  // is returned.
  std::memset(r->readpw, 0, sizeof r->readpw);
  std::memset(r->enckey, 0, sizeof r->enckey);
  hpdepfree(r);
}

hs_rc_t hpdeconncpy(const hpde_conopt_t *c, hpde_conncpy_t *out) {
  std::memset(out, 0, sizeof *out);
  // The stored lengths are limited to 0 through 128 before they serve as copy lengths. The domain
  // has no length of its own in this record and is measured up to its NUL.
  int32_t hl = c->hostlen < 0 ? 0 : (c->hostlen > 128 ? 128 : c->hostlen);
  int32_t sl = c->servlen < 0 ? 0 : (c->servlen > 128 ? 128 : c->servlen);
  int32_t dl = static_cast<int32_t>(std::strlen(c->domain));
  std::memcpy(out->host, c->host, static_cast<size_t>(hl));
  out->hostlen = hl;
  std::memcpy(out->service, c->service, static_cast<size_t>(sl));
  out->servlen = sl;
  std::memcpy(out->domain, c->domain, static_cast<size_t>(dl));
  out->domainlen = dl;
  return 0;
}

// Frees a block whose type the caller does not know, going by its first four bytes. Any block
// passed in, other than XM_EMPTY_BLOCK, must therefore have at least four readable bytes.
hs_rc_t hpdefreeblk(void *block) {
  if (block == nullptr) return 0;
  // The empty-block marker is not examined for a tag and goes straight to xmfree, as does a block
  // with neither tag.
  if (block != XM_EMPTY_BLOCK) {
    if (std::memcmp(block, "HPCO", 4) == 0) {
      hpdeconfree(static_cast<hpde_conopt_t *>(block));
      return 0;
    }
    if (std::memcmp(block, "HPDS", 4) == 0) {
      hpdedsfree(static_cast<hpde_dsopt_t *>(block));
      return 0;
    }
  }
  xmfree(XM_POOL_PROCESS, block, -1);
  return 0;
}
