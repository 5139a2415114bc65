// The settings of one job: its jar, directories, input and output paths, format, mapper and reducer classes.
package org.apache.hadoop.mapred;

import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.fs.Path;

public class JobConf extends Configuration {
  private Class<?> inputFormat, outputFormat, mapper, reducer, outputKey, outputValue;
  private ClassLoader loader = JobConf.class.getClassLoader();

  public JobConf() {}

  public JobConf(Configuration conf) {
    super(conf);
  }

  public JobConf(Class<?> exampleClass) {}

  public JobConf(Configuration conf, Class<?> exampleClass) {
    super(conf);
  }

  public void setJar(String jar) {
    set("mapred.jar", jar);
  }

  public String getJar() {
    return get("mapred.jar");
  }

  public void setJobName(String name) {
    set("mapred.job.name", name);
  }

  public String getJobName() {
    return get("mapred.job.name", "");
  }

  public void setWorkingDirectory(Path dir) {
    set("mapred.working.dir", dir.toString());
  }

  public Path getWorkingDirectory() {
    String d = get("mapred.working.dir");
    return d != null ? new Path(d) : new Path("/");
  }

  public void setClassLoader(ClassLoader l) {
    loader = l;
  }

  public ClassLoader getClassLoader() {
    return loader;
  }

  @SuppressWarnings("rawtypes")
  public void setInputFormat(Class<? extends InputFormat> c) {
    inputFormat = c;
  }

  public Class<?> getInputFormatClass() {
    return inputFormat;
  }

  @SuppressWarnings("rawtypes")
  public void setOutputFormat(Class<? extends OutputFormat> c) {
    outputFormat = c;
  }

  public Class<?> getOutputFormatClass() {
    return outputFormat;
  }

  @SuppressWarnings("rawtypes")
  public void setMapperClass(Class<? extends Mapper> c) {
    mapper = c;
  }

  public Class<?> getMapperClass() {
    return mapper;
  }

  @SuppressWarnings("rawtypes")
  public void setReducerClass(Class<? extends Reducer> c) {
    reducer = c;
  }

  public Class<?> getReducerClass() {
    return reducer;
  }

  public void setOutputKeyClass(Class<?> c) {
    outputKey = c;
  }

  public void setOutputValueClass(Class<?> c) {
    outputValue = c;
  }

  public void setNumReduceTasks(int n) {
    setInt("mapred.reduce.tasks", n);
  }

  public int getNumReduceTasks() {
    return getInt("mapred.reduce.tasks", 1);
  }
}
