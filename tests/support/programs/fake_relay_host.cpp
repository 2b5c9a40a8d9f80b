// The stand-in relay as a program, for end-to-end runs in network
// namespaces. It serves until its standard input closes or it gets SIGTERM
// or SIGINT, and prints "listening <port>" once it accepts connections.
//
//   fake_relay_host [--bind <address>] [--port <n>] [--secret <token secret>]
//                   [--tls <dir> --name <host or IP>...]
//
// With --tls it makes a test authority and a server certificate for the
// names, serves wss, and writes the authority's certificate to <dir>/ca.pem
// for the clients (the keys stay in memory).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_relay.h"
#include "support/test_pki.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: fake_relay_host [--bind <address>] [--port <n>] [--secret <s>] "
               "[--tls <dir> --name <host>...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bw::test::FakeRelayOptions options;
  std::string tls_dir;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--bind") {
      options.bind_address = value;
    } else if (arg == "--port") {
      options.port = static_cast<std::uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (arg == "--secret") {
      options.token_secret = value;
    } else if (arg == "--tls") {
      tls_dir = value;
    } else if (arg == "--name") {
      names.push_back(value);
    } else {
      return usage();
    }
  }
  if (!tls_dir.empty()) {
    if (names.empty()) return usage();
    const bw::test::TestPki pki = bw::test::make_test_pki(names);
    options.cert_chain_pem = pki.server_cert_pem;
    options.private_key_pem = pki.server_key_pem;
    std::filesystem::create_directories(tls_dir);
    std::ofstream(std::filesystem::path(tls_dir) / "ca.pem") << pki.ca_cert_pem;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  bw::test::FakeRelay relay(options);
  std::printf("listening %u\n", static_cast<unsigned>(relay.port()));
  std::fflush(stdout);
  while (!g_stop) {
    pollfd in{0, POLLIN, 0};
    const int r = ::poll(&in, 1, 200);
    if (r > 0) {
      char buf[256];
      if (::read(0, buf, sizeof buf) <= 0) break;
    }
  }
  return 0;
}
