// The WHERE tree dump.
#include "whprtree.h"

#include <cctype>
#include <cstring>

#include "daidx.h"
#include "daliom.h"
#include "hsmem.h"
#include "hsutil.h"

namespace {

constexpr int kMaxKind = 561;
constexpr int kMaxList = 101;

const char *nameof(wh_dumpctx_t *ctx, int kind) {
  if (kind < 0 || kind > kMaxKind) return "-BADCODE-";
  if (ctx->names[kind] != nullptr) return ctx->names[kind];
  std::snprintf(ctx->scratch, sizeof ctx->scratch, "-CODE%03d", kind % 1000);
  return ctx->scratch;
}

void lead(wh_dumpctx_t *ctx, char c, const char *name) {
  std::fwrite(ctx->prefix, 1, static_cast<size_t>(ctx->prefixlen), ctx->out);
  std::fprintf(ctx->out, "%c%s", c, name);
}

bool printable(const char *s, int len) {
  for (int i = 0; i < len; ++i) {
    if (!std::isprint(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

void puttext(FILE *out, const char *s, int len) {
  if (len < 0) len = 0;
  if (printable(s, len)) {
    std::fprintf(out, "['%*.*s']", len, len, s);
    return;
  }
  auto *hex = static_cast<char *>(hsmalloc(static_cast<size_t>(len) * 2 + 1));
  if (hex == nullptr) return;
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    hex[2 * i] = kDigits[b >> 4];
    hex[2 * i + 1] = kDigits[b & 15];
  }
  hex[2 * len] = '\0';
  std::fprintf(out, "['%*.*s'X]", 2 * len, 2 * len, hex);
  hsfree(hex);
}

void putnum(FILE *out, double d) {
  if (hsismiss(d)) {
    std::fputs("[.]", out);
  } else {
    std::fprintf(out, "[%g]", d);
  }
}

void leafvalue(const wh_node_t *parent, const wh_node_t *node, wh_dumpctx_t *ctx, char c, int annotate) {
  FILE *out = ctx->out;
  switch (node->kind) {
    case WH_NAME:
    case WH_FNAM: {
      std::fprintf(out, "[%.*s]", node->u.name.namelen, node->u.name.name);
      if (!annotate || parent == nullptr || parent->plan == nullptr) break;
      const wh_nodeplan_t *p = parent->plan;
      if (p->usable == 3 && p->chosen != nullptr) {
        if (p->openseq != 0) {
          std::fprintf(out, " <%d>", p->openseq);
        } else {
          std::fputc(' ', out);
        }
        std::fprintf(out, "INDEX %.*s ", p->chosen->namelen, p->chosen->name != nullptr ? p->chosen->name : "");
        for (int32_t i = 0; i < p->chosen->ncols; ++i) {
          const da_namestr_t *col = p->chosen->cols != nullptr ? p->chosen->cols[i] : nullptr;
          std::fputc(i == 0 ? '(' : ',', out);
          if (col != nullptr && col->name != nullptr) std::fprintf(out, "%.*s", col->namelen, col->name);
        }
        if (p->chosen->ncols > 0) std::fputc(')', out);
      } else if (p->usable == 1 && p->composite != nullptr) {
        std::fprintf(out, " COMPOSITE INDEX %.*s", p->composite->namelen,
                     p->composite->name != nullptr ? p->composite->name : "");
      }
      break;
    }
    case WH_LITN: {
      if (hsismiss(node->u.litn.value)) {
        std::fputs("[.", out);
      } else {
        std::fprintf(out, "[%g", node->u.litn.value);
      }
      int m = node->u.litn.dtmark;
      std::fputs(m == 1 ? " DATE" : m == 2 ? " TIME" : m == 3 ? " DATETIME" : "", out);
      std::fputc(']', out);
      break;
    }
    case WH_LITC:
      puttext(out, node->u.litc.text != nullptr ? node->u.litc.text : node->u.litc.buf, node->u.litc.len);
      break;
    case WH_FMT:
      std::fprintf(out, "[%.*s%d.%d]", node->u.fmt.namelen, node->u.fmt.name, node->u.fmt.width, node->u.fmt.decimals);
      break;
    case WH_FUNC:
      std::fprintf(out, "[%.*s()]", node->u.func.namelen, node->u.func.name);
      break;
    case WH_SETN:
    case WH_SETC: {
      int32_t n = node->u.set.list != nullptr ? node->u.set.count : 0;
      int32_t w = node->u.set.width;
      if (node->kind == WH_SETC && w < 1) n = 0;
      for (int32_t i = 0; i < n; ++i) {
        if (i > 0) {
          std::fputc('\n', out);
          lead(ctx, c, nameof(ctx, node->kind));
        }
        if (node->kind == WH_SETN) {
          putnum(out, static_cast<const double *>(node->u.set.list)[i]);
        } else {
          const char *e = static_cast<const char *>(node->u.set.list) + static_cast<int64_t>(i) * w;
          int32_t len = whtrimlen(e, w - 1);
          if (printable(e, len)) {
            std::fprintf(out, "['%.*s']", len, e);
          } else {
            puttext(out, e, len);
          }
        }
        if (i + 1 == kMaxList && n > kMaxList) {
          std::fprintf(out, "<%d more>", n - kMaxList);
          break;
        }
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

void print_treenode(const wh_node_t *parent, const wh_node_t *node, wh_dumpctx_t *ctx, char c, int annotate) {
  if (ctx->prefixlen > 245) {
    std::fputs(" ... overflow in print_treenode ...\n", ctx->out);
    return;
  }
  ctx->prefixlen += 10;
  const int g = ctx->prefixlen - 1;
  if (node == nullptr) {
    if (c == '\\') ctx->prefix[g] = ' ';
    std::fwrite(ctx->prefix, 1, static_cast<size_t>(ctx->prefixlen), ctx->out);
    std::fprintf(ctx->out, "%c-empty-\n", c);
    if (c == '/') ctx->prefix[g] = '|';
  } else if (node->kind >= WH_FIRSTOP && node->u.op.count > 0) {
    int32_t n = node->u.op.count;
    print_treenode(node, whgetkid(node, 0), ctx, '/', annotate);
    if (c == '\\') ctx->prefix[g] = ' ';
    lead(ctx, c, nameof(ctx, node->kind));
    std::fputs("|\n", ctx->out);
    if (c == '/') ctx->prefix[g] = '|';
    for (int32_t i = 1; i < n; ++i) print_treenode(node, whgetkid(node, i), ctx, i == n - 1 ? '\\' : '-', annotate);
    if (n == 1 && g + 10 < static_cast<int>(sizeof ctx->prefix) - 1) ctx->prefix[g + 10] = ' ';
  } else {
    if (c == '\\') ctx->prefix[g] = ' ';
    lead(ctx, c, nameof(ctx, node->kind));
    leafvalue(parent, node, ctx, c, annotate);
    std::fputc('\n', ctx->out);
    if (c == '/') ctx->prefix[g] = '|';
  }
  ctx->prefixlen -= 10;
}

void whprtree(const char *msg, const wh_node_t *tree, FILE *out) {
  if (out == nullptr) return;
  int annotate = 1;
  if (msg != nullptr) {
    std::fprintf(out, "%s\n", msg);
    annotate = std::strstr(msg, "wh-tree") == nullptr;
  } else {
    std::fputs("TREE GRAPH :\n", out);
  }
  if (tree == nullptr) {
    std::fputs(" --<empty>\n", out);
    std::fflush(out);
    return;
  }
  auto *ctx = static_cast<wh_dumpctx_t *>(hscalloc(1, sizeof(wh_dumpctx_t)));
  if (ctx == nullptr) {
    std::fflush(out);
    return;
  }
  ctx->out = out;
  for (const wh_kindent_t &k : wh_kindtab) ctx->names[k.kind] = k.name;
  std::memset(ctx->prefix, ' ', sizeof ctx->prefix - 1);
  ctx->prefixlen = 1;
  if (tree->kind >= WH_FIRSTOP && tree->u.op.count > 0) {
    int32_t n = tree->u.op.count;
    print_treenode(tree, whgetkid(tree, 0), ctx, '/', annotate);
    lead(ctx, '-', nameof(ctx, tree->kind));
    std::fputs("|\n", out);
    for (int32_t i = 1; i < n; ++i) print_treenode(tree, whgetkid(tree, i), ctx, i == n - 1 ? '\\' : '-', annotate);
  } else {
    lead(ctx, '-', nameof(ctx, tree->kind));
    leafvalue(nullptr, tree, ctx, '-', annotate);
    std::fputc('\n', out);
  }
  hsfree(ctx);
  std::fflush(out);
}
