// Files built into the program at build time: the page table (every file of
// the pages folder, Brotli-compressed, keyed by its path below that folder
// with a leading "/"), the application icon (a PNG, stored as is) and the
// page-side API script the shell injects into its own pages.
//
// The definitions are generated sources: the page table comes from its own
// library (the program links the one built from web/), so a test program can
// carry another table with the same code. Everything is constant data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bw {

struct EmbeddedFile {
  std::string_view path;                // "/shell.html"
  std::span<const std::uint8_t> stored;  // Brotli-compressed bytes
  std::size_t size = 0;                  // unpacked size
};

std::span<const EmbeddedFile> embedded_pages();
std::span<const std::uint8_t> app_icon_png();
std::string_view page_api_script();

}  // namespace bw
