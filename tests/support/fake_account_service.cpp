/*
 * Runs an in-process HTTP/1.1 account service for tests on a socket bound at construction, port 0
 * letting the system choose. One thread accepts connections, and each connection gets its own
 * thread that reads one request, answers once and closes. Requests go through dispatch, which
 * records each one, lets a scripted reply or a delay set by the test take precedence, and
 * otherwise calls the most recently registered route whose method and path pattern match. Routes
 * model accounts, password sign-in with bearer and single-use refresh tokens, device registration,
 * heartbeats carrying connect grants, pairing by six-digit code and relay authorisation, with that
 * state and the route, script, delay and record tables guarded by mu_. Handlers take mu_
 * themselves and then call the _locked helpers, and destruction wakes every waiting thread through
 * the condition variable and a wake pipe before joining them.
 */
#include "support/fake_account_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "foundation/entropy.h"
#include "foundation/text.h"
#include "support/relay_token.h"

namespace bw::test {
namespace {

// Caps both the declared Content-Length and the bytes buffered for one request at 1 MiB; passing
// either limit drops the connection without a reply.
constexpr std::size_t kMaxRequestBytes = 1 << 20;

// Folds only the bytes A to Z and leaves every other byte as it is, which is enough for header
// names and the Expect value.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Splits after the leading '/' and keeps empty segments: "/a/b" gives {"a","b"}, "/a/" gives
// {"a",""}, "/" gives {""} and "" gives nothing. So a trailing slash adds a segment, and a "*" in
// a pattern also matches an empty one.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 1;  // paths begin with '/'
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Decodes each "%XY" whose two following characters hex_decode accepts. A '%' that is last or
// second to last, or that hex_decode rejects, is kept literally, and '+' stays '+'.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      if (auto byte = hex_decode(text.substr(i + 1, 2))) {
        out += static_cast<char>((*byte)[0]);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Matches a raw path against a pattern; fills the decoded '*' segments.
bool match_pattern(std::string_view pattern, std::string_view path, std::vector<std::string>* params) {
  const auto want = split_path(pattern);
  const auto have = split_path(path);
  if (want.size() != have.size()) return false;
  std::vector<std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "*") {
      found.push_back(percent_decode(have[i]));
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  // params is written only on a full match, so a failed try against another route leaves the
  // caller's vector as it was.
  if (params) *params = std::move(found);
  return true;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process. EINTR is retried, and a zero or negative count ends the send with false.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Status codes not listed here, 410 among them, get the phrase "Status".
std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Draws bytes8 values of 64 random bits and hex-encodes each one as eight bytes, lowest byte
// first, so random_hex(2) carries 16 random bytes.
std::string random_hex(int bytes8) {
  std::string out;
  for (int i = 0; i < bytes8; ++i) {
    const std::uint64_t v = entropy_u64();
    std::uint8_t b[8];
    for (int k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(v >> (8 * k));
    out += hex_encode(b, 8);
  }
  return out;
}

// Wall-clock seconds. Token expiry and code periods use it, while code request lifetimes use the
// steady clock.
std::int64_t now_secs() { return static_cast<std::int64_t>(::time(nullptr)); }

}  // namespace

// --- FakeRequest / FakeReply ---

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  // Stored header names are lowercased when parsed, so lowering the wanted name makes the lookup
  // case-insensitive. With a repeated header, the first one wins.
  const std::string want = lower_ascii(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return std::nullopt;
}

std::optional<std::string> FakeRequest::bearer() const {
  auto value = header("authorization");
  // The scheme must be exactly "Bearer " in that case with one space; the token is everything
  // after those seven characters.
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

// A body that does not parse gives a default-constructed JsonValue instead of an error, so
// handlers read their fields with fallbacks.
JsonValue FakeRequest::json() const { return json_parse(body).value_or(JsonValue()); }

FakeReply FakeReply::json(int status, const JsonValue& body) {
  FakeReply r;
  r.status = status;
  r.body = json_to_text(body);
  return r;
}

// Error bodies have the shape {"error":{"message":...}} and are sent as JSON with the given
// status.
FakeReply FakeReply::error(int status, std::string_view message) {
  JsonValue inner = JsonValue::object();
  inner.add("message", message);
  JsonValue doc = JsonValue::object();
  doc.add("error", std::move(inner));
  return json(status, doc);
}

// Keeps the body and content type exactly as given, for replies that are not JSON.
FakeReply FakeReply::raw(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Close mode makes serve_connection return without writing anything, so the client sees the
// connection end with no response.
FakeReply FakeReply::close() {
  FakeReply r;
  r.mode = Mode::Close;
  return r;
}

// Hang mode keeps the connection open, unanswered, until release_hung is called or the service is
// destroyed.
FakeReply FakeReply::hang() {
  FakeReply r;
  r.mode = Mode::Hang;
  return r;
}

FakeReply FakeAccountService::unauthorized() { return FakeReply::error(401, "unauthorized"); }

// --- server ---

FakeAccountService::FakeAccountService() : FakeAccountService("127.0.0.1", 0) {}

// Any failure to create the pipe or socket, parse the address, bind or listen aborts the process.
// With port 0 the system picks the port, and getsockname reads back the chosen one. Routes are
// installed before the accept thread starts, so no request can see a partly built table.
FakeAccountService::FakeAccountService(const std::string& bind_address, std::uint16_t port) {
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) std::abort();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) std::abort();
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, bind_address.c_str(), &addr.sin_addr) != 1) std::abort();
  addr.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::listen(listen_fd_, 64) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  install_builtin_routes();
  install_pairing_routes();
  install_relay_routes();
  // The thread captures this, so the object must outlive it; the destructor joins it.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

// The order matters. Setting stopping_ and notifying releases hung replies and pending waits, and
// the pipe byte wakes every poll. The accept thread is joined first so no new connection thread
// can be added, then the connection threads are joined before the descriptors close.
FakeAccountService::~FakeAccountService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  const char byte = 'x';
  (void)!::write(wake_pipe_[1], &byte, 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connection_threads_);
  }
  for (std::thread& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string FakeAccountService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Polls the listener and the wake pipe together, so shutdown interrupts a blocking wait. A failed
// accept is skipped and the loop goes on.
void FakeAccountService::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Readiness of the pipe means destruction has begun; it is checked before accept, so no
    // further connection is taken.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // A connection accepted after stopping_ is set is closed without being served.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Each connection runs in its own thread, which closes fd on every path. An exception from a
    // handler is swallowed, so one failing request cannot end the process.
    connection_threads_.emplace_back([this, fd] {
      try {
        serve_connection(fd);
      } catch (...) {
      }
      ::close(fd);
    });
  }
}

// Returns true when the full wait has passed and false as soon as the service stops. wait_for with
// a predicate also copes with spurious wakeups.
bool FakeAccountService::wait_or_stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, wait, [this] { return stopping_; });
}

// Serves one request per connection: parse the head and body, dispatch, wait out any delay, then
// reply and half-close.
void FakeAccountService::serve_connection(int fd) {
  // Read the head, then the body by Content-Length; give up when the service
  // stops or the client goes quiet for long.
  std::string data;
  // Stays npos until the blank line that ends the head is seen; once set, the head is not parsed
  // again.
  std::size_t head_end = std::string::npos;
  std::size_t body_len = 0;
  bool sent_continue = false;
  FakeRequest request;
  char buf[16384];
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const std::size_t sp1 = request_line.find(' ');
        const std::size_t sp2 = request_line.find(' ', sp1 + 1);
        // A request line without two spaces drops the connection with no reply.
        if (sp1 == std::string::npos || sp2 == std::string::npos) return;
        request.method = request_line.substr(0, sp1);
        // The target keeps its query. path is the still-encoded part before '?', and query is the
        // part after it: "/api/pair/requests/incoming?device_id=d1" gives that path and
        // "device_id=d1".
        request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::size_t q = request.target.find('?');
        request.path = request.target.substr(0, q);
        if (q != std::string::npos) request.query = request.target.substr(q + 1);
        // Walks the lines after the request line and skips any without ':'. Names are lowercased,
        // and values lose leading and trailing spaces and tabs.
        while (line_end != std::string::npos && line_end < head.size()) {
          const std::size_t start = line_end + 2;
          line_end = head.find("\r\n", start);
          const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
          const std::size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string value = line.substr(colon + 1);
          while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
          while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
          request.headers.emplace_back(lower_ascii(line.substr(0, colon)), value);
        }
        // strtoull reads the leading digits, so a missing or non-numeric Content-Length means no
        // body is read.
        if (auto cl = request.header("content-length")) body_len = std::strtoull(cl->c_str(), nullptr, 10);
        if (body_len > kMaxRequestBytes) return;
        // A client that sends Expect: 100-continue waits for this interim response before sending
        // its body, so it is sent as soon as the head is parsed.
        if (auto expect = request.header("expect"); expect && lower_ascii(*expect) == "100-continue") {
          if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
          sent_continue = true;
        }
      }
    }
    // The request is complete once body_len bytes after "\r\n\r\n" have arrived; for example,
    // head_end 100 and body_len 20 need at least 124 bytes.
    if (head_end != std::string::npos && data.size() - (head_end + 4) >= body_len) break;
    // Also bounds a head that never ends, not only a large body.
    if (data.size() > kMaxRequestBytes) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // Ten seconds without data, a poll error or the wake pipe ends the connection unanswered.
    const int r = ::poll(fds, 2, 10000);
    if (r <= 0 || fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  (void)sent_continue;
  // substr drops any bytes that arrived past Content-Length.
  request.body = data.substr(head_end + 4, body_len);

  FakeReply reply = dispatch(request);
  // A delay carried by the reply itself is waited out after dispatch; if the service stops
  // meanwhile, the reply is dropped.
  if (reply.delay.count() > 0 && !wait_or_stop(reply.delay)) return;
  switch (reply.mode) {
    case FakeReply::Mode::Close:
      return;
    case FakeReply::Mode::Hang: {
      std::unique_lock lock(mu_);
      // The generation is read under the lock before waiting, so any release_hung after this point
      // ends the wait, while one made earlier does not.
      const std::uint64_t generation = hung_generation_;
      cv_.wait(lock, [&] { return stopping_ || hung_generation_ != generation; });
      return;
    }
    case FakeReply::Mode::Respond:
      break;
  }
  // Every response carries an exact Content-Length and Connection: close. Shutting down the write
  // side marks the end before the thread closes fd.
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  send_all(fd, out);
  ::shutdown(fd, SHUT_WR);
}

// The request is non-const because the matching route fills its params before it is recorded.
FakeReply FakeAccountService::dispatch(FakeRequest& request) {
  Handler handler;
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(mu_);
    // Routes are searched from the most recently added one, so a test's route replaces a built-in
    // one with the same method and pattern, and later built-ins win over earlier ones.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == request.method && match_pattern(it->pattern, request.path, &request.params)) {
        handler = it->handler;
        break;
      }
    }
    // Every request is recorded, including ones answered by a script, delayed or not found.
    record_.push_back(request);
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      if (it->method == request.method && match_pattern(it->pattern, request.path, nullptr)) {
        FakeReply reply = it->reply;
        // times counts the uses left: a script with times 2 answers twice and is then removed, and
        // times 0 or less never runs out. Scripts are checked in the order they were added.
        if (it->times > 0 && --it->times == 0) scripts_.erase(it);
        return reply;
      }
    }
    // There is no break, so when several delays match, the last one added sets the wait. Delays
    // apply only to requests that no script answered.
    for (const Delay& d : delays_) {
      if (d.method == request.method && match_pattern(d.pattern, request.path, nullptr)) wait = d.wait;
    }
  }
  // The wait runs outside the lock, so other connections keep working. If the service stops
  // meanwhile, the connection is closed unanswered.
  if (wait.count() > 0 && !wait_or_stop(wait)) return FakeReply::close();
  if (!handler) return FakeReply::error(404, "not found");
  return handler(request);
}

// --- switches and record ---

void FakeAccountService::script(std::string method, std::string pattern, FakeReply reply, int times) {
  std::lock_guard lock(mu_);
  // A script answers by method and pattern ahead of any route, without calling the route's
  // handler.
  scripts_.push_back(Script{std::move(method), std::move(pattern), std::move(reply), times});
}

void FakeAccountService::delay(std::string method, std::string pattern, std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  delays_.push_back(Delay{std::move(method), std::move(pattern), wait});
}

void FakeAccountService::route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
}

// Ends every reply hanging at this moment; a reply that starts hanging afterwards waits for the
// next call.
void FakeAccountService::release_hung() {
  {
    std::lock_guard lock(mu_);
    ++hung_generation_;
  }
  cv_.notify_all();
}

// Returns a copy, so the caller can inspect it while connection threads keep recording.
std::vector<FakeRequest> FakeAccountService::requests() const {
  std::lock_guard lock(mu_);
  return record_;
}

// Filters the recorded raw paths with the same pattern rules that routes use.
std::vector<FakeRequest> FakeAccountService::requests_to(std::string_view method, std::string_view pattern) const {
  std::lock_guard lock(mu_);
  std::vector<FakeRequest> out;
  for (const FakeRequest& r : record_) {
    if (r.method == method && match_pattern(pattern, r.path, nullptr)) out.push_back(r);
  }
  return out;
}

std::size_t FakeAccountService::count(std::string_view method, std::string_view pattern) const {
  return requests_to(method, pattern).size();
}

// --- the account model ---

std::string FakeAccountService::base64url(std::string_view bytes) {
  // Uses the URL-safe alphabet without padding: "Ma" becomes "TWE", where standard Base64 gives
  // "TWE=".
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int nbits = 0;
  for (const char ch : bytes) {
    // Only the low nbits, always under 14, are read, so the older bits shifted out of the 32-bit
    // value do no harm.
    bits = (bits << 8) | static_cast<unsigned char>(ch);
    nbits += 8;
    while (nbits >= 6) {
      nbits -= 6;
      out += alphabet[(bits >> nbits) & 0x3F];
    }
  }
  // Leftover bits are padded with zeros on the right to make one more character; a single trailing
  // byte leaves 2 bits.
  if (nbits > 0) out += alphabet[(bits << (6 - nbits)) & 0x3F];
  return out;
}

std::string FakeAccountService::make_jwt(std::string_view subject, std::int64_t exp) {
  JsonValue payload = JsonValue::object();
  payload.add("sub", subject);
  payload.add("exp", exp);
  // The token is unsigned, with alg "none", a payload of sub and exp, and a literal third part.
  // The service looks tokens up in access_tokens_ and never checks a signature.
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(json_to_text(payload)) + ".unsigned";
}

void FakeAccountService::add_account(std::string email, std::string password) {
  std::lock_guard lock(mu_);
  // Replaces any existing account with the same email and clears its devices.
  accounts_[std::move(email)] = Account{std::move(password), false, {}};
}

void FakeAccountService::disable_account(const std::string& email) {
  std::lock_guard lock(mu_);
  // An unknown email gets a new entry through operator[], marked disabled.
  accounts_[email].disabled = true;
}

void FakeAccountService::set_access_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mu_);
  access_lifetime_ = lifetime;
}

FakeTokens FakeAccountService::issue_tokens_locked(const std::string& email) {
  // exp is in wall-clock seconds. With a lifetime of zero, authenticated_email rejects the token
  // at once, because it needs exp to be later than now.
  const std::int64_t exp = now_secs() + access_lifetime_.count();
  // The counter keeps tokens of the same second apart.
  std::string access = make_jwt(email + "#" + std::to_string(++token_counter_), exp);
  // Each refresh token maps to its email until refresh, logout or revoke_refresh_tokens removes
  // it.
  std::string refresh = "rt-" + random_hex(2);
  access_tokens_[access] = {email, exp};
  refresh_tokens_[refresh] = email;
  return FakeTokens{std::move(access), std::move(refresh)};
}

FakeTokens FakeAccountService::issue_tokens(const std::string& email) {
  std::lock_guard lock(mu_);
  return issue_tokens_locked(email);
}

void FakeAccountService::revoke_refresh_tokens(const std::string& email) {
  std::lock_guard lock(mu_);
  // Removes every refresh token of that email; its access tokens stay valid until they expire.
  std::erase_if(refresh_tokens_, [&](const auto& kv) { return kv.second == email; });
}

void FakeAccountService::add_device(const std::string& email, JsonValue element) {
  std::lock_guard lock(mu_);
  // Appends the element as given, with no check for a duplicate device_id; operator[] creates the
  // account if it is missing.
  accounts_[email].devices.push_back(std::move(element));
}

std::vector<JsonValue> FakeAccountService::devices(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(email);
  return it == accounts_.end() ? std::vector<JsonValue>{} : it->second.devices;
}

std::optional<std::string> FakeAccountService::pair_secret(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  auto it = pair_secrets_.find(device_id);
  if (it == pair_secrets_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeAccountService::authenticated_email(const FakeRequest& request) const {
  auto token = request.bearer();
  if (!token) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = access_tokens_.find(*token);
  // Unknown tokens and tokens whose exp is not later than now both count as unauthenticated; the
  // pair's second member is exp.
  if (it == access_tokens_.end() || it->second.second <= now_secs()) return std::nullopt;
  return it->second.first;
}

// Must be called with mu_ held, because it issues tokens through issue_tokens_locked.
JsonValue FakeAccountService::token_reply(const std::string& email) {
  const FakeTokens t = issue_tokens_locked(email);
  JsonValue user = JsonValue::object();
  user.add("email", email);
  JsonValue doc = JsonValue::object();
  doc.add("access_token", t.access_token);
  doc.add("refresh_token", t.refresh_token);
  doc.add("user", std::move(user));
  return doc;
}

// The checks run in order: the app name, an '@' in the email, then, under the lock, existence and
// password. On sign-in, a disabled account is reported only once the password is right.
FakeReply FakeAccountService::sign_in(const FakeRequest& request, bool create) {
  const JsonValue body = request.json();
  const std::string app = json_read_string_or(body, "app", "");
  const std::string email = json_read_string_or(body, "email", "");
  const std::string password = json_read_string_or(body, "password", "");
  if (app != "brindlewave") return FakeReply::error(400, "app must be one of: brindlewave");
  if (email.find('@') == std::string::npos) return FakeReply::error(400, "a valid email is required");
  std::lock_guard lock(mu_);
  auto it = accounts_.find(email);
  if (create) {
    if (it != accounts_.end()) return FakeReply::error(409, "an account with this email already exists");
    // Registration needs at least 8 characters, while sign-in only compares the password exactly.
    if (password.size() < 8) return FakeReply::error(400, "password must be at least 8 characters");
    accounts_[email] = Account{password, false, {}};
  } else {
    if (it == accounts_.end() || it->second.password != password) {
      return FakeReply::error(401, "email or password is incorrect");
    }
    if (it->second.disabled) return FakeReply::error(403, "account is disabled: contact support");
  }
  return FakeReply::json(200, token_reply(email));
}

void FakeAccountService::install_builtin_routes() {
  route("POST", "/api/auth/login", [this](const FakeRequest& r) { return sign_in(r, false); });
  route("POST", "/api/auth/register", [this](const FakeRequest& r) { return sign_in(r, true); });

  // Handlers run without mu_ held, so each one takes it itself, which token_reply relies on.
  route("POST", "/api/auth/refresh", [this](const FakeRequest& r) {
    const std::string refresh = json_read_string_or(r.json(), "refresh_token", "");
    std::lock_guard lock(mu_);
    auto it = refresh_tokens_.find(refresh);
    // A refresh token works once; replaying it gets 401.
    if (it == refresh_tokens_.end()) return FakeReply::error(401, "refresh token is invalid or expired");
    const std::string email = it->second;
    refresh_tokens_.erase(it);  // single use: the reply carries the next one
    JsonValue doc = token_reply(email);
    return FakeReply::json(200, doc);
  });

  route("POST", "/api/auth/logout", [this](const FakeRequest& r) {
    const std::string refresh = json_read_string_or(r.json(), "refresh_token", "");
    std::lock_guard lock(mu_);
    // Erasing an unknown token does nothing, and logout answers 200 either way.
    refresh_tokens_.erase(refresh);
    return FakeReply::json(200, JsonValue::object());
  });

  route("GET", "/api/devices", [this](const FakeRequest& r) {
    auto email = authenticated_email(r);
    if (!email) return unauthorized();
    std::lock_guard lock(mu_);
    JsonValue list = JsonValue::array();
    // operator[] creates an empty account for an authenticated email that has none.
    for (const JsonValue& d : accounts_[*email].devices) list.push(d);
    JsonValue doc = JsonValue::object();
    doc.add("devices", std::move(list));
    return FakeReply::json(200, doc);
  });

  route("POST", "/api/devices/register", [this](const FakeRequest& r) {
    auto email = authenticated_email(r);
    if (!email) return unauthorized();
    const JsonValue body = r.json();
    const std::string id = json_read_string_or(body, "device_id", "");
    if (id.empty()) return FakeReply::error(400, "device_id is required");
    JsonValue element = JsonValue::object();
    element.add("device_id", id);
    element.add("name", json_read_string_or(body, "name", ""));
    element.add("os", json_read_string_or(body, "os", ""));
    element.add("app_version", json_read_string_or(body, "app_version", ""));
    element.add("lan_ip", json_read_string_or(body, "lan_ip", ""));
    element.add("last_seen", now_secs());
    element.add("online", true);
    std::lock_guard lock(mu_);
    // A device belongs to one account: registering moves it.
    for (auto& [owner, account] : accounts_) {
      std::erase_if(account.devices, [&](const JsonValue& d) { return json_read_string_or(d, "device_id", "") == id; });
    }
    accounts_[*email].devices.push_back(std::move(element));
    // Each registration makes a new secret and replaces any earlier one, so codes from before
    // re-registering stop matching.
    const std::string secret = random_hex(4);
    pair_secrets_[id] = secret;
    JsonValue doc = JsonValue::object();
    doc.add("pair_secret", secret);
    return FakeReply::json(200, doc);
  });

  route("DELETE", "/api/devices/*", [this](const FakeRequest& r) {
    auto email = authenticated_email(r);
    if (!email) return unauthorized();
    std::lock_guard lock(mu_);
    auto& devices = accounts_[*email].devices;
    // params[0] is the decoded '*' segment. Only the caller's own devices are searched, so another
    // account's device gives 404.
    const auto removed = std::erase_if(
        devices, [&](const JsonValue& d) { return json_read_string_or(d, "device_id", "") == r.params.at(0); });
    if (removed == 0) return FakeReply::error(404, "device not found");
    return FakeReply::json(200, JsonValue::object());
  });
}

// --- presence, grants and pairing by code ---
//
// Heartbeats hand out the grants queued for the device. A connect grant
// issues a token to the asking device and queues its digest as a grant for
// the target. A code request is matched against the code every registered
// device shows now (computed here with OpenSSL's HMAC, independently of the
// client's code; the previous period still counts, as a code typed just
// before it changes must), and opens a request that the target lists,
// answers and the requester follows.

namespace {

// Returns the first pair whose undecoded key equals key, with its value percent-decoded. Pairs
// without '=' are skipped, and '+' is not read as a space.
std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Hex digest of the full token text, its prefix included.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex_encode(digest, sizeof digest);
}

}  // namespace

void FakeAccountService::add_grant(const std::string& to_device_id, std::string from_device_id,
                                   std::string token_digest) {
  std::lock_guard lock(mu_);
  // Queues a grant that the target receives on its next heartbeat, as connect-grant does.
  grants_[to_device_id].emplace_back(std::move(from_device_id), std::move(token_digest));
}

std::optional<std::string> FakeAccountService::code_at_locked(const std::string& device_id,
                                                              std::int64_t counter) const {
  // Requires mu_ held. The counter is written as 8 big-endian bytes and signed with HMAC-SHA256
  // under the hex-decoded pair secret. The low 4 bits of the last MAC byte pick an offset, four
  // bytes from there form a 31-bit number, and its last six decimal digits are the code.
  auto it = pair_secrets_.find(device_id);
  if (it == pair_secrets_.end()) return std::nullopt;
  auto key = hex_decode(it->second);
  if (!key) return std::nullopt;
  unsigned char message[8];
  for (int i = 0; i < 8; ++i) message[7 - i] = static_cast<unsigned char>(static_cast<std::uint64_t>(counter) >> (8 * i));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), message, sizeof message, mac, &len) == nullptr) {
    return std::nullopt;
  }
  // The offset is at most 15 and SHA-256 gives 32 bytes, so offset + 3 stays inside the MAC.
  const int offset = mac[len - 1] & 0x0F;
  const std::uint32_t number = ((mac[offset] & 0x7Fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) |
                               mac[offset + 3];
  // Zero-padded to six digits, so a remainder of 123 yields "000123".
  std::string code = std::to_string(number % 1000000);
  return std::string(6 - code.size(), '0') + code;
}

std::optional<std::string> FakeAccountService::current_code(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  // The code changes every minute of wall-clock time.
  return code_at_locked(device_id, now_secs() / 60);
}

void FakeAccountService::set_code_request_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(mu_);
  code_request_lifetime_ = lifetime;
}

void FakeAccountService::set_wrong_code_limit(int limit) {
  std::lock_guard lock(mu_);
  wrong_code_limit_ = limit;
}

// Leaves the pair secret in place; code-request skips secrets whose device is no longer
// registered.
void FakeAccountService::forget_device(const std::string& device_id) {
  std::lock_guard lock(mu_);
  for (auto& [email, account] : accounts_) {
    std::erase_if(account.devices,
                  [&](const JsonValue& d) { return json_read_string_or(d, "device_id", "") == device_id; });
  }
}

// Every connect token issued, in order, so tests can compare them with what clients received.
std::vector<std::string> FakeAccountService::connect_tokens() const {
  std::lock_guard lock(mu_);
  return connect_tokens_;
}

// Searches every account; the first one holding device_id gives its email and that device's
// element.
std::optional<std::pair<std::string, JsonValue>> FakeAccountService::find_device_locked(
    const std::string& device_id) const {
  for (const auto& [email, account] : accounts_) {
    for (const JsonValue& d : account.devices) {
      if (json_read_string_or(d, "device_id", "") == device_id) return std::make_pair(email, d);
    }
  }
  return std::nullopt;
}

// Requests expire lazily: a pending request older than the lifetime turns "expired" only when a
// route looks at it.
void FakeAccountService::expire_locked(CodeRequest& request) const {
  if (request.state == "pending" && std::chrono::steady_clock::now() - request.created >= code_request_lifetime_) {
    request.state = "expired";
  }
}

// The plain token goes back to the caller, while its SHA-256 digest is what the other device
// receives as a grant or answer.
std::string FakeAccountService::issue_connect_token_locked(std::string* digest_hex) {
  std::string token = "ct-" + random_hex(4);
  *digest_hex = sha256_hex(token);
  connect_tokens_.push_back(token);
  return token;
}

void FakeAccountService::install_pairing_routes() {
  route("POST", "/api/devices/heartbeat", [this](const FakeRequest& r) {
    auto email = authenticated_email(r);
    if (!email) return unauthorized();
    const std::string id = json_read_string_or(r.json(), "device_id", "");
    std::lock_guard lock(mu_);
    auto found = find_device_locked(id);
    // The device must belong to the caller's account; a device of another account gets the same
    // 404 as an unknown one.
    if (!found || found->first != *email) return FakeReply::error(404, "device not registered");
    JsonValue list = JsonValue::array();
    // Grants are handed out once: they are erased after this reply, so the next heartbeat carries
    // only newer ones.
    for (const auto& [from, digest] : grants_[id]) {
      JsonValue g = JsonValue::object();
      g.add("from_device_id", from);
      g.add("token_digest", digest);
      list.push(std::move(g));
    }
    grants_.erase(id);
    JsonValue doc = JsonValue::object();
    doc.add("grants", std::move(list));
    return FakeReply::json(200, doc);
  });

  route("POST", "/api/devices/*/connect-grant", [this](const FakeRequest& r) {
    auto email = authenticated_email(r);
    if (!email) return unauthorized();
    const std::string from = json_read_string_or(r.json(), "from_device_id", "");
    const std::string& to = r.params.at(0);
    std::lock_guard lock(mu_);
    auto target = find_device_locked(to);
    if (!target || target->first != *email) return FakeReply::error(404, "device not found");
    auto source = find_device_locked(from);
    if (!source || source->first != *email) return FakeReply::error(404, "device not registered");
    // Checked only after both devices were found in the caller's account.
    if (from == to) return FakeReply::error(400, "cannot connect a device to itself");
    std::string digest;
    const std::string token = issue_connect_token_locked(&digest);
    // The requester gets the plain token now, and the target learns its digest on its next
    // heartbeat.
    grants_[to].emplace_back(from, digest);
    JsonValue doc = JsonValue::object();
    doc.add("token", token);
    return FakeReply::json(200, doc);
  });

  route("POST", "/api/pair/code-request", [this](const FakeRequest& r) {
    auto email = authenticated_email(r);
    if (!email) return unauthorized();
    const JsonValue body = r.json();
    const std::string from = json_read_string_or(body, "from_device_id", "");
    const std::string code = json_read_string_or(body, "code", "");
    std::lock_guard lock(mu_);
    auto source = find_device_locked(from);
    if (!source || source->first != *email) return FakeReply::error(404, "device not found");
    // The limit is counted per account and checked before the code. Only a code that matches no
    // device raises the count, so at the limit even a right code gets 429.
    if (wrong_codes_[*email] >= wrong_code_limit_) return FakeReply::error(429, "too many wrong codes; try again later");
    const std::int64_t counter = now_secs() / 60;
    std::optional<std::string> target;
    for (const auto& [device_id, secret] : pair_secrets_) {
      // Skips the requester's own code and the secrets of devices no longer registered; the target
      // may belong to any account.
      if (device_id == from || !find_device_locked(device_id)) continue;
      // Accepts the code of this period or the previous one: with counter 1000, codes for periods
      // 1000 and 999 both match.
      if (code_at_locked(device_id, counter) == code || code_at_locked(device_id, counter - 1) == code) {
        target = device_id;
        break;
      }
    }
    if (!target) {
      ++wrong_codes_[*email];
      return FakeReply::error(400, "code not recognized");
    }
    // A target has at most one live pending request. Older pending requests are expired here
    // first, so an expired one does not block a new request.
    for (CodeRequest& other : code_requests_) {
      expire_locked(other);
      if (other.to_device_id == *target && other.state == "pending") {
        return FakeReply::error(409, "that computer is already handling another request");
      }
    }
    CodeRequest request;
    request.id = "pr-" + random_hex(2);
    request.from_device_id = from;
    request.from_email = *email;
    request.to_device_id = *target;
    request.created = std::chrono::steady_clock::now();
    code_requests_.push_back(request);
    JsonValue doc = JsonValue::object();
    doc.add("request_id", request.id);
    return FakeReply::json(200, doc);
  });

  // Registered before the incoming list, so that one wins for its own path.
  route("GET", "/api/pair/requests/*", [this](const FakeRequest& r) {
    if (!authenticated_email(r)) return unauthorized();
    const std::string device = query_param(r.query, "device_id").value_or("");
    std::lock_guard lock(mu_);
    for (CodeRequest& request : code_requests_) {
      // Only the requesting device, named by its device_id query, sees its request; the token must
      // be valid, but its email is not compared.
      if (request.id != r.params.at(0) || request.from_device_id != device) continue;
      expire_locked(request);
      JsonValue doc = JsonValue::object();
      doc.add("status", request.state);
      // Once the request is accepted, the requester reads the plain token and the target's name,
      // os and lan_ip; a target no longer registered gives empty strings.
      if (request.state == "accepted") {
        doc.add("token", request.token);
        JsonValue target = JsonValue::object();
        const auto found = find_device_locked(request.to_device_id);
        const JsonValue element = found ? found->second : JsonValue::object();
        target.add("device_id", request.to_device_id);
        target.add("name", json_read_string_or(element, "name", ""));
        target.add("os", json_read_string_or(element, "os", ""));
        target.add("lan_ip", json_read_string_or(element, "lan_ip", ""));
        doc.add("target", std::move(target));
      }
      return FakeReply::json(200, doc);
    }
    return FakeReply::error(404, "request not found");
  });

  route("GET", "/api/pair/requests/incoming", [this](const FakeRequest& r) {
    auto email = authenticated_email(r);
    if (!email) return unauthorized();
    const std::string device = query_param(r.query, "device_id").value_or("");
    std::lock_guard lock(mu_);
    auto self = find_device_locked(device);
    if (!self || self->first != *email) return FakeReply::error(404, "device not found");
    JsonValue list = JsonValue::array();
    for (CodeRequest& request : code_requests_) {
      expire_locked(request);
      // Only pending, unexpired requests addressed to this device are listed.
      if (request.to_device_id != device || request.state != "pending") continue;
      const auto from = find_device_locked(request.from_device_id);
      const JsonValue element = from ? from->second : JsonValue::object();
      JsonValue item = JsonValue::object();
      item.add("id", request.id);
      item.add("from_name", json_read_string_or(element, "name", ""));
      item.add("from_email", request.from_email);
      item.add("from_device_id", request.from_device_id);
      item.add("from_os", json_read_string_or(element, "os", ""));
      list.push(std::move(item));
    }
    JsonValue doc = JsonValue::object();
    doc.add("requests", std::move(list));
    return FakeReply::json(200, doc);
  });

  route("POST", "/api/pair/requests/*/respond", [this](const FakeRequest& r) {
    if (!authenticated_email(r)) return unauthorized();
    const JsonValue body = r.json();
    const std::string device = json_read_string_or(body, "device_id", "");
    const JsonValue* accept = json_get(body, "accept");
    std::lock_guard lock(mu_);
    for (CodeRequest& request : code_requests_) {
      // Only the target device may answer, and the request id must match too.
      if (request.id != r.params.at(0) || request.to_device_id != device) continue;
      expire_locked(request);
      if (request.state == "expired") return FakeReply::error(410, "request expired");
      if (request.state != "pending") return FakeReply::error(409, "request already resolved");
      // The accept field is validated after the state checks, so answering a resolved request gets
      // 409 even without that field.
      if (accept == nullptr || !accept->is_bool()) return FakeReply::error(400, "accept must be a boolean");
      JsonValue doc = JsonValue::object();
      // Accepting stores the plain token for the requester's poll and returns only its digest to
      // the target.
      if (*accept->if_bool()) {
        std::string digest;
        request.token = issue_connect_token_locked(&digest);
        request.state = "accepted";
        doc.add("token_digest", digest);
      } else {
        request.state = "rejected";
      }
      return FakeReply::json(200, doc);
    }
    return FakeReply::error(404, "request not found");
  });
}

// --- relay authorisation ---

void FakeAccountService::set_relay_token_secret(std::string secret) {
  std::lock_guard lock(mu_);
  relay_token_secret_ = std::move(secret);
}

void FakeAccountService::install_relay_routes() {
  // Set without the lock because this runs in the constructor, before the accept thread starts;
  // set_relay_token_secret can change it later.
  relay_token_secret_ = std::string(FAKE_RELAY_TOKEN_SECRET);
  route("POST", "/api/relay/authorize", [this](const FakeRequest& r) {
    auto email = authenticated_email(r);
    if (!email) return unauthorized();
    const JsonValue body = r.json();
    const std::string from = json_read_string_or(body, "from_device_id", "");
    const std::string to = json_read_string_or(body, "to_device_id", "");
    std::lock_guard lock(mu_);
    // An id passes only when it is non-empty and among the caller's own devices.
    auto has = [&](const std::string& id) {
      const auto& devices = accounts_[*email].devices;
      return !id.empty() && std::any_of(devices.begin(), devices.end(), [&](const JsonValue& d) {
        return json_read_string_or(d, "device_id", "") == id;
      });
    };
    if (!has(from)) return FakeReply::error(400, "device is not registered");
    if (!has(to)) return FakeReply::error(404, "device not found");
    JsonValue doc = JsonValue::object();
    // The token is built from the current secret and the from and to ids, in that order.
    doc.add("token", make_relay_token(relay_token_secret_, {from, to}));
    return FakeReply::json(200, doc);
  });
}

}  // namespace bw::test
