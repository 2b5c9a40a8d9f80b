// Readable gtest output for the crossing logic's output lists.
#pragma once

#include <ostream>
#include <type_traits>
#include <variant>

#include "engine/controller_pump.h"
#include "engine/pump_message.h"

namespace bw::pump {

// gtest finds this overload by argument-dependent lookup in bw::pump, so a failed comparison of
// PumpMessage values or lists prints each message in words rather than as raw bytes.
inline void PrintTo(const PumpMessage& m, std::ostream* os) {
  std::visit(
      [os](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // The three kinds the crossing logic emits directly are spelled out here; every other
        // alternative is treated as a reply and printed through describe_reply.
        if constexpr (std::is_same_v<V, WarpCursor>) {
          *os << "WarpCursor(" << v.x << ", " << v.y << ")";
        } else if constexpr (std::is_same_v<V, SetSwallow>) {
          *os << "SetSwallow(" << (v.on ? "true" : "false") << ")";
        } else if constexpr (std::is_same_v<V, Note>) {
          *os << "Note(\"" << v.text << "\")";
        } else {
          *os << describe_reply(v);
        }
      },
      m);
}

}  // namespace bw::pump
