// Component files: the descriptor da_fd_t and its open dafdopn, component and partition file names, the
// process-wide table of shared file nodes, the file information block (da_fib_t) kept in the metadata file,
// and the whole-file operations rename, delete and revise.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "dapub.h"
#include "hsrc.h"

struct iovec;  // <sys/uio.h>

// ---- the file information block: offsets of its 272-byte header ----------------------------------------
constexpr int FIB_ATTR = 0;          // 120-byte attribute block of the creating request
constexpr int FIB_REQVAL = 120;      // 32-bit value of the creating request
constexpr int FIB_ENCFLAGS = 124;    // encryption flag word
constexpr int FIB_VERSION = 128;     // 0x201
constexpr int FIB_HDRLEN = 132;      // 272
constexpr int FIB_RELOC = 136;       // 64-bit relocation link
constexpr int FIB_SIZE = 144;        // 64-bit logical size at the last write-back
constexpr int FIB_STAMPTIME = 152;   // change stamp, seconds since 1970
constexpr int FIB_REVISION = 156;
constexpr int FIB_NEWPATH = 160;     // index of the data path that received the newest partition
constexpr int FIB_CAPACITY = 164;    // directory capacity C
constexpr int FIB_NPART = 168;
constexpr int FIB_DIRBYTES = 172;
constexpr int FIB_NAMEBYTES = 176;
constexpr int FIB_STAMPSEQ = 180;
constexpr int FIB_MINUS1 = 192;
constexpr int FIB_FLAGS = 196;
constexpr int FIB_BASELEN = 200;
constexpr int FIB_LOCKBYTES = 268;
constexpr int FIB_HDR = 272;
constexpr uint32_t FIB_VERSION2 = 0x201;

// Component open flags.
constexpr uint32_t DAF_RDWR = 0x1, DAF_RDONLY = 0x2, DAF_CREATE = 0x4, DAF_MDFMUST = 0x40, DAF_COMPONENT = 0x80,
                   DAF_FIRSTPATH = 0x100, DAF_DELCLOSE = 0x200, DAF_OWNBLOCK = 0x400, DAF_GAPFILL = 0x8000,
                   DAF_REVCHECK = 0x2000, DAF_PARTSIZE = 0x4000, DAF_OLDFMT = 0x10000, DAF_SHARENODE = 0x40000,
                   DAF_STARTPATH = 0x80000, DAF_EOFERR = 0x100000, DAF_SHORTERR = 0x200000, DAF_STRONG = 0x800000;

// Status codes of component files.
constexpr hs_rc_t DA_RC_BADFMT = hs_rc(0x80000212);
constexpr hs_rc_t DA_RC_HDRLEN = hs_rc(0x8000022F);
constexpr hs_rc_t DA_RC_READ = hs_rc(0x80000232);
constexpr hs_rc_t DA_RC_NOGROW = hs_rc(0x8000021E);
constexpr hs_rc_t DA_RC_NOTINFILE = hs_rc(0x8000020F);
constexpr hs_rc_t DA_RC_EOF = 0x206;
constexpr hs_rc_t DA_RC_EOFERR = hs_rc(0x80000206);
constexpr hs_rc_t DA_RC_PARTMISSING = 521;
constexpr hs_rc_t DA_RC_REVDIFF = 525;

// One partition of an open component file.
struct da_part_t {
  int64_t start = 0;
  int64_t end = -1;  // start - 1 while empty
  int32_t index = 0;
  int fd = -1;
  int64_t spare[7] = {};
};

// A physical file shared by every descriptor of it in the process (with DAF_SHARENODE).
struct da_node_t {
  int opencnt = 0;
  std::vector<da_part_t> parts;
  std::vector<uint8_t> block;  // header and directory, the same bytes as on disk
  int64_t blkoff = 0;          // offset of the block's first copy in the metadata file
  uint32_t oflags = 0;
  int access = 1;              // of the partitions: 1 read/write, 2 read-only
  uint32_t flags = 0;          // 2 block refreshed, 4 lock lost, 8 revision changed
  int acclock = 0;             // access lock held: 0x10 shared, 0x20 exclusive
  int shholders = 0, exholders = 0;
  // The block lock: the descriptors of the file in this process (the handles of two libraries over one
  // path) share its partition files, so the bytes carry the strongest mode any of them holds (16 or 32, 0
  // none) and are let go only when the last of them releases.
  int blkheld = 0;
  int blksh = 0, blkex = 0;
  int64_t size = 0;            // logical size
  std::string basename;
  std::string keypath;         // full path of partition 0
  void *cipher = nullptr;
  std::mutex wrlock;           // one write at a time: descriptors on several threads share the node
  // Read-only mappings of the partition files that serve small reads in place (damapread): per partition
  // the address and length of the mapping of its first bytes (null while none is made) and the short reads
  // it took before it was mapped, with their bytes. Every read through them, every mapping and every release is under pmapmu,
  // so a truncation never leaves a reader in a page past the end of its file. pmapoff: the files cannot be
  // mapped (reads go through the descriptor).
  struct pmap_t {
    uint8_t *addr = nullptr;
    int64_t len = 0;
    int32_t reads = 0;
    int64_t bytes = 0;
  };
  std::vector<pmap_t> pmaps;
  bool pmapoff = false;
  std::mutex pmapmu;
  // Views (damapview) read rows in a mapping after pmapmu is let go: a mapping a widening replaces is kept in
  // `retired` rather than unmapped, and the readers of views hold pviewmu shared while they look at one, so
  // that a truncation, which unmaps, waits for them (it takes pviewmu exclusively before pmapmu).
  std::vector<pmap_t> retired;
  std::shared_mutex pviewmu;
  da_node_t() = default;
  da_node_t(const da_node_t &) = delete;
  da_node_t &operator=(const da_node_t &) = delete;
  ~da_node_t();
};

struct da_fd_t;
struct da_fdinfo_t {
  int64_t size;
  int32_t revision, blocksize;
  uint32_t flags;
  int32_t word, nparts;
};
struct da_partinfo_t {
  int64_t start, end, size;
  int32_t namelen;
  const char *name;
};

// The operation slots of a component file descriptor, in slot order.
struct da_fdops_t {
  hs_rc_t (*read)(da_fd_t *fd, void *buf, int32_t len, int64_t pos, int32_t *count);
  hs_rc_t (*write)(da_fd_t *fd, const void *buf, int32_t len, int64_t *pos);
  hs_rc_t (*info)(da_fd_t *fd, da_fdinfo_t *out);
  hs_rc_t (*release)(da_fd_t *fd, int64_t off, int64_t len);
  hs_rc_t (*truncate)(da_fd_t *fd, int64_t len);
  hs_rc_t (*close)(da_fd_t *fd);
  hs_rc_t (*cntl)(da_fd_t *fd, int cmd, void *arg);
  hs_rc_t (*rename)(da_fd_t *fd, int64_t off, const char *name, int len);
  hs_rc_t (*del)(da_fd_t *fd, int64_t off);
  da_slot_t reserved10, reserved11;
  hs_rc_t (*partinfo)(da_fd_t *fd, int number, da_partinfo_t *out);
  hs_rc_t (*revise)(da_fd_t *fd, int64_t off);
  hs_rc_t (*revchk)(da_fd_t *fd, uint32_t flags, int64_t off, int64_t *total);
};

struct da_fd_t {
  da_fdops_t ops = {};
  int64_t datastart = 0;
  int64_t *psize = nullptr;
  int32_t revision = 0;
  da_fd_t *mdf = nullptr;  // itself for a metadata file
  da_node_t *node = nullptr;
  int32_t word = 0;
  da_pathl_t paths;
  int curpart = 0;
  uint32_t oflags = 0;
  int access = 1;          // 1 read/write, 2 read-only
  int blklock = 0;         // block lock held: 16 shared, 32 exclusive
  int acclock = 0;         // this descriptor's access lock: 0x10, 0x20 or 0
  bool blktaken = false;   // the block lock took the bytes itself (no access lock held them already)
  // The block's change stamp (time and sequence) as this descriptor last took it over, and whether the
  // last block lock found it moved: descriptors of two libraries share the node, whose stamp the first
  // of them to lock takes over, and each must still learn of the change.
  uint8_t seen[8] = {};
  bool changed = false;
  bool reopened = false;
  int32_t minfree = 8192;
  std::string tag;
  int32_t startpath = 0;
  uint32_t fmode = 0;      // permission bits of new partition files; 0: those of the directory (or 0600)
  qv_hconn_t *hconn = nullptr;  // the Hadoop file system the partitions lie on; null for local files
};

// The open request of a component file.
struct da_fdparm_t {
  std::string name;             // base name
  da_pathl_t paths;
  uint32_t flags = 0;
  int32_t word = 0;
  int32_t count = -1;
  da_fd_t *mdf = nullptr;       // the metadata file holding this file's block; null for a metadata file
  int64_t blkoff = 0;           // in the metadata file: input for an open, output for a create
  int32_t minfree = -1;
  int32_t blksize = 0;
  uint8_t attr[120] = {};
  int32_t value = 0;
  int32_t startpath = 0;
  uint32_t fmode = 0;           // permission bits of new partition files; 0: those of the directory (or 0600)
  qv_hconn_t *hconn = nullptr;  // the Hadoop file system of the paths (a file with `mdf` takes its metadata file's)
};

// The encryption parameters of a component open (all zero: no encryption).
struct mdf_encparms {
  int32_t type = 0;
  int32_t value = 0;
  char cipher[8] = {};
  int64_t value64 = 0;
  uint8_t key[64] = {};
  int32_t keylen = 0;
  uint32_t flags = 0;
  uint32_t encflags = 0;
};

hs_rc_t daioinit(void);
void daioterm(void);
int64_t daiogranularity(void);

// Checks a name that becomes part of a file name (member, index, utility): 1 to 32 bytes, none of them
// '/', '\', '.', NUL or a control character. 0 or HS_RC_INVALID.
hs_rc_t dachkname(const char *name, int len);
// The length of an 8-character blank-padded name (a member type, a utility file's member): its characters
// up to the first blank; -1 when anything but blanks follows that blank. A NUL does not end the name (the
// name check then refuses it): a name cut short there, or at a blank inside it, would name another's files.
int dapadlen(const char *name8);
int dacompnm(int type, const char *member, int mlen, const char *index, int ilen, std::string *out);
int dafdname(std::string *out, uint32_t blkflags, const std::string &base, int32_t revision, const std::string &tag,
             int32_t partno);
int dasplitfn(char *name, char *parts[6], bool check_ext);
std::string dapathtag(const std::string &path);
hs_rc_t dalocmem(const da_fdparm_t *req, std::string *path);
int32_t dalcm32(int32_t n);

hs_rc_t dafdopn(da_fdparm_t *req, const mdf_encparms *enc, da_fd_t **out);
void dafdsetops(da_fd_t *fd, uint32_t flags);
hs_rc_t dafibadd(da_fd_t *fd, const std::string &name, std::vector<uint8_t> *block, int *index);
int dafibdrop(std::vector<uint8_t> *block, int index);
hs_rc_t dafibwrite(da_fd_t *mdf, const std::vector<uint8_t> &block, int64_t offset);
hs_rc_t dapartdel(da_fd_t *fd, int index, bool write_block);
hs_rc_t dafdclo(da_fd_t *fd);
hs_rc_t dafdren(da_fd_t *fd, int64_t off, const char *name, int len);
hs_rc_t dafddel(da_fd_t *fd, int64_t off);
hs_rc_t dafdrev(da_fd_t *fd, int64_t off);
hs_rc_t dafdrevchk(da_fd_t *fd, uint32_t flags, int64_t off, int64_t *total);
hs_rc_t dafdinfo(da_fd_t *fd, da_fdinfo_t *out);
// Re-points the partition names of the block at `off` of metadata file `fd` (-1: its own) at the directory
// `path`: each partition keeps its file name. Hadoop libraries only (0x80000216 for a local file).
hs_rc_t dafdpath(da_fd_t *fd, int len, const char *path, int64_t off);
void dafibstamp(da_fd_t *fd, uint32_t *time, uint32_t *seq);

// Directory access of a block.
int32_t dafib_npart(const std::vector<uint8_t> &b);
std::string dafib_name(const std::vector<uint8_t> &b, int index);
// Checks that a block read from disk is consistent: header, capacity, counts and name entries within it.
hs_rc_t dafib_check(const uint8_t *b, size_t size);
// Reads the newest copy of a block at `off` through the metadata file descriptor (following relocation links
// forward, at most a bounded number of them). Returns the offset of that copy in `curoff`.
// Reads or writes bytes of the metadata file at a logical position, in the partition holding it.
ssize_t dafib_rawio(da_fd_t *mdf, void *buf, size_t len, int64_t pos, bool write);
// `followed` (when given) tells whether partition names of the block were taken from files a rename that
// ended part way left under the metadata file's own member name or the next revision.
hs_rc_t dafib_read(da_fd_t *mdf, int64_t off, bool ownblock, std::vector<uint8_t> *block, int64_t *curoff,
                   bool *followed = nullptr);
// Writes the block at `off` back when its read took partition names from such files, so that the block
// names the files as they are (a rename of the data set then starts from them). 0 when nothing was needed.
hs_rc_t dafib_settle(da_fd_t *mdf, int64_t off);

// ---- partitioned data files (daiolpm) ------------------------------------------------------------------
hs_rc_t dafnewp(da_fd_t *fd, int write_block, int mode);
hs_rc_t dareadp(da_fd_t *fd, void *buf, int32_t len, int64_t pos, int32_t *count);
hs_rc_t daread1(da_fd_t *fd, void *buf, int32_t len, int64_t pos, int32_t *count);
// Reads the bytes at [pos, pos + the buffers' total) of a local data file into iovcnt (1 to IOV_MAX) buffers in
// order, in one transfer, when the range lies whole within one partition: 0 and *count = the total, or the
// read's failure. DA_RC_UNSUPP when it cannot (the range crosses a partition end or the file's end, or the
// descriptor reads otherwise than the local calls): the caller then reads piece by piece with ops.read.
hs_rc_t dareadsv(da_fd_t *fd, const struct iovec *iov, int iovcnt, int64_t pos, int32_t *count);
hs_rc_t dawritp(da_fd_t *fd, const void *buf, int32_t len, int64_t *pos);
hs_rc_t dawrit1(da_fd_t *fd, const void *buf, int32_t len, int64_t *pos);
hs_rc_t datruncp(da_fd_t *fd, int64_t len);
// Gives the storage of the data bytes [pos, pos + len) of a local data file back to the file system, the file's
// size unchanged: the whole pages within the range, in each partition it touches (bytes outside the range are
// never changed; the range's bytes read as zeros afterwards). For data read once and not needed again. 0;
// DA_RC_UNSUPP when the file system or the descriptor cannot; another failure of the call.
hs_rc_t dapunchp(da_fd_t *fd, int64_t pos, int64_t len);
hs_rc_t dapartinfo(da_fd_t *fd, int number, da_partinfo_t *out);
// Maps the bytes [pos, pos + len) of a local data file read-only; the range must lie whole within one
// partition and within what its file holds (0x80000216 otherwise; DA_RC_UNSUPP for descriptors that do not
// read through the local calls). *addr is the address of byte pos (the mapping starts at the page holding
// it). daunmapp releases exactly such a mapping, given the address and the same pos and len.
hs_rc_t damapp(da_fd_t *fd, int64_t pos, int64_t len, void **addr);
hs_rc_t daunmapp(da_fd_t *fd, void *addr, int64_t pos, int64_t len);
// A small read served from the node's kept read-only mapping of the partition that holds [pos, pos + len)
// (the mapping is made, or widened, on first need): len bytes into buf and *count = len. `bound` is the end
// of what the caller may read (the table's rows in bytes): nothing past it or past the file's size is mapped,
// so rows another process appends and cuts again never lie in a mapping. DA_RC_UNSUPP when the range crosses
// a partition's end, lies past the mapping and past what a widening would reach, or the file cannot be
// mapped: the caller reads through the descriptor then.
hs_rc_t damapread(da_fd_t *fd, void *buf, int32_t len, int64_t pos, int64_t bound, int32_t *count);
// A view of the bytes from pos in the node's kept mapping of the partition that holds pos, made or widened as
// damapread does: *addr = the byte at pos, *count = the bytes of [pos, pos + len) that the mapping holds
// before the partition's end and `bound` (at least 1). On 0 the caller holds the node's view share and reads
// the bytes in place until it calls damapviewend; DA_RC_UNSUPP (no share held) where damapread would refuse.
hs_rc_t damapview(da_fd_t *fd, int64_t pos, int64_t len, int64_t bound, const uint8_t **addr, int64_t *count);
void damapviewend(da_fd_t *fd);
hs_rc_t dafdcntlp(da_fd_t *fd, int cmd, void *arg);
hs_rc_t dafiblock(da_fd_t *fd, int mode);
hs_rc_t dafdlkmode(da_fd_t *fd, int mode, int *holder);
hs_rc_t dapartreopen(da_fd_t *fd, int mode, int *holder);
int dapartpath(const da_fd_t *fd, const std::vector<uint8_t> &block, int index, std::string *out);
int dapathdir(const char *path, int len);
int dapathsplit(const char *path, int len, const char **file);
int dapathflat(const char *path, int len, std::string *out);

// Largest size of one partition (the file-size limit of the process).
int64_t dafilemax(void);
