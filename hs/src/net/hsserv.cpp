// The system's services and default ports. "vornserv_zor" is the supervisor's client port under the name
// the supervisor uses, the same port as "vornsrv1", the name clients use. Servers bind the port of their
// options, else a free port; this table tells clients where to connect when nothing else does.
#include "hsserv.h"

#include <cctype>
#include <cstring>

namespace {

const hs_service_t kServices[] = {
    {"vornsrv1", 5190},       // the supervisor's client port
    {"vornserv_zor", 5190},   // the same port, by the supervisor's name for it
    {"vornname", 5191},       // the name server
    {"vornserv_oper", 5192},  // the supervisor's operator port
    {"vorngrid", 5193},       // the grid server
    {"vornsnet", 5194},       // the network SQL gateway
};

int32_t find(const char *name, bool lower) {
  for (const auto &s : kServices) {
    size_t i = 0;
    for (; s.name[i] != '\0' && name[i] != '\0'; ++i) {
      char c = lower ? static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))) : name[i];
      if (c != s.name[i]) break;
    }
    if (s.name[i] == '\0' && name[i] == '\0') return s.port;
  }
  return -1;
}

}  // namespace

int32_t hsservport(const char *name) {
  if (name == nullptr) return -1;
  int32_t port = find(name, false);
  return port >= 0 ? port : find(name, true);
}

const hs_service_t *hsservtab(int32_t *count) {
  if (count != nullptr) *count = static_cast<int32_t>(sizeof kServices / sizeof kServices[0]);
  return kServices;
}
