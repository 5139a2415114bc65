// Ross Data Compression (RDC) for records: runs and copies from the last 4098 bytes, found through a
// 4096-entry hash table of earlier positions that the caller keeps in the context for a table.
#pragma once

#include <cstdint>

#include "hsrc.h"

// Slots of the work buffer (one earlier text position per 12-bit hash of three bytes).
constexpr int HSRDC_HASH_SLOTS = 4096;

// The context of one table's records. Fields are named for the uncompressed text and the compressed code,
// in both directions.
struct hs_rdc_t {
  int64_t textlen;  // compress: the text length; expand: on entry the text capacity, on exit the bytes produced
  int64_t codelen;  // compress: set to the code length; expand: the code length
  void *text;       // compress: the text read; expand: the text written
  void *code;       // compress: the code written (room for textlen bytes); expand: the code read
  const uint8_t **work;  // HSRDC_HASH_SLOTS positions, made by hsrdcalloc, reused without clearing
};

// Compresses ctx->textlen bytes of ctx->text into ctx->code. 0: compressed, ctx->codelen set. 1: not
// compressed (18 bytes or less, or the code would come within 48 bytes of the text length): ctx->codelen is
// set to ctx->textlen and the caller stores the text itself (ctx->code holds nothing useful). -1: a negative
// text length (logged), a missing buffer or work buffer.
int hsrdc_compress(hs_rdc_t *ctx);

// Expands ctx->codelen bytes of ctx->code into at most ctx->textlen bytes of ctx->text and sets ctx->textlen
// to the bytes produced. 0 on success; -1 after logging a coding error (negative lengths, output longer than
// the capacity, corrupt or truncated code). Never reads or writes past either buffer.
int hsrdc_decompress(hs_rdc_t *ctx);

// Makes the zero-filled work buffer when it is missing: 0, or 0x80000407 without memory.
hs_rc_t hsrdcalloc(hs_rdc_t *ctx);
// Frees the work buffer.
void hsrdcfree(hs_rdc_t *ctx);
