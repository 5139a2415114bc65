/* The SQL call interface of lib/libvorn.so: the C declarations a program includes to connect to a data
   server, run SQL statements, fetch rows and bulk-load rows. Results are 32-bit codes: 0 success,
   KXQL_ENDDATA at the end of the rows, negative codes for failures, whose texts kxqlgmsg reads afterwards
   from the calling thread's own message block. */
#ifndef KXQL_H
#define KXQL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KXQL_ENDDATA 1
#define KXQL_FETCHFAILED (-8)

/* Flags of kxqlconf. */
#define KXQL_BIGENDIAN_FETCH 0x1u  /* fetched rows in big-endian form */
#define KXQL_BIGENDIAN_LOAD 0x2u   /* block-load rows in big-endian form */
#define KXQL_TRACE 0x4u            /* call trace (to standard output when no trace file is open) */
#define KXQL_CAPTURE 0x8u          /* capture mode */
#define KXQL_ALIGN 0x10u           /* numeric columns 8 bytes at offsets that are multiples of 8 */
#define KXQL_ODBC 0x20u            /* ODBC mode */
#define KXQL_KEEPSRVMSG 0x1000u    /* keep the server's message of each reply */

typedef struct kxqlcontok kxqlcontok_t;
typedef struct kxqlstmttok kxqlstmttok_t;

typedef struct kxqltinfo {
  int32_t rowlen; /* bytes of one row in the caller's buffer */
  int32_t ncols;  /* result columns */
} kxqltinfo_t;

typedef struct kxqlcol {
  int32_t type;   /* 1 numeric, 2 character */
  int32_t size;   /* bytes of the column in the caller's row */
  int32_t offset; /* offset of the column in the caller's row */
  int32_t namelen;
  const char *name; /* not NUL-terminated */
  int32_t labellen;
  const char *label; /* not NUL-terminated */
  const char *format; /* 32 bytes, blank-padded */
  int16_t formatw, formatd;
  const char *informat; /* 32 bytes, blank-padded */
  int16_t informatw, informatd;
} kxqlcol_t;

int32_t kxqlinit(void);
int32_t kxqlconf(uint32_t flags);
int32_t kxqlterm(void);
int32_t kxqlconnect(const char *constr, kxqlcontok_t **contok_pp);
int32_t kxqldisconnect(kxqlcontok_t *contok_p);
int32_t kxqlgetdbq(kxqlcontok_t *contok_p, const char **dbq_pp);
int32_t kxqlgetsvals(kxqlcontok_t *contok_p, int64_t vals[2]);
int32_t kxqlperform(kxqlcontok_t *contok_p, const char *stmt, int32_t stmtlen, int32_t *actions_p,
                    kxqlstmttok_t **stmttok_pp);
int32_t kxqlfreestok(kxqlstmttok_t *stmttok_p);
int32_t kxqltabinfo(kxqlstmttok_t *stmttok_p, kxqltinfo_t **tinfo_pp);
int32_t kxqlcolinfo(kxqlstmttok_t *stmttok_p, int32_t *ncols, kxqlcol_t **cols_pp);
int32_t kxqlfetch(kxqlstmttok_t *stmttok_p, void **rowbuf_pp, int32_t *rowlen_p);
int32_t kxqlblockload(kxqlcontok_t *contok_p, const char *stmt, int32_t stmtlen, void *rowbuf_p, int32_t buflen);
int32_t kxqlgmsg(char **mbuf_pp);
int32_t kxqlQVTSgmsg(char **mbuf_pp);

#ifdef __cplusplus
}
#endif

#endif
