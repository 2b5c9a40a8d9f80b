// The fixed description the shell is built from: the application's identity
// and version and its two windows ("main" shown at start, "float" hidden).
// Plain data, built once at start on the context thread, read-only after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace bw {

struct WindowDefinition {
  std::string label;
  std::string page;   // relative to the embedded pages
  std::string title;
  std::uint32_t width = 0;   // inner size, logical pixels
  std::uint32_t height = 0;
  bool visible = true;
  bool decorations = true;
  bool overlay_title_bar = false;  // transparent title bar over the content
  bool title_hidden = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  bool focused = true;
  bool shadow = true;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
};

// True for a semantic version: three numbers without leading zeros, an
// optional pre-release after '-' and build after '+' (dot-separated
// identifiers of letters, digits and '-').
bool is_semantic_version(std::string_view text);

// The application's context; fails when the version is not semantic.
Result<AppContext> app_context();

}  // namespace bw
