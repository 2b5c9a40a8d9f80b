// The screen page's input records ("m,<fx>,<fy>", "b,<button>,<down>",
// "w,<dx>,<dy>", "k,<vk>,<down>,<mods>"). Pure functions, any thread. (The
// screen_frame reply is made by the engine when a frame arrives:
// engine/screen/latest_screen_frame.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/screen_cell_access.h"

namespace bw {

// One number of a record: the whole piece as a decimal number (sign,
// digits, fraction, exponent) or inf, infinity, nan in any letter case; no
// white space anywhere. None when it is not one.
std::optional<double> parse_record_number(std::string_view piece);

// A number as an unsigned integer of `max`: fraction truncated, below 0 and
// NaN give 0, above `max` gives `max`.
std::uint32_t saturate_to(double value, std::uint32_t max);

// The record, or none when the kind is unknown or a needed number is missing,
// invalid or not finite. Pieces after the needed ones are ignored.
std::optional<ScreenInputRecord> parse_screen_input(std::string_view spec);

}  // namespace bw
