#include "platform/key_map.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace bw {
namespace {

TEST(KeyMap, EveryMacCodeOnceAndRowsWellFormed) {
  std::set<std::uint16_t> mac_codes;
  for (const auto& row : KEY_MAP) {
    EXPECT_TRUE(mac_codes.insert(row.mac_code).second) << row.mac_code;
    EXPECT_EQ(row.reserved, 0);
  }
  EXPECT_EQ(mac_codes.size(), 105u);
}

TEST(KeyMap, ProtocolCodesThatOccurTwice) {
  std::map<std::uint32_t, int> count;
  for (const auto& row : KEY_MAP) ++count[row.protocol_code];
  std::set<std::uint32_t> twice;
  for (const auto& [code, n] : count) {
    if (n > 1) {
      EXPECT_EQ(n, 2) << code;
      twice.insert(code);
    }
  }
  EXPECT_EQ(twice, (std::set<std::uint32_t>{13, 16, 17, 18, 91, 187}));
}

TEST(KeyMap, BothDirections) {
  struct Case {
    std::uint16_t mac;
    std::uint32_t protocol;
    std::uint16_t back;  // what injection picks for `protocol`
  };
  const Case cases[] = {
      {0, 65, 0},      // A
      {46, 77, 46},    // M, the last letter row
      {29, 48, 29},    // main-row 0
      {36, 13, 36},    // return
      {76, 13, 36},    // keypad enter: injection picks return
      {24, 187, 24},   // '='
      {81, 187, 24},   // keypad '=': injection picks '='
      {56, 16, 56},    // left shift
      {60, 16, 56},    // right shift -> left
      {62, 17, 59},    // right control -> left
      {61, 18, 58},    // right option -> left
      {54, 91, 55},    // right command -> left
      {114, 45, 114},  // help as insert
      {71, 144, 71},   // clear as num lock
      {57, 20, 57},    // caps lock
      {106, 127, 106}, // F16
      {111, 123, 111}, // F12
      {92, 105, 92},   // keypad 9
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol_code_for_mac(c.mac), c.protocol) << c.mac;
    EXPECT_EQ(mac_code_for_protocol(c.protocol), c.back) << c.protocol;
  }
}

TEST(KeyMap, CodesNotInTheTable) {
  for (std::uint16_t mac : {10, 63, 64, 127, 200}) EXPECT_EQ(protocol_code_for_mac(mac), std::nullopt) << mac;
  for (std::uint32_t code : {0u, 92u, 160u, 161u, 162u, 163u, 164u, 165u, 0x10000u + 65u}) {
    EXPECT_EQ(mac_code_for_protocol(code), std::nullopt) << code;
  }
}

}  // namespace
}  // namespace bw
