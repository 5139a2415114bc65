// Component files: the information block's exact bytes, open and reopen, the shared node table, rename,
// revise, delete, the revision check, and the directory of a block that must grow.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "datest.h"

using datest::TmpDir;

namespace {
// Every test runs on a new fixture object, so it has its own temporary directories: `meta` for the
// metadata file, `d1` and `d2` for data partitions. The helpers check with EXPECT, which doesn't
// end the test, so a failed open can hand back a null descriptor. There is no TearDown: each test
// closes what it opened.
class DaComp : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    meta = tmp.sub("meta");
    d1 = tmp.sub("d1");
    d2 = tmp.sub("d2");
  }
  // Creates the metadata file "sales.mdf" in `meta`.
  da_fd_t *create_mdf(uint32_t extra = 0) {
    da_fdparm_t r;
    r.name = "sales.mdf";
    r.paths = datest::paths_of({meta});
    r.flags = DAF_CREATE | DAF_RDWR | DAF_FIRSTPATH | extra;
    r.value = 0x11223344;
    // A create has to pass encryption parameters, even default ones; with null the open returns
    // DA_RC_BADARG.
    mdf_encparms enc;
    da_fd_t *fd = nullptr;
    EXPECT_EQ(dafdopn(&r, &enc, &fd), 0);
    return fd;
  }
  da_fd_t *open_mdf(uint32_t flags = DAF_RDWR) {
    da_fdparm_t r;
    r.name = "sales.mdf";
    r.paths = datest::paths_of({meta});
    r.flags = flags;
    da_fd_t *fd = nullptr;
    EXPECT_EQ(dafdopn(&r, nullptr, &fd), 0);
    return fd;
  }
  // Passing `mdf` puts the new file's information block inside the metadata file. Its offset comes
  // back in `blkoff` and must be kept, since open_data finds the file by it. A nonzero `blksize`
  // sets the block's size: 1024 gives a block of 1024 bytes.
  da_fd_t *create_data(da_fd_t *mdf, int64_t *blkoff, int32_t blksize = 0, uint32_t extra = 0) {
    da_fdparm_t r;
    r.name = "sales.dpf";
    r.paths = datest::paths_of({d1, d2});
    r.flags = DAF_CREATE | DAF_RDWR | extra;
    r.mdf = mdf;
    r.blksize = blksize;
    mdf_encparms enc;
    da_fd_t *fd = nullptr;
    EXPECT_EQ(dafdopn(&r, &enc, &fd), 0);
    *blkoff = r.blkoff;
    return fd;
  }
  // Sets no name: the offset alone selects the block, and the base name is taken from what is
  // stored there.
  da_fd_t *open_data(da_fd_t *mdf, int64_t blkoff, uint32_t flags = DAF_RDWR) {
    da_fdparm_t r;
    r.paths = datest::paths_of({d1, d2});
    r.flags = flags;
    r.mdf = mdf;
    r.blkoff = blkoff;
    da_fd_t *fd = nullptr;
    EXPECT_EQ(dafdopn(&r, nullptr, &fd), 0);
    return fd;
  }
  // The tag is made from the metadata directory with its trailing slash and is part of each data
  // partition's file name. In "sales.dpf.<tag>.0.1.vorn9" the 0 is the partition and the 1 the
  // revision.
  std::string tag() const { return dapathtag(meta + "/"); }
  TmpDir tmp;
  std::string meta, d1, d2;
};
}  // namespace

TEST_F(DaComp, MetadataFileBlockBytes) {
  da_fd_t *mdf = create_mdf();
  ASSERT_NE(mdf, nullptr);
  std::vector<uint8_t> disk = datest::file_bytes(meta + "/sales.mdf.0.0.0.vorn9");
  ASSERT_EQ(disk.size(), 4096u);
  EXPECT_EQ(mdf->datastart, 4096);
  EXPECT_EQ(*mdf->psize, 4096);
  EXPECT_EQ(mdf->revision, 1);
  // Field by field, little-endian.
  std::vector<uint8_t> want(4096, 0);
  auto put = [&](int off, uint32_t v) { dale_put32(&want[off], v); };
  put(120, 0x11223344);
  put(128, 0x201);
  put(132, 272);
  // The creation time can't be known beforehand, so it is copied from the file here and checked
  // for range further down.
  std::memcpy(&want[152], &disk[152], 4);  // the creation time
  put(156, 1);
  put(164, 4096 - 272);
  const std::string name = "sales.mdf.0.0.0.vorn9";
  put(168, 1);
  put(172, 8);
  put(176, static_cast<uint32_t>(name.size() + 1));
  put(192, 0xffffffff);
  put(196, DAF_CREATE | DAF_RDWR | DAF_FIRSTPATH | DAF_COMPONENT | DAF_OWNBLOCK);
  put(200, 9);
  // The name is 21 bytes long, so with one byte more it takes 22, and 4096 - 272 - 22 = 3802. The
  // offset counts from the start of the block, as the copy into `want` shows, and the byte at 3823
  // stays zero.
  uint32_t noff = 4096 - 272 - static_cast<uint32_t>(name.size()) - 1;
  put(272, static_cast<uint32_t>(name.size()));
  put(276, noff);
  std::memcpy(&want[noff], name.data(), name.size());
  // `want` started as zeros, so this also demands that every byte not set above is zero on disk.
  EXPECT_EQ(disk, want);
  uint32_t t = dale_get32(&disk[152]);
  EXPECT_LE(static_cast<int64_t>(t), static_cast<int64_t>(time(nullptr)));
  EXPECT_GT(static_cast<int64_t>(t), static_cast<int64_t>(time(nullptr)) - 60);
  EXPECT_EQ(mdf->ops.close(mdf), 0);

  // A create without encryption parameters names the file and fails.
  da_fdparm_t r;
  r.name = "other.mdf";
  r.paths = datest::paths_of({meta});
  r.flags = DAF_CREATE | DAF_RDWR;
  da_fd_t *fd = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(dafdopn(&r, nullptr, &fd), DA_RC_BADARG);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("dafdopn: null mdf_encparms passed in other.mdf"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(meta + "/other.mdf.0.0.0.vorn9"));
}

TEST_F(DaComp, DataFileBlockLivesInTheMetadataFile) {
  da_fd_t *mdf = create_mdf();
  int64_t off = -1;
  da_fd_t *data = create_data(mdf, &off);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(off, 4096);  // appended behind the metadata file's own block
  std::vector<uint8_t> payload = datest::pattern(10000, 1);
  int64_t pos = -1;
  // The position written comes back in `pos`. It is 0 because the data file's block lives
  // elsewhere, so partition 0 holds nothing but data and its file is exactly 10000 bytes long.
  ASSERT_EQ(data->ops.write(data, payload.data(), 10000, &pos), 0);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(*data->psize, 10000);
  std::string p0 = d1 + "/sales.dpf." + tag() + ".0.1.vorn9";
  EXPECT_EQ(std::filesystem::file_size(p0), 10000u);
  da_partinfo_t pi;
  ASSERT_EQ(data->ops.partinfo(data, 0, &pi), 0);
  // Outside the metadata file's first path a partition is recorded by its full path.
  EXPECT_EQ(std::string(pi.name, pi.namelen), p0);
  EXPECT_EQ(data->ops.partinfo(data, 1, &pi), DA_RC_BADARG);
  ASSERT_EQ(data->ops.close(data), 0);
  ASSERT_EQ(mdf->ops.close(mdf), 0);

  // Both descriptors are closed, so the name and the size checked next have to come from the
  // stored block.
  mdf = open_mdf();
  ASSERT_NE(mdf, nullptr);
  data = open_data(mdf, off);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->node->basename, "sales.dpf");
  EXPECT_EQ(*data->psize, 10000);
  std::vector<uint8_t> back(10000);
  int32_t n = 0;
  ASSERT_EQ(data->ops.read(data, back.data(), 10000, 0, &n), 0);
  EXPECT_EQ(n, 10000);
  EXPECT_EQ(back, payload);
  // Offset 10000 equals the size, one past the last byte: that is end of file with a count of 0,
  // not a short read.
  EXPECT_EQ(data->ops.read(data, back.data(), 10, 10000, &n), DA_RC_EOF);
  EXPECT_EQ(n, 0);
  data->ops.close(data);
  mdf->ops.close(mdf);
}

TEST_F(DaComp, SharedNodeIsCountedAndKeptOpen) {
  da_fd_t *mdf = create_mdf();
  mdf->ops.close(mdf);
  da_fd_t *a = open_mdf(DAF_RDONLY | DAF_SHARENODE);
  // The read-only open comes first on purpose of the check below: this second open finds the node
  // already there and has to raise its access.
  da_fd_t *b = open_mdf(DAF_RDWR | DAF_SHARENODE);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->node, b->node);
  EXPECT_EQ(a->node->opencnt, 2);
  EXPECT_EQ(a->node->access, 1);  // the read/write open reopened the partitions read/write
  // The shared node now allows writing, but the right to write belongs to the descriptor, and `a`
  // was opened read-only.
  EXPECT_EQ(a->ops.write(a, "x", 1, nullptr), DA_RC_UNSUPP);
  int64_t pos = -1;
  ASSERT_EQ(b->ops.write(b, "rec", 3, &pos), 0);
  EXPECT_EQ(pos, 4096);
  ASSERT_EQ(b->ops.close(b), 0);
  EXPECT_EQ(a->node->opencnt, 1);
  char buf[3];
  int32_t n;
  // Closing `b` only lowered the count to 1, so the partitions stay open and `a` reads what `b`
  // wrote.
  ASSERT_EQ(a->ops.read(a, buf, 3, 4096, &n), 0);
  EXPECT_EQ(std::string(buf, 3), "rec");
  a->ops.close(a);
}

TEST_F(DaComp, RenameReviseAndRevisionCheck) {
  da_fd_t *mdf = create_mdf();
  int64_t off;
  da_fd_t *data = create_data(mdf, &off);
  ASSERT_EQ(dafdcntlp(data, 11, nullptr), 0);  // a second partition, on d2
  int64_t pos = -1;
  ASSERT_EQ(data->ops.write(data, "abc", 3, &pos), 0);
  data->ops.close(data);
  const std::string t = tag();
  EXPECT_TRUE(std::filesystem::exists(d2 + "/sales.dpf." + t + ".1.1.vorn9"));

  // The data file's partitions are renamed through the metadata file's descriptor.
  ASSERT_EQ(mdf->ops.rename(mdf, off, "north.dpf", 9), 0);
  EXPECT_TRUE(std::filesystem::exists(d1 + "/north.dpf." + t + ".0.1.vorn9"));
  EXPECT_TRUE(std::filesystem::exists(d2 + "/north.dpf." + t + ".1.1.vorn9"));
  EXPECT_FALSE(std::filesystem::exists(d1 + "/sales.dpf." + t + ".0.1.vorn9"));
  // And its own files too.
  ASSERT_EQ(mdf->ops.rename(mdf, -1, "north.mdf", 9), 0);
  EXPECT_TRUE(std::filesystem::exists(meta + "/north.mdf.0.0.0.vorn9"));
  int64_t p = -1;
  ASSERT_EQ(mdf->ops.write(mdf, "after", 5, &p), 0);  // still usable after the rename

  // Revise the data file: its names take revision 2; the metadata file's own revision stays 1.
  ASSERT_EQ(mdf->ops.revise(mdf, off), 0);
  EXPECT_TRUE(std::filesystem::exists(d1 + "/north.dpf." + t + ".0.2.vorn9"));
  EXPECT_TRUE(std::filesystem::exists(d2 + "/north.dpf." + t + ".1.2.vorn9"));
  int64_t total = -1;
  EXPECT_EQ(mdf->ops.revchk(mdf, 1, off, &total), 0);
  // The total is the sum over both partitions: the 3 bytes of "abc" and nothing from the empty
  // one.
  EXPECT_EQ(total, 3);
  // A partition whose name lost the revision is reported, and a missing one too.
  std::filesystem::rename(d2 + "/north.dpf." + t + ".1.2.vorn9", d2 + "/north.dpf." + t + ".1.12.vorn9");
  da_fd_t *reopened = nullptr;
  {
    da_fdparm_t r;
    r.paths = datest::paths_of({d1, d2});
    r.flags = DAF_RDWR | DAF_REVCHECK;
    r.mdf = mdf;
    r.blkoff = off;
    EXPECT_NE(dafdopn(&r, nullptr, &reopened), 0);  // the stored name points at a file that is gone
  }
  // The block still stores the name ending in ".1.2.vorn9", and no file has that name now.
  EXPECT_EQ(mdf->ops.revchk(mdf, 1, off, &total), DA_RC_PARTMISSING);
  mdf->ops.close(mdf);
}

TEST_F(DaComp, RevisionWrapsAndDeleteReportsMissingPartitions) {
  da_fd_t *mdf = create_mdf();
  int64_t off;
  da_fd_t *data = create_data(mdf, &off);
  // With the two additions the partitions are 0 on `d1`, 1 on `d2` and 2 on `d1`.
  ASSERT_EQ(dafdcntlp(data, 11, nullptr), 0);
  ASSERT_EQ(dafdcntlp(data, 11, nullptr), 0);
  data->ops.close(data);
  // Set the stored revision to 9999 and revise: the next is 1.
  std::vector<uint8_t> b;
  ASSERT_EQ(dafib_read(mdf, off, false, &b, nullptr), 0);
  // Only the block is changed, not the file names, so the stored revision and the names disagree
  // until the revise brings the block back to 1.
  dale_put32(&b[FIB_REVISION], 9999);
  ASSERT_EQ(dafibwrite(mdf, b, off), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(mdf->ops.revise(mdf, off), 0);  // the files still carry revision 1: renames log and keep them
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(dafib_read(mdf, off, false, &b, nullptr), 0);
  EXPECT_EQ(dale_get32(&b[FIB_REVISION]), 1u);

  const std::string t = tag();
  std::filesystem::remove(d2 + "/sales.dpf." + t + ".1.1.vorn9");
  testing::internal::CaptureStdout();
  // One missing partition doesn't stop the delete: partitions 0 and 2 are still removed, and the
  // loss is reported in the return code and the log.
  EXPECT_EQ(mdf->ops.del(mdf, off), DA_RC_PARTMISSING);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dafddel: Unable to delete file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(d1 + "/sales.dpf." + t + ".0.1.vorn9"));
  EXPECT_FALSE(std::filesystem::exists(d1 + "/sales.dpf." + t + ".2.1.vorn9"));
  mdf->ops.close(mdf);
}

TEST_F(DaComp, DirectoryGrowsAndTheBlockMoves) {
  da_fd_t *mdf = create_mdf();
  int64_t off;
  da_fd_t *data = create_data(mdf, &off, 1024);
  ASSERT_EQ(data->node->block.size(), 1024u);
  // Partition 0 exists already, so twelve additions make 13, more than the directory of a
  // 1024-byte block holds.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(dafdcntlp(data, 11, nullptr), 0) << i;
  EXPECT_EQ(data->node->parts.size(), 13u);
  EXPECT_EQ(data->node->block.size(), 4096u);
  // The first copy now leads to the grown one at the end of the metadata file.
  std::vector<uint8_t> m = datest::file_bytes(meta + "/sales.mdf.0.0.0.vorn9");
  int64_t link = static_cast<int64_t>(dale_get64(&m[off + FIB_RELOC]));
  EXPECT_GT(link, off);
  EXPECT_EQ(dale_get32(&m[link + FIB_CAPACITY]), 4096u - 272u);
  data->ops.close(data);
  // The old offset still works, because the open follows the link from the first copy to the grown
  // one. Offsets saved earlier need no update when a block moves.
  data = open_data(mdf, off);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->node->parts.size(), 13u);
  for (int i = 0; i < 13; ++i) {
    std::string n = dafib_name(data->node->block, i);
    // Partitions alternate between the paths, even numbers on `d1` and odd ones on `d2`, and the
    // order survives the move.
    EXPECT_EQ(n, (i % 2 ? d2 : d1) + "/sales.dpf." + tag() + "." + std::to_string(i) + ".1.vorn9");
  }
  data->ops.close(data);

  // A relocation chain that points backwards (a damaged file) is refused instead of followed.
  std::vector<uint8_t> b(8);
  // The grown block now links back to the first copy, which links forward to it again: following
  // the chain would never end.
  dale_put64(b.data(), static_cast<uint64_t>(off));
  ASSERT_EQ(dafib_rawio(mdf, b.data(), 8, link + FIB_RELOC, true), 8);
  da_fdparm_t r;
  r.paths = datest::paths_of({d1, d2});
  r.flags = DAF_RDWR;
  r.mdf = mdf;
  r.blkoff = off;
  EXPECT_EQ(dafdopn(&r, nullptr, &data), DA_RC_BADFMT);
  mdf->ops.close(mdf);
}

TEST_F(DaComp, MetadataFileBlockCannotGrow) {
  da_fd_t *mdf = create_mdf();
  std::vector<uint8_t> b = mdf->node->block;
  int idx = 0;
  hs_rc_t rc = 0;
  // Each name has at least 61 bytes and the block has room for 4096 - 272 = 3824, so at most 62
  // could fit. The limit of 200 only keeps the loop finite.
  for (int i = 0; i < 200 && rc == 0; ++i) rc = dafibadd(mdf, std::string(60, 'n') + std::to_string(i), &b, &idx);
  EXPECT_EQ(rc, DA_RC_NOGROW);
  EXPECT_EQ(b.size(), 4096u);
  EXPECT_EQ(dafibdrop(&b, 0), -1);  // only the last entry can be dropped
  // This succeeds only if the refused add left `idx` at the last entry that went in.
  EXPECT_EQ(dafibdrop(&b, idx), 0);
  EXPECT_EQ(dafib_check(b.data(), b.size()), 0);
  mdf->ops.close(mdf);
}

TEST_F(DaComp, CorruptBlocksAreRefused) {
  da_fd_t *mdf = create_mdf();
  mdf->ops.close(mdf);
  std::string p0 = meta + "/sales.mdf.0.0.0.vorn9";
  // Each case overwrites one 32-bit field of a good block. A wrong header length has a return code
  // of its own; the others share DA_RC_BADFMT.
  struct Case {
    int off;
    uint32_t value;
    hs_rc_t rc;
  } cases[] = {
      {FIB_VERSION, 0x301, DA_RC_BADFMT}, {FIB_HDRLEN, 300, DA_RC_HDRLEN},   {FIB_CAPACITY, 0x7fffffff, DA_RC_BADFMT},
      {FIB_NPART, 1000, DA_RC_BADFMT},    {FIB_HDR + 4, 4000, DA_RC_BADFMT}, {FIB_HDR, 0, DA_RC_BADFMT},
  };
  std::vector<uint8_t> good = datest::file_bytes(p0);
  for (const Case &c : cases) {
    // Starting from the good bytes each time keeps the damage of one case out of the next.
    std::vector<uint8_t> bad = good;
    dale_put32(&bad[c.off], c.value);
    FILE *f = fopen(p0.c_str(), "wb");
    fwrite(bad.data(), 1, bad.size(), f);
    fclose(f);
    da_fdparm_t r;
    r.name = "sales.mdf";
    r.paths = datest::paths_of({meta});
    r.flags = DAF_RDWR;
    da_fd_t *fd = nullptr;
    EXPECT_EQ(dafdopn(&r, nullptr, &fd), c.rc) << c.off;
    EXPECT_EQ(fd, nullptr);
  }
}

TEST_F(DaComp, LocateMember) {
  da_fd_t *mdf = create_mdf();
  mdf->ops.close(mdf);
  da_fdparm_t r;
  r.name = "sales.mdf";
  // `d1` doesn't hold the file, so the search has to go on to the second path. Success is
  // DA_RC_EXISTS, not 0.
  r.paths = datest::paths_of({d1, meta});
  std::string path;
  EXPECT_EQ(dalocmem(&r, &path), DA_RC_EXISTS);
  EXPECT_EQ(path, meta + "/sales.mdf.0.0.0.vorn9");
  r.name = "other.mdf";
  EXPECT_EQ(dalocmem(&r, &path), DA_RC_NOTFOUND);
}

TEST_F(DaComp, RepointingPartitionsIsForHadoopOnly) {
  da_fd_t *mdf = create_mdf();
  testing::internal::CaptureStdout();
  // Both calls return the same code, so only the logged messages tell the two refusals apart.
  EXPECT_EQ(dafdpath(mdf, 4, "/new", -1), DA_RC_INTERNAL);
  EXPECT_EQ(dafdpath(mdf, 0, "/new", -1), DA_RC_INTERNAL);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dafdpath: This operation is only supported when running on HDFS"), std::string::npos);
  EXPECT_NE(out.find("dafdpath: Invalid argument(s) passed"), std::string::npos);
  mdf->ops.close(mdf);
}
