/*
 * Serves the embedded pages. read finds a file by exact path in the span given at construction and
 * Brotli-decompresses its stored bytes into a buffer of the recorded size. content_type maps the
 * path's suffix to a MIME type.
 */
#include "shell/gtk/page_table.h"

#include <brotli/decode.h>

namespace bw {

Result<std::string> PageTable::read(std::string_view path) const {
  for (const EmbeddedFile& file : files_) {
    if (file.path != path) continue;
    // The buffer is exactly the recorded size. A stream that needs more room fails to decode, and
    // one that yields fewer bytes fails the size check, so a short result is never returned.
    std::string out(file.size, '\0');
    std::size_t decoded = out.size();
    const auto result = BrotliDecoderDecompress(file.stored.size(), file.stored.data(), &decoded,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
      return fail(ErrorKind::InvalidData, "embedded page does not unpack: " + std::string(path));
    }
    return out;
  }
  return fail(ErrorKind::Other, "not found");
}

std::string_view PageTable::content_type(std::string_view path) {
  struct Type {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".png", "image/png"},
      {".svg", "image/svg+xml"},               {".json", "application/json"},
  };
  // The first matching suffix wins. Matching is case-sensitive, so "/logo.PNG", like "/" or
  // "/font.woff2", falls back to octet-stream.
  for (const Type& t : kTypes) {
    if (path.ends_with(t.suffix)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace bw
