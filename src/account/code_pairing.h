// Pairing by code through the account service: a user on another computer types
// this computer's six-digit code (account/pair_code.h); that computer sends
// it to the account service, which opens a request addressed to the device
// showing the code. Here:
// - the incoming poll thread, which asks the service every 2 s for requests
//   addressed to this device and keeps the first in the caller's slot (the
//   shell's pending code-request slot) until the user answers it;
// - the requesting side's job: send the code, then ask for the request's
//   state every 1.5 s for at most 75 s;
// - the answering side's job: tell the service yes or no; an accepted request
//   hands this device the digest of a new connect token (the requester gets
//   the token itself), which store_code_pair_grant keeps as a
//   pre-authorisation and an account machine;
// - the message table of the pairing requests.
//
// Wiring. Setup starts the poll once, after the heartbeat:
//   std::thread([&state] {
//     code_pair_incoming_poll({state.code_pair_mutex, state.code_pair}, nullptr);
//   }).detach();
// The commands:
//   get_my_pair_code         -> get_my_pair_code_job()        (account/pair_code.h)
//   start_code_pairing(code) -> start_code_pairing_job(code), then the
//                               already-paired test and connect_after_grant
//                               with the outcome's target and token
//   get_code_pair_request    -> copy the slot under its lock
//   answer_code_pair_request -> take the request out of the slot (none:
//                               "没有待答复的验证码连接请求"), then
//                               answer_code_pair_request_job(id, accept); with
//                               a digest, store_code_pair_grant(config_dir(),
//                               settings lock, settings, request, digest,
//                               restart) and fail with its error text; reply
//                               {"status": "ok"}
//
// Jobs block for their requests (run them on the blocking pool); any thread,
// any number at once. The poll holds the slot's lock only to test it and to
// store a request, never during a request. Errors are user texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_location.h"
#include "account/account_request.h"
#include "account/background_wait.h"
#include "foundation/error.h"
#include "foundation/json.h"
#include "foundation/settings.h"

namespace bw {

// A code-pairing request addressed to this device.
struct IncomingCodePairRequest {
  std::string id;              // the service's request id
  std::string from_name;       // the requesting device's name
  std::string from_email;      // the requesting account's e-mail
  std::string from_device_id;  // the requesting device's account device id
  std::string from_os;         // the requesting device's operating system
  bool operator==(const IncomingCodePairRequest&) const = default;
};

// The shell's pending code-request slot: a lock and the optional request it
// guards. Both live as long as the process (they are members of the shell's
// state); the poll thread keeps references to them.
struct CodePairSlot {
  std::mutex& mutex;
  std::optional<IncomingCodePairRequest>& request;
};

// What an accepted request hands the requesting side.
struct CodePairingOutcome {
  std::string token;  // the connect token (a secret: never logged)
  std::string device_id;
  std::string name;
  std::string os;
  std::string lan_ip;
  bool operator==(const CodePairingOutcome&) const = default;
};

// The incoming poll's waits; defaults are the product's values.
struct CodePairPollOptions {
  std::chrono::milliseconds period{2000};  // sleep before every round
  AccountSleeper sleep;                    // none: a real sleep that watches the stop flag
  AccountLocation location;
};

// The requesting side's waits; defaults are the product's values.
struct CodePairingOptions {
  std::chrono::milliseconds deadline{75000};         // from the code request to giving up on "pending"
  std::chrono::milliseconds status_interval{1500};  // between two status requests
  AccountClock clock = steady_now;
  AccountSleeper sleep;  // none: std::this_thread::sleep_for
  AccountLocation location;
};

// The pairing requests' message table (whole-text matches; anything else the
// fallback with the status).
std::string pair_code_error_message(std::uint16_t status, const JsonValue& body);

// One element of the incoming list: "id" must be a String; "from_name",
// "from_email" and "from_device_id" are taken when Strings (else empty);
// "from_os" when a String, else "windows".
std::optional<IncomingCodePairRequest> visit_code_pair_request_field(const JsonValue& value);

// The accepted elements of an incoming-list reply's "requests", in order;
// empty when "requests" is missing or not an Array.
std::vector<IncomingCodePairRequest> incoming_code_pair_requests(const JsonValue& body);

// One reply of the status request while the requester waits.
struct CodePairStatus {
  enum class State { Pending, Accepted, Failed };
  State state = State::Failed;
  CodePairingOutcome outcome;  // Accepted: "token" and "target"'s members, each a String or empty
  std::string error;           // Failed: the user text ("rejected", "expired", anything else)
};
CodePairStatus judge_code_pair_status(const JsonValue& body);

// One round of the poll (without its sleep): nothing while signed out or
// while the slot holds a request; otherwise the incoming list, whose first
// usable element replaces the slot's content. Failures are logged as
// "code pair poll: <e>". True when a request was stored.
bool code_pair_poll_round(const CodePairSlot& slot, const CodePairPollOptions& options = {});

// The poll thread's body: sleep the period, one round, again, until `stop`
// is set (null: until the process ends). Catches everything and logs it.
void code_pair_incoming_poll(CodePairSlot slot, AccountStopFlag stop, CodePairPollOptions options = {});

// Sends the typed code (white space trimmed from both ends) and waits for
// the other user's answer: the outcome of an accepted request, or a user
// text (rejected, expired, not signed in, network, the message table).
Result<CodePairingOutcome> start_code_pairing_job(std::string_view code, const CodePairingOptions& options = {});

// Tells the service the answer to a request addressed to this device; the
// token digest the service returns for an accepted request (none when it
// returns none), or a user text.
Result<std::optional<std::string>> answer_code_pair_request_job(std::string_view request_id, bool accept,
                                                                const AccountLocation& location = {});

// After an accepted answer with a digest, the answering command's storing
// steps: the pre-authorisation (device_id from_device_id, the digest,
// from_name) into `dir`/preauth.json, then the account machine
// (apply_grants, no LAN address, under the caller's settings lock) and
// `restart_engine` (which leaves a stopped engine stopped). A failed save is
// logged as "code pair: preauth save failed: <e>" and gives
// "同意已发出，但本机保存对方凭据失败：<e>"; nothing else is done then.
Status store_code_pair_grant(const std::filesystem::path& dir, std::mutex& settings_mutex, Settings& settings,
                             const IncomingCodePairRequest& request, std::string_view digest,
                             const std::function<void()>& restart_engine);

}  // namespace bw
