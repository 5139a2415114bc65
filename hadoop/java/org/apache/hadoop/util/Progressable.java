// What a long task calls to say it still makes progress.
package org.apache.hadoop.util;

public interface Progressable {
  void progress();
}
