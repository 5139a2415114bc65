// A byte range of one input file.
package org.apache.hadoop.mapred;

import java.io.DataInput;
import java.io.DataOutput;
import java.io.IOException;
import org.apache.hadoop.fs.Path;

public class FileSplit implements InputSplit {
  private Path file;
  private long start, length;
  private String[] hosts;

  public FileSplit(Path file, long start, long length, String[] hosts) {
    this.file = file;
    this.start = start;
    this.length = length;
    this.hosts = hosts != null ? hosts : new String[0];
  }

  public FileSplit(Path file, long start, long length, JobConf conf) {
    this(file, start, length, (String[]) null);
  }

  public Path getPath() {
    return file;
  }

  public long getStart() {
    return start;
  }

  public long getLength() {
    return length;
  }

  public String[] getLocations() {
    return hosts;
  }

  public void write(DataOutput out) throws IOException {
    out.writeUTF(file.toString());
    out.writeLong(start);
    out.writeLong(length);
  }

  public void readFields(DataInput in) throws IOException {
    file = new Path(in.readUTF());
    start = in.readLong();
    length = in.readLong();
    hosts = new String[0];
  }

  @Override
  public String toString() {
    return file + ":" + start + "+" + length;
  }
}
