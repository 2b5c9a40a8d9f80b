/*
 * Checks the application's version text and builds the fixed context the shell starts from.
 * is_semantic_version first cuts off build metadata after the first '+', then a pre-release after
 * the first '-' in what is left, and checks each of them as dot-separated identifiers. What
 * remains must be exactly three numbers. app_context fills in the identity from the compiled-in
 * version and bundle id, fails on a version that is not semantic, and describes the two windows.
 */
#include "shell/app_context.h"

#include "foundation/app_version.h"
#include "shell/app_state.h"

namespace bw {

namespace {

// A number part must be all ASCII digits with no leading zero: "0" and "10" pass, while "01" and
// "" fail.
bool is_number(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return part.size() == 1 || part.front() != '0';
}

// Each dot-separated part must be non-empty and use only letters, digits and '-'. So "rc.1"
// passes, but "rc..1", a trailing dot or "rc_1" fail. Leading zeros are allowed here, unlike in
// the core numbers.
bool is_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool is_semantic_version(std::string_view text) {
  std::string_view core = text;
  // '+' is split off before '-', so a hyphen inside build metadata, as in "1.2.3+build-7", is not
  // mistaken for the start of a pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    if (!is_identifiers(core.substr(plus + 1))) return false;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    if (!is_identifiers(core.substr(dash + 1))) return false;
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return false;
  const auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  return is_number(core.substr(0, d1)) && is_number(core.substr(d1 + 1, d2 - d1 - 1)) && is_number(core.substr(d2 + 1));
}

Result<AppContext> app_context() {
  AppContext context;
  context.product_name = "Brindlewave";
  context.version = std::string(APP_VERSION);
  context.identifier = std::string(BUNDLE_ID);
  if (!is_semantic_version(context.version)) {
    return fail(ErrorKind::InvalidData, "the version \"" + context.version + "\" is not a semantic version");
  }

  WindowDefinition main_window;
  main_window.label = "main";
  main_window.page = "shell.html";
  main_window.title = "Brindlewave";
  main_window.width = 880;
  main_window.height = 640;
  main_window.overlay_title_bar = true;
  main_window.title_hidden = true;

  WindowDefinition float_window;
  float_window.label = "float";
  float_window.page = "float.html";
  float_window.title = "Brindlewave 状态";
  float_window.width = 336;
  float_window.height = 248;
  float_window.visible = false;
  float_window.decorations = false;
  float_window.transparent = true;
  float_window.always_on_top = true;
  float_window.skip_taskbar = true;

  context.windows = {main_window, float_window};
  return context;
}

}  // namespace bw
