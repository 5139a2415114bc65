// POSIX-style file layer (WINIOWRAP): numbered descriptors 1..65536 over the process's open files, positioned
// reads and writes, byte-range locks held by the open file description, file-system information and
// directory scans. Every call returns -1 (or null) with errno on failure and stores 0 in errno on success.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

struct iovec;  // <sys/uio.h>

constexpr int WIN_MAXFD = 65536;  // descriptor limit of the layer's table

typedef struct stat hs_stat_t;  // the stat record of WINstat / WINfstat (64-bit sizes and times)

// Lock types and commands of WINfcntl.
constexpr int16_t HS_F_RDLCK = 1;  // shared (read) lock
constexpr int16_t HS_F_WRLCK = 2;  // exclusive (write) lock
constexpr int16_t HS_F_UNLCK = 3;  // unlock
constexpr int HS_F_SETLK = 6;      // set a lock, fail at once when refused
constexpr int HS_F_SETLKW = 7;     // set a lock, wait until granted
constexpr int HS_F_GETLK = 14;     // test for an exclusive lock held through another open of the file
constexpr int HS_F_UNLOCK = -1;    // unlock the range

// The lock request of WINfcntl.
struct hs_flock_t {
  int16_t l_type;    // HS_F_RDLCK, HS_F_WRLCK or HS_F_UNLCK
  int16_t l_whence;  // 0 from the start, 1 from the current position, 2 from the end
  int64_t l_start;
  int64_t l_len;
  int64_t l_sysid;   // owner system id (set to 0 by a refused test)
  int32_t l_pid;     // owner process id (set to 0 by a refused test: never known)
};

// The result of WINstatvfs: sizes in 8192-byte blocks.
struct hs_statvfs_t {
  uint64_t f_bsize;
  uint64_t f_frsize;
  uint64_t f_blocks;
  uint64_t f_bfree;
  uint64_t f_bavail;
  uint64_t f_files;   // always 0
  uint64_t f_ffree;   // always 0
  uint64_t f_favail;  // always 0
  unsigned long f_fsid;
  char f_basetype[16];  // file-system type name
  unsigned long f_flag;
  unsigned long f_namemax;
  char f_fstr[32];  // volume name (empty: Linux volumes carry no name the layer can read)
};

// A directory scan of WINopendir and the caller's entry record of WINreaddir_r.
struct win_dir_t;
struct hs_dirent_t {
  const char *d_name;
};

int WINinit(void);
void WINterm(void);
int WINopen(const char *path, int flags, int mode);
int WINclose(int fd);
// Makes descriptor fd refer to what descriptor `with` was opened on and closes `with`, fd staying open
// throughout: a thread reading or writing through fd at the same time uses the one file or the other,
// never a closed descriptor or one the number was given to meanwhile. 0, or -1 with errno (nothing changed).
int WINreplace(int fd, int with);
int64_t WINpread(int fd, void *buf, uint32_t count, int64_t offset);
int64_t WINpwrite(int fd, const void *buf, uint32_t count, int64_t offset);
// Positioned scatter read into iovcnt (1 to IOV_MAX) buffers filled in order: bytes read (short only at end
// of file), or -1 with errno.
int64_t WINpreadv(int fd, const struct iovec *iov, int iovcnt, int64_t offset);
// Maps `length` bytes of the file from `offset` (a multiple of the page size) read-only and shared: the
// address, or null with errno.
void *WINmmapro(int fd, size_t length, int64_t offset);
// Tells the kernel that the file will be read sequentially, so it reads further ahead: 0, or -1 with errno.
int WINseqadvise(int fd);
// The file is a work file, written once, read once and removed before it is closed: no storage is reserved
// ahead of its writes (freeing reserved blocks costs more than the reservation saves: on a file system that
// discards what it frees, each freeing waits for the device), and WINclose hands its operating-system
// descriptor to a closing thread of the layer (the last close of a removed file frees its pages and storage,
// a while for a file of hundreds of megabytes; the caller has no use for the wait). 0, or -1 with errno.
int WINworkfile(int fd);
// Waits until the closing thread has closed every descriptor handed to it (for a caller that counts the
// process's descriptors).
void WINcloseidle(void);
// Gives the storage of `length` bytes from `offset` back to the file system, the file's size unchanged (a hole
// that reads as zeros): 0, or -1 with errno (EOPNOTSUPP where the file system cannot).
int WINpunch(int fd, int64_t offset, int64_t length);
int64_t WINlseek(int fd, int64_t offset, int whence);
int WINftruncate(int fd, int64_t length);
int WINstat(const char *path, hs_stat_t *st);
int WINfstat(int fd, hs_stat_t *st);
int WINstatvfs(const char *path, hs_statvfs_t *vfs);
int WINfcntl(int fd, int cmd, hs_flock_t *lock);
win_dir_t *WINopendir(const char *path);
const char *WINreaddir(win_dir_t *dir);
hs_dirent_t *WINreaddir_r(win_dir_t *dir, hs_dirent_t *entry);
int WINclosedir(win_dir_t *dir);
int WINaccess(const char *path, int mode);
char *WINfullpath(const char *name, char *buf256);
long WINsysconf(int name);
int WINgetrlimit(int resource, struct rlimit *limit);
void WINsleep(unsigned seconds);
// Traces the current errno with the caller's source line when IOWRAPDEBUG asked for tracing.
void WINerrno(int line);
