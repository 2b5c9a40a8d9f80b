/*
 * Maps errno values onto the ErrorKind set, builds Error values whose text carries the system
 * message and the errno number, and gives each kind a lower-case name for logs.
 */
#include "foundation/error.h"
#include "foundation/system_calls.h"

#include <cerrno>
#include <cstring>

namespace bw {

ErrorKind error_kind_from_errno(int err) {
  switch (err) {
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    // A non-blocking operation still in progress is treated like one that would block.
    case EINPROGRESS:
      return ErrorKind::WouldBlock;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case EADDRINUSE:
      return ErrorKind::AddressInUse;
    case EPIPE:
      return ErrorKind::BrokenPipe;
    case ENOENT:
      return ErrorKind::NotFound;
    default:
      return ErrorKind::Other;
  }
}

Error error_from_errno(int err) {
  // E.g. ENOENT gives kind NotFound and the system's text for it followed by " (os error <n>)".
  return Error{error_kind_from_errno(err), system_error_text(err) + " (os error " + std::to_string(err) + ")"};
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::WouldBlock: return "would block";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::UnexpectedEnd: return "unexpected end";
    case ErrorKind::AddressInUse: return "address in use";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::Other: return "other";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "other";
}

}  // namespace bw
