// The table's backup record: the backup sequence, the date-times of the last backup, of the table's last
// change as of that backup and of the last full backup, and the backup count. A table prepared for backup
// (header flag 0x10) keeps it in a BKREC record of its metadata file (directory slot 13), appended by the first
// store; a table that has none yet reads as all zeros.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_fid_t;

struct bk_tblbk_t {
  int32_t seq = 0;        // 1 after a full backup, plus 1 for each incremental backup that stored rows
  double last = 0;        // the last backup
  double lastmod = 0;     // the table's last-modified date-time as of the last backup or restore
  double lastfull = 0;    // the last full backup, 0 when never fully backed up
  int32_t count = 0;      // backups taken
};

// The record's body: int32 at 0, doubles at 8, 16 and 24, int32 at 32, little-endian; 40 bytes after the
// 8-byte record prefix.
constexpr int32_t DA_BKREC_BODY = 40, DA_BKREC_LEN = 48;
constexpr hs_rc_t DA_RC_NOBKREC = hs_rc(0x8001000B);  // the table was not made for backup (no flag 0x10)

// Whether the table is prepared for backup (its header has flag 0x10).
bool dahasbkrec(const da_fid_t *fid);
// Reads the record from the metadata file; all zeros when the table has none yet. DA_RC_NOBKREC for a table
// not prepared for backup, DA_RC_UNSUPP for a handle without a file control block (a cluster handle), else
// the read's status.
hs_rc_t dagetbkrec(const da_fid_t *fid, bk_tblbk_t *out);
// Stores the record at once: rewritten in place, or appended and entered in the directory the first time.
// Needs a handle open for update (DA_RC_UNSUPP otherwise: a read handle's metadata file is read-only);
// DA_RC_NOBKREC for a table not prepared for backup; else the write's status.
hs_rc_t dasetbkrec(da_fid_t *fid, const bk_tblbk_t *rec);
