// hpsayj_OutputFormat: writes VRNEOutputFormat, the output format of a pushdown job. Its writer puts every
// pair that carries a row into one file ("part-00000" in the job's output path) as the key's 8 bytes (the
// row number) and the row's bytes, the stream made by the first such pair; the key bytes are reversed for
// tables whose rows hold their numbers least significant byte first.
#include "hpsayj.h"

#include <bit>

#include "hsmempool.h"

namespace {

// The tables here hold their numbers in the host's byte order.
bool littleendian(const hp_yoehdl_t *) { return std::endian::native == std::endian::little; }

}  // namespace

hs_rc_t hpsayjof(hs_fsctx_t *ctx, const char16_t *dir, bool little) {
  hp_jsrc_t file;
  hs_rc_t rc = hpsayjopen(ctx, dir, "VRNEOutputFormat.java", &file);
  if (rc != 0) return rc;
  char *buf = nullptr;
  int32_t size = 0;
  auto line = [&](const char *text) {
    if (rc == 0) rc = hpsayjcat(ctx, &file, &buf, &size, hpjconv, 1, text);
  };
  line("// VRNEOutputFormat: the qualifying rows of a pushdown job, each as its 8-byte row number and its bytes.");
  line("import java.io.*;");
  line("import org.apache.hadoop.conf.Configured;");
  line("import org.apache.hadoop.io.*;");
  line("import org.apache.hadoop.mapred.*;");
  line("import org.apache.hadoop.mapred.lib.*;");
  line("import org.apache.hadoop.util.*;");
  line("import org.apache.hadoop.fs.*;");
  line("import org.apache.commons.logging.Log;");
  line("import org.apache.commons.logging.LogFactory;");
  line("");
  line("public class VRNEOutputFormat extends FileOutputFormat<BytesWritable, BytesWritable> {");
  line("    private static final Log LOG = LogFactory.getLog(VRNEOutputFormat.class);");
  line("    private static boolean created = false;");
  line("    private static FSDataOutputStream out = null;");
  line("");
  line("    public RecordWriter<BytesWritable, BytesWritable> getRecordWriter(final FileSystem fs, JobConf job,");
  line("            String name, final Progressable progress) throws IOException {");
  line("        final Path outp = new Path(FileOutputFormat.getOutputPath(job), name);");
  line("        final JobConf conf = job;");
  line("        return new RecordWriter<BytesWritable, BytesWritable>() {");
  line("            public synchronized void write(BytesWritable key, BytesWritable value) throws IOException {");
  line("                progress.progress();");
  line("                if (value.getLength() < 1) return;");
  line("                if (!created) {");
  line("                    out = outp.getFileSystem(conf).create(outp);");
  line("                    created = true;");
  line("                    LOG.info(\"created \" + outp);");
  line("                }");
  if (little) {
    line("                byte[] k = key.getBytes();");
    line("                byte[] r = new byte[8];");
    line("                r[0] = k[7];");
    line("                r[1] = k[6];");
    line("                r[2] = k[5];");
    line("                r[3] = k[4];");
    line("                r[4] = k[3];");
    line("                r[5] = k[2];");
    line("                r[6] = k[1];");
    line("                r[7] = k[0];");
    line("                out.write(r, 0, 8);");
  } else {
    line("                out.write(key.getBytes(), 0, 8);");
  }
  line("                out.write(value.getBytes(), 0, value.getLength());");
  line("            }");
  line("");
  line("            public synchronized void close(Reporter reporter) throws IOException {");
  line("                if (out != null) out.close();");
  line("            }");
  line("        };");
  line("    }");
  line("}");
  hsmemfre(buf);
  const hs_rc_t crc = hpsayjclose(ctx, &file);
  return rc != 0 ? rc : crc;
}

hs_rc_t hpsayj_OutputFormat(hs_fsctx_t *ctx, const char16_t *dir, hp_yoehdl_t *t) {
  return hpsayjof(ctx, dir, littleendian(t));
}
