// An object that takes the job's settings before it is used.
package org.apache.hadoop.mapred;

public interface JobConfigurable {
  void configure(JobConf job);
}
