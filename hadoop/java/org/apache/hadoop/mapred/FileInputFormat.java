// The input of a job as files: each input path, in the order the paths were added, is cut into splits of
// the size computeSplitSize gives (the goal size the whole input over the wanted split count, the minimum
// size "mapred.min.split.size" and at least 1, the file's block size); a last piece up to 1.1 times the split
// size stays whole.
package org.apache.hadoop.mapred;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import org.apache.commons.logging.Log;
import org.apache.commons.logging.LogFactory;
import org.apache.hadoop.fs.FileStatus;
import org.apache.hadoop.fs.FileSystem;
import org.apache.hadoop.fs.Path;

public abstract class FileInputFormat<K, V> implements InputFormat<K, V> {
  public static final Log LOG = LogFactory.getLog(FileInputFormat.class);
  private static final double SPLIT_SLOP = 1.1;
  private static final String INPUT_DIRS = "mapred.input.dir";

  public abstract RecordReader<K, V> getRecordReader(InputSplit split, JobConf job, Reporter reporter)
      throws IOException;

  protected boolean isSplitable(FileSystem fs, Path filename) {
    return true;
  }

  protected long computeSplitSize(long goalSize, long minSize, long blockSize) {
    return Math.max(minSize, Math.min(goalSize, blockSize));
  }

  public InputSplit[] getSplits(JobConf job, int numSplits) throws IOException {
    FileSystem fs = FileSystem.get(job);
    Path[] paths = getInputPaths(job);
    FileStatus[] files = new FileStatus[paths.length];
    long total = 0;
    for (int i = 0; i < paths.length; i++) {
      files[i] = fs.getFileStatus(paths[i]);
      if (files[i].isDirectory()) throw new IOException("not a file: " + paths[i]);
      total += files[i].getLen();
    }
    long goalSize = total / (numSplits == 0 ? 1 : numSplits);
    long minSize = Math.max(job.getLong("mapred.min.split.size", 1), 1);
    List<InputSplit> splits = new ArrayList<>();
    for (int i = 0; i < paths.length; i++) {
      long length = files[i].getLen();
      if (length == 0) {
        splits.add(new FileSplit(paths[i], 0, 0, new String[0]));
        continue;
      }
      if (!isSplitable(fs, paths[i])) {
        splits.add(new FileSplit(paths[i], 0, length, new String[0]));
        continue;
      }
      long splitSize = computeSplitSize(goalSize, minSize, files[i].getBlockSize());
      long left = length;
      while ((double) left / splitSize > SPLIT_SLOP) {
        splits.add(new FileSplit(paths[i], length - left, splitSize, new String[0]));
        left -= splitSize;
      }
      if (left != 0) splits.add(new FileSplit(paths[i], length - left, left, new String[0]));
    }
    return splits.toArray(new InputSplit[0]);
  }

  public static void addInputPath(JobConf job, Path path) {
    String dirs = job.get(INPUT_DIRS);
    job.set(INPUT_DIRS, dirs == null || dirs.isEmpty() ? path.toString() : dirs + "," + path);
  }

  public static void setInputPaths(JobConf job, Path... paths) {
    job.set(INPUT_DIRS, "");
    for (Path p : paths) addInputPath(job, p);
  }

  public static Path[] getInputPaths(JobConf job) {
    String dirs = job.get(INPUT_DIRS, "");
    if (dirs.isEmpty()) return new Path[0];
    String[] parts = dirs.split(",");
    Path[] out = new Path[parts.length];
    for (int i = 0; i < parts.length; i++) out[i] = new Path(parts[i]);
    return out;
  }
}
