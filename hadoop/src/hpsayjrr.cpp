// hpsayj_RecordReader: the record reader generator of a pushdown job. It writes VRNERecordReader, which
// reads one split of a partition file into memory, numbers its rows as the table does (partition starts
// and the table's row count compiled in), jumps over the runs of deleted rows the delete map held when the
// job was made, and returns the rows the translated clause accepts, keyed by their row numbers.
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "daiocb.h"
#include "daio.h"
#include "daiom.h"
#include "dariom.h"
#include "hphdl.h"
#include "hpsayj.h"
#include "hsmempool.h"
#include "whinitj.h"
#include "whnode.h"

namespace {

constexpr int64_t kMaxAsk = 2147483647;  // the most rows one delete-map question covers

// What the generated class is specialised for.
struct Shape {
  int64_t rows = 0, deleted = 0;
  int32_t reclen = 0, blocksize = 0;
  // One entry for each partition, in partition order, because the generated class indexes startobs
  // by partition number. With no entry or a single one, the reader numbers its rows from 1 and
  // does not look at the file name.
  std::vector<int64_t> starts;  // byte offset of each partition
  // The first two describe the stored numbers: their byte order, and whether the code byte of a
  // missing value is complemented. The other two add logging statements to the Java source.
  bool little = true, complemented = true, debug = false, trace = false;
};

// The pairs (first deleted row, run length) of rows 1 .. rows, from the delete map.
hs_rc_t deleted_runs(da_fid_t *f, int64_t rows, std::vector<int64_t> *pairs) {
  da_iocb_t *cb = nullptr;
  hs_rc_t rc = DAGETIOCB(f, DA_IOF_BUFFERED | DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb);
  if (rc != 0) return rc;
  // c is the next row to ask about, counted from 1, and left is the number of rows from c to the
  // end, so c + left stays rows + 1 through each branch below.
  int64_t c = 1, left = rows;
  while (left > 0) {
    int64_t first = 0, count = 0;
    cb->currow = c;
    // At most 2^31-1 rows a question: an empty answer over a window shorter than the rows left only says
    // the window is deleted, and the walk goes on after it.
    const int64_t ask = left < kMaxAsk ? left : kMaxAsk;
    // A failure leaves the loop rather than the function, so that cb is still released below;
    // pairs may then hold a part of the runs.
    if ((rc = dadmnext(cb, ask, &first, &count)) != 0) break;
    if (count <= 0) {
      const int64_t gap = ask;
      // A run cut by the window limit is joined again here. With 3000000000 rows, all deleted, the
      // first question adds the pair (1, 2147483647) and moves c to 2147483648; the second covers
      // the remaining 852516353 rows, finds that 1 + 2147483647 equals c, and extends the pair to
      // (1, 3000000000).
      if (!pairs->empty() && pairs->end()[-2] + pairs->end()[-1] == c) pairs->back() += gap;
      else pairs->insert(pairs->end(), {c, gap});
      c += gap;
      left -= gap;
      continue;
    }
    // Rows c to first - 1 are deleted and the count rows from first on are live. From c = 1, an
    // answer of first = 4 and count = 10 adds the pair (1, 3) and moves c to 14.
    if (first > c) {
      const int64_t gap = first - c;
      if (!pairs->empty() && pairs->end()[-2] + pairs->end()[-1] == c) pairs->back() += gap;
      else pairs->insert(pairs->end(), {c, gap});
      left -= gap;
      c = first;
    }
    c += count;
    left -= count;
  }
  (void)DAFREEIOCB(cb);
  return rc;
}

// The suffix makes the number a Java long; without it javac rejects a literal above 2147483647.
std::string L(int64_t v) { return std::to_string(v) + "L"; }
std::string I(int64_t v) { return std::to_string(v); }

// The numeric comparison method of one entry of the job record.
hs_rc_t numeric_method(hp_jout_t *o, const hp_hdcmpn_t &e, const Shape &s) {
  char name[16];
  hpsayjnname(e.width, e.kind, name);
  const std::string w = I(e.width);
  // The last parameter depends on the literal: a missing value is passed as its small integer
  // code, any other number as a double.
  const std::string head = std::string("  private boolean ") + name + "(byte[] contents, int vpos, " +
                           (e.missing != 0 ? "int litmiss) {" : "double litn) {");
  hs_rc_t rc = hpsayjput(o, head.c_str());
  if (rc == 0) rc = hpsayjput(o, "        int colmiss = qmiss", w.c_str(), "(contents, vpos);");
  const char *test = "";
  if (e.missing != 0) {
    if (s.debug && rc == 0)
      rc = hpsayjput(o, "        if (startpos == 0 && vpos < reclen) log_split_n(colmiss);");
    // Indexed by kind, from WH_CEQ to WH_CGE, in the order equal, not equal, less, less or equal,
    // greater, greater or equal; hpsayjrr has refused other kinds. A colmiss of 0 means the column
    // holds a number, and numbers rank above missing values, so the last two tests accept it
    // whatever litmiss is.
    static const char *const m[6] = {
        "colmiss > 0 && colmiss == litmiss", "!(colmiss > 0 && colmiss == litmiss)",
        "colmiss > 0 && colmiss < litmiss",  "colmiss > 0 && colmiss <= litmiss",
        "colmiss == 0 || colmiss > litmiss", "colmiss == 0 || colmiss >= litmiss"};
    test = m[e.kind - WH_CEQ];
  } else {
    // For a missing column condouble stays 0, which is a placeholder and not a value. The tests
    // below therefore look at colmiss first; otherwise a missing value would equal a literal 0.
    if (rc == 0) rc = hpsayjput(o, "        double condouble = 0;");
    if (rc == 0) rc = hpsayjput(o, "        if (colmiss == 0) condouble = coln", w.c_str(), "(contents, vpos);");
    if (s.debug && rc == 0)
      rc = hpsayjput(o, "        if (startpos == 0 && vpos < reclen) log_split_n(colmiss, condouble, colnl", w.c_str(),
                     "(contents, vpos));");
    static const char *const n[6] = {
        "colmiss == 0 && condouble == litn", "!(colmiss == 0 && condouble == litn)",
        "colmiss != 0 || condouble < litn",  "colmiss != 0 || condouble <= litn",
        "colmiss == 0 && condouble > litn",  "colmiss == 0 && condouble >= litn"};
    test = n[e.kind - WH_CEQ];
  }
  if (rc == 0) rc = hpsayjput(o, "        return (", test, ");");
  if (rc == 0) rc = hpsayjput(o, "  }");
  return rc;
}

// The accessor coln<w> (value) or colnl<w> (pattern) of one width.
hs_rc_t accessor(hs_fsctx_t *ctx, hp_jout_t *o, int32_t w, bool pattern, const Shape &s) {
  const std::string d = I(w);
  hs_rc_t rc = pattern ? hpsayjput(o, "  private long colnl", d.c_str(), " (byte[] contents, int vpos) {")
                       : hpsayjput(o, "  private double coln", d.c_str(), " (byte[] contents, int vpos) {");
  // Both accessors share this assembly of the bit pattern and differ in what they return: the raw
  // long for the debug log, or the double with the same bits.
  if (rc == 0) rc = hpsayjcoln(ctx, w, s.little, o);
  if (rc == 0) rc = pattern ? hpsayjput(o, "        return conlong;")
                            : hpsayjput(o, "        return Double.longBitsToDouble(conlong);");
  if (rc == 0) rc = hpsayjput(o, "  }");
  return rc;
}

// Writes the Java source from top to bottom: support classes, fields, constructor, decoding and
// search methods, comparison methods, and next. The parts depend on each other by name, so a field
// or method written under a condition needs the same condition wherever it is used.
hs_rc_t body(hs_fsctx_t *ctx, hp_jout_t *o, const wh_node_t *root, const hp_hdacc_t *job, const Shape &s,
             const std::vector<int64_t> &pairs, const std::vector<bool> &reversed) {
  hs_rc_t rc = 0;
  // Once rc is set, put does nothing, so the first failure is the one returned. Generator calls
  // that assign rc directly need their own test of rc, or they would overwrite that failure.
  auto put = [&](auto... p) {
    if (rc == 0) rc = hpsayjput(o, p...);
  };
  auto line = [&](const std::string &t) { put(t.c_str()); };
  // dels governs the fields, the constructor loop and the skipping in next together; switching one
  // of them alone would leave undeclared names in the Java source.
  const bool parts = s.starts.size() > 1, dels = s.deleted > 0;
  for (const char *l : {"import java.io.IOException;", "import java.util.*;", "import org.apache.hadoop.conf.Configuration;",
                        "import org.apache.hadoop.fs.*;", "import org.apache.hadoop.io.*;", "import org.apache.hadoop.mapred.*;",
                        "import org.apache.commons.logging.Log;", "import org.apache.commons.logging.LogFactory;", ""})
    put(l);
  // The support classes of the IN sets.
  if (rc == 0 && job->ninnum > 0) rc = hpsayjnumcls(ctx, s.complemented, s.little, s.debug, o);
  if (rc == 0 && job->ninchar > 0) rc = hpsayjchrcls(ctx, o);
  put("class VRNERecordReader implements RecordReader<BytesWritable, BytesWritable> {");
  put("  private FileSplit fileSplit;");
  put("  private Configuration conf;");
  put("  private boolean processed = false;");
  put("  private static Log LOG;");
  line("  private int reclen = " + I(s.reclen) + ";");
  line("  private int blocksize = " + I(s.blocksize) + ";");
  // The table's row count when the job was made: rows appended since are not the job's.
  line("  private static final long nobs = " + L(s.rows) + ";");
  // i is the byte offset in contents of the row whose number is obsnum. The two must advance
  // together, and as fields they carry the position from one call of next to the following one.
  put("  private int i = 0;");
  put("  private long startpos;");
  put("  private long obsnum;");
  if (rc == 0 && job->nlit > 0) rc = hpsayjlits(ctx, o, job, reversed);
  if (dels) {
    put("  private int rancur;");
    put("  private long sendobs, dbegobs, dendobs, drunlen;");
  }
  put("  private byte[] contents;");
  put("  private Path file;");
  put("  private FileSystem fs;");
  put("  private FSDataInputStream in = null;");
  if (parts) {
    // The table-wide number of the first row of each partition. With 100-byte rows, a partition
    // that starts at byte 5000 gets 5000 / 100 + 1 = 51.
    put("  private static final long[] startobs = {");
    for (size_t k = 0; k < s.starts.size(); ++k)
      line("    " + L(s.starts[k] / s.reclen + 1) + (k + 1 == s.starts.size() ? " };" : ","));
  }
  if (dels) {
    // The pairs written are counted here, and the array closes after the last one.
    put("  private static final long[] delobs = {");
    for (size_t k = 0; k < pairs.size(); k += 2)
      line("                    " + L(pairs[k]) + ", " + L(pairs[k + 1]) + (k + 2 == pairs.size() ? " };" : ","));
    // The closing brace normally comes with the last pair. Without pairs the loop writes nothing,
    // and the array has to be closed here for the source to compile.
    if (pairs.empty()) put("                    };");
    // Maps the first row of a deleted run to its length, for the runs that touch this split,
    // already cut to the split's bounds.
    put("  private NavigableMap<Long, Long> original = new TreeMap<Long, Long>();");
  }
  // The maps of the IN sets and the work objects of their searches.
  for (int32_t k = 0; k < job->ninnum; ++k)
    line("  private TreeMap<insetnum, Boolean> insetn" + I(k) + " = new TreeMap<insetnum, Boolean>();");
  if (job->ninnum > 0) {
    put("  private static insetnum insetnum_ro = new insetnum(0, 0, 0, 0);");
    put("  private static zornum worknum = new zornum(0);");
  }
  for (int32_t k = 0; k < job->ninchar; ++k)
    line("  private TreeMap<insetchar, Boolean> insetc" + I(k) + " = new TreeMap<insetchar, Boolean>();");
  if (job->ninchar > 0) {
    put("  private static byte[] blank = {32};");
    put("  private static insetchar insetchar_ro = new insetchar(0, 0, blank, blank);");
    put("  private static zorchar workchar = new zorchar(blank);");
  }
  // The constructor.
  put("  public VRNERecordReader(FileSplit fileSplit, Configuration conf) throws IOException {");
  put("    this.fileSplit = fileSplit;");
  put("    this.conf = conf;");
  // This has to come before the statements that log, including the dumps of the IN sets later in
  // the constructor, because the field has no initial value.
  put("    LOG = LogFactory.getLog(VRNERecordReader.class);");
  put("    startpos = fileSplit.getStart();");
  if (parts) {
    // The partition number is the third dot-separated field from the end of the file name: a.2.b.c
    // has four fields, so fields[1] gives partition 2. A name without a number in that place ends
    // the constructor with an exception.
    put("    String[] fields = fileSplit.getPath().getName().split(\"\\\\.\");");
    put("    int part = Integer.parseInt(fields[fields.length - 3]);");
    put("    obsnum = startpos / reclen + startobs[part];");
  } else {
    put("    obsnum = startpos / reclen + 1;");
  }
  put("    contents = new byte[(int) fileSplit.getLength()];");
  put("    file = fileSplit.getPath();");
  put("    fs = file.getFileSystem(conf);");
  put("    try {");
  // Rows are cut out of contents by multiples of reclen from offset 0, so a split that began
  // inside a row would shift every column. The split size computed by VRNEInputFormat is a
  // multiple of the row length for this reason.
  put("      if (startpos % reclen != 0)");
  put("        throw new IOException(\"Invalid start_position=\" + startpos + \" is not multiple of record_length=\" + reclen + \".\");");
  put("      if (contents.length > 0) {");
  put("        in = fs.open(file);");
  put("        int got = in.read(startpos, contents, 0, contents.length);");
  // A read at the end of the file returns -1. As 0 it passes the remainder test below and leaves
  // contents empty, so next returns no row.
  put("        if (got < 0) got = 0;");
  if (s.debug) {
    put("        LOG.info(\"next read \" + file + \" pos=\" + startpos + \", \" + got + \" bytes.\");");
    put("        log_split(contents);");
  }
  put("        if (got % reclen != 0)");
  put("          throw new IOException(\"Invalid split_length=\" + got + \" is not multiple of record_length=\" + reclen + \".\");");
  // Without the cut, the zero bytes beyond the data read would be tested as rows.
  put("        if (got < contents.length) contents = Arrays.copyOf(contents, got);");
  put("      }");
  put("    } finally {");
  // in is still null when the split is empty or when the start position was refused.
  put("      if (in != null) in.close();");
  put("    }");
  if (dels) {
    // The last row number of the split: from obsnum 101, 1000 bytes of 100-byte rows end at row
    // 110. It is then limited to nobs, like the loop in next.
    put("    sendobs = obsnum + contents.length / reclen - 1;");
    put("    if (sendobs > nobs) sendobs = nobs;");
    put("    for (rancur = 0; rancur + 1 < delobs.length; rancur += 2) {");
    put("      dbegobs = delobs[rancur];");
    put("      drunlen = delobs[rancur + 1];");
    put("      dendobs = dbegobs + drunlen - 1;");
    // Runs wholly outside the split are passed over, the others are cut to it. For rows 101 to
    // 110, the pair (95, 10) covers rows 95 to 104 and is stored as 101 with length 4. The jump in
    // next relies on this cut to stay inside contents.
    put("      if (dendobs < obsnum || dbegobs > sendobs) continue;");
    put("      if (dbegobs < obsnum) dbegobs = obsnum;");
    put("      if (dendobs > sendobs) dendobs = sendobs;");
    put("      original.put(dbegobs, dendobs - dbegobs + 1);");
    put("    }");
  }
  // The entries of the IN sets, numeric sets first.
  for (int32_t k = 0; k < job->ninnum && rc == 0; ++k)
    rc = hpsayjinsetn(ctx, job->innum[k], k, s.debug, o, job, s.complemented);
  for (int32_t k = 0; k < job->ninchar && rc == 0; ++k) rc = hpsayjinsetc(ctx, job->inchar[k], k, o, job);
  put("  }");
  // Per width in use: the missing-value test and the accessors.
  for (int32_t w = 3; w <= 8 && rc == 0; ++w) {
    if (job->numwidths[w] == 0) continue;
    rc = hpsayjqmiss(ctx, w, s.complemented, s.little, o);
    if (rc == 0) rc = accessor(ctx, o, w, false, s);
    // The pattern accessor is called by the debug statements of the comparison methods, so it is
    // written under the same flag.
    if (rc == 0 && s.debug) rc = accessor(ctx, o, w, true, s);
  }
  // The searches of the IN sets: a key made from the row's column, looked up among the set's entries.
  for (const char *kind : {"n", "c"}) {
    const bool num = kind[0] == 'n';
    if ((num ? job->ninnum : job->ninchar) == 0) continue;
    const std::string cls = num ? "insetnum" : "insetchar", work = num ? "worknum" : "workchar";
    // Two methods per kind, the second with the negated result for NOT IN: evalin_n and evalnin_n
    // for numbers, evalin_c and evalnin_c for text.
    for (const char *neg : {"", "n"}) {
      line(std::string("  private boolean eval") + neg + "in_" + kind + " (byte[] contents, int pos, int len, TreeMap<" + cls +
           ", Boolean> inset) {");
      // The column's bytes go into the work object, from there into the one reused key, and the
      // key into the map. TreeMap finds a key by its ordering, not by equals, which is why
      // hpsayjsetok refuses sets whose entries overlap.
      line("    " + work + ".mod(contents, pos, len);");
      line("    " + cls + "_ro.mod(" + work + ");");
      line(std::string("    return ") + (neg[0] != 0 ? "!" : "") + "inset.containsKey(" + cls + "_ro);");
      put("  }");
    }
  }
  if (s.debug) {
    put("  private void log_split(byte[] contents) {");
    put("    StringBuilder sb = new StringBuilder();");
    put("    for (int k = 0; k < reclen && k < contents.length; k++) sb.append(String.format(\"%02x\", contents[k]));");
    put("    LOG.info(\"hex record=\" + sb);");
    put("  }");
    if (job->ncmpn > 0 || job->ninnum > 0) {
      put("  private void log_split_n(int colmiss, double condouble, long conlong) {");
      put("    LOG.info(\"colmiss=\" + colmiss + \" condouble=\" + condouble + \" hex conlong=\" + Long.toHexString(conlong));");
      put("  }");
      put("  private void log_split_n(int colmiss) {");
      put("    LOG.info(\"colmiss=\" + colmiss);");
      put("  }");
    }
  }
  for (int32_t k = 0; k < job->ncmpc && rc == 0; ++k) rc = hpsayjcmeth(ctx, job->cmpc[k].kind, job->cmpc[k].lenclass, o);
  for (int32_t k = 0; k < job->ncmpn && rc == 0; ++k) rc = numeric_method(o, job->cmpn[k], s);
  put("  public BytesWritable createKey() { return new BytesWritable(); }");
  put("  public BytesWritable createValue() { return new BytesWritable(); }");
  put("  public long getPos() throws IOException { return processed ? fileSplit.getLength() : 0; }");
  put("  public float getProgress() throws IOException { return processed ? 1.0f : 0.0f; }");
  // next.
  put("  public boolean next(BytesWritable key, BytesWritable value) throws IOException {");
  put("    boolean found = false;");
  if (dels) {
    put("    Map.Entry<Long, Long> me, me_next;");
    put("    long skipchk = 0;");
    put("    boolean setskipchk = true;");
  }
  // The step of the loop also runs after a row was found, before the condition ends the loop, so
  // the following call starts at the next row. The test against nobs stops before rows appended
  // after the job was made.
  put("    for (; i < contents.length && obsnum <= nobs && !found; i += reclen, obsnum++) {");
  if (dels) {
    // skipchk is the number of rows that can go without a map lookup: the distance to the next
    // deleted run or, without one, to the last row of the split. At row 101 with a run starting at
    // 105 it is 4; rows 101 to 104 count it down to 0, and row 105 is looked up.
    put("      if (setskipchk) {");
    put("        me_next = original.ceilingEntry(obsnum);");
    put("        skipchk = me_next != null ? me_next.getKey() - obsnum : sendobs - obsnum;");
    put("        setskipchk = false;");
    put("      }");
    put("      if (skipchk == 0) {");
    put("        me = original.floorEntry(obsnum);");
    put("        if (me != null && me.getKey() + me.getValue() - 1 >= obsnum) {");
    // run counts the deleted rows from obsnum to the end of the run. The jump is one row short
    // because continue still performs the loop's step: for a run of 3 at row 105, obsnum becomes
    // 107 here and 108 after the step. The distance to the next run is then worked out anew.
    put("          long run = me.getKey() + me.getValue() - obsnum;");
    put("          i += reclen * (int) (run - 1);");
    put("          obsnum += run - 1;");
    put("          setskipchk = true;");
    put("          continue;");
    put("        }");
    put("      } else {");
    put("        skipchk--;");
    put("      }");
  }
  put("          if (");
  // The translated clause becomes the condition of the Java if statement opened above and closed
  // below, calling the comparison and search methods written earlier.
  if (rc == 0) rc = hpsayjwhere(ctx, root, o, job);
  put("             ) {");
  if (s.trace) put("            LOG.info(\"obsnum=\" + Long.toHexString(obsnum));");
  put("            byte[] row = Arrays.copyOfRange(contents, i, i + reclen);");
  put("            byte[] k = new byte[8];");
  // The row number goes out most significant byte first: 258 gives six zero bytes, then 1 and 2.
  // VRNEOutputFormat counts on this order when it reverses the key for little-endian tables.
  put("            for (int b = 0; b < 8; b++) k[b] = (byte) (obsnum >>> (56 - 8 * b));");
  if (s.trace) {
    put("            StringBuilder sb = new StringBuilder();");
    put("            for (int b = 0; b < 8; b++) sb.append(String.format(\"%02x\", k[b]));");
    put("            LOG.info(\"obsnum=\" + obsnum + \", hex key=\" + sb);");
  }
  put("            value.set(row, 0, reclen);");
  put("            key.set(k, 0, 8);");
  put("            found = true;");
  put("          }");
  put("    }");
  put("    return found;");
  put("  }");
  // Nothing is left to close, as the constructor reads the whole split and closes the stream
  // itself.
  put("  public void close() throws IOException {}");
  put("}");
  return rc;
}

// A number of the clause that is neither finite nor a missing value cannot be written into the source.
bool finite_literals(const wh_node_t *n) {
  if (n == nullptr) return true;
  if (n->kind == WH_LITN) {
    uint64_t bits = 0;
    std::memcpy(&bits, &n->u.litn.value, 8);
    // Missing values are NaN patterns with the upper 16 bits set, so isfinite alone would refuse
    // them. They are accepted because they reach the source as codes or byte arrays, not as
    // decimal numbers.
    return (bits >> 48) == 0xFFFF || std::isfinite(n->u.litn.value);
  }
  if (n->kind < WH_FIRSTOP) return true;
  for (int32_t k = 0; k < whkidcount(n); ++k)
    if (!finite_literals(whgetkid(n, k))) return false;
  return true;
}

// IN tests on numeric columns of 3 to 8 bytes only (the decoding of the support classes).
bool in_widths(const wh_node_t *n) {
  if (n == nullptr || n->kind < WH_FIRSTOP) return true;
  if (n->kind == WH_IN || n->kind == WH_NIN) {
    const wh_node_t *col = whgetkid(n, 0);
    if (col == nullptr) return false;
    // The column's own length counts if it is positive, else the size of vtype, whose negative
    // sign marks a number. A vtype of -8 with no length gives 8 and passes; with a length of 2 it
    // is refused.
    const int32_t w = col->u.name.collen > 0 ? col->u.name.collen : (col->vtype < 0 ? -col->vtype : col->vtype);
    if (col->vtype < 0 && (w < 3 || w > 8)) return false;
  }
  for (int32_t k = 0; k < whkidcount(n); ++k)
    if (!in_widths(whgetkid(n, k))) return false;
  return true;
}

// Appends the clause's missing numbers and its character literals to two lists. Ordinary numbers
// are left out, as they are written as decimal text and have no byte order.
void literals(const wh_node_t *n, std::vector<const wh_node_t *> *missing, std::vector<const wh_node_t *> *texts) {
  if (n == nullptr) return;
  if (n->kind == WH_LITN) {
    uint64_t bits = 0;
    std::memcpy(&bits, &n->u.litn.value, 8);
    if ((bits >> 48) == 0xFFFF) missing->push_back(n);
    return;
  }
  if (n->kind == WH_LITC) {
    texts->push_back(n);
    return;
  }
  if (n->kind < WH_FIRSTOP) return;
  for (int32_t k = 0; k < whkidcount(n); ++k) literals(whgetkid(n, k), missing, texts);
}

// The literal entries that hold missing numbers, to be written in the rows' byte order: reversed for
// big-endian rows (the list holds the doubles as this host does, least significant byte first). An entry
// that a character literal of the clause shares cannot be both and is refused.
bool missing_order(const wh_node_t *root, const hp_hdacc_t *job, bool little, std::vector<bool> *reversed) {
  reversed->assign(static_cast<size_t>(job->nlit), false);
  // When the rows share the host's byte order, the list's bytes already fit and no entry is
  // reversed.
  if (little == (std::endian::native == std::endian::little)) return true;
  std::vector<const wh_node_t *> missing, texts;
  literals(root, &missing, &texts);
  auto find = [&](const char *bytes, int32_t len) {
    for (int32_t i = 0; i < job->nlit; ++i)
      if (job->lits[i].len == len && (len == 0 || std::memcmp(job->lits[i].bytes, bytes, static_cast<size_t>(len)) == 0))
        return i;
    return -1;
  };
  for (const wh_node_t *m : missing)
    if (const int32_t i = find(reinterpret_cast<const char *>(&m->u.litn.value), 8); i >= 0) (*reversed)[static_cast<size_t>(i)] = true;
  for (const wh_node_t *t : texts) {
    const int32_t i = find(t->u.litc.text != nullptr ? t->u.litc.text : t->u.litc.buf, t->u.litc.len);
    if (i >= 0 && (*reversed)[static_cast<size_t>(i)]) return false;
  }
  return true;
}

}  // namespace

hs_rc_t hpsayj_RecordReader(hs_fsctx_t *ctx, wh_node_t *root, const char16_t *dir, hp_yoehdl_t *t) {
  // The rows hold their numbers in the host's order, and missing values carry the complemented character.
  return hpsayjrr(ctx, root, dir, t, std::endian::native == std::endian::little, true);
}

// Checks everything it can refuse, and reads the delete map, before the Java file is opened, so
// these failures leave no half-written source behind.
hs_rc_t hpsayjrr(hs_fsctx_t *ctx, wh_node_t *root, const char16_t *dir, hp_yoehdl_t *t, bool little,
                 bool complemented) {
  auto *job = t != nullptr ? static_cast<const hp_hdacc_t *>(t->hadoop) : nullptr;
  auto *f = t != nullptr ? static_cast<da_fid_t *>(t->table) : nullptr;
  // A row length of 0 would also divide by zero, here for the partition starts and in the
  // generated class.
  if (job == nullptr || f == nullptr || f->hdr == nullptr || f->hdr->rowlen == 0) return HP_RC_NOREADER;
  // A reader needs a clause of at least one comparison or IN test; numeric columns of 1 or 2 bytes get no
  // methods, and the entries of every set must fit one TreeMap.
  if (root == nullptr || job->ncmpn + job->ncmpc + job->ninnum + job->ninchar == 0) return HP_RC_NOREADER;
  if (job->numwidths[1] != 0 || job->numwidths[2] != 0) return HP_RC_NOREADER;
  if (!in_widths(root)) return HP_RC_NOREADER;
  for (int32_t k = 0; k < job->ninnum; ++k)
    if (!hpsayjsetok(job->innum[k], true, complemented)) return HP_RC_NOREADER;
  // The last argument matters for missing numbers alone, so its fixed value has no effect on
  // character sets.
  for (int32_t k = 0; k < job->ninchar; ++k)
    if (!hpsayjsetok(job->inchar[k], false, true)) return HP_RC_NOREADER;
  std::vector<bool> reversed;
  if (!missing_order(root, job, little, &reversed)) return HP_RC_NOREADER;
  // These bounds protect the tables of numeric_method, which are indexed by kind without a further
  // test, and match the widths for which body writes decoding methods.
  for (int32_t k = 0; k < job->ncmpn; ++k)
    if (job->cmpn[k].width < 3 || job->cmpn[k].width > 8 || job->cmpn[k].kind < WH_CEQ || job->cmpn[k].kind > WH_CGE)
      return HP_RC_NOREADER;
  if (!finite_literals(root)) return HP_RC_NOREADER;

  Shape s;
  s.rows = f->hdr->rows;
  s.deleted = f->hdr->deleted;
  s.reclen = static_cast<int32_t>(f->hdr->rowlen);
  s.little = little;
  s.complemented = complemented;
  s.debug = t->lib != nullptr && (t->lib->htrace & HP_HTRACE_DEBUG) != 0;
  s.trace = t->lib != nullptr && (t->lib->htrace & 0x2) != 0;
  // Without this information the block size stays 0 and starts stays empty, and the reader is
  // written for a single file.
  if (f->fcb != nullptr && f->fcb->dpf != nullptr) {
    da_fd_t *d = f->fcb->dpf;
    da_fdinfo_t info{};
    if (d->ops.info != nullptr && d->ops.info(d, &info) == 0) s.blocksize = info.blocksize;
    if (d->node != nullptr)
      for (const da_part_t &p : d->node->parts) s.starts.push_back(p.start);
  }
  std::vector<int64_t> pairs;
  if (s.deleted > 0)
    if (const hs_rc_t rc = deleted_runs(f, s.rows, &pairs); rc != 0) return rc;

  hp_jsrc_t file;
  if (const hs_rc_t rc = hpsayjopen(ctx, dir, "VRNERecordReader.java", &file); rc != 0) return rc;
  hp_jout_t out{ctx, &file, nullptr, 0};
  const hs_rc_t rc = body(ctx, &out, root, job, s, pairs, reversed);
  // The line buffer is shared by all the writes of body and released once here, whether or not
  // body succeeded.
  hsmemfre(out.buf);
  const hs_rc_t crc = hpsayjclose(ctx, &file);
  // The file is closed in either case; a failure of body takes precedence over one of the close.
  return rc != 0 ? rc : crc;
}

hp_rrgen_t hpsayjrrgen = hpsayj_RecordReader;
