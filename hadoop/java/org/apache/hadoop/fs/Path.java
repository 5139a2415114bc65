// A path of the job's file system: an optional scheme and authority ("hdfs://host:port") and the path
// proper, "/" separated.
package org.apache.hadoop.fs;

import java.io.IOException;
import org.apache.hadoop.conf.Configuration;

public class Path implements Comparable<Path> {
  public static final String SEPARATOR = "/";
  private final String prefix;  // scheme and authority, or ""
  private final String path;    // the path proper, no trailing "/" except for the root

  public Path(String text) {
    if (text == null || text.isEmpty()) throw new IllegalArgumentException("empty path");
    String p = text;
    String pre = "";
    int colon = p.indexOf(':');
    int slash = p.indexOf('/');
    if (colon > 0 && (slash < 0 || colon < slash)) {
      int start = colon + 1;
      if (p.startsWith("//", start)) {
        int end = p.indexOf('/', start + 2);
        if (end < 0) end = p.length();
        start = end;
      }
      pre = p.substring(0, start);
      p = p.substring(start);
      if (p.isEmpty()) p = "/";
    }
    while (p.length() > 1 && p.endsWith("/")) p = p.substring(0, p.length() - 1);
    this.prefix = pre;
    this.path = p;
  }

  public Path(Path parent, String child) {
    this(join(parent.toString(), child));
  }

  public Path(String parent, String child) {
    this(join(parent, child));
  }

  public Path(Path parent, Path child) {
    this(child.isAbsolute() ? child.toString() : join(parent.toString(), child.toString()));
  }

  private static String join(String parent, String child) {
    if (child.startsWith("/")) return child;
    return parent.endsWith("/") ? parent + child : parent + "/" + child;
  }

  public boolean isAbsolute() {
    return path.startsWith("/");
  }

  // The path proper, without scheme and authority.
  public String getPathText() {
    return path;
  }

  public String getName() {
    int i = path.lastIndexOf('/');
    return path.substring(i + 1);
  }

  public Path getParent() {
    int i = path.lastIndexOf('/');
    if (i < 0 || path.equals("/")) return null;
    return new Path(prefix + (i == 0 ? "/" : path.substring(0, i)));
  }

  public FileSystem getFileSystem(Configuration conf) throws IOException {
    return FileSystem.get(conf);
  }

  public Path makeQualified(FileSystem fs) {
    return fs.makeQualified(this);
  }

  @Override
  public String toString() {
    return prefix + path;
  }

  @Override
  public boolean equals(Object o) {
    return o instanceof Path && toString().equals(o.toString());
  }

  @Override
  public int hashCode() {
    return toString().hashCode();
  }

  public int compareTo(Path o) {
    return toString().compareTo(o.toString());
  }
}
