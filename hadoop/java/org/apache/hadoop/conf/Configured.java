// The base of classes that keep the configuration they were made with.
package org.apache.hadoop.conf;

public class Configured implements Configurable {
  private Configuration conf;

  public Configured() {}

  public Configured(Configuration conf) {
    this.conf = conf;
  }

  public void setConf(Configuration conf) {
    this.conf = conf;
  }

  public Configuration getConf() {
    return conf;
  }
}
