// The one error type of the system: a kind that callers branch on and an
// English text that is shown or logged. Failures are values: every fallible
// operation returns Result<T> (std::expected<T, Error>); no exception crosses a
// library boundary.
//
// Plain data; safe to copy and use from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace bw {

enum class ErrorKind {
  TimedOut,
  WouldBlock,
  PermissionDenied,
  InvalidData,
  InvalidInput,
  UnexpectedEnd,
  AddressInUse,
  BrokenPipe,
  NotFound,
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Success or an error, for operations without a value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error{kind, std::move(text)});
}

// The kind that matches an errno value (EAGAIN -> WouldBlock, ETIMEDOUT ->
// TimedOut, EPIPE -> BrokenPipe, ...; anything unlisted is Other).
ErrorKind error_kind_from_errno(int err);

// An error for a failed system call: the errno's kind and the system's own
// text followed by " (os error <n>)", e.g. "Connection refused (os error 111)".
// Callers further down branch on words of that text ("refused", "timed out").
Error error_from_errno(int err);

// The kind's lower-case name, for logs ("timed out", "would block", ...).
std::string_view error_kind_name(ErrorKind kind);

}  // namespace bw
