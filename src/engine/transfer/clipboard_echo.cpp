#include "engine/transfer/clipboard_echo.h"

#include <algorithm>

#include "foundation/engine_log.h"
#include "foundation/text.h"
#include "platform/pasteboard.h"

namespace bw {

EchoCell<std::optional<std::string>> APPLIED_CLIP_TEXT;
EchoCell<std::vector<std::string>> APPLIED_CLIP_FILES;
EchoCell<std::optional<Digest>> APPLIED_CLIP_DIGEST;

std::optional<std::string> path_to_text(std::string_view path) {
  // Components as a path walk sees them: empty ones (repeated or trailing
  // slashes) and "." do not count.
  std::string_view last;
  bool any = false;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    at = slash + 1;
  }
  if (!any || last == "..") return std::nullopt;
  return utf8_lossy(last);
}

void apply_clipboard_text(std::string_view text) {
  std::lock_guard lock(APPLIED_CLIP_TEXT.mutex);
  APPLIED_CLIP_TEXT.value = std::string(text);
}

void apply_clipboard_files(const std::vector<std::string>& paths) {
  if (pasteboard_write_file_urls(paths)) {
    std::vector<std::string> names;
    for (const auto& path : paths) {
      if (auto name = path_to_text(path)) names.push_back(std::move(*name));
    }
    std::sort(names.begin(), names.end());
    std::lock_guard lock(APPLIED_CLIP_FILES.mutex);
    APPLIED_CLIP_FILES.value = std::move(names);
  }
  elog_append("files received: " + std::to_string(paths.size()) + " file(s) saved to Downloads/Brindlewave");
}

void apply_clipboard_image(std::span<const std::uint8_t> png) {
  if (pasteboard_write_png(std::vector<std::uint8_t>(png.begin(), png.end()))) {
    const Digest digest = sha256_digest(png);
    std::lock_guard lock(APPLIED_CLIP_DIGEST.mutex);
    APPLIED_CLIP_DIGEST.value = digest;
  }
  elog_append("clipboard image received: " + std::to_string(png.size()) +
              " bytes applied to the local clipboard");
}

bool is_echo_of_applied_text(std::string_view text) {
  std::lock_guard lock(APPLIED_CLIP_TEXT.mutex);
  if (!APPLIED_CLIP_TEXT.value || *APPLIED_CLIP_TEXT.value != text) return false;
  APPLIED_CLIP_TEXT.value.reset();
  return true;
}

bool is_echo_of_applied_files(const std::vector<std::string>& paths) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& path : paths) keys.push_back(path_to_text(path).value_or(utf8_lossy(path)));
  std::sort(keys.begin(), keys.end());
  std::lock_guard lock(APPLIED_CLIP_FILES.mutex);
  if (APPLIED_CLIP_FILES.value.empty() || APPLIED_CLIP_FILES.value != keys) return false;
  APPLIED_CLIP_FILES.value.clear();
  return true;
}

bool is_echo_of_applied_image(const Digest& digest) {
  std::lock_guard lock(APPLIED_CLIP_DIGEST.mutex);
  if (!APPLIED_CLIP_DIGEST.value || *APPLIED_CLIP_DIGEST.value != digest) return false;
  APPLIED_CLIP_DIGEST.value.reset();
  return true;
}

}  // namespace bw
