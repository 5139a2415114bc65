// An input format whose splits each combine ranges of several files: here all input files in one split.
package org.apache.hadoop.mapred.lib;

import java.io.IOException;
import org.apache.hadoop.fs.FileStatus;
import org.apache.hadoop.fs.FileSystem;
import org.apache.hadoop.fs.Path;
import org.apache.hadoop.mapred.FileInputFormat;
import org.apache.hadoop.mapred.InputSplit;
import org.apache.hadoop.mapred.JobConf;
import org.apache.hadoop.mapred.RecordReader;
import org.apache.hadoop.mapred.Reporter;

public abstract class CombineFileInputFormat<K, V> extends FileInputFormat<K, V> {
  public abstract RecordReader<K, V> getRecordReader(InputSplit split, JobConf job, Reporter reporter)
      throws IOException;

  @Override
  public InputSplit[] getSplits(JobConf job, int numSplits) throws IOException {
    FileSystem fs = FileSystem.get(job);
    Path[] paths = getInputPaths(job);
    long[] lengths = new long[paths.length];
    for (int i = 0; i < paths.length; i++) {
      FileStatus st = fs.getFileStatus(paths[i]);
      lengths[i] = st.getLen();
    }
    return new InputSplit[] {new CombineFileSplit(job, paths, new long[paths.length], lengths, new String[0])};
  }
}
