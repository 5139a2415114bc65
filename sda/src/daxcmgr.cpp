// Path utilities of the data-access layer: the full path of a partition file, and the directory part, file
// part and one-word flattened form of a path. (The block converter registry joins this module later.)
#include <string>

#include "daio.h"

int dapartpath(const da_fd_t *fd, const std::vector<uint8_t> &block, int index, std::string *out) {
  // A name without a directory lies in the first path of the data set's metadata file.
  std::string name = dafib_name(block, index);
  const da_fd_t *mdf = fd->mdf != nullptr ? fd->mdf : fd;
  if (name.find('/') != std::string::npos || mdf->paths.empty()) {
    *out = name;
  } else {
    *out = mdf->paths[0].text + name;
  }
  return static_cast<int>(out->size());
}

int dapathdir(const char *path, int len) {
  for (int i = len - 1; i >= 0; --i) {
    if (path[i] == '/') return i + 1;
  }
  return 0;
}

int dapathsplit(const char *path, int len, const char **file) {
  int d = dapathdir(path, len);
  *file = path + d;
  return len - d;
}

int dapathflat(const char *path, int len, std::string *out) {
  out->assign(path, static_cast<size_t>(len));
  for (char &c : *out) {
    if (c == '/' || c == ':') c = '_';
  }
  return len;
}
