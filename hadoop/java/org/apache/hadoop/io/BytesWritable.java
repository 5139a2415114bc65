// A byte sequence as a key or value of a job: a buffer that may be longer than the bytes it holds, and the
// count of those bytes. Keys compare as unsigned bytes, a shorter sequence first when one is the other's start.
package org.apache.hadoop.io;

import java.io.DataInput;
import java.io.DataOutput;
import java.io.IOException;
import java.util.Arrays;

public class BytesWritable implements WritableComparable<BytesWritable> {
  private static final byte[] EMPTY = new byte[0];
  private byte[] bytes;
  private int size;

  public BytesWritable() {
    this(EMPTY);
  }

  public BytesWritable(byte[] bytes) {
    this(bytes, bytes.length);
  }

  public BytesWritable(byte[] bytes, int length) {
    this.bytes = bytes;
    this.size = length;
  }

  // The buffer; only the first getLength() bytes are valid.
  public byte[] getBytes() {
    return bytes;
  }

  public byte[] copyBytes() {
    return Arrays.copyOf(bytes, size);
  }

  public int getLength() {
    return size;
  }

  public int getSize() {
    return size;
  }

  public int getCapacity() {
    return bytes.length;
  }

  public void setCapacity(int capacity) {
    if (capacity != bytes.length) {
      bytes = Arrays.copyOf(bytes, capacity);
      if (size > capacity) size = capacity;
    }
  }

  public void setSize(int n) {
    if (n > bytes.length) setCapacity(Math.max(n, bytes.length * 3 / 2));
    size = n;
  }

  public void set(BytesWritable other) {
    set(other.bytes, 0, other.size);
  }

  public void set(byte[] data, int offset, int length) {
    setSize(0);
    setSize(length);
    System.arraycopy(data, offset, bytes, 0, length);
  }

  public void write(DataOutput out) throws IOException {
    out.writeInt(size);
    out.write(bytes, 0, size);
  }

  public void readFields(DataInput in) throws IOException {
    setSize(0);
    setSize(in.readInt());
    in.readFully(bytes, 0, size);
  }

  public int compareTo(BytesWritable other) {
    return compareBytes(bytes, 0, size, other.bytes, 0, other.size);
  }

  // Unsigned byte order, a shorter sequence first when it is the other's start.
  public static int compareBytes(byte[] a, int aoff, int alen, byte[] b, int boff, int blen) {
    int n = Math.min(alen, blen);
    for (int i = 0; i < n; i++) {
      int d = (a[aoff + i] & 0xff) - (b[boff + i] & 0xff);
      if (d != 0) return d;
    }
    return alen - blen;
  }

  @Override
  public boolean equals(Object o) {
    return o instanceof BytesWritable && compareTo((BytesWritable) o) == 0;
  }

  @Override
  public int hashCode() {
    int h = 1;
    for (int i = 0; i < size; i++) h = 31 * h + bytes[i];
    return h;
  }
}
