// A read stream of a file of the job's file system, with positioned reads.
package org.apache.hadoop.fs;

import java.io.DataInputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.RandomAccessFile;

public class FSDataInputStream extends DataInputStream implements Seekable, PositionedReadable {
  private final RandomAccessFile file;

  // Reads the local file that holds the path's bytes.
  FSDataInputStream(RandomAccessFile file) {
    super(new Source(file));
    this.file = file;
  }

  private static final class Source extends InputStream {
    private final RandomAccessFile file;

    Source(RandomAccessFile file) {
      this.file = file;
    }

    @Override
    public int read() throws IOException {
      return file.read();
    }

    @Override
    public int read(byte[] b, int off, int len) throws IOException {
      return file.read(b, off, len);
    }

    @Override
    public void close() throws IOException {
      file.close();
    }
  }

  public void seek(long pos) throws IOException {
    file.seek(pos);
  }

  public long getPos() throws IOException {
    return file.getFilePointer();
  }

  public int read(long position, byte[] buffer, int offset, int length) throws IOException {
    synchronized (file) {
      long keep = file.getFilePointer();
      try {
        file.seek(position);
        return file.read(buffer, offset, length);
      } finally {
        file.seek(keep);
      }
    }
  }

  public void readFully(long position, byte[] buffer, int offset, int length) throws IOException {
    int done = 0;
    while (done < length) {
      int n = read(position + done, buffer, offset + done, length - done);
      if (n < 0) throw new EOFException("end of file inside a positioned read");
      done += n;
    }
  }

  public void readFully(long position, byte[] buffer) throws IOException {
    readFully(position, buffer, 0, buffer.length);
  }
}
