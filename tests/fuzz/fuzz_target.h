// Every fuzz target lives in one program (fuzz_main.cpp), linked once; the
// program runs the target named by how it was started: build/…/fuzz_<name>
// is a link to it. A target is written as
//   BW_FUZZ_TARGET(name) { … data, size … }
#pragma once

#include <cstddef>
#include <cstdint>

namespace bw::fuzz {

using Target = int (*)(const std::uint8_t* data, std::size_t size);

// Adds a target under its name (run from static initialisation).
bool add_target(const char* name, Target target);

}  // namespace bw::fuzz

#define BW_FUZZ_TARGET(name)                                                          \
  static int bw_fuzz_target_##name(const std::uint8_t* data, std::size_t size);       \
  [[maybe_unused]] static const bool bw_fuzz_added_##name =                           \
      ::bw::fuzz::add_target(#name, bw_fuzz_target_##name);                           \
  static int bw_fuzz_target_##name(const std::uint8_t* data, std::size_t size)
