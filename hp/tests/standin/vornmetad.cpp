// vornmetad: a stand-in metadata server for the supervisor tests. It keeps only salted SCRAM-SHA-256
// verifiers (salt, rounds, StoredKey, ServerKey), one line per principal in its users file, and answers the
// metadata client's SCRAM exchange (qvjirx.h) on 127.0.0.1, one thread per connection.
//   vornmetad -adduser <file> <principal>    appends the verifier of the password in VORNMETAD_PASSWORD
//   vornmetad -report <file> -users <file> [-port N]   serves; the report's first line is "METASTAND PORT <p>",
//                                            then one "auth principal=[...] accepted|refused" per exchange
// An unknown principal gets a made-up salt and is refused at the proof, like a wrong password.
#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "../../../qv/src/qvscram.h"
#include "standin.h"

using namespace standin;

namespace {

struct Verifier {
  std::string salt;
  int rounds = 0;
  std::string stored, server;  // raw 32 bytes each
};
std::map<std::string, Verifier> g_users;

bool load(const std::string &path) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    // principal (escaped) salt rounds stored server, blank-separated, base64 where binary
    std::istringstream in(line);
    std::string name, salt, rounds, stored, server;
    if (!(in >> name >> salt >> rounds >> stored >> server)) continue;
    Verifier v;
    std::string n;
    if (!qvscram::unescname(name, &n) || !qvscram::unb64(salt, &v.salt) || !qvscram::unb64(stored, &v.stored) ||
        !qvscram::unb64(server, &v.server)) {
      return false;
    }
    v.rounds = std::atoi(rounds.c_str());
    g_users[n] = v;
  }
  return true;
}

int adduser(const char *file, const char *principal) {
  const char *pw = std::getenv("VORNMETAD_PASSWORD");
  if (pw == nullptr) return 2;
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return 1;
  qvscram::Keys k;
  std::string s(reinterpret_cast<char *>(salt), sizeof salt);
  if (!qvscram::derive(pw, s, qvscram::kIterations, &k)) return 1;
  std::ofstream f(file, std::ios::app);
  f << qvscram::escname(principal) << ' ' << qvscram::b64(s) << ' ' << qvscram::kIterations << ' '
    << qvscram::b64(k.stored, qvscram::kHash) << ' ' << qvscram::b64(k.server, qvscram::kHash) << '\n';
  return f ? 0 : 1;
}

void serve(int s) {
  std::string first, final, name, user, cnonce;
  bool ok = false;
  if (qvscram::recvmsg(s, &first, 30000) && first.compare(0, 3, "n,,") == 0) {
    std::string bare = first.substr(3);
    if (qvscram::attr(bare, 'n', &name) && qvscram::unescname(name, &user) && qvscram::attr(bare, 'r', &cnonce) &&
        !cnonce.empty()) {
      Verifier v;
      auto it = g_users.find(user);
      bool known = it != g_users.end();
      if (known) {
        v = it->second;
      } else {
        v.salt = std::string(16, 'x');
        v.rounds = qvscram::kIterations;
        v.stored = v.server = std::string(qvscram::kHash, '\0');
      }
      unsigned char rnd[18];
      RAND_bytes(rnd, sizeof rnd);
      std::string nonce = cnonce + qvscram::b64(rnd, sizeof rnd);
      std::string sfirst = "r=" + nonce + ",s=" + qvscram::b64(v.salt) + ",i=" + std::to_string(v.rounds);
      std::string p64, proof, r;
      if (qvscram::sendmsg(s, sfirst) && qvscram::recvmsg(s, &final, 30000)) {
        size_t at = final.rfind(",p=");
        if (at != std::string::npos && qvscram::attr(final, 'r', &r) && r == nonce &&
            qvscram::unb64(final.substr(at + 3), &proof) && proof.size() == qvscram::kHash) {
          std::string authmsg = bare + "," + sfirst + "," + final.substr(0, at);
          unsigned char sig[qvscram::kHash], key[qvscram::kHash], check[qvscram::kHash], ssig[qvscram::kHash];
          qvscram::hmac(reinterpret_cast<const unsigned char *>(v.stored.data()), qvscram::kHash, authmsg, sig);
          for (size_t i = 0; i < qvscram::kHash; i++) key[i] = static_cast<unsigned char>(proof[i]) ^ sig[i];
          SHA256(key, qvscram::kHash, check);
          ok = known && CRYPTO_memcmp(check, v.stored.data(), qvscram::kHash) == 0;
          if (ok) {
            qvscram::hmac(reinterpret_cast<const unsigned char *>(v.server.data()), qvscram::kHash, authmsg, ssig);
            qvscram::sendmsg(s, "v=" + qvscram::b64(ssig, qvscram::kHash));
          } else {
            qvscram::sendmsg(s, "e=invalid-proof");
          }
        }
      }
    }
  }
  report("auth principal=[%s] %s", user.c_str(), ok ? "accepted" : "refused");
  // The client releases its connection object at once: wait for its close.
  char c;
  while (read(s, &c, 1) > 0) {
  }
  close(s);
}

}  // namespace

int main(int argc, char **argv) {
  const char *reportfile = nullptr, *users = nullptr;
  int port = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-adduser" && i + 2 < argc) return adduser(argv[i + 1], argv[i + 2]);
    if (a == "-report" && i + 1 < argc) reportfile = argv[++i];
    else if (a == "-users" && i + 1 < argc) users = argv[++i];
    else if (a == "-port" && i + 1 < argc) port = std::atoi(argv[++i]);
  }
  openreport(reportfile);
  if (users != nullptr && !load(users)) {
    report("METASTAND bad users file");
    return 1;
  }
  int bound = 0;
  int l = listen4(port, &bound);
  if (l < 0) return 1;
  report("METASTAND PORT %d", bound);
  for (;;) {
    int s = accept(l, nullptr, nullptr);
    if (s < 0) continue;
    std::thread(serve, s).detach();
  }
}
