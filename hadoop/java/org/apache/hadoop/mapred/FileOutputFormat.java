// The output of a job as files in its output path.
package org.apache.hadoop.mapred;

import java.io.IOException;
import org.apache.hadoop.fs.FileSystem;
import org.apache.hadoop.fs.Path;
import org.apache.hadoop.util.Progressable;

public abstract class FileOutputFormat<K, V> implements OutputFormat<K, V> {
  private static final String OUTPUT_DIR = "mapred.output.dir";

  public abstract RecordWriter<K, V> getRecordWriter(
      FileSystem ignored, JobConf job, String name, Progressable progress) throws IOException;

  // The output path must be named and must not hold an earlier job's output.
  public void checkOutputSpecs(FileSystem ignored, JobConf job) throws IOException {
    Path out = getOutputPath(job);
    if (out == null) throw new IOException("no output path");
    FileSystem fs = FileSystem.get(job);
    if (fs.exists(out)) throw new IOException("output path " + out + " already exists");
  }

  public static void setOutputPath(JobConf job, Path dir) {
    job.set(OUTPUT_DIR, dir.toString());
  }

  public static Path getOutputPath(JobConf job) {
    String d = job.get(OUTPUT_DIR);
    return d == null ? null : new Path(d);
  }

  public static Path getTaskOutputPath(JobConf job, String name) throws IOException {
    Path out = getOutputPath(job);
    if (out == null) throw new IOException("no output path");
    return new Path(out, name);
  }
}
