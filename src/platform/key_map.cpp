#include "platform/key_map.h"

namespace bw {

const std::array<KeyMapEntry, 105> KEY_MAP = {{
    // Letters A S D F H G Z X C V B Q W E R Y T O U I P L J K N M.
    {0, 0, 65}, {1, 0, 83}, {2, 0, 68}, {3, 0, 70}, {4, 0, 72}, {5, 0, 71}, {6, 0, 90},
    {7, 0, 88}, {8, 0, 67}, {9, 0, 86}, {11, 0, 66}, {12, 0, 81}, {13, 0, 87}, {14, 0, 69},
    {15, 0, 82}, {16, 0, 89}, {17, 0, 84}, {31, 0, 79}, {32, 0, 85}, {34, 0, 73}, {35, 0, 80},
    {37, 0, 76}, {38, 0, 74}, {40, 0, 75}, {45, 0, 78}, {46, 0, 77},
    // Main-row digits 1 2 3 4 6 5 9 7 8 0.
    {18, 0, 49}, {19, 0, 50}, {20, 0, 51}, {21, 0, 52}, {22, 0, 54}, {23, 0, 53}, {25, 0, 57},
    {26, 0, 55}, {28, 0, 56}, {29, 0, 48},
    // Space, return, escape, tab, backspace, forward delete, arrows.
    {49, 0, 32}, {36, 0, 13}, {53, 0, 27}, {48, 0, 9}, {51, 0, 8}, {117, 0, 46}, {123, 0, 37},
    {124, 0, 39}, {125, 0, 40}, {126, 0, 38},
    // F1 to F12.
    {122, 0, 112}, {120, 0, 113}, {99, 0, 114}, {118, 0, 115}, {96, 0, 116}, {97, 0, 117},
    {98, 0, 118}, {100, 0, 119}, {101, 0, 120}, {109, 0, 121}, {103, 0, 122}, {111, 0, 123},
    // Minus, equals, comma, period, slash, semicolon, quote, brackets, backslash, grave.
    {27, 0, 189}, {24, 0, 187}, {43, 0, 188}, {47, 0, 190}, {44, 0, 191}, {41, 0, 186},
    {39, 0, 222}, {33, 0, 219}, {30, 0, 221}, {42, 0, 220}, {50, 0, 192},
    // Help (as insert), home, page up, end, page down, caps lock.
    {114, 0, 45}, {115, 0, 36}, {116, 0, 33}, {119, 0, 35}, {121, 0, 34}, {57, 0, 20},
    // F13 to F16.
    {105, 0, 124}, {107, 0, 125}, {113, 0, 126}, {106, 0, 127},
    // Keypad 0 to 9.
    {82, 0, 96}, {83, 0, 97}, {84, 0, 98}, {85, 0, 99}, {86, 0, 100}, {87, 0, 101}, {88, 0, 102},
    {89, 0, 103}, {91, 0, 104}, {92, 0, 105},
    // Keypad decimal, multiply, plus, minus, divide, enter, clear (as num lock), equals.
    {65, 0, 110}, {67, 0, 106}, {69, 0, 107}, {78, 0, 109}, {75, 0, 111}, {76, 0, 13},
    {71, 0, 144}, {81, 0, 187},
    // Left/right shift, control, option, command.
    {56, 0, 16}, {60, 0, 16}, {59, 0, 17}, {62, 0, 17}, {58, 0, 18}, {61, 0, 18}, {55, 0, 91},
    {54, 0, 91},
}};

std::optional<std::uint32_t> protocol_code_for_mac(std::uint16_t mac_code) {
  for (const auto& row : KEY_MAP) {
    if (row.mac_code == mac_code) return row.protocol_code;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> mac_code_for_protocol(std::uint32_t protocol_code) {
  for (const auto& row : KEY_MAP) {
    if (row.protocol_code == protocol_code) return row.mac_code;
  }
  return std::nullopt;
}

}  // namespace bw
