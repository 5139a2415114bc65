// The base of mappers and reducers that need nothing at set-up and at the end.
package org.apache.hadoop.mapred;

import java.io.IOException;

public class MapReduceBase implements Closeable, JobConfigurable {
  public void close() throws IOException {}

  public void configure(JobConf job) {}
}
