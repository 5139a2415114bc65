// Byte ranges of several files read by one record reader.
package org.apache.hadoop.mapred.lib;

import java.io.DataInput;
import java.io.DataOutput;
import java.io.IOException;
import org.apache.hadoop.fs.Path;
import org.apache.hadoop.mapred.InputSplit;
import org.apache.hadoop.mapred.JobConf;

public class CombineFileSplit implements InputSplit {
  private JobConf job;
  private Path[] paths;
  private long[] starts, lengths;
  private String[] locations;
  private long total;

  public CombineFileSplit() {
    this(null, new Path[0], new long[0], new long[0], new String[0]);
  }

  public CombineFileSplit(JobConf job, Path[] files, long[] start, long[] lengths, String[] locations) {
    this.job = job;
    this.paths = files;
    this.starts = start;
    this.lengths = lengths;
    this.locations = locations != null ? locations : new String[0];
    for (long l : lengths) total += l;
  }

  public CombineFileSplit(JobConf job, Path[] files, long[] lengths) {
    this(job, files, new long[files.length], lengths, new String[0]);
  }

  public JobConf getJob() {
    return job;
  }

  public long getLength() {
    return total;
  }

  public long[] getStartOffsets() {
    return starts;
  }

  public long[] getLengths() {
    return lengths;
  }

  public long getOffset(int i) {
    return starts[i];
  }

  public long getLength(int i) {
    return lengths[i];
  }

  public int getNumPaths() {
    return paths.length;
  }

  public Path getPath(int i) {
    return paths[i];
  }

  public Path[] getPaths() {
    return paths;
  }

  public String[] getLocations() {
    return locations;
  }

  public void write(DataOutput out) throws IOException {
    out.writeInt(paths.length);
    for (int i = 0; i < paths.length; i++) {
      out.writeUTF(paths[i].toString());
      out.writeLong(starts[i]);
      out.writeLong(lengths[i]);
    }
  }

  public void readFields(DataInput in) throws IOException {
    int n = in.readInt();
    paths = new Path[n];
    starts = new long[n];
    lengths = new long[n];
    total = 0;
    for (int i = 0; i < n; i++) {
      paths[i] = new Path(in.readUTF());
      starts[i] = in.readLong();
      lengths[i] = in.readLong();
      total += lengths[i];
    }
    locations = new String[0];
  }
}
