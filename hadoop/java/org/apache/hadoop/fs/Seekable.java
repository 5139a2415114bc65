// A stream whose position can be set and read.
package org.apache.hadoop.fs;

import java.io.IOException;

public interface Seekable {
  void seek(long pos) throws IOException;

  long getPos() throws IOException;
}
