// bw_relay_lab_host: the outside services of the relay scenarios in one
// process, for a namespace of its own: the stand-in relay and the stand-in
// account service (reached through a forwarder on every address, since the
// stand-in itself listens on loopback). Test-only.
//
// It prints "listening <relay port> <account port>" once both accept
// connections, then answers one line per command on standard input:
//   signin <config dir>    signs that directory in to the lab's account and
//                          registers its device: ok <device id>
//   observe <endpoint>     the relay's observed_endpoint for every welcome
//   flip                   the next forwarded binary message gets a flipped bit
//   drop <device id>       closes that device's relay connection abruptly
//   throttle <device id> <bytes per second> [<bytes> <bytes per second>]
//                          the relay takes that device's messages no faster
//                          (a slow uplink); 0 lifts the limit. With the
//                          second pair: after that many more bytes, at the
//                          second rate (a link that slows mid-send)
//   connected <device id>  ok true|false
//   auths                  ok <number of auth messages the relay received>
// End of input ends it.
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/auth_tokens.h"
#include "account/device_identity.h"
#include "engine/relay/relay_splice.h"
#include "support/fake_account_service.h"
#include "support/fake_relay.h"
#include "transport/socket.h"

namespace {

constexpr const char* kEmail = "lab@example.com";

// Accepts on 0.0.0.0 and splices each connection to the loopback service.
class Forwarder {
 public:
  explicit Forwarder(std::uint16_t target) : target_(target) {
    auto any = bw::SocketAddress::parse("0.0.0.0:0");
    auto l = bw::listen_tcp(*any);
    if (!l) std::abort();
    listener_ = std::move(*l);
    port_ = listener_.local_address()->port();
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    auto never = std::make_shared<std::atomic<bool>>(false);
    for (;;) {
      auto in = bw::accept_connection(listener_);
      if (!in) continue;
      auto out = bw::connect_with_timeout(bw::SocketAddress::loopback_v4(target_), std::chrono::seconds(5));
      if (!out) continue;
      auto in_dup = in->first.try_clone();
      auto out_dup = out->try_clone();
      if (!in_dup || !out_dup) continue;
      std::thread([a = std::move(in->first), b = std::move(*out)]() mutable {
        bw::splice_copy(a, b, nullptr);
        (void)b.shutdown_both();
      }).detach();
      std::thread([a = std::move(*out_dup), b = std::move(*in_dup)]() mutable {
        bw::splice_copy(a, b, nullptr);
        (void)b.shutdown_both();
      }).detach();
    }
  }
  std::uint16_t target_;
  bw::Socket listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

int main() {
  bw::test::FakeRelayOptions options;
  options.bind_address = "0.0.0.0";
  bw::test::FakeRelay relay(options);
  bw::test::FakeAccountService service;
  service.add_account(kEmail, "password123");
  Forwarder forwarder(service.port());
  std::cout << "listening " << relay.port() << " " << forwarder.port() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "signin") {
      const bw::test::FakeTokens t = service.issue_tokens(kEmail);
      if (!bw::save_auth_tokens(arg, bw::AuthTokens{kEmail, t.access_token, t.refresh_token})) {
        std::cout << "err cannot save auth.json" << std::endl;
        continue;
      }
      const std::string id = bw::load_or_create_device_id(arg);
      bw::JsonValue device = bw::JsonValue::object();
      device.add("device_id", id);
      service.add_device(kEmail, device);
      std::cout << "ok " << id << std::endl;
    } else if (cmd == "observe") {
      relay.observe_as(arg);
      std::cout << "ok" << std::endl;
    } else if (cmd == "flip") {
      relay.fault_binary(bw::test::BinaryFault::FlipBit, 1);
      std::cout << "ok" << std::endl;
    } else if (cmd == "drop") {
      relay.close_abruptly(arg);
      std::cout << "ok" << std::endl;
    } else if (cmd == "throttle") {
      std::vector<std::string> words;
      for (std::size_t at = 0; at <= arg.size();) {
        const auto gap = std::min(arg.find(' ', at), arg.size());
        words.push_back(arg.substr(at, gap - at));
        at = gap + 1;
      }
      const auto number = [](const std::string& w) {
        return !w.empty() && w.size() <= 12 && w.find_first_not_of("0123456789") == std::string::npos;
      };
      if ((words.size() != 2 && words.size() != 4) || words[0].empty() ||
          !std::all_of(words.begin() + 1, words.end(), number)) {
        std::cout << "err usage: throttle <device id> <bytes per second> [<bytes> <bytes per second>]" << std::endl;
        continue;
      }
      if (words.size() == 2) {
        relay.throttle(words[0], std::stoull(words[1]));
      } else {
        relay.throttle(words[0], std::stoull(words[1]), std::stoull(words[2]), std::stoull(words[3]));
      }
      std::cout << "ok" << std::endl;
    } else if (cmd == "connected") {
      std::cout << "ok " << (relay.connected(arg) ? "true" : "false") << std::endl;
    } else if (cmd == "auths") {
      std::cout << "ok " << relay.auth_messages().size() << std::endl;
    } else {
      std::cout << "err unknown command" << std::endl;
    }
  }
  return 0;
}
