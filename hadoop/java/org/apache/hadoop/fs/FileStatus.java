// What the file system tells about a path: its length, whether it is a directory, its block size.
package org.apache.hadoop.fs;

public class FileStatus {
  private final Path path;
  private final long length;
  private final boolean dir;
  private final long blocksize;

  public FileStatus(long length, boolean dir, int replication, long blocksize, long mtime, Path path) {
    this.path = path;
    this.length = length;
    this.dir = dir;
    this.blocksize = blocksize;
  }

  public Path getPath() {
    return path;
  }

  public long getLen() {
    return length;
  }

  public boolean isDirectory() {
    return dir;
  }

  public boolean isDir() {
    return dir;
  }

  public long getBlockSize() {
    return blocksize;
  }
}
