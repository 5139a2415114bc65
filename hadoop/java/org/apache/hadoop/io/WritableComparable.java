// A value that is written and compared, as the keys of a job are.
package org.apache.hadoop.io;

public interface WritableComparable<T> extends Writable, Comparable<T> {}
