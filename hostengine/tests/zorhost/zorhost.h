// The test host zorhost: plays the host analytics system for the host modules. It owns a host context,
// loads a module by absolute path, calls mcn_main, qvvercn1 and the module's entry, and plays the numbered
// host services the modules call, recording what they were asked. One host at a time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hpxopts.h"
#include "hpxplan.h"
#include "hsgridk.h"
#include "mcnctx.h"
#include "mcpwdecode.h"
#include "mcutil.h"
#include "vrnorec.h"

namespace zorhost {

// A host message as the module issued it: by which service ((30,70) issue, (30,74) format, (0,95) text,
// (30,130) by code with the inserts handed before).
struct Message {
  int32_t service;  // 70, 74, 95 or 130
  int32_t set, number;
  std::vector<std::string> args;
};

// A host service call: its vector and slot, and the vectors whose in-call flags were raised when it came.
struct Call {
  int32_t vector, slot;
  std::vector<int32_t> raised;
};

// A statement's option tokens as the host hands them: names (a name holding a point is one dotted token,
// kind 7), quoted strings in their quotes (kind 3), numbers (kind 4), the punctuation "=", ".", "(", ")",
// "," and ";" (kind 5, a blank between two parts keeps them apart), and the end of the statement (kind -69).
// `pos` is the token the stream stands at ((31, 35)); the test moves it on by an option's count.
// A signed number ("-3", "+3") is one number token; while the tokenizer's setting 14 is 1 ((31, 38)) the
// stream hands it as a sign token and a number token instead (`side`: the pair of main token split[j] at
// 2j and 2j + 1).
struct TokenStream {
  std::vector<hpxhtok_t> toks;
  std::vector<std::string> texts;
  size_t pos = 0;
  std::vector<hpxhtok_t> side;
  std::vector<std::string> sidetexts;
  std::vector<size_t> split;
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  mcnctx_t *ctx() { return &ctx_; }

  // Loads the module (dlopen by absolute path, every symbol bound now) and calls mcn_main. False with the
  // reason in *err.
  bool load(const std::string &path, std::string *err);
  void *image() const { return image_; }
  // Loads the message module (absolute path) and keeps the msgget of its entry record, through which the
  // message services find every text the host does not hold itself. load() does this first with msgtab.so
  // beside the module it loads, when it is there.
  bool loadmsg(const std::string &path, std::string *err);
  void *msgimage() const { return msgimage_; }
  using msgget_fn = int32_t (*)(int32_t set, int32_t number, const char **text, int32_t *exists);
  msgget_fn msgget = nullptr;
  // The module's qvvercn1 into 26 words (filled with 0xAA first): its result.
  int32_t version(uint64_t words[26]);
  // The kind of the module's first entry record (1 message, 2 engine, 3 procedure module; 0 before load).
  int32_t kind() const;
  // Calls the entry of an engine module's first entry record with the four-word output block: its status
  // (0x80000805 for a module of another kind).
  int32_t enter();
  void *vector() const { return out_[0]; }
  void *attr() const { return out_[1]; }
  void *desc() const { return out_[2]; }
  // Calls vector slot n as (arg) → int32.
  int32_t callslot(int32_t n, void *arg);
  // The host's library listing of a libref: the module's listing (slot 131) as label and value pairs, then
  // released (slot 132). *rc gets the listing's status; no pairs when it failed.
  std::vector<std::pair<std::string, std::string>> liblisting(hpxlibrec_t *rec, int32_t *rc);

  // The script: the host's generic-output setting ((30,39) answer and flag), the release record ((0,313)),
  // the answers of the interrupt prompt ((0,216), first result word; 1 when none is left).
  int32_t generic_answer = 0, generic_flag = 1;
  char release[256];
  std::vector<int64_t> prompts;
  // The host settings and macro variables its symbol service finds and sets ("XXAMTPRT", ...), in a scope of
  // a host object; names are kept as given (8 characters, blank-padded).
  std::map<std::string, std::string> settings;
  // The decoder extension ZZORDEC is there (its extension manager loads it); how often a decoder was
  // released, and whether every result block was wiped before it was freed.
  bool decoder = true;
  // The grid kernel root its extension manager hands out as "qvgrid" (null: none), and through it the
  // grid's extensions "qvperf", "qvequ", "qvmescl" and "qvvrnmpiclient" by name.
  mgroot_t *gridroot = nullptr;
  std::string decresult;  // when not empty, what every encoded text decodes to
  int64_t decreleases = 0;
  bool decwiped = true;
  // A secret (a password) that no block should still hold when it goes back to the pool: how many did.
  std::string secret;
  int64_t secretfreed = 0;
  // Allocation number n (from 1) fails; 0 never.
  int64_t failalloc = 0;
  // Token streams: tokens() makes the stream of a text the current one ((31, 23) gives it).
  TokenStream *tokens(const std::string &text);
  TokenStream stream;
  // The answers of the login prompts ((0, 216) modes 3 and 4, in turn; none left: the user gave none), and
  // the prompt texts asked.
  std::vector<std::string> answers;
  std::vector<std::string> asked;
  // Tokens handed to the secret service (188, 7), and the option names of the option-error lines ((0, 144)
  // with a length field and a name).
  int64_t secrets = 0;
  std::vector<std::string> optionerrors;
  // A collating sequence is active: (4, 66) compares without regard to case.
  bool collating = false;
  // The tokenizer's settings ((31, 157) reads one, (31, 38) sets one).
  int32_t toksettings[32] = {};
  // The libref registry (39, 96) on the lookup handle librefhandle(): each libref (8 characters,
  // blank-padded) with its libref record and the identity of the engine it is assigned to.
  struct Libref {
    hpxlibrec_t *rec;
    void *engine;
  };
  std::map<std::string, Libref> librefs;
  void *librefhandle() { return &libreg_; }
  // The engine's internal librefs: (39, 97) assigns one through the engine (the context {lookup handle,
  // engine identity}, the engine descriptor, the driver's libref record and its parsed options) with the
  // engine's assign entry, `engassign` (null: slot 6 of the loaded module's vector), and on success enters
  // it in `librefs`; a name the registry has already, or another lookup handle, gives 1. (39, 98) takes
  // a libref out of the registry by its 8-character name (1 when it is not there).
  void *engassign = nullptr;
  // The session's locale and encoding: (0, 265) reads the host settings of `settings` by name ("LOCALE"),
  // (21, 4) gives the session's locale index (negative: the service fails), (2, 2) the encoding number.
  int32_t localeindex = -1;
  int32_t encoding = 0;
  // The host's options by number: (0, 266) a text option into a buffer, (0, 267) a numeric one (its text
  // as a number); a missing number fails. (21, 0) gives the session's locale (the locale index, negative:
  // the service fails) and its details, led by `localeencname`. (30, 318) answers a journal's first
  // creation option.
  std::map<int32_t, std::string> options;
  std::string localeencname = "UTF-8";
  int64_t journalopt = 0x5a;
  // The date-time (155, 0) gives, whose bytes (2, 0) repeats as the date value; what (30, 181) gives as a
  // generation date; the system options (30, 41) finds by name ("SORTSEQ"); the key check's answer (30, 180).
  double now = 2000000000.0;
  double gendate = 12345.0;
  std::map<std::string, std::string> sysopts;
  int32_t keykind = 0;
  // The host value query (30, 336) answers `hostvalue` (its status `hostvaluerc`) for any code; the column
  // conversion (0, 283) upper-cases the letters of its text.
  int64_t hostvalue = 0;
  int32_t hostvaluerc = 1;
  // The host catalog (39, 0/113/111): entries by "NAME.TYPE    " (name upper case, type 8 characters), each
  // a list of records (16-bit kind, bytes; a non-zero status fails that read); the names opened, in order,
  // and the entries still open.
  struct CatRecord {
    int16_t kind;
    std::string bytes;
    int32_t status = 0;
  };
  std::map<std::string, std::vector<CatRecord>> catalog;
  std::vector<std::string> catnames;
  int64_t catopens = 0;

  // The record-transfer builder (vector 346): (7) makes a builder whose buffer holds 4 instructions and
  // whose flush moves them to its program, (4) declares a parameter slot (identifiers "s1".."s8" in
  // order), (5) compiles, (13) releases. `builderfail` names the slot that fails with status 0x7E57 (1:
  // the flush). listing() shows a builder's program, one instruction a line; runplan() runs a compiled
  // program once on the values its parameter slots hold: 77 points a cursor, 76 describes the source and
  // then the target item (on a cursor: format and length; on a record: offset and length), 81 converts
  // (numeric: bytes reversed between format 80 and any other, else kept; character: through the table),
  // 79 copies; the rest only frame the program.
  int32_t builderfail = 0;
  // The executive's run mode that (30, 166) gives for "__EXECUTIVE_RUNMODE" (negative: the service fails);
  // (0, 200) and (0, 174) are only recorded.
  int64_t runmode = -1;
  // (0, 173): the running procedure's name (8 characters; empty: none). (37, 10) and (37, 0): the range
  // texts handed over, in order, each given back as one piece.
  std::string procname;
  std::deque<std::string> ranges;
  std::string listing(void *builder);
  // The host SQL layer's side of explicit pass-through, over a driver's pass-through vector (as engine slot
  // 145 fills it) and the host's libref context: a script of statements, each ended by ";" (the
  // parenthesised texts are handed over as written, quotes and ";" inside them included):
  //   CONNECT TO VORN (options)                  slot 0 with the options as the connection text
  //   EXECUTE (statement) BY VORN                slot 20
  //   SELECT * FROM CONNECTION TO VORN (query)   slots 16 and 17, then 18 until 2049, and 19
  //   DISCONNECT FROM VORN                       slot 14
  // Each fetched row goes to *out as a line of its column values separated by "|" (numbers as %.17g,
  // texts without trailing blanks). 0, the status of the first statement that failed, or -1 for a
  // statement the script does not know.
  //   IMPLICIT LIBREF [LIBREF...] (statement)   an implicit hand-over: slot 25 with the named librefs of the
  //                                              registry (once a script), then a query as above on it, any
  //                                              other statement through slot 20
  int32_t ptscript(void *vector, void *libctx, const std::string &script, std::string *out);
  // One query of ptscript on a pass-through object: its rows to *out.
  int32_t ptquery(void *vector, void *object, const std::string &text, std::string *out);
  bool runplan(void *builder);
  int64_t livebuilders();

  // A procedure module (kind 3): runproc() runs the entry of its first entry record over `proctext`, the
  // statements of a host session (the PROC statement first, each ended by ";"), and gives the return code
  // the step ended with ((30, 4)). The host parser ((31, 249)) reads the grammar's statement table: a
  // statement it does not know or an operand its statement does not declare sets the instance's pending
  // syntax status to `synstatus`; it calls handler 4 per statement, 5 for RUN, 17 and 16 for a WHERE
  // statement, 2 at QUIT or the end, and stops when handler 4 returns 2. Lists of a statement are read
  // through (31, 242) and (31, 243). `parsed` shows each statement as parsed (keyword, option bits in hex,
  // "index=value" per operand; "error KEYWORD" for one that failed). The libref lookup (39, 31) finds
  // `procrefs` by 8-character name.
  // loadproc() loads a procedure module beside the module of load() (an engine whose librefs the
  // procedure binds); runproc() then runs the procedure module's entry.
  bool loadproc(const std::string &path, std::string *err);
  std::string proctext;
  int16_t synstatus = 8;
  std::map<std::string, hstlibref_t> procrefs;
  std::vector<int32_t> handled;  // the handler indexes called, in order
  std::vector<std::string> parsed;
  // The procedure output: each line (30, 77) formatted with the host's conversions (%Nb an N-character
  // field, %s, %*s, %d, %lld, %n, %t), "<page>" for a new block (30, 105), an empty line per line skipped
  // (30, 314). Log lines (30, 89) go to log() formatted the same way. (40, 32) sets a macro variable to a
  // number; (30, 182) splits a one- or two-level name.
  std::vector<std::string> output;
  int32_t runproc();
  // Statement items the parser makes: one for the table of CONSTRAINT ADD (libref from the statement's
  // two-level name, else the PROC statement's LIB=) and one for an OUT= data set (parse item 74, its length
  // limit, is `outlimit`). The module gets `handle` when `openitem` gave one (say an open member record),
  // else the item itself; (203, 50) answers parse items 11 (libref, 8 characters), 12 (the member name), 46
  // (the type, 8 characters) and 74; (203, 11) releases an item (`closeitem` is called, `relrc` answered).
  struct ParseItem {
    std::string libref, member, type = "DATA";
    int32_t limit = 32;
    void *handle = nullptr;
    bool released = false;
  };
  std::list<ParseItem> items;
  int32_t outlimit = 32;
  int32_t relrc = 0;
  std::function<void *(ParseItem &)> openitem;
  std::function<void(ParseItem &)> closeitem;
  // The output objects of the tables the module printed ((326, 27) the output context, (326, 7) a table
  // object, (320, 18) a text object): template, name, title, label, columns with width and label, rows with
  // each cell cut to its length, and the end; the method of key `outfail` fails with 0x7E57.
  struct OutTable {
    std::string tmpl, name, title, label;
    std::vector<std::string> columns, collabels;
    std::vector<int32_t> widths;
    std::vector<std::vector<std::string>> rows;
    bool ended = false;
    mcnobject_t obj{};
    mcnmtab_t tab{};
    mcnmethod_t ents[6]{};
    mcnmethod_t *buckets[8]{};
  };
  std::list<OutTable> tables;
  int64_t outfail = 0;
  std::list<std::string> textobjs;
  // The OUT= data sets the data set services made ((203, 71) create, (203, 66) a variable description's
  // defaults, (203, 69) a variable bound to its field, (203, 70) the definition's end, (203, 28) a row from
  // the fields, (203, 10) the record after it): the variables and rows. With `outdir` set, each data set is
  // also the file outdir/NAME.out: a line "NAME:length:label" per variable, "--", then one line per row of
  // the values joined by "|".
  struct DataSet {
    struct Var {
      std::string name, label;
      int32_t type = 0, length = 0;
      const char *field = nullptr;
    };
    std::string name;
    std::vector<Var> vars;
    std::vector<std::vector<std::string>> rows;
    bool defined = false;
    int64_t records = 0;
  };
  std::list<DataSet> datasets;
  std::string outdir;
  // The row binding of a grid table ((203, 33)): the modes and rows of the calls, and the answer of a mode 1
  // call (1, or 2 with `rowlayout`: the grid's and the client's row lengths and zero-terminated numbers).
  struct RowLayout {
    int32_t gridlen = 0, clientlen = 0;
    const int32_t *numbers = nullptr;
  };
  std::vector<std::pair<int32_t, void *>> rowbinds;
  std::vector<std::array<uint32_t, 3>> rowbindwords;  // the record's three-word area (+244) during each call
  int32_t rowanswer = 1;
  RowLayout rowlayout;
  hststep_t step_{};
  int32_t exitrc_ = -1;
  void *exitjmp_ = nullptr;

  // What the module did (under lock: the attention callback may run on another thread).
  std::vector<Message> messages();
  std::vector<std::string> log();
  std::vector<Call> calls();
  std::map<std::string, std::string> macvars();
  int64_t liveblocks();
  int64_t posts();
  void *anchor(int32_t list);
  void setanchor(int32_t list, void *head);

  // The text of message (set, number) with its arguments put in; "" for an unknown message.
  static std::string render(int32_t set, int32_t number, const std::vector<std::string> &args);

  // Used by the host's services.
  std::mutex mu;
  std::vector<Message> messages_;
  std::vector<std::string> log_;
  std::vector<std::string> inserts_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> macvars_;
  std::set<void *> blocks_;
  std::map<void *, size_t> sizes_;
  int64_t allocs_ = 0, posts_ = 0;
  void *anchors_[32] = {};
  mcnpool_t pool_;
  mcnlookup_t lookup_;
  mcndecext_t decext_;
  mcnextmgr_t extmgr_;
  size_t declen_ = 0;
  int32_t scope_ = 0;
  int32_t macvarhandle_ = 0;
  int32_t libreg_ = 0;
  std::list<TokenStream> ownstreams_;     // streams the module started ((31, 22)) and has not ended
  std::vector<std::string> streamtexts_;  // every text the module set on one ((31, 125))

 private:
  // Opens a module by absolute path into *dl and calls its mcn_main: the image block, or null with *err.
  void *openmodule(const std::string &path, void **dl, const char *what, std::string *err);
  mcnctx_t ctx_{};
  mcnfn_t *vectors_[347] = {};
  uint8_t incall_[347] = {};
  uint8_t upcase_[256];
  void *dl_ = nullptr;
  void *msgdl_ = nullptr;
  void *procdl_ = nullptr;
  void *procimage_ = nullptr;
  void *msgimage_ = nullptr;
  void *image_ = nullptr;
  void *out_[4] = {};
  int32_t status_ = 0;
};

// The host in use (the one constructed last and not yet destroyed).
Host *current();

}  // namespace zorhost
