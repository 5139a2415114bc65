// The cleanup program's command line: the option table, the path checks, the -logage value, the domain list
// and the usage text. Every option error prints its line and ends the process with exit code 1.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clean.h"
#include "dafile.h"
#include "hserrtxt.h"
#include "hsglobal.h"
#include "hsmem.h"
#include "hsstr.h"

cln_opts_t cln_opts;

namespace {

[[noreturn]] void fail() {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

void freedomains() {
  for (cln_domain_t *d = cln_opts.domains; d != nullptr;) {
    cln_domain_t *next = d->next;
    hsfree(d);
    d = next;
  }
  cln_opts.domains = nullptr;
}

enum kind_t { PATH, DOMAINS, LOGAGE, SWITCH, HELP };

struct option_t {
  const char *word;
  kind_t kind;
  const char **path;     // PATH: the setting
  int32_t *sw1, *sw2, *sw3;  // SWITCH: the settings it sets
  int32_t value;         // SWITCH: on or off; DOMAINS: domains_exclude
};

const option_t kOptions[] = {
    {"-parmfile", PATH, &cln_opts.parmfile, nullptr, nullptr, nullptr, 0},
    {"-libnamefile", PATH, &cln_opts.libnamefile, nullptr, nullptr, nullptr, 0},
    {"-hadoopaclpath", PATH, &cln_opts.hadoopaclpath, nullptr, nullptr, nullptr, 0},
    {"-hadoopcfg", PATH, &cln_opts.hadoopcfg, nullptr, nullptr, nullptr, 0},
    {"-hadoopjar", PATH, &cln_opts.hadoopjar, nullptr, nullptr, nullptr, 0},
    {"-logdir", PATH, &cln_opts.logdir, nullptr, nullptr, nullptr, 0},
    {"-domains", DOMAINS, nullptr, nullptr, nullptr, nullptr, 0},
    {"+domains", DOMAINS, nullptr, nullptr, nullptr, nullptr, 1},
    {"-logage", LOGAGE, nullptr, nullptr, nullptr, nullptr, 0},
    {"-all", SWITCH, nullptr, &cln_opts.tmp, &cln_opts.acl, &cln_opts.lib11, 1},
    {"-tmp", SWITCH, nullptr, &cln_opts.tmp, nullptr, nullptr, 1},
    {"+tmp", SWITCH, nullptr, &cln_opts.tmp, nullptr, nullptr, 0},
    {"-acl", SWITCH, nullptr, &cln_opts.acl, nullptr, nullptr, 1},
    {"+acl", SWITCH, nullptr, &cln_opts.acl, nullptr, nullptr, 0},
    {"-lib11", SWITCH, nullptr, &cln_opts.lib11, nullptr, nullptr, 1},
    {"+lib11", SWITCH, nullptr, &cln_opts.lib11, nullptr, nullptr, 0},
    {"-verbose", SWITCH, nullptr, &cln_opts.vwork, &cln_opts.vdomain, nullptr, 1},
    {"+verbose", SWITCH, nullptr, &cln_opts.vwork, &cln_opts.vdomain, nullptr, 0},
    {"-vwork", SWITCH, nullptr, &cln_opts.vwork, nullptr, nullptr, 1},
    {"+vwork", SWITCH, nullptr, &cln_opts.vwork, nullptr, nullptr, 0},
    {"-vdomain", SWITCH, nullptr, &cln_opts.vdomain, nullptr, nullptr, 1},
    {"+vdomain", SWITCH, nullptr, &cln_opts.vdomain, nullptr, nullptr, 0},
    {"-debug", SWITCH, nullptr, &cln_opts.debug, nullptr, nullptr, 1},
    {"+debug", SWITCH, nullptr, &cln_opts.debug, nullptr, nullptr, 0},
    {"-systmp", SWITCH, nullptr, &cln_opts.systmp, nullptr, nullptr, 1},
    {"+systmp", SWITCH, nullptr, &cln_opts.systmp, nullptr, nullptr, 0},
    {"-hadoop", SWITCH, nullptr, nullptr, nullptr, nullptr, 0},
    {"+hadoop", SWITCH, nullptr, nullptr, nullptr, nullptr, 0},
    {"-h", HELP, nullptr, nullptr, nullptr, nullptr, 0},
    {"-help", HELP, nullptr, nullptr, nullptr, nullptr, 0},
};

const char *const kUsage[] = {
    "vornclean -Option1 [-Option2...]\n",
    "-Options are:\n",
    "-parmfile <parmfile>\n",
    "-libnamefile <libfile>\n",
    "-hadoopaclpath <hadoopaclpath>\n",
    "-domains <dname>[,<dname>...]\n",
    "+domains <dname>[,<dname>...]\n",
    "-logdir <logdir>\n",
    "-logage <age_in_days>\n",
    "-systmp  - clean system temporary directory\n",
    "+systmp  - Turn off -systmp\n",
    "-all     - clean all DOMAIN categories\n",
    "-acl     - delete DOMAIN ACL files\n",
    "+acl     - leave DOMAIN ACL files(DEFAULT)\n",
    "-lib11   - delete DOMAIN .vornlib11 files\n",
    "+lib11   - leave DOMAIN .vornlib11 files(DEFAULT)\n",
    "-tmp     - delete DOMAIN residual files(DEFAULT)\n",
    "+tmp     - leave DOMAIN residual files\n",
    "-verbose - Turn on WORKPATH + DOMAIN logging\n",
    "+verbose - Turn off WORKPATH + DOMAIN logging\n",
    "-vwork   - Turn on WORKPATH logging\n",
    "+vwork   - Turn off WORKPATH logging\n",
    "-vdomain - Turn on DOMAIN logging\n",
    "+vdomain - Turn off DOMAIN logging\n",
};

}  // namespace

void PrintUsage(void) {
  for (const char *line : kUsage) std::fputs(line, stdout);
}

int ParseDomains(const char *option, const char *value) {
  freedomains();
  cln_domain_t **tail = &cln_opts.domains;
  for (const char *p = value; *p != '\0';) {
    if (*p == ',') {
      ++p;
      continue;
    }
    const char *end = std::strchr(p, ',');
    const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n >= sizeof(cln_domain_t::name)) {
      std::printf("Domain name %.*s exceeds max length of %d\n", static_cast<int>(n), p,
                  static_cast<int>(sizeof(cln_domain_t::name)));
      std::printf("Stopped processing due to %s parse error\n", option);
      fail();
    }
    auto *node = static_cast<cln_domain_t *>(hscalloc(1, sizeof(cln_domain_t)));
    if (node == nullptr) {
      std::printf("Unable to allocate memory");
      std::printf("Stopped processing due to %s parse error\n", option);
      fail();
    }
    std::memcpy(node->name, p, n);
    if (cln_opts.debug) std::printf("ParseDomains: domain=%s\n", node->name);
    *tail = node;
    tail = &node->next;
    p += n;
  }
  return 0;
}

int ParseOptions(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    const option_t *opt = nullptr;
    for (const option_t &o : kOptions)
      if (hsstricmp(word, o.word) == 0) {
        opt = &o;
        break;
      }
    if (opt == nullptr) {
      std::printf("Unknown command option %s\n", word);
      PrintUsage();
      fail();
    }
    if (opt->kind == HELP) {
      PrintUsage();
      fail();
    }
    if (opt->kind == SWITCH) {
      for (int32_t *sw : {opt->sw1, opt->sw2, opt->sw3})
        if (sw != nullptr) *sw = opt->value;
      continue;
    }
    if (i + 1 >= argc) {
      std::printf("No parameter for option %s\n", word);
      fail();
    }
    const char *value = argv[++i];
    switch (opt->kind) {
      case PATH: {
        const hs_rc_t rc = dastatf(nullptr, value, 0, nullptr, nullptr);
        if (rc != DA_RC_FOUND) {
          std::printf("Unable to access %s file %s: Reason=%s\n", opt->word, value, hserrtxt(rc));
          fail();
        }
        *opt->path = value;
        break;
      }
      case DOMAINS:
        ParseDomains(opt->word, value);
        cln_opts.domains_exclude = opt->value;
        break;
      case LOGAGE:
      {
        // Leading blanks and a sign are allowed and reading stops at the first other character: "3x" is 3.
        const long days = std::strtol(value, nullptr, 10);
        cln_opts.logage = days > INT32_MAX ? INT32_MAX : days < 1 ? 0 : static_cast<int32_t>(days);
        if (cln_opts.logage < 1) {
          std::printf("Invalid value %s for option %s\n", value, "-logage");
          fail();
        }
        break;
      }
      default:
        break;
    }
  }
  return 0;
}
