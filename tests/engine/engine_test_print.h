// Readable gtest output for the crossing logic's output lists.
#pragma once

#include <ostream>
#include <type_traits>
#include <variant>

#include "engine/pump_message.h"

namespace bw::pump {

inline void PrintTo(const PumpMessage& m, std::ostream* os) {
  std::visit(
      [os](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, WarpCursor>) {
          *os << "WarpCursor(" << v.x << ", " << v.y << ")";
        } else if constexpr (std::is_same_v<V, SetSwallow>) {
          *os << "SetSwallow(" << (v.on ? "true" : "false") << ")";
        } else if constexpr (std::is_same_v<V, Note>) {
          *os << "Note(\"" << v.text << "\")";
        } else {
          std::visit(
              [os](const auto& p) {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, msg::MouseMove>) {
                  *os << "MouseMove(" << p.dx << ", " << p.dy << ")";
                } else if constexpr (std::is_same_v<P, msg::MouseWheel>) {
                  *os << "MouseWheel(" << p.dx << ", " << p.dy << ")";
                } else if constexpr (std::is_same_v<P, msg::FocusEnter>) {
                  *os << "FocusEnter(" << p.x << ", " << p.y << ")";
                } else if constexpr (std::is_same_v<P, msg::Key>) {
                  *os << "Key(" << p.code << (p.pressed ? " down" : " up") << ", mods " << int(p.modifiers) << ")";
                } else if constexpr (std::is_same_v<P, msg::MouseButton>) {
                  *os << "MouseButton(" << int(p.button) << (p.pressed ? " down" : " up") << ")";
                } else {
                  *os << "PeerMessage kind " << int(message_kind(PeerMessage{p}));
                }
              },
              v);
        }
      },
      m);
}

}  // namespace bw::pump
