// The stand-in account service as a program, for end-to-end runs in network
// namespaces. It serves until its standard input closes or it gets SIGTERM
// or SIGINT, and prints "listening <port>" once it accepts connections.
//
//   fake_account_host [--bind <address>] [--port <n>] [--account <email> <password>]...
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_account_service.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr, "usage: fake_account_host [--bind <address>] [--port <n>] [--account <email> <password>]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bind_address = "127.0.0.1";
  unsigned long port = 0;
  std::vector<std::pair<std::string, std::string>> accounts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--account") {
      if (i + 2 >= argc) return usage();
      accounts.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--bind") {
      bind_address = value;
    } else if (arg == "--port") {
      port = std::strtoul(value.c_str(), nullptr, 10);
      if (port > 65535) return usage();
    } else {
      return usage();
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  bw::test::FakeAccountService service(bind_address, static_cast<std::uint16_t>(port));
  for (auto& [email, password] : accounts) service.add_account(email, password);
  std::printf("listening %u\n", static_cast<unsigned>(service.port()));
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
