// The options text of the example clients: every word @FILE stands for that file's contents, so that a
// password stays off the command line. Header only: the clients that link the SQL call interface alone
// take it too.
#pragma once

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>

// The options text with every word @FILE replaced by the file's contents (at most 64 KiB in all). False,
// after "<prog>: cannot read the options file ..." on standard error, when a file cannot be read.
inline bool optexpand(const std::string &in, std::string *out, const char *prog) {
  out->clear();
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '@' && (i == 0 || std::isspace(static_cast<unsigned char>(in[i - 1])))) {
      size_t e = i + 1;
      while (e < in.size() && !std::isspace(static_cast<unsigned char>(in[e]))) ++e;
      const std::string path = in.substr(i + 1, e - i - 1);
      FILE *f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
      if (f == nullptr) {
        std::fprintf(stderr, "%s: cannot read the options file \"%s\"\n", prog, path.c_str());
        return false;
      }
      char buf[4096];
      size_t n;
      out->push_back(' ');
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out->size() < 65536) out->append(buf, n);
      std::fclose(f);
      explicit_bzero(buf, sizeof buf);
      out->push_back(' ');
      i = e;
    } else {
      out->push_back(in[i++]);
    }
  }
  return true;
}
