// The virtual file layer: the table record of VGCB slot 8 (or of a thread's own VVLCB) with its access-method
// list and the built-in access method "ZORXBAM ", the layer's control block VX_GCB, filerefs assigned to
// paths and the path records they share, file statement options, and (vxfile.cpp) files, path lists,
// directories and their members opened by fileref with record I/O in four record formats.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hsrc.h"
#include "hsthread.h"

struct hx_table_t;
struct xm_pool_t;
struct vx_gcb_t;

// Status codes of the layer (group 9) and the notes it gives.
constexpr hs_rc_t VX_RC_NOREF = hs_rc(0x80090004);     // fileref not assigned
constexpr hs_rc_t VX_RC_NOFILE = hs_rc(0x80090006);    // file missing
constexpr hs_rc_t VX_RC_NODEV = hs_rc(0x8009000B);     // device not supported
constexpr hs_rc_t VX_RC_LENGTH = hs_rc(0x8009000C);    // no or too large a length
constexpr hs_rc_t VX_RC_BADREF = hs_rc(0x8009000E);    // bad fileref name
constexpr hs_rc_t VX_RC_ACCESS = hs_rc(0x8009000F);    // access not possible
constexpr hs_rc_t VX_RC_MEMBER = hs_rc(0x80090010);    // bad member name, or a directory opened as a file
constexpr hs_rc_t VX_RC_PATH = hs_rc(0x80090011);      // empty or invalid path
constexpr hs_rc_t VX_RC_POSITION = hs_rc(0x80090012);  // position mismatch
constexpr hs_rc_t VX_RC_RECFM = hs_rc(0x80090013);     // bad record format
constexpr hs_rc_t VX_RC_RECNO = hs_rc(0x80090014);     // record number 0
constexpr hs_rc_t VX_RC_KIND = hs_rc(0x80090015);      // unknown kind, or not a directory
constexpr hs_rc_t VX_RC_DIR = hs_rc(0x80090016);       // bad directory
constexpr hs_rc_t VX_RC_OPTION = hs_rc(0x80090017);    // unknown option or statement kind
constexpr hs_rc_t VX_RC_OPTVAL = hs_rc(0x80090018);    // bad option value
constexpr hs_rc_t VX_RC_INUSE = hs_rc(0x80090019);     // file in use
constexpr hs_rc_t VX_RC_HOSTIO = hs_rc(0x8009001A);    // host I/O failure
constexpr hs_rc_t VX_RC_TOOMANY = hs_rc(0x8009001C);   // too many open files
constexpr hs_rc_t VX_RC_PERM = hs_rc(0x8009001D);      // permission denied
constexpr hs_rc_t VX_RC_NODELETE = hs_rc(0x8009001E);  // cannot delete
constexpr hs_rc_t VX_RC_READOUT = hs_rc(0x80090020);   // read on an output file
constexpr hs_rc_t VX_RC_WRITEIN = hs_rc(0x80090023);   // write on an input file
constexpr hs_rc_t VX_RC_REFUSED = hs_rc(0x80090024);   // fileref in use
constexpr hs_rc_t VX_RC_HANDLE = hs_rc(0x80090025);    // bad handle or argument
constexpr hs_rc_t VX_RC_DISKFULL = hs_rc(0x80010004);
constexpr hs_rc_t VX_RC_DEVFMT = hs_rc(0x80010008);    // record format not possible on the device
constexpr hs_rc_t VX_RC_NOTSUP = hs_rc(0x8001000B);
constexpr hs_rc_t VX_NOTE_ISDIR = hs_rc(0x00090002);   // a directory of the member's name
constexpr hs_rc_t VX_NOTE_NEXT = hs_rc(0x00090003);    // reading went on with the next file
constexpr hs_rc_t VX_NOTE_NOREF = hs_rc(0x00090004);   // fileref not found
constexpr hs_rc_t VX_NOTE_NODISK = hs_rc(0x00090005);  // not a disk file
constexpr hs_rc_t VX_NOTE_NOPATH = hs_rc(0x00090006);  // path does not exist
constexpr hs_rc_t VX_NOTE_GENREF = hs_rc(0x00090008);  // generated fileref
constexpr hs_rc_t VX_NOTE_CUT = hs_rc(0x00090009);     // record longer than LRECL
constexpr hs_rc_t VX_RC_ENDLIST = hs_rc(0x00010002);   // end of a list (65538)

// Options record of a file statement (zero where no option was given).
struct vx_opts_t {
  int64_t blksize;
  int64_t lrecl;
  int32_t recfm;      // record format code
  int32_t recmod;     // record format modifier bits
  int32_t buffering;  // 0x20 for format N
  int32_t mod, old, newf;
  int32_t kind;       // 1 FILE, 2 INFILE, 4 FILENAME, 8 %INCLUDE
  int32_t crlf;
};

// Path record, shared by the filerefs that name one path text on one device.
struct vx_pfi_t {
  vx_pfi_t *next = nullptr;
  char tag[7] = {'V', 'X', '_', 'P', 'F', 'I', 0};
  std::string text;   // as given
  std::string upper;  // upper-case copy
  std::vector<std::string> paths;
  int32_t cur = 0;    // the path being read
  int32_t device = 0;
  int32_t use = 0;
  int32_t nout = 0, nin = 0;  // opens for output and for input
};

// Fileref link.
struct vx_ltp_t {
  vx_ltp_t *next = nullptr;
  char tag[7] = {'V', 'X', '_', 'L', 'T', 'P', 0};
  char name[8];
  int32_t opens = 0;    // files open through this fileref
  std::string member;   // set when the fileref names a member of another fileref's directory
  vx_opts_t *opts = nullptr;
  vx_pfi_t *path = nullptr;
};

// The head every open control block (file, member, directory) starts with.
struct vx_node_t {
  vx_node_t *next = nullptr;  // the layer's open list
  char tag[7] = {};
  vx_gcb_t *gcb = nullptr;    // the layer that opened it
};

struct vx_dcb_t;

// File and member control block ("VX_FCB", "VX_MCB").
struct vx_fcb_t : vx_node_t {
  vx_opts_t *opts = nullptr;   // statement options of the open
  vx_ltp_t *ref = nullptr;     // the fileref (a member: the directory's)
  void *context = nullptr;
  int hx = -1;                 // host descriptor index
  int32_t device = 0;
  int32_t recfm = 0;           // record format bits
  vx_fcb_t *mnext = nullptr;   // next member of the same directory
  vx_dcb_t *dir = nullptr;
  char ext[9] = "        ";    // the kind's extension, or blanks
  std::string member;          // member name
  std::string file;            // member file name (name "." extension, lower case)
  std::string path;            // host path open now
  int64_t hiwater = 0;         // the largest position written
  int32_t lastc = 0;           // last character written or read
  int32_t access = 0;          // 1 input, 2 output, 3 output with reading, 4 append, 8 update
  int32_t hflags = 0;          // host open flags
  int32_t flags = 0;           // 0x20 notes allowed, 0x10 buffered, 0x100 stream device
  int32_t lrecl = 0;
  char *buf = nullptr;
  int32_t bufsize = 0;
  char *cur = nullptr, *limit = nullptr, *end = nullptr;  // end: the end of read data in the buffer
  int32_t state = 0;           // 1 read data, 2 unwritten data, 0x10 skipping the rest of a long line
  int64_t bufpos = 0;          // file position of the buffer's first byte
  int64_t pos = 0;             // host position
  int32_t crlf = 0;
  bool wild = false;           // a member opened as "*"
  bool wrote = false;          // a line was written (print files)
  bool afterCR = false;        // the last line read ended with a carriage return
  bool eof = false;            // the host file is read to its end
  bool memberfile = false;     // opened for a fileref that names a member
};

// Directory control block ("VX_DCB").
struct vx_dcb_t : vx_node_t {
  void *context = nullptr;
  vx_ltp_t *ref = nullptr;
  vx_fcb_t *members = nullptr;  // the first open member
  int32_t pathidx = 0;          // the path being listed
  bool listing = false;         // a listing is under way (names loaded)
  std::vector<std::string> names;  // names of the directory being listed, in byte order
  size_t nameidx = 0;
  int32_t wpath = 0;            // the member search of a "*" member
  std::vector<std::string> wnames;
  size_t widx = 0;
  bool wstarted = false;
};

// The layer's control block.
struct vx_gcb_t {
  hx_table_t *hx = nullptr;
  char tag[7] = {'V', 'X', '_', 'G', 'C', 'B', 0};
  vx_ltp_t *refs = nullptr;     // filerefs, newest first
  vx_pfi_t *paths = nullptr;
  vx_node_t *open = nullptr;    // open files, members and directories
  int32_t outdirs = 0;          // members may be opened for output, update or append
  int32_t report = 0;           // report blocks still open at the layer's end
  int32_t minbuf = 4096;
  xm_pool_t *pool = nullptr;
  std::mutex lock;              // every list of the layer
};

// Access-method entry ("AMEC").
constexpr int XX_AMOPS = 45;
typedef void (*xx_op_t)(void);
struct xx_amop_t {
  void *reserved;
  xx_op_t op;
};
struct xx_amec_t {
  xx_amec_t *next, *prev;
  char tag[4];
  int32_t use;
  char name[8];
  xx_amop_t ops[XX_AMOPS];
};

struct xx_link_t {  // a list node with its sentinel
  xx_link_t *next, *prev;
};

// A device alias: a device word and the access method that serves it.
struct xx_alias_t {
  char device[8];
  char method[8];
};

// The table record of VGCB slot 8.
struct xx_table_t {
  vx_gcb_t *vx;
  xx_link_t bindings;  // fileref-to-access-method bindings (kept by the SQL layers)
  xx_link_t methods;   // access-method entries
  xx_link_t third;
  xx_amec_t *defmethod;
  char amname[8];      // "ZORXBAM "
  // The device alias table (null: none; then only words other than the plain device words name a method).
  xx_alias_t *aliases = nullptr;
  int32_t naliases = 0;
  std::mutex lock;
};

// A new table record with the built-in access method and the layer's control block; null without memory.
xx_table_t *xxinit(void);
// Closes every block still open (reporting each when the report flag is set), closes the host descriptors
// still open and frees the record.
void xxfree(xx_table_t *table);
// The layer of the calling thread (its VVLCB's table, else VGCB's); null before the portable layer started.
vx_gcb_t *vxcur(void);
// Adds a device alias (both 8 characters, blank padded) to the table's alias table, making the table when it
// has none; an alias of a device word already in the table gives it the new method. 0, VX_RC_HANDLE for a
// blank word, HS_RC_WNOMEM.
hs_rc_t xxaliasadd(xx_table_t *table, const char device[8], const char method[8]);
// The method name of a device word in the alias table (copied into `method`): 0, or VX_NOTE_NOREF when the
// table has no entry for it. The caller holds the table's lock.
hs_rc_t xxalias(const xx_table_t *table, const char device[8], char method[8]);

// Fileref operations (access-method entries 1 to 8 and 31 to 37).
hs_rc_t vxassign(const char *fileref, const char *device, const char *path, int32_t pathlen, vx_opts_t *opts);
hs_rc_t vxclear(const char *fileref);
hs_rc_t vxfind(const char *fileref);
hs_rc_t vxexist(const char *fileref);
hs_rc_t vxgetpath(const char *fileref, std::string *out);
hs_rc_t vxmpath(std::string *out, const char *member, const char *kind, const char *directory);
hs_rc_t vxnextref(void **cursor, char name[8], const char **path, int32_t *pathlen);
hs_rc_t vxrefname(const char *name);
// Whether the layer holds the fileref (looked up under the layer's lock): 0 when it does, VX_NOTE_NOREF
// when not, VX_RC_BADREF for a blank text or one that cannot name a fileref.
hs_rc_t vxmlookup(const char *fileref);
// Checks a name for a file kind: the kind word (8 characters, blank padded; blank: none) must be a kind of
// the kind table or a wildcard kind ("*", "LISTING*", ...), else VX_RC_KIND; the name (`length` bytes, -1 up
// to a NUL or 8) must be a fileref name (`mode` 0: normalised in place to upper case, blank padded to 8) or
// a member name (`mode` 1: letters, digits, "_", "-" and ".", blank padded to 8), else VX_RC_BADREF or
// VX_RC_MEMBER. 0 when both are good.
hs_rc_t vxkind(char name[8], const char kind[8], int32_t length, int32_t mode);
// The lookup key of a fileref given as text (NUL-terminated, or `length` bytes when length >= 0): its first 8
// characters upper-cased and blank-padded. False when the text holds more than 8 characters besides trailing
// blanks: such a text names no fileref.
bool vxrefkey(const char *text, int32_t length, char out[8]);
hs_rc_t vxoption(void *, void *, int32_t kind, void *lexer, int32_t *count, vx_opts_t **opts);
hs_rc_t vxassignmem(const char *fileref, const char *device, const char *source, int32_t sourcelen,
                    const char *member, int32_t memberlen, void *, vx_opts_t *opts, const char *kind);
hs_rc_t vxdelete(const char *fileref);
hs_rc_t vxoptcopy(void *, const vx_opts_t *opts, vx_opts_t **copy, int32_t *length);
hs_rc_t vxblkcopy(void *, const void *block, int32_t length, void **copy);
hs_rc_t vxnotsup(void);
hs_rc_t vxoptfree(vx_opts_t *opts);

// File, directory and member operations (entries 9 to 30).
hs_rc_t vxinfo(vx_fcb_t *f, std::string *name, int32_t *namelen, int32_t *recfm, int32_t *lrecl,
               char device[8], int64_t *size, int32_t *v16, int32_t *v0);

// Information items of an open file, member or directory.
struct vx_item_t {
  const char *name;
  int32_t namelen;
  const char *value;
  int32_t valuelen;
};
struct vx_items_t {
  int64_t reserved;
  const char *ident;  // "HOSTSUPV" or "VORNSUPV"
  int32_t identlen;   // 8
  int32_t count;      // 1 or 2
  vx_item_t items[2];
  std::string values[2];
};
hs_rc_t vxitems(vx_fcb_t *f, vx_items_t **out);
hs_rc_t vxitemfree(vx_items_t *items);
hs_rc_t vxditems(vx_dcb_t *d, vx_items_t **out);
hs_rc_t vxditemfree(vx_items_t *items);

hs_rc_t vxopen(vx_fcb_t **out, const char *fileref, int32_t access, int32_t recfm, int32_t *lrecl,
               vx_opts_t *opts, void *context);
// A note: marker 120 an ordinary note, 0 the start of the file, 255 its end; the position in the second word.
struct vx_note_t {
  uint8_t marker;
  int64_t position;
};
hs_rc_t vxnote(vx_fcb_t *f, vx_note_t *note);
hs_rc_t vxpoint(vx_fcb_t *f, const vx_note_t *note);
hs_rc_t vxnotenum(vx_fcb_t *f, double *number);
hs_rc_t vxnumnote(vx_fcb_t *f, double number, vx_note_t *note);
hs_rc_t vxrecnum(vx_fcb_t *f, int64_t *number, const vx_note_t *note);
hs_rc_t vxrecnote(vx_fcb_t *f, int64_t number, vx_note_t *note);
hs_rc_t vxread(vx_fcb_t *f, const char **record, int32_t *length, char *cc);
hs_rc_t vxwrite(vx_fcb_t *f, const char *data, int32_t length, char cc);
hs_rc_t vxflush(vx_fcb_t *f);
hs_rc_t vxmclos(vx_fcb_t *f);
hs_rc_t vxdclose(vx_dcb_t *d);
hs_rc_t vxdnext(int64_t *cursor, vx_dcb_t *d, char *buffer, int32_t size, int32_t *length, char kind[8],
                int32_t mode);
hs_rc_t vxdopen(vx_dcb_t **out, const char *fileref, void *context);
hs_rc_t vxmclose(vx_fcb_t *m);
hs_rc_t vxmexist(vx_dcb_t *d, const char *member, const char *kind);
hs_rc_t wxmopen(vx_fcb_t **out, vx_dcb_t *d, const char *member, const char *kind, int32_t access,
                int32_t recfm, int32_t *lrecl, vx_opts_t *opts);
// The next file name of the fileref's directories that ends in "." and `ext` (compared exactly); the search
// is kept in the directory block between calls. 0, or -1 after the last.
int vvfindwild(vx_dcb_t *d, const char *ext, std::string *name, std::string *path);

// Internal: the layer's side of xxinit/xxfree.
vx_gcb_t *vxgcbnew(void);
void vxgcbfree(vx_gcb_t *g);
