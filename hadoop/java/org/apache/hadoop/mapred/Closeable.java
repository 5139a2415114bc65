// An object of the job that is closed at the end of its task.
package org.apache.hadoop.mapred;

public interface Closeable extends java.io.Closeable {}
