// The embedded pages as the shell serves them: a lookup by path that unpacks
// the stored bytes on each request, and the content type of a path.
//
// Read-only after construction; any thread may call it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "shell/gtk/embedded_files.h"

namespace bw {

class PageTable {
 public:
  explicit PageTable(std::span<const EmbeddedFile> files) : files_(files) {}

  // The unpacked bytes of the file at `path` ("/shell.html"); a path not in
  // the table fails with "not found", a stored file that does not unpack to
  // its recorded size with invalid data.
  Result<std::string> read(std::string_view path) const;

  static std::string_view content_type(std::string_view path);

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace bw
