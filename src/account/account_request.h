// Requests to the account service. The program has no HTTP client of its own:
// every request runs the system `curl` once (found on the search path), hands
// it the JSON body on standard input and reads the body and the HTTP status
// from its standard output. A bearer token never appears on curl's command
// line: it travels in a per-request configuration file that only the owner can
// read, created under an unpredictable name and removed on every path.
//
// Errors are user texts (Simplified Chinese) in Error::text. Every function
// here may be called from any thread at once; the only shared state is the
// atomic counter in the configuration file names. A request blocks its thread
// for up to curl's time limit plus the process start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/json.h"

namespace bw {

// The service's address when BRINDLEWAVE_AUTH_API is not set (or blank).
inline constexpr std::string_view ACCOUNT_API_DEFAULT_BASE = "https://account.brindlewave.app";

// One completed exchange: the HTTP status (1..65535) and the parsed body, Null
// when the body was empty or not JSON. Callers judge the status themselves.
struct ApiReply {
  std::uint16_t status = 0;
  JsonValue body;
};

// Largest reply read from the service: far above any real reply (a device
// list is a few kilobytes); a longer one is cut off and the request fails
// with the network text, so a broken or hostile server cannot fill memory.
inline constexpr std::size_t ACCOUNT_REPLY_MAX_BYTES = 16 * 1024 * 1024;

// Waits and limits that tests shorten; the defaults are the product's values.
struct AccountRequestOptions {
  int max_time_secs = 15;  // curl's --max-time
  std::size_t max_reply_bytes = ACCOUNT_REPLY_MAX_BYTES;
};

// "网络不通，连不上登录服务，检查网络后重试": every transport failure.
std::string network_failure_message();

// "服务返回了无法识别的内容": output that is not UTF-8, or a reply that cannot be
// used safely (an access token that could break out of curl's configuration
// syntax).
std::string unrecognised_reply_message();

// "登录服务地址设置有误（BRINDLEWAVE_AUTH_API），请检查后重试": a base address
// that cannot be an address; no request is made.
std::string account_address_refused_message();

// "操作没成功（错误 <status>），请稍后再试": the fallback of every message table.
std::string service_fallback_message(std::uint16_t status);

// One row of a table that turns the service's error messages into user texts.
struct ServiceMessage {
  std::string_view message;
  std::string_view text;
  bool prefix = false;  // matches texts that begin with `message`
};

// The service's error convention: {"error": {"message": <text>}}. The whole-
// text rows are tried first, then the prefix rows in table order; no match
// (or no such message) gives the fallback with the status.
std::string map_service_error(std::uint16_t status, const JsonValue& body, std::span<const ServiceMessage> table);

// The base address: BRINDLEWAVE_AUTH_API when it is set and not blank once
// Unicode white space is trimmed from both ends, as the trimmed value without
// trailing slashes (a value without a scheme, such as "127.0.0.1:8080", is an
// http address to curl); otherwise the built-in address. A value that cannot
// be an address (is_usable_account_base) is still returned, never replaced by
// the built-in one (credentials meant for another service must not go to
// ours): account_request refuses it. Such a value is logged once, not at
// every call. Read on every call.
std::string account_api_base();

// Whether a base address can be handed to curl: valid UTF-8 without blanks or
// control characters, not starting with '-', and either "http://" or
// "https://" (any case) followed by something, or no scheme at all (then it
// must start with a letter, a digit or '[').
bool is_usable_account_base(std::string_view base);

// True when the access token can stand inside a double-quoted curl
// configuration value without changing its meaning: not empty, and no quote,
// backslash or control character (bytes below 0x20 and 0x7F).
bool bearer_token_is_safe(std::string_view token);

// curl's argument list for one request (without the program name): "-q"
// first (the user's own curl configuration is never read), "-sS",
// "--max-time", <secs>, "-X", method, "-w", "\n%{http_code}", then "-K" and
// the file when there is one, then the JSON body options when there is a
// body, then "--proto-default", "http" (a scheme-less address is http, never
// a protocol guessed from the host name) and "--url" with the URL last, so
// the address can never be read as an option.
std::vector<std::string> curl_arguments(std::string_view method, const std::optional<std::filesystem::path>& config_file,
                                        bool has_body, std::string_view url,
                                        const AccountRequestOptions& options = {});

// curl's standard output ("<body>\n<status>") as a reply, or the error text:
// not UTF-8 gives the unrecognised-reply text; no line feed, or a status that
// is not a number from 1 to 65535, the network failure text. A body that is
// not JSON gives a Null body.
Result<ApiReply> parse_curl_output(std::string_view output);

// One request. `path` begins with '/'. A base that is_usable_account_base
// refuses gives account_address_refused_message (no request). With a bearer
// token the header goes through the configuration file; a token that
// bearer_token_is_safe refuses is never written (unrecognised-reply text, no
// request). With a body the JSON text is written to curl's standard input. A
// reply longer than options.max_reply_bytes is cut off: network text.
Result<ApiReply> account_request(std::string_view base, std::string_view path, std::string_view method,
                                 const std::optional<std::string>& bearer_token, const std::optional<JsonValue>& body,
                                 const AccountRequestOptions& options = {});

// A bearer request: the access token from authorized_access_token (refreshed
// first when it is about to expire); when none can be had, its error text is
// the result and no request is made.
Result<ApiReply> authorized_request(const std::filesystem::path& dir, std::string_view base, std::string_view path,
                                    std::string_view method, const std::optional<JsonValue>& body,
                                    const AccountRequestOptions& options = {});

// The member's text when it is a non-empty String, else null (points into
// `object`).
const std::string* non_empty_string_member(const JsonValue& object, std::string_view key);

// A number from the service as a signed 64-bit integer: truncated toward zero
// and saturated at the ends of the range (infinities included); none for NaN.
std::optional<std::int64_t> service_number_to_i64(double value);

// Every byte except A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex), for
// values placed in paths and queries.
std::string percent_encode(std::string_view text);

}  // namespace bw
