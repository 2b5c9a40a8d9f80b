// How GoogleTest shows the transport's values in failure messages.
#pragma once

#include <ostream>

#include "foundation/error.h"
#include "transport/frame_codec.h"

namespace bw {

inline void PrintTo(const Error& e, std::ostream* os) { *os << "Error{" << error_kind_name(e.kind) << ", \"" << e.text << "\"}"; }

inline void PrintTo(const FrameError& e, std::ostream* os) { *os << "FrameError{" << fmt_frame_error(e) << "}"; }

}  // namespace bw
