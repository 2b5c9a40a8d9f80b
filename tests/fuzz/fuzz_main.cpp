// The one fuzz program: picks its target from the name it was started under
// (fuzz_<name>, see fuzz_target.h) before libFuzzer runs it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz/fuzz_target.h"

namespace bw::fuzz {
namespace {

// A function-local static, so the map exists before any file's static initialisation calls
// add_target, whatever order those files run in.
std::map<std::string, Target>& targets() {
  static std::map<std::string, Target> all;
  return all;
}

Target g_chosen = nullptr;

}  // namespace

bool add_target(const char* name, Target target) {
  // On a duplicate name emplace keeps the first target and ignores the later one, yet still
  // returns true.
  targets().emplace(name, target);
  return true;
}

}  // namespace bw::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* program = *argc > 0 ? (*argv)[0] : "";
  const char* slash = std::strrchr(program, '/');
  std::string name = slash != nullptr ? slash + 1 : program;
  // For example, started as build/x/fuzz_json, the name becomes "json"; a name without the prefix
  // is looked up unchanged.
  if (name.starts_with("fuzz_")) name.erase(0, 5);
  const auto& all = bw::fuzz::targets();
  const auto found = all.find(name);
  if (found == all.end()) {
    std::fprintf(stderr, "no fuzz target '%s': start this program as fuzz_<target>, one of:", name.c_str());
    for (const auto& [known, target] : all) std::fprintf(stderr, " %s", known.c_str());
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  bw::fuzz::g_chosen = found->second;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Relies on LLVMFuzzerInitialize having set g_chosen first.
  return bw::fuzz::g_chosen(data, size);
}
