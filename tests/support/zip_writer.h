// Writes small zip archives (stored, no compression) for tests: regular
// files, folders and symbolic links with Unix modes, under any names at all,
// including names no honest archive holds ("../x", "/abs"), so unpacking can
// be tested against them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bw::test {

struct ZipEntry {
  enum class Kind { File, Directory, Symlink };
  std::string name;  // as stored; folders end with '/'
  std::string data;  // file content, or the link's target
  Kind kind = Kind::File;
  std::uint32_t mode = 0755;
};

// The whole archive as bytes.
std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace bw::test
