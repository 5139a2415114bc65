// Reads the pairs of one split.
package org.apache.hadoop.mapred;

import java.io.IOException;

public interface RecordReader<K, V> {
  boolean next(K key, V value) throws IOException;

  K createKey();

  V createValue();

  long getPos() throws IOException;

  void close() throws IOException;

  float getProgress() throws IOException;
}
