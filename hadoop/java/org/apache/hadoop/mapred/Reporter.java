// What a task tells the framework while it runs.
package org.apache.hadoop.mapred;

import org.apache.hadoop.util.Progressable;

public interface Reporter extends Progressable {
  void setStatus(String status);

  void incrCounter(String group, String counter, long amount);

  InputSplit getInputSplit() throws UnsupportedOperationException;

  float getProgress();

  Reporter NULL =
      new Reporter() {
        public void progress() {}

        public void setStatus(String status) {}

        public void incrCounter(String group, String counter, long amount) {}

        public InputSplit getInputSplit() {
          throw new UnsupportedOperationException("no input split");
        }

        public float getProgress() {
          return 0;
        }
      };
}
