// This installation's six-digit pairing code: a time-based one-time password
// (HMAC-SHA-256, 60-second periods from the Unix epoch, six digits) computed
// from the pairing secret the account service issued at registration. The
// service computes the same code and so finds the device that shows it.
//
// Pure except for reading pairsecret.json and the clock; the job also
// registers the device when no code can be made. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account/account_location.h"
#include "account/account_request.h"
#include "account/device_identity.h"

namespace bw {

inline constexpr std::int64_t PAIR_CODE_PERIOD_SECS = 60;

struct PairCode {
  std::string code;                // exactly six decimal digits
  std::uint64_t seconds_left = 0;  // until the code changes, 1..60
  bool operator==(const PairCode&) const = default;
};

// The six digits for one counter: HMAC-SHA-256 of the counter as 8 bytes,
// most significant first, keyed with `key`; dynamic truncation (offset from
// the low 4 bits of the last byte, 31 bits from there) modulo 1,000,000.
std::string totp_code(std::span<const std::uint8_t> key, std::uint64_t counter);

// The code and seconds left at `unix_secs` (negative taken as 0).
PairCode pair_code_at(std::span<const std::uint8_t> key, std::int64_t unix_secs);

// The code of pairsecret.json at `unix_secs`: none unless the file's "email"
// equals `email` byte for byte and its "secret" is hexadecimal.
std::optional<PairCode> pair_code_for(const std::filesystem::path& dir, std::string_view email,
                                      std::int64_t unix_secs);

// pair_code_for at the present Unix time.
std::optional<PairCode> current_pair_code(const std::filesystem::path& dir, std::string_view email);

// {"code": "<six digits>", "seconds_left": n} or {"code": null}. Signed out
// gives null without a request; without a usable secret the device registers
// (the new secret saved; errors ignored) and tries once more. Never fails.
std::string my_pair_code_json(const std::filesystem::path& dir, std::string_view base, const LocalDeviceInfo& info);

// The job behind get_my_pair_code: my_pair_code_json in `location` (unset
// members: config_dir() and account_api_base()), with this computer's
// device information.
std::string get_my_pair_code_job(const AccountLocation& location = {});

}  // namespace bw
