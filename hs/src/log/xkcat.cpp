// The message catalog: reads the message files of the twelve message groups along MSGPATH into one block
// per group and answers lookups by group and number with texts in place.
#include "xkcat.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "hslog.h"
#include "hsmem.h"
#include "vvgcb.h"

const xk_msggrp_t xk_msggrp[XK_NGROUPS] = {
    {0, "vornmsg.m", 1500}, {1, "wglobal.m", 100}, {2, "engmsg.m", 300},  {3, "sqlmsg.m", 1000},
    {4, "supmsg.m", 200},   {5, "sqlmsob.m", 100}, {6, "xffile.m", 10},   {7, "zsem.m", 100},
    {8, "dates.m", 256},    {9, "wxmsg.m", 50},    {10, "attrbm.m", 100}, {11, "hdpmsg.m", 20},
};

namespace {

constexpr int XK_MAXTEXT = 511;  // longest message text, continuations included
constexpr size_t XK_MAXPATH = 1023;

std::atomic<xk_catalog_t *> xk_catalog{nullptr};
// The catalog normally loads once at start-up, but a lookup may load it first; the lock keeps two threads
// that do so at the same time from loading twice.
std::mutex xk_loadlock;
// Set when a reset dropped the catalog the portable layer held in VGCB slot 3: the next load puts its
// catalog there again, so the layer started once keeps finding the process's catalog.
bool xk_reslot = false;

void free_catalog(xk_catalog_t *cat) {
  if (cat == nullptr) return;
  for (auto *g : cat->groups) hsfree(g);
  hsfree(cat);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Opens the group's file along the directory list; null with errno of the last attempt when none opens.
FILE *open_along(const char *msgpath, const char *file, int *err) {
  std::string list = msgpath != nullptr ? msgpath : "";
  size_t pos = 0;
  *err = ENOENT;
  for (;;) {
    size_t semi = list.find(';', pos);
    std::string dir = list.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    std::string path;
    if (dir.empty()) {
      path = file;
    } else {
      path = dir;
      if (path.back() != '/') path += '/';
      path += file;
    }
    if (path.size() <= XK_MAXPATH) {
      FILE *f = std::fopen(path.c_str(), "r");
      if (f != nullptr) {
        // Only a plain file is a message file: a directory or a device of that name would be sized by a
        // seek that means nothing (a directory's end lies at 2^63) and read without end.
        struct stat st {};
        if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) return f;
        *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        std::fclose(f);
      } else {
        *err = errno;
      }
    }
    if (semi == std::string::npos) return nullptr;
    pos = semi + 1;
  }
}

// Reads one group's file into a new block. Returns 0 and the block, or -1 after logging why the whole load
// must fail.
int load_group(FILE *f, const xk_msggrp_t &grp, xk_grpblk_t **out) {
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::rewind(f);
  if (size < 0) size = 0;
  // The text area holds every text and its NUL; one byte more than the file lets the last text of a file
  // without a final line end keep its NUL.
  size_t area = static_cast<size_t>(size) + 1;
  size_t offs = sizeof(uint32_t) * grp.max, lens = sizeof(int16_t) * grp.max;
  size_t total = sizeof(xk_grpblk_t) + offs + lens + area;
  auto *blk = static_cast<xk_grpblk_t *>(hscalloc(1, total));
  if (blk == nullptr) {
    hslog("Unable to allocate msg table %s: errno=%d\n", grp.file, errno);
    return -1;
  }
  char *base = reinterpret_cast<char *>(blk + 1);
  blk->offset = reinterpret_cast<uint32_t *>(base);
  blk->length = reinterpret_cast<int16_t *>(base + offs);
  blk->text = base + offs + lens;

  size_t used = 0;
  int32_t last = 0;     // number of the last message line
  int32_t current = 0;  // message that continuation lines extend (0: none)
  char *line = nullptr;
  size_t cap = 0;
  ssize_t got;
  int rc = 0;
  while ((got = getline(&line, &cap, f)) >= 0) {
    size_t n = static_cast<size_t>(got);
    bool has_end = n > 0 && line[n - 1] == '\n';
    if (has_end) {
      n--;
      if (n > 0 && line[n - 1] == '\r') n--;
    } else {
      while (n > 0 && line[n - 1] == ' ') n--;
    }
    line[n] = 0;
    if (line[0] == '#') {
      size_t i = 1;
      while (i < n && is_blank(line[i])) i++;
      if (i == n && !has_end) {
        // The file ends right after "#": the message is missing.
        std::printf("Missing message %s\n", line);
        std::fflush(stdout);
        rc = -1;
        break;
      }
      if (i < n && ((line[i] >= 'a' && line[i] <= 'z') || (line[i] >= 'A' && line[i] <= 'Z'))) {
        while (i < n && !is_blank(line[i])) i++;  // a label: not kept
        while (i < n && is_blank(line[i])) i++;
      }
      int32_t number = last + 1;
      bool numbered = false;
      if (i < n && (std::isdigit(static_cast<unsigned char>(line[i])) ||
                    (line[i] == '-' && i + 1 < n && std::isdigit(static_cast<unsigned char>(line[i + 1]))))) {
        char *end;
        long v = std::strtol(line + i, &end, 10);
        numbered = true;
        number = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v);
        i = static_cast<size_t>(end - line);
        while (i < n && is_blank(line[i])) i++;
      }
      if (numbered && number <= 0) {
        // A number of 0 or below names no message: the line and its continuations are ignored.
        current = 0;
        continue;
      }
      if (number > grp.max) {
        hslog("Reached max number of msgs %d\n", grp.max);
        rc = -1;
        break;
      }
      size_t len = n - i;
      if (len > static_cast<size_t>(XK_MAXTEXT)) {
        hslog("Reached max size of msg");
        rc = -1;
        break;
      }
      if (used + len + 1 > area) {
        hslog("Message allocation overflow\n: Size=%d\n", static_cast<int>(size));
        rc = -1;
        break;
      }
      std::memcpy(blk->text + used, line + i, len);
      blk->text[used + len] = 0;
      blk->offset[number - 1] = static_cast<uint32_t>(used);
      blk->length[number - 1] = static_cast<int16_t>(len);
      used += len + 1;
      last = number;
      current = number;
    } else if (line[0] == '!') {
      if (current == 0) continue;  // nothing to continue
      size_t i = 1;
      while (i < n && is_blank(line[i])) i++;
      size_t len = n - i;
      int32_t total_len = blk->length[current - 1] + 1 + static_cast<int32_t>(len);
      if (total_len > XK_MAXTEXT) {
        hslog("Reached max size of msg %d\n", XK_MAXTEXT + 1);
        rc = -1;
        break;
      }
      // The current message is the last text in the area: its NUL becomes the joining blank.
      if (used + len + 1 > area) {
        hslog("Message allocation overflow\n: Size=%d\n", static_cast<int>(size));
        rc = -1;
        break;
      }
      blk->text[used - 1] = ' ';
      std::memcpy(blk->text + used, line + i, len);
      blk->text[used + len] = 0;
      used += len + 1;
      blk->length[current - 1] = static_cast<int16_t>(total_len);
    }
  }
  std::free(line);
  if (rc != 0) {
    hsfree(blk);
    return rc;
  }
  blk->count = last;
  *out = blk;
  return 0;
}

xk_catalog_t *load_catalog() {
  auto *cat = static_cast<xk_catalog_t *>(hscalloc(1, sizeof(xk_catalog_t)));
  if (cat == nullptr) return nullptr;
  cat->msggrp = xk_msggrp;
  const char *msgpath = std::getenv("MSGPATH");
  for (const auto &grp : xk_msggrp) {
    int err = 0;
    FILE *f = open_along(msgpath, grp.file, &err);
    if (f == nullptr) {
      hslog("Message file %s open failed: errno=%d\n", grp.file, err);
      continue;
    }
    xk_grpblk_t *blk = nullptr;
    int rc = load_group(f, grp, &blk);
    std::fclose(f);
    if (rc != 0) {
      free_catalog(cat);
      return nullptr;
    }
    cat->groups[grp.group] = blk;
  }
  return cat;
}

xk_catalog_t *loaded() {
  // A module that adopted its loader's VGCB finds the loader's catalog in slot 3.
  if (auto *shared = static_cast<xk_catalog_t *>(vvgvgcb(3))) return shared;
  xk_catalog_t *cat = xk_catalog.load(std::memory_order_acquire);
  if (cat != nullptr) return cat;
  std::lock_guard<std::mutex> guard(xk_loadlock);
  cat = xk_catalog.load(std::memory_order_relaxed);
  if (cat == nullptr) {
    cat = load_catalog();
    xk_catalog.store(cat, std::memory_order_release);
    if (cat != nullptr && xk_reslot) {
      vvgcb()->slots[3] = cat;
      xk_reslot = false;
    }
  }
  return cat;
}

}  // namespace

xk_catalog_t *xkinit(void) { return loaded(); }

hs_rc_t xkgmsg(int32_t group, int32_t number, const char **text, int32_t *length) {
  xk_catalog_t *cat = loaded();
  if (cat == nullptr) return HS_RC_WNOMEM;
  if (group < 0 || group >= XK_NGROUPS) {
    *text = "***BAD MESSAGE GROUP***";
    *length = 23;
    return -1;
  }
  const xk_grpblk_t *blk = cat->groups[group];
  if (blk == nullptr) {
    *text = "***MESSAGE NOT FOUND***";
    *length = 23;
    return -1;
  }
  if (number < 1 || number > blk->count || blk->length[number - 1] <= 0) {
    *text = "***BAD MESSAGE NUMBER***";
    *length = 24;
    return -1;
  }
  *text = blk->text + blk->offset[number - 1];
  *length = blk->length[number - 1];
  return 0;
}

void xkreset(void) {
  std::lock_guard<std::mutex> guard(xk_loadlock);
  xk_catalog_t *cat = xk_catalog.exchange(nullptr);
  if (cat != nullptr && vvgcb()->slots[3] == cat) {
    vvgcb()->slots[3] = nullptr;
    xk_reslot = true;
  }
  free_catalog(cat);
}
