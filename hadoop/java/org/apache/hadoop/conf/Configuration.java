// A job's settings as names and text values, the part of the configuration the job classes read.
package org.apache.hadoop.conf;

import java.util.LinkedHashMap;
import java.util.Map;

public class Configuration {
  private final Map<String, String> values = new LinkedHashMap<>();

  public Configuration() {}

  public Configuration(Configuration other) {
    values.putAll(other.values);
  }

  public String get(String name) {
    return values.get(name);
  }

  public String get(String name, String fallback) {
    String v = values.get(name);
    return v != null ? v : fallback;
  }

  public void set(String name, String value) {
    values.put(name, value);
  }

  public long getLong(String name, long fallback) {
    String v = values.get(name);
    if (v == null) return fallback;
    try {
      return Long.parseLong(v.trim());
    } catch (NumberFormatException e) {
      return fallback;
    }
  }

  public void setLong(String name, long value) {
    values.put(name, Long.toString(value));
  }

  public int getInt(String name, int fallback) {
    return (int) getLong(name, fallback);
  }

  public void setInt(String name, int value) {
    values.put(name, Integer.toString(value));
  }
}
