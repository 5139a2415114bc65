// The job's file system: the files of the data server's Hadoop file-system stand-in, kept under one local
// directory (the system property "vorn.fs.root", else the configuration's "vorn.fs.root"), with its rules:
// paths are absolute once the working directory is applied, name neither "." nor "..", so nothing is reached
// outside the root; files are written once through append-only streams, one writer per file (a lock on one
// byte past any data, the same lease the stand-in takes, so it holds against the data server's writers too).
package org.apache.hadoop.fs;

import java.io.File;
import java.io.FileNotFoundException;
import java.io.IOException;
import java.io.OutputStream;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.file.Files;
import java.nio.file.StandardOpenOption;
import java.util.Comparator;
import java.util.stream.Stream;
import org.apache.hadoop.conf.Configuration;

public class FileSystem {
  public static final String ROOT_KEY = "vorn.fs.root";
  // The block size the stand-in reports for every file.
  public static final long BLOCK_SIZE = 0x8000000L;
  private static final long LEASE_BYTE = Long.MAX_VALUE - 1;

  private final File root;
  private Path working = new Path("/");

  private FileSystem(File root) {
    this.root = root;
  }

  public static FileSystem get(Configuration conf) throws IOException {
    String r = System.getProperty(ROOT_KEY);
    if (r == null && conf != null) r = conf.get(ROOT_KEY);
    if (r == null || r.isEmpty()) throw new IOException("no file-system root: set " + ROOT_KEY);
    FileSystem fs = new FileSystem(new File(r));
    String wd = conf != null ? conf.get("mapred.working.dir") : null;
    if (wd != null && !wd.isEmpty()) fs.setWorkingDirectory(new Path(wd));
    return fs;
  }

  public Path getWorkingDirectory() {
    return working;
  }

  public void setWorkingDirectory(Path dir) {
    working = dir.isAbsolute() ? dir : new Path(working, dir);
  }

  public Path makeQualified(Path p) {
    return p.isAbsolute() ? p : new Path(working, p);
  }

  // The local file of a path; IOException for a path that would leave the root.
  File local(Path p) throws IOException {
    String text = makeQualified(p).getPathText();
    StringBuilder out = new StringBuilder();
    for (String part : text.split("/")) {
      if (part.isEmpty()) continue;
      if (part.equals(".") || part.equals("..")) throw new IOException("not a plain absolute path: " + p);
      out.append('/').append(part);
    }
    return out.length() == 0 ? root : new File(root, out.substring(1));
  }

  public boolean exists(Path p) throws IOException {
    return local(p).exists();
  }

  public FileStatus getFileStatus(Path p) throws IOException {
    File f = local(p);
    if (!f.exists()) throw new FileNotFoundException(p.toString());
    return new FileStatus(f.isDirectory() ? 0 : f.length(), f.isDirectory(), 1, BLOCK_SIZE, f.lastModified(), p);
  }

  public FSDataInputStream open(Path p) throws IOException {
    File f = local(p);
    if (!f.isFile()) throw new FileNotFoundException(p.toString());
    return new FSDataInputStream(new RandomAccessFile(f, "r"));
  }

  public FSDataInputStream open(Path p, int bufferSize) throws IOException {
    return open(p);
  }

  public FSDataOutputStream create(Path p) throws IOException {
    return create(p, true);
  }

  // A new file (its directories made), replaced when overwrite is set; refused while another writer holds it.
  public FSDataOutputStream create(Path p, boolean overwrite) throws IOException {
    File f = local(p);
    if (f.equals(root) || f.isDirectory()) throw new IOException("not a file path: " + p);
    File parent = f.getParentFile();
    if (parent != null) Files.createDirectories(parent.toPath());
    if (!overwrite && f.exists()) throw new IOException("file exists: " + p);
    FileChannel ch = FileChannel.open(f.toPath(), StandardOpenOption.CREATE, StandardOpenOption.WRITE);
    FileLock lease = ch.tryLock(LEASE_BYTE, 1, false);
    if (lease == null) {
      ch.close();
      throw new IOException("another writer holds " + p);
    }
    ch.truncate(0);
    return new FSDataOutputStream(new Appender(ch));
  }

  private static final class Appender extends OutputStream {
    private final FileChannel ch;

    Appender(FileChannel ch) {
      this.ch = ch;
    }

    @Override
    public void write(int b) throws IOException {
      write(new byte[] {(byte) b}, 0, 1);
    }

    @Override
    public void write(byte[] b, int off, int len) throws IOException {
      ByteBuffer buf = ByteBuffer.wrap(b, off, len);
      while (buf.hasRemaining()) ch.write(buf);
    }

    @Override
    public void close() throws IOException {
      ch.close();  // ends the lease with the stream
    }
  }

  public boolean mkdirs(Path p) throws IOException {
    Files.createDirectories(local(p).toPath());
    return true;
  }

  public boolean delete(Path p, boolean recursive) throws IOException {
    File f = local(p);
    if (!f.exists()) return false;
    if (f.isDirectory() && recursive) {
      try (Stream<java.nio.file.Path> walk = Files.walk(f.toPath())) {
        walk.sorted(Comparator.reverseOrder()).forEach(q -> q.toFile().delete());
      }
      return !f.exists();
    }
    return f.delete();
  }

  public void close() {}
}
