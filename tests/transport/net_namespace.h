// Runs test code in a forked child inside a network namespace of its
// own, so code bound to the fixed beacon port, broadcasting to
// 255.255.255.255 or asking which interface leads out runs exactly as on a
// LAN without touching the host's network.
//
// The namespace has its loopback up and, with `with_lan`, a veth pair v0/v1
// with 10.9.8.7/24 on v0 and a default route through 10.9.8.1 (nothing
// answers there; nothing needs to).
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace bw::test {

inline constexpr const char* NETNS_LAN_ADDRESS = "10.9.8.7";

// The child's exit status for "namespaces are not available here".
inline constexpr int NETNS_UNAVAILABLE = 77;

namespace detail {

inline bool write_proc(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

inline bool enter_net_namespace() {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  // Without the right to make one, try as the root of a user namespace.
  const auto uid = ::getuid();
  const auto gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  write_proc("/proc/self/setgroups", "deny");
  return write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

inline bool run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace detail

// The child's exit status of `body`, NETNS_UNAVAILABLE when the namespace
// could not be set up, or none when the child could not be forked or died
// of a signal. The body runs in the child: report failures through the exit
// status (and stderr), not through test assertions.
inline std::optional<int> run_in_net_namespace(bool with_lan, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    int rc = NETNS_UNAVAILABLE;
    if (detail::enter_net_namespace() && detail::run_quiet("ip link set lo up")) {
      bool ready = true;
      if (with_lan) {
        ready = detail::run_quiet("ip link add v0 type veth peer name v1") &&
                detail::run_quiet(std::string("ip addr add ") + NETNS_LAN_ADDRESS + "/24 dev v0") &&
                detail::run_quiet("ip link set v0 up") && detail::run_quiet("ip link set v1 up") &&
                detail::run_quiet("ip route add default via 10.9.8.1 dev v0");
      }
      if (ready) rc = body();
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace bw::test
