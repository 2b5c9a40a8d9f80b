// A stand-in for the account service: a small HTTP/1.1 server on 127.0.0.1
// with an ephemeral port, to be handed to the client through
// BRINDLEWAVE_AUTH_API (base_url()). Tests run the real `curl` against it.
//
// It keeps a small account model (accounts, single-use refresh tokens,
// access tokens with an expiry, each account's devices and pairing secrets)
// and serves the sign-in and device endpoints with the request and reply
// shapes the client expects; also the heartbeat with its grants, connect
// grants (queued as the target's grants), and pairing by code: code requests
// matched against every registered device's current code, their status, the
// answer and the target's incoming list, with the service's messages for
// unknown devices and requests, wrong codes, a locked account, a busy target,
// an expired or already answered request. Every request is recorded (method, target,
// headers, body) for assertions. Switches for failures: a scripted reply
// for the next request(s) to a route (any status, an error body, a body that
// is not JSON or not UTF-8), a delay, a connection closed without a reply, or
// one that never gets a reply. More endpoints are added with route().
//
// Threads: one accept thread and one thread per connection, all ended and
// joined by the destructor (hanging connections are released then). Every
// public member may be called from any thread; one lock guards the model,
// the scripts and the record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace bw::test {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query, still percent-encoded
  std::string query;   // text after '?', raw
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // Path segments matched by '*' in the route pattern, percent-decoded.
  std::vector<std::string> params;

  std::optional<std::string> header(std::string_view name) const;
  // The token of an "Authorization: Bearer <token>" header.
  std::optional<std::string> bearer() const;
  // The body parsed as JSON; Null when it is not JSON.
  JsonValue json() const;
};

struct FakeReply {
  enum class Mode {
    Respond,  // send status and body
    Close,    // close the connection without any reply
    Hang,     // never reply (until the service is destroyed or released)
  };
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  Mode mode = Mode::Respond;

  static FakeReply json(int status, const JsonValue& body);
  // {"error": {"message": <message>}}
  static FakeReply error(int status, std::string_view message);
  // Any bytes, e.g. an HTML error page or text that is not UTF-8.
  static FakeReply raw(int status, std::string body, std::string content_type = "text/html");
  static FakeReply close();
  static FakeReply hang();
};

struct FakeTokens {
  std::string access_token;
  std::string refresh_token;
};

class FakeAccountService {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  FakeAccountService();
  // Listens on `bind_address` (an IPv4 address, e.g. "0.0.0.0" in a network
  // namespace of its own) and `port` (0: an ephemeral one).
  FakeAccountService(const std::string& bind_address, std::uint16_t port);
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // --- the account model ---
  void add_account(std::string email, std::string password);
  // Sign-in to this account is refused with "account is disabled: ...".
  void disable_account(const std::string& email);
  // Lifetime of the access tokens issued from now on (default one hour). A
  // lifetime of 60 s or less makes the client refresh before every use.
  void set_access_token_lifetime(std::chrono::seconds lifetime);
  // Issues a pair of tokens for the account, as a sign-in would.
  FakeTokens issue_tokens(const std::string& email);
  // Ends every refresh token of the account (the next refresh gets 401).
  void revoke_refresh_tokens(const std::string& email);
  // Appends a raw element to the account's device list (it may be malformed).
  void add_device(const std::string& email, JsonValue element);
  std::vector<JsonValue> devices(const std::string& email) const;
  // The pairing secret last issued to a registered device.
  std::optional<std::string> pair_secret(const std::string& device_id) const;

  // An unsigned JSON Web Token whose payload is {"sub": <subject>, "exp": <exp>}.
  static std::string make_jwt(std::string_view subject, std::int64_t exp);
  // base64url without padding, for hand-made tokens.
  static std::string base64url(std::string_view bytes);

  // --- presence, grants and pairing by code ---
  // A grant for `to_device_id`, handed out (once) with that device's next
  // heartbeat, as a connect grant requested by `from_device_id` would.
  void add_grant(const std::string& to_device_id, std::string from_device_id, std::string token_digest);
  // The six-digit code a registered device shows now, from the secret the
  // service issued it; none for a device without a secret.
  std::optional<std::string> current_code(const std::string& device_id) const;
  // How long a code-pairing request stays pending before it expires (60 s).
  void set_code_request_lifetime(std::chrono::milliseconds lifetime);
  // Wrong codes an account may send before code requests are refused with
  // "too many wrong codes; try again later" (default 5).
  void set_wrong_code_limit(int limit);
  // Drops a device from its account (the next heartbeat gets 404).
  void forget_device(const std::string& device_id);
  // The connect tokens handed out so far (connect grants and accepted code
  // pairings), in order.
  std::vector<std::string> connect_tokens() const;

  // --- switches ---
  // The next `times` requests matching method and pattern get `reply` instead
  // of the built-in behaviour (times < 0: every request from now on).
  // Patterns are paths whose '*' segments match any one segment.
  void script(std::string method, std::string pattern, FakeReply reply, int times = 1);
  // The built-in handling of matching requests starts after this delay.
  void delay(std::string method, std::string pattern, std::chrono::milliseconds wait);
  // Adds (or replaces) the handler of a route.
  void route(std::string method, std::string pattern, Handler handler);
  // Lets every hanging connection end (closed without a reply).
  void release_hung();

  // --- the record ---
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(std::string_view method, std::string_view pattern) const;
  std::size_t count(std::string_view method, std::string_view pattern) const;

  // For handlers added with route(): the account of a valid, unexpired
  // access token in the request, or none.
  std::optional<std::string> authenticated_email(const FakeRequest& request) const;
  // The 401 reply for a request without a valid token.
  static FakeReply unauthorized();

  // --- relay authorisation ---
  // POST /api/relay/authorize answers with tokens the stand-in relay accepts
  // when it shares this secret (default FAKE_RELAY_TOKEN_SECRET): 401 without
  // a valid access token, 400 when "from_device_id" is not a registered
  // device of the account, 404 when "to_device_id" is not one.
  void set_relay_token_secret(std::string secret);

 private:
  struct Account {
    std::string password;
    bool disabled = false;
    std::vector<JsonValue> devices;
  };
  struct Script {
    std::string method, pattern;
    FakeReply reply;
    int times;
  };
  struct Route {
    std::string method, pattern;
    Handler handler;
  };
  struct Delay {
    std::string method, pattern;
    std::chrono::milliseconds wait;
  };

  // A code-pairing request between two devices.
  struct CodeRequest {
    std::string id;
    std::string from_device_id, from_email, to_device_id;
    std::string state = "pending";  // "pending", "accepted", "rejected", "expired"
    std::chrono::steady_clock::time_point created;
    std::string token;
  };

  void install_pairing_routes();
  // The account e-mail and the list element of a device, or none (mu_ held).
  std::optional<std::pair<std::string, JsonValue>> find_device_locked(const std::string& device_id) const;
  std::optional<std::string> code_at_locked(const std::string& device_id, std::int64_t counter) const;
  void expire_locked(CodeRequest& request) const;
  std::string issue_connect_token_locked(std::string* digest_hex);

  void accept_loop();
  void serve_connection(int fd);
  FakeReply dispatch(FakeRequest& request);
  void install_builtin_routes();
  void install_relay_routes();
  FakeReply sign_in(const FakeRequest& request, bool create);
  JsonValue token_reply(const std::string& email);  // caller holds mu_
  FakeTokens issue_tokens_locked(const std::string& email);
  bool wait_or_stop(std::chrono::milliseconds wait);  // false when stopping

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> connection_threads_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::uint64_t hung_generation_ = 0;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::pair<std::string, std::int64_t>> access_tokens_;  // token -> (email, exp)
  std::map<std::string, std::string> refresh_tokens_;                          // token -> email
  std::map<std::string, std::string> pair_secrets_;                            // device id -> secret
  std::chrono::seconds access_lifetime_{3600};
  std::uint64_t token_counter_ = 0;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> grants_;  // device -> (from, digest)
  std::vector<CodeRequest> code_requests_;
  std::map<std::string, int> wrong_codes_;  // account -> wrong codes sent
  std::chrono::milliseconds code_request_lifetime_{60000};
  int wrong_code_limit_ = 5;
  std::vector<std::string> connect_tokens_;
  std::vector<Script> scripts_;
  std::vector<Delay> delays_;
  std::vector<Route> routes_;
  std::vector<FakeRequest> record_;
  std::string relay_token_secret_;
};

}  // namespace bw::test
