// Runs one pushdown job in this JVM the way a one-node cluster would: the job's settings from the command
// line, its classes from the jar the settings name; splits per input path through the input format's
// getSplits (and so its computeSplitSize), one record reader and VRNEMapper pass per split, the map output
// sorted by key bytes, one VRNEReducer over every key, and the reducer's pairs written by VRNEOutputFormat's
// writer under the name "part-00000" in the output path. Files are those of the data server's Hadoop
// file-system stand-in (the system property "vorn.fs.root").
//
// Arguments: the configuration as key value ..., then "--", then the job settings as operation argument ...
// (setJar, setWorkingDirectory, setOutputPath, setInputFormat, setJobName, addInputPath). Exit status 0 when
// the job ran, 1 when it failed (the cause on standard error), 2 for bad arguments.
import java.io.File;
import java.io.IOException;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Iterator;
import java.util.List;
import org.apache.hadoop.fs.FileSystem;
import org.apache.hadoop.fs.Path;
import org.apache.hadoop.io.BytesWritable;
import org.apache.hadoop.mapred.FileInputFormat;
import org.apache.hadoop.mapred.FileOutputFormat;
import org.apache.hadoop.mapred.InputFormat;
import org.apache.hadoop.mapred.InputSplit;
import org.apache.hadoop.mapred.JobConf;
import org.apache.hadoop.mapred.Mapper;
import org.apache.hadoop.mapred.OutputCollector;
import org.apache.hadoop.mapred.OutputFormat;
import org.apache.hadoop.mapred.RecordReader;
import org.apache.hadoop.mapred.RecordWriter;
import org.apache.hadoop.mapred.Reducer;
import org.apache.hadoop.mapred.Reporter;

public final class VornJobRunner {
  public static final String OUTPUT_NAME = "part-00000";

  private VornJobRunner() {}

  // One map output pair, copied out of the reader's reused objects.
  private static final class Pair {
    final byte[] key, value;

    Pair(BytesWritable k, BytesWritable v) {
      key = k.copyBytes();
      value = v.copyBytes();
    }
  }

  public static void main(String[] args) {
    JobConf job;
    String inputFormat;
    try {
      job = new JobConf();
      int i = 0;
      for (; i < args.length && !args[i].equals("--"); i += 2) {
        if (i + 1 >= args.length) throw new IllegalArgumentException("configuration key without a value");
        job.set(args[i], args[i + 1]);
      }
      if (i >= args.length) throw new IllegalArgumentException("no \"--\" before the job settings");
      inputFormat = null;
      for (i++; i < args.length; i += 2) {
        if (i + 1 >= args.length) throw new IllegalArgumentException("job setting without an argument: " + args[i]);
        String arg = args[i + 1];
        switch (args[i]) {
          case "setJar": job.setJar(arg); break;
          case "setWorkingDirectory": job.setWorkingDirectory(new Path(arg)); break;
          case "setOutputPath": FileOutputFormat.setOutputPath(job, new Path(arg)); break;
          case "setInputFormat": inputFormat = arg.endsWith(".class") ? arg.substring(0, arg.length() - 6) : arg; break;
          case "setJobName": job.setJobName(arg); break;
          case "addInputPath": FileInputFormat.addInputPath(job, new Path(arg)); break;
          default: throw new IllegalArgumentException("unknown job setting " + args[i]);
        }
      }
      if (job.getJar() == null || inputFormat == null || FileOutputFormat.getOutputPath(job) == null)
        throw new IllegalArgumentException("the settings need setJar, setInputFormat and setOutputPath");
    } catch (IllegalArgumentException e) {
      System.err.println("VornJobRunner: " + e.getMessage());
      System.exit(2);
      return;
    }
    try {
      run(job, inputFormat);
    } catch (Exception e) {
      System.err.println("VornJobRunner: job " + job.getJobName() + " failed: " + e);
      e.printStackTrace();
      System.exit(1);
    }
  }

  @SuppressWarnings({"unchecked", "rawtypes"})
  static void run(JobConf job, String inputFormat) throws Exception {
    URL[] jar = {new File(job.getJar()).toURI().toURL()};
    try (URLClassLoader loader = new URLClassLoader(jar, VornJobRunner.class.getClassLoader())) {
      job.setClassLoader(loader);
      InputFormat in = (InputFormat) make(loader, inputFormat);
      Mapper mapper = (Mapper) make(loader, "VRNEMapper");
      Reducer reducer = (Reducer) make(loader, "VRNEReducer");
      OutputFormat out = (OutputFormat) make(loader, "VRNEOutputFormat");
      FileSystem fs = FileSystem.get(job);
      out.checkOutputSpecs(fs, job);
      Path outdir = FileOutputFormat.getOutputPath(job);
      fs.mkdirs(outdir);

      // Map: every split in order, its reader's pairs through the mapper.
      List<Pair> pairs = new ArrayList<>();
      OutputCollector<BytesWritable, BytesWritable> mapout = (k, v) -> pairs.add(new Pair(k, v));
      mapper.configure(job);
      for (InputSplit split : in.getSplits(job, 1)) {
        RecordReader reader = in.getRecordReader(split, job, Reporter.NULL);
        try {
          Object key = reader.createKey(), value = reader.createValue();
          while (reader.next(key, value)) mapper.map(key, value, mapout, Reporter.NULL);
        } finally {
          reader.close();
        }
      }
      mapper.close();

      // Sort by key bytes (a stable sort: equal keys keep the map order), then one reduce per key.
      pairs.sort((a, b) -> BytesWritable.compareBytes(a.key, 0, a.key.length, b.key, 0, b.key.length));
      RecordWriter writer = out.getRecordWriter(fs, job, OUTPUT_NAME, Reporter.NULL);
      OutputCollector<BytesWritable, BytesWritable> redout = (k, v) -> writer.write(k, v);
      reducer.configure(job);
      try {
        for (int at = 0; at < pairs.size(); ) {
          int end = at + 1;
          while (end < pairs.size() && Arrays.equals(pairs.get(end).key, pairs.get(at).key)) end++;
          final int first = at, last = end;
          Iterator<BytesWritable> values =
              new Iterator<BytesWritable>() {
                int next = first;

                public boolean hasNext() {
                  return next < last;
                }

                public BytesWritable next() {
                  return new BytesWritable(pairs.get(next++).value);
                }
              };
          reducer.reduce(new BytesWritable(pairs.get(at).key), values, redout, Reporter.NULL);
          at = end;
        }
      } finally {
        reducer.close();
        writer.close(Reporter.NULL);
      }
    }
  }

  private static Object make(ClassLoader loader, String name) throws Exception {
    try {
      return loader.loadClass(name).getDeclaredConstructor().newInstance();
    } catch (ClassNotFoundException e) {
      throw new IOException("the job jar has no class " + name, e);
    }
  }
}
