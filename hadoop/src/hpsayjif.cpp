// hpsayj_InputFormat: writes VRNEInputFormat, the input format of a pushdown job, whose split size always
// holds whole rows of the table (the base size rounded down to whole rows, plus one row), so that no row is
// cut between two record readers.
#include "hpsayj.h"

#include "dariom.h"
#include "hphdl.h"
#include "hsmempool.h"
#include "hslog.h"
#include "hsnlsfmt.h"

hs_rc_t hpsayj_InputFormat(hs_fsctx_t *ctx, const char16_t *dir, hp_yoehdl_t *t) {
  const auto *f = static_cast<const da_fid_t *>(t->table);
  const int64_t rowlen = f != nullptr && f->hdr != nullptr ? f->hdr->rowlen : 0;
  const bool debug = t->lib != nullptr && (t->lib->htrace & HP_HTRACE_DEBUG) != 0;
  // The record length as decimal text, through the kernel's number formatting and converter.
  char16_t wide[33];
  size_t wl = 0;
  hs_rc_t rc = hsfmtint(rowlen, wide, 32, &wl);
  char len[33] = {};
  if (rc == 0) {
    wide[wl] = 0;
    if (hsu16to8(wide, len, static_cast<int32_t>(sizeof len)) < 0) rc = hs_rc(0x803FC006);
  }
  if (rc != 0) {
    hslog("VRNEInputFormat: record length status=0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  hp_jsrc_t file;
  if ((rc = hpsayjopen(ctx, dir, "VRNEInputFormat.java", &file)) != 0) return rc;
  char *buf = nullptr;
  int32_t size = 0;
  auto line = [&](const char *text) {
    if (rc == 0) rc = hpsayjcat(ctx, &file, &buf, &size, hpjconv, 1, text);
  };
  line("import java.io.IOException;");
  line("import org.apache.hadoop.fs.*;");
  line("import org.apache.hadoop.io.*;");
  line("import org.apache.hadoop.mapred.*;");
  line("");
  line("public class VRNEInputFormat extends FileInputFormat<BytesWritable, BytesWritable> {");
  line("    @Override");
  line("    protected long computeSplitSize(long goalsize, long minsize, long blocksize) {");
  line("        long result = super.computeSplitSize(goalsize, minsize, blocksize);");
  if (rc == 0) rc = hpsayjcat(ctx, &file, &buf, &size, hpjconv, 3, "        int  obsLength = ", len, ";");
  if (debug) {
    line("        LOG.info(\" Input from super.computeSplitSize: \" + \" result=   \" + result + \",\" +");
    line("            \" goalsize= \" + goalsize + \",\" + \" minsize=  \" + minsize + \",\" + \" blocksize=\" + blocksize);");
  }
  line("        long fin = (result / obsLength) * obsLength + obsLength;");
  if (debug) line("        LOG.info(\" Output from this.computeSplitSize: \" + \" fin=      \" + fin + \",\" + \" obsLength=\" + obsLength);");
  line("        return fin;");
  line("    }");
  line("");
  line("    @Override");
  line("    public RecordReader<BytesWritable, BytesWritable> getRecordReader(InputSplit split, JobConf job,");
  line("            Reporter reporter) throws IOException {");
  line("        return new VRNERecordReader((FileSplit) split, job);");
  line("    }");
  line("}");
  hsmemfre(buf);
  const hs_rc_t crc = hpsayjclose(ctx, &file);
  return rc != 0 ? rc : crc;
}
