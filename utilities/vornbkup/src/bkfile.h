// The backup file and its table-of-contents file: the records of the backup file as they lie on disk, the
// positioned reads and writes over the file, the row-block writer and the checked readers of the restore side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "hsrc.h"

struct da_fd_t;

constexpr int32_t BK_MAGIC = 0x1face151;
constexpr int32_t BK_VERSION = 2;       // the header's format version
constexpr int32_t BK_ENTVERSION = 4;    // the table entry's version this writer produces
constexpr int32_t BK_MAXBUF = 67108864; // 64 MiB: the block buffer (or twice the row length plus 4)
constexpr int32_t BK_MAXROW = 67108864; // the longest row a reader accepts
constexpr char BK_SYSTYPE[9] = "NT      ";

constexpr hs_rc_t BK_RC_NOMEM = hs_rc(0x80000227);
constexpr hs_rc_t BK_RC_READ = hs_rc(0x80000232);    // a read failed or the file holds less than it says
constexpr hs_rc_t BK_RC_BAD = hs_rc(0x80000237);     // a length or count of the file is out of range
constexpr hs_rc_t BK_RC_ENTVER = hs_rc(0x80000238);  // a table entry of a version this reader does not know
constexpr hs_rc_t BK_RC_CODEC = hs_rc(0x80000239);   // a block does not expand to its rows

// The 88-byte header at the backup file's data start.
struct bk_hdr_t {
  int32_t magic;
  int32_t version;
  int32_t ntables;
  int32_t zero12;
  double datetime;
  char systype[8];
  int64_t firstent;  // position of the first table entry: the end of the ACL section
  int32_t nacls;
  uint8_t zero44[44];
};

// One table section's entry, 184 bytes.
struct bk_tblent_t {
  int64_t next;      // position of the next entry (the end of this section); 0 until the section is complete
  int64_t rowpos;    // position of the first row block
  int32_t version;
  int16_t namelen;
  char name[32];
  uint8_t zero54[2];
  double created;
  double lastfull;
  int32_t incseq;
  int32_t count;
  int32_t ncols;
  int32_t bk1, bk2, bk3;  // indexes of _BK0001_, _BK0002_, _BK0003_ among the descriptors, -1 when absent
  int32_t rowlen;
  int32_t rows32;    // row count of entry versions below 3; zero otherwise
  int32_t rowsperblk;
  uint8_t full;
  uint8_t zero109[3];
  int32_t nidx;
  uint8_t zero116[4];
  int64_t rows;
  uint8_t zero128[56];
};

// A column descriptor of entry version 4, 424 bytes.
struct bk_coldesc_t {
  int32_t type;
  int32_t length;
  int32_t offset;
  int16_t namelen;
  char name[32];
  int16_t labellen;
  char label[256];
  int16_t fmtlen;
  char fmt[32];
  uint8_t pad338[2];
  int32_t fmtw;
  int32_t fmtd;
  int16_t infmtlen;
  char infmt[32];
  uint8_t pad382[2];
  int32_t infmtw;
  int32_t infmtd;
  uint32_t flags;    // the column's flag word; 0x1000 a column of the minimum/maximum list
  uint8_t zero396[28];
};

// The table attribute block of a full backup, 1256 bytes.
struct bk_tblattr_t {
  uint8_t header[664];  // the first 664 bytes of the table's metadata header record
  int32_t extlen;       // 28
  uint8_t ext[28];      // the table's extension record
  uint8_t sortinfo[528];
  uint8_t zero1224[32];
};

// An index descriptor, 76 bytes, followed by its key column names.
struct bk_idxdesc_t {
  int16_t namelen;
  char name[32];
  uint8_t zero34[2];
  uint32_t flags;  // bit 0 unique, bit 1 no missing values, bit 6 the index has a segment size
  int32_t nkeys;
  uint8_t zero44[32];
};

// One key column name of an index descriptor, 34 bytes.
struct bk_keyname_t {
  int16_t len;
  char name[32];
};

static_assert(sizeof(bk_hdr_t) == 88 && offsetof(bk_hdr_t, datetime) == 16 && offsetof(bk_hdr_t, firstent) == 32 &&
              offsetof(bk_hdr_t, nacls) == 40);
static_assert(sizeof(bk_tblent_t) == 184 && offsetof(bk_tblent_t, name) == 22 && offsetof(bk_tblent_t, created) == 56 &&
              offsetof(bk_tblent_t, incseq) == 72 && offsetof(bk_tblent_t, rowlen) == 96 &&
              offsetof(bk_tblent_t, full) == 108 && offsetof(bk_tblent_t, nidx) == 112 && offsetof(bk_tblent_t, rows) == 120);
static_assert(sizeof(bk_coldesc_t) == 424 && offsetof(bk_coldesc_t, label) == 48 && offsetof(bk_coldesc_t, fmtlen) == 304 &&
              offsetof(bk_coldesc_t, fmtw) == 340 && offsetof(bk_coldesc_t, infmtlen) == 348 &&
              offsetof(bk_coldesc_t, infmtw) == 384 && offsetof(bk_coldesc_t, flags) == 392);
static_assert(sizeof(bk_tblattr_t) == 1256 && offsetof(bk_tblattr_t, ext) == 668 && offsetof(bk_tblattr_t, sortinfo) == 696);
static_assert(sizeof(bk_idxdesc_t) == 76 && offsetof(bk_idxdesc_t, flags) == 36 && sizeof(bk_keyname_t) == 34);

constexpr int32_t BK_COLDESC3 = 368;  // a column descriptor of entry versions 3 and below

// The backup file as the routines below see it: a component file of the table storage layer, or (for the
// tests and the fuzz target) bytes in memory whose data start is 0.
struct bk_file_t {
  da_fd_t *fd = nullptr;
  std::vector<uint8_t> *mem = nullptr;
  int64_t datastart() const;
  // The bytes the file holds from its data start on.
  int64_t size() const;
};

// Writes or reads len bytes at *pos and advances *pos by len: 0, or ERROR 14 / ERROR 15 and the status.
hs_rc_t bkwrite(bk_file_t *f, const void *buf, int64_t len, int64_t *pos);
hs_rc_t bkread(bk_file_t *f, void *buf, int64_t len, int64_t *pos);
// Cuts the file back to `pos` (a section that is not kept, a stopped run): 0 or a status.
hs_rc_t bktrunc(bk_file_t *f, int64_t pos);

// One table section as a reader holds it.
struct bk_section_t {
  int64_t start = 0;  // position of the entry
  bk_tblent_t ent{};
  std::vector<bk_coldesc_t> cols;  // always in the 424-byte form
  bk_tblattr_t attr{};             // full backups only
  struct index_t {
    bk_idxdesc_t desc;
    std::vector<bk_keyname_t> keys;
  };
  std::vector<index_t> indexes;
  int64_t rows() const { return ent.version < 3 ? ent.rows32 : ent.rows; }
};

// The block buffer size for a row length, and the rows a block holds.
int64_t bkbufsize(int32_t rowlen);

// The reader of the header: checks magic, system type and version and prints ERROR 1, 2 or 3 (with the
// file's directory and name) or ERROR 15; 0 or the status.
hs_rc_t ReadHDR(bk_file_t *f, bk_hdr_t *hdr, const char *dir, const char *name);
// Reads the table section whose entry lies at `pos`: the entry, the column descriptors (368-byte ones of old
// entries converted), and for a full backup the attribute block and the index descriptors with their keys.
// Every length and count is checked against its limit and against the bytes the file holds before it is used.
// 0; BK_RC_ENTVER for an entry of version 5 or higher; ERROR 15 and a status for anything else.
hs_rc_t bkreadsect(bk_file_t *f, int64_t pos, bk_section_t *s);

// Reads the row blocks of a section in order.
struct bk_rowreader_t {
  bk_file_t *f = nullptr;
  const bk_section_t *s = nullptr;
  int64_t pos = 0, left = 0;
  std::vector<uint8_t> coded, rows;
};
hs_rc_t bkrowsopen(bk_rowreader_t *r, bk_file_t *f, const bk_section_t *s);
// The next block's rows: *data and *count (0 at the end). A block whose length exceeds the buffer or whose
// expanded size is not its rows prints "uncompressing backup file" (ERROR 0) and gives BK_RC_CODEC.
hs_rc_t bkrowsnext(bk_rowreader_t *r, const uint8_t **data, int64_t *count);

// The writer of a section's row blocks: rows are gathered into the raw buffer and every full block is coded
// with the row run-length codec (raw with a negative length when coding does not make it shorter).
struct bk_blockwriter_t {
  bk_file_t *f = nullptr;
  int64_t *pos = nullptr;
  int32_t rowlen = 0, rowsperblk = 0;
  int32_t inblk = 0;     // rows in the raw buffer
  int64_t rows = 0;      // rows written in blocks so far
  int64_t blocks = 0;
  std::vector<uint8_t> raw, coded;
};
// Allocates the two buffers: 0 or BK_RC_NOMEM.
hs_rc_t bkblkinit(bk_blockwriter_t *w, bk_file_t *f, int64_t *pos, int32_t rowlen);
// Adds one row; writes a block when the buffer is full. The number of blocks written goes up by one then.
hs_rc_t bkblkadd(bk_blockwriter_t *w, const void *row);
// Writes the partial block (none when it is empty).
hs_rc_t bkblkflush(bk_blockwriter_t *w);

// Writes a section's head at *pos (its start): the entry with next-position 0, the column descriptors and for a
// full backup the attribute block and the index descriptors with their keys; sets the entry's row-data position
// to the position after them. 0, or ERROR 14 and the status.
hs_rc_t bkwritehead(bk_file_t *f, bk_section_t *s, int64_t *pos);
// Completes a section whose blocks end at `end`: the entry's next-position becomes `end` and the entry is
// rewritten at the section's start.
hs_rc_t bkwriteend(bk_file_t *f, bk_section_t *s, int64_t end);

// A date-time (seconds from 1960-01-01, local wall clock) as the calendar fields it stands for.
void bkdate(double datetime, struct tm *tm);

// Fills `text` with the table-of-contents line of a table section (name as entry and file name) or, with
// `ent` null, of the ACL files stamped `datetime`.
void bktocline(std::string *text, const bk_tblent_t *ent, const std::string &file, double datetime);
