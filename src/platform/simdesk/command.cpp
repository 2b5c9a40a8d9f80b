// The simulated desktop's one control function and its command language.
//
//   int bw_simdesk_command(const char* cmd, char* out, size_t out_len, size_t* reply_len)
//
// Runs the command text (one command per line; several lines run in order and
// their replies are joined by newlines, stopping at the first error), keeps
// the reply for the calling thread, copies it NUL-terminated into `out` (cut to
// out_len - 1 bytes) and stores its full length in `reply_len`. Returns 0 on
// success, 1 when a command failed (the reply then begins "error: "). Called
// with cmd NULL it runs nothing and hands out the calling thread's last reply
// again, so a caller whose buffer was too small can fetch it whole.
//
// The commands are listed in docs/architecture.md ("The simulated desktop's
// commands"); `help` prints them too.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/simdesk/desk.h"

using namespace simdesk;

namespace {

// Carries a failure message up from any depth of parsing to run_command, which turns it into an
// "error: ..." line and runs no further lines. Because it is a distinct type, run_command can add
// the offending line to these errors, while other exceptions are reported with their what() alone.
struct CommandError {
  std::string text;
};

[[noreturn]] void error(const std::string& text) { throw CommandError{text}; }

// Words separated by white space (a word can be megabytes of hexadecimal).
std::vector<std::string> split(const std::string& line) {
  // Any run of isspace characters separates words, and leading or trailing space yields no empty
  // words: "  a  b " becomes {"a", "b"}.
  std::vector<std::string> words;
  std::size_t at = 0;
  for (;;) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])) != 0) ++at;
    if (at == line.size()) return words;
    std::size_t end = at;
    while (end < line.size() && std::isspace(static_cast<unsigned char>(line[end])) == 0) ++end;
    words.emplace_back(line, at, end - at);
    at = end;
  }
}

const std::string& arg(const std::vector<std::string>& w, std::size_t i) {
  // An index past the end raises "missing argument" instead of reading out of range, so commands
  // can ask for words without checking the count first.
  if (i >= w.size()) error("missing argument");
  return w[i];
}

double number(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole word must be consumed: "12" gives 12, while "12px" stops at 'p' and is refused. The
  // empty word needs its own check because strtod leaves end at the start, which is also the end
  // of an empty string.
  if (text.empty() || end != text.c_str() + text.size()) error("not a number: " + text);
  return value;
}

long integer(const std::string& text, long lo, long hi) {
  char* end = nullptr;
  // Base 0 lets strtol read decimal, 0x-prefixed hexadecimal and 0-prefixed octal, so "0xff" and
  // "255" both give 255 and "010" gives 8. Both ends of the range are inclusive.
  const long value = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || end != text.c_str() + text.size() || value < lo || value > hi) {
    error("not an integer in range: " + text);
  }
  return value;
}

bool on_off(const std::string& text) {
  if (text == "on") return true;
  if (text == "off") return false;
  error("expected on or off: " + text);
}

std::string hex(const std::uint8_t* bytes, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    // Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::vector<std::uint8_t> unhex(const std::string& text) {
  auto value = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    error("not hexadecimal: " + text);
  };
  // An odd length is refused before any digit is read. Both cases of a-f are accepted, and any
  // other character aborts the whole command. An empty string gives an empty vector.
  if (text.size() % 2 != 0) error("odd-length hexadecimal: " + text);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(value(text[i]) * 16 + value(text[i + 1])));
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Newlines go only between lines, with none at the end. An empty list gives "", and a single
    // line comes back unchanged.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// This is the reply to help. Keep it in step with the cmd_ functions below, which decide what each
// command actually accepts.
const char* kHelp =
    "reset | objects | help\n"
    "perm | perm listen|post|screen on|off | perm answer listen|post allow|deny\n"
    "pointer | pointer set X Y | pointer warp-fail on|off\n"
    "journal | journal take | journal clear | journal time on|off\n"
    "events fail none|all|mouse|keyboard|scroll|null...\n"
    "tap | tap create auto|ok|fail | tap late on|off | tap disable-all | tap stop-runloops\n"
    "tap timeout-ms N | tap create-delay-ms N\n"
    "feed TYPE [x=X] [y=Y] [flags=F] [key=K] [button=B] [dx=D] [dy=D] [wheel1=W] [wheel2=W]\n"
    "screen | screen size W H | screen padding N | screen fill B G R A | screen pixel X Y B G R A\n"
    "screen rect X Y W H B G R A | screen pattern SEED\n"
    "screen capture-fail on|off | screen id N | screen numbers VENDOR MODEL SERIAL\n"
    "screen uuid-fail on|off | screen uuid-barrier N | screen uuid-calls\n"
    "pasteboard | pasteboard text | pasteboard png | pasteboard files | pasteboard clear\n"
    "pasteboard set-text TEXT | pasteboard set-text-hex HEX | pasteboard set-png-hex [HEX]\n"
    "pasteboard set-files PATH... (@nil, @noutf8) | pasteboard set-files-hex HEX...\n"
    "pasteboard set-png-file PATH | pasteboard png-file PATH\n"
    "pasteboard fail-writes on|off | pasteboard unavailable on|off";

std::uint32_t event_type(const std::string& name) {
  static const std::pair<const char*, std::uint32_t> kNames[] = {
      {"null", 0},   {"ldown", 1},  {"lup", 2},    {"rdown", 3},  {"rup", 4},     {"move", 5},   {"ldrag", 6},
      {"rdrag", 7},  {"keydown", 10}, {"keyup", 11}, {"flags", 12}, {"scroll", 22}, {"odown", 25}, {"oup", 26}};
  for (const auto& [n, t] : kNames) {
    if (name == n) return t;
  }
  // A name not in the table is read as an integer, so a numeric code is accepted as well as a
  // name, up to any 32-bit unsigned value.
  return static_cast<std::uint32_t>(integer(name, 0, 0xFFFFFFFFL));
}

std::string cmd_feed(const std::vector<std::string>& w) {
  const std::uint32_t type = event_type(arg(w, 1));
  std::map<std::string, double> values;
  static const char* kKeys[] = {"x", "y", "flags", "key", "button", "dx", "dy", "wheel1", "wheel2"};
  // Each word after the type must be name=value, with a name from kKeys and a value that number
  // accepts; a repeated name keeps its last value. The presence of x and y is passed separately,
  // so an absent coordinate is distinguishable from 0.
  for (std::size_t i = 2; i < w.size(); ++i) {
    const auto eq = w[i].find('=');
    if (eq == std::string::npos) error("expected name=value: " + w[i]);
    const std::string key = w[i].substr(0, eq);
    if (std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return key == k; }) == std::end(kKeys)) {
      error("unknown field: " + key);
    }
    values[key] = number(w[i].substr(eq + 1));
  }
  const bool passed = feed_event(type, values, values.contains("x"), values.contains("y"));
  return passed ? "passed" : "swallowed";
}

std::string cmd_objects(Desk& d) {
  std::map<std::string, long> kinds;
  long live = 0;
  // Only objects marked counted go into live and the per-kind tallies. The kinds come out in map
  // order, sorted by name, as in "kinds=a:1,b:2". The bad_ and no_pool counters are printed as
  // they stand.
  for (Object* o : d.objects) {
    if (!o->counted) continue;
    ++live;
    ++kinds[kind_name(o->kind)];
  }
  std::string out = "live=" + std::to_string(live) + " bad_releases=" + std::to_string(d.bad_releases) +
                    " bad_uses=" + std::to_string(d.bad_uses) + " bad_messages=" + std::to_string(d.bad_messages) +
                    " no_pool=" + std::to_string(d.no_pool_autoreleases);
  if (!kinds.empty()) {
    out += " kinds=";
    bool first = true;
    for (const auto& [k, n] : kinds) {
      out += (first ? "" : ",") + k + ":" + std::to_string(n);
      first = false;
    }
  }
  if (!d.last_bad.empty()) out += " last_bad=" + d.last_bad;
  return out;
}

std::string cmd_perm(Desk& d, const std::vector<std::string>& w) {
  if (w.size() == 1) {
    // The three grants print as 1 or 0 (std::to_string of a bool), followed by the two request
    // counters and the two stored answers as allow or deny. Only listen and post have an answer.
    return "listen=" + std::to_string(d.listen) + " post=" + std::to_string(d.post) +
           " screen=" + std::to_string(d.screen) + " listen_requests=" + std::to_string(d.listen_requests) +
           " post_requests=" + std::to_string(d.post_requests) + " listen_answer=" +
           (d.listen_answer ? "allow" : "deny") + " post_answer=" + (d.post_answer ? "allow" : "deny");
  }
  if (w[1] == "answer") {
    const std::string& which = arg(w, 2);
    const std::string& answer = arg(w, 3);
    if (answer != "allow" && answer != "deny") error("expected allow or deny: " + answer);
    if (which == "listen") {
      d.listen_answer = answer == "allow";
    } else if (which == "post") {
      d.post_answer = answer == "allow";
    } else {
      error("unknown permission: " + which);
    }
    return "";
  }
  // Any second word other than "answer" is taken as a permission name. The on/off value is checked
  // before the name, so "perm bogus maybe" reports the value error.
  const bool value = on_off(arg(w, 2));
  if (w[1] == "listen") {
    d.listen = value;
  } else if (w[1] == "post") {
    d.post = value;
  } else if (w[1] == "screen") {
    d.screen = value;
  } else {
    error("unknown permission: " + w[1]);
  }
  return "";
}

std::string cmd_pointer(Desk& d, const std::vector<std::string>& w) {
  // set stores x before it parses y, so when y is rejected the new x stays in place.
  if (w.size() == 1) return format_number(d.pointer_x) + " " + format_number(d.pointer_y);
  if (w[1] == "set") {
    d.pointer_x = number(arg(w, 2));
    d.pointer_y = number(arg(w, 3));
    return "";
  }
  if (w[1] == "warp-fail") {
    d.warp_fail = on_off(arg(w, 2));
    return "";
  }
  error("unknown pointer command: " + w[1]);
}

std::string cmd_journal(Desk& d, const std::vector<std::string>& w) {
  // The joined journal is built first, so take can still return it after clearing. take returns
  // and empties it, clear only empties it, and a bare journal only reads it.
  std::string out = join_lines(d.journal);
  if (w.size() == 1) return out;
  if (w[1] == "take" || w[1] == "clear") {
    d.journal.clear();
    return w[1] == "take" ? out : "";
  }
  if (w[1] == "time") {
    d.journal_time = on_off(arg(w, 2));
    return "";
  }
  error("unknown journal command: " + w[1]);
}

std::string cmd_events(Desk& d, const std::vector<std::string>& w) {
  if (arg(w, 1) != "fail") error("unknown events command: " + w[1]);
  std::set<std::string> fail;
  for (std::size_t i = 2; i < w.size(); ++i) {
    const std::string& what = w[i];
    if (what == "none") continue;
    if (what != "all" && what != "mouse" && what != "keyboard" && what != "scroll" && what != "null") {
      error("unknown event class: " + what);
    }
    fail.insert(what);
  }
  // This count check comes after the loop, so a bad class name is reported before a missing one.
  // "events fail none" gives an empty set. The new set replaces the old one only once every word
  // has passed.
  if (w.size() < 3) error("missing argument");
  d.fail_create = std::move(fail);
  return "";
}

std::string cmd_tap(Desk& d, const std::vector<std::string>& w) {
  if (w.size() == 1) {
    std::vector<std::string> lines;
    char mask[32];
    for (TapPort* tap : d.taps) {
      // Each tap is printed with its mask in hexadecimal, and enabled and looped as 1 or 0; looped
      // means a run loop is attached.
      std::snprintf(mask, sizeof mask, "0x%llx", static_cast<unsigned long long>(tap->mask));
      lines.push_back("tap serial=" + std::to_string(tap->serial) + " enabled=" + std::to_string(tap->enabled) +
                      " looped=" + std::to_string(tap->run_loop != nullptr) + " mask=" + mask);
    }
    return join_lines(lines);
  }
  const std::string& what = w[1];
  if (what == "create") {
    const std::string& mode = arg(w, 2);
    if (mode == "auto") {
      d.tap_create = Desk::TapCreate::Auto;
    } else if (mode == "ok") {
      d.tap_create = Desk::TapCreate::Ok;
    } else if (mode == "fail") {
      d.tap_create = Desk::TapCreate::Fail;
    } else {
      error("expected auto, ok or fail: " + mode);
    }
  } else if (what == "late") {
    d.tap_late = on_off(arg(w, 2));
  } else if (what == "disable-all") {
    for (TapPort* tap : d.taps) tap->enabled = false;
  } else if (what == "stop-runloops") {
    stop_run_loops_locked(d);
  } else if (what == "create-delay-ms") {
    // A creation delay may be 0, but a timeout must be at least 1 ms; both are capped at 600000.
    d.tap_create_delay_ms = static_cast<int>(integer(arg(w, 2), 0, 600'000));
  } else if (what == "timeout-ms") {
    d.tap_timeout_ms = static_cast<int>(integer(arg(w, 2), 1, 600'000));
  } else {
    error("unknown tap command: " + what);
  }
  return "";
}

std::string cmd_screen(Desk& d, const std::vector<std::string>& w) {
  if (w.size() == 1) {
    return "id=" + std::to_string(d.display_id) + " w=" + std::to_string(d.width) + " h=" + std::to_string(d.height) +
           " padding=" + std::to_string(d.padding) + " vendor=" + std::to_string(d.vendor) +
           " model=" + std::to_string(d.model) + " serial=" + std::to_string(d.serial);
  }
  const std::string& what = w[1];
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(integer(arg(w, i), 0, 255)); };
  ++d.pixels_version;  // any of these may change what a capture shows
  if (what == "size") {
    const long width = integer(arg(w, 2), 1, 16384);
    const long height = integer(arg(w, 3), 1, 16384);
    d.resize_screen_locked(static_cast<std::size_t>(width), static_cast<std::size_t>(height));
  } else if (what == "padding") {
    d.padding = static_cast<std::size_t>(integer(arg(w, 2), 0, 4096));
  } else if (what == "fill") {
    const std::uint8_t px[4] = {byte(2), byte(3), byte(4), byte(5)};
    // Pixels are 4 bytes in the B G R A order the command takes, so fill copies the same four
    // bytes at every step of 4 through the buffer.
    for (std::size_t i = 0; i < d.pixels.size(); i += 4) std::memcpy(&d.pixels[i], px, 4);
  } else if (what == "rect") {
    // Clipped to the display: a rectangle partly outside paints what is inside.
    const auto x0 = static_cast<std::size_t>(integer(arg(w, 2), 0, 16384));
    const auto y0 = static_cast<std::size_t>(integer(arg(w, 3), 0, 16384));
    const auto rw = static_cast<std::size_t>(integer(arg(w, 4), 0, 16384));
    const auto rh = static_cast<std::size_t>(integer(arg(w, 5), 0, 16384));
    const std::uint8_t px[4] = {byte(6), byte(7), byte(8), byte(9)};
    // Each loop ends at the smaller of the display size and start plus extent. For example, x0=10
    // and rw=20 on a width of 16 paints columns 10 to 15, and a start past the edge paints
    // nothing.
    for (std::size_t y = y0; y < std::min(d.height, y0 + rh); ++y) {
      for (std::size_t x = x0; x < std::min(d.width, x0 + rw); ++x) std::memcpy(&d.pixels[(y * d.width + x) * 4], px, 4);
    }
  } else if (what == "pattern") {
    // Opaque noise that depends on the seed and each pixel's place only.
    const auto seed = static_cast<std::uint32_t>(integer(arg(w, 2), 0, 0xFFFFFFFFL));
    // The seed is mixed with each pixel's index. The low three bytes of the result become B, G and
    // R, with alpha 255, so the same seed and size always give the same image.
    for (std::size_t i = 0; i < d.width * d.height; ++i) {
      std::uint32_t v = static_cast<std::uint32_t>(i) * 2654435761u ^ seed;
      v ^= v >> 15;
      v *= 2246822519u;
      v ^= v >> 13;
      d.pixels[i * 4] = static_cast<std::uint8_t>(v);
      d.pixels[i * 4 + 1] = static_cast<std::uint8_t>(v >> 8);
      d.pixels[i * 4 + 2] = static_cast<std::uint8_t>(v >> 16);
      d.pixels[i * 4 + 3] = 255;
    }
  } else if (what == "pixel") {
    // The allowed range follows the current size, so a coordinate off the display is refused.
    const auto x = static_cast<std::size_t>(integer(arg(w, 2), 0, static_cast<long>(d.width) - 1));
    const auto y = static_cast<std::size_t>(integer(arg(w, 3), 0, static_cast<long>(d.height) - 1));
    const std::uint8_t px[4] = {byte(4), byte(5), byte(6), byte(7)};
    std::memcpy(&d.pixels[(y * d.width + x) * 4], px, 4);
  } else if (what == "capture-fail") {
    d.capture_fail = on_off(arg(w, 2));
  } else if (what == "id") {
    d.display_id = static_cast<std::uint32_t>(integer(arg(w, 2), 0, 0xFFFFFFFFL));
  } else if (what == "numbers") {
    d.vendor = static_cast<std::uint32_t>(integer(arg(w, 2), 0, 0xFFFFFFFFL));
    d.model = static_cast<std::uint32_t>(integer(arg(w, 3), 0, 0xFFFFFFFFL));
    d.serial = static_cast<std::uint32_t>(integer(arg(w, 4), 0, 0xFFFFFFFFL));
  } else if (what == "uuid-fail") {
    d.uuid_fail = on_off(arg(w, 2));
  } else if (what == "uuid-barrier") {
    // A new target resets the arrival count to 0 and wakes every thread waiting on
    // uuid_barrier_cv, so each of them sees the new target.
    d.uuid_barrier_target = static_cast<int>(integer(arg(w, 2), 0, 64));
    d.uuid_barrier_arrived = 0;
    d.uuid_barrier_cv.notify_all();
  } else if (what == "uuid-calls") {
    // This read still bumps pixels_version above, like every other screen subcommand.
    return std::to_string(d.uuid_calls);
  } else {
    error("unknown screen command: " + what);
  }
  return "";
}

// A change made by "someone else" (the user copying in another program).
void replace_board_locked(Desk& d) {
  // Every replacement bumps change_count and empties both the typed items and the file list, so
  // after any set- command only the newly set content remains.
  ++d.change_count;
  d.board_items.clear();
  d.board_files.clear();
}

// PNG data between the pasteboard and files, for images too large for a hex
// argument: "set-png-file PATH" (a copy by another program) and "png-file
// PATH" (the pasteboard's PNG written to PATH; "none" when it holds none).
std::optional<std::string> pasteboard_png_file_command(Desk& d, const std::vector<std::string>& w) {
  // Any other word, or one of these two with the wrong word count, gives absent and falls through
  // to cmd_pasteboard. So "pasteboard png-file" without a path is reported as an unknown
  // pasteboard command.
  if (w.size() != 3 || (w[1] != "set-png-file" && w[1] != "png-file")) return std::nullopt;
  if (w[1] == "set-png-file") {
    // The file is read whole, in 64 KiB chunks, before the board changes, so a file that cannot be
    // opened leaves the pasteboard as it was.
    std::FILE* f = std::fopen(w[2].c_str(), "rbe");
    if (f == nullptr) error("cannot open " + w[2]);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    replace_board_locked(d);
    d.board_items["public.png"] = std::move(bytes);
    return "";
  }
  auto it = d.board_items.find("public.png");
  // With no PNG on the board, nothing is created at PATH. Otherwise the reply is the byte count,
  // as in "1024 bytes".
  if (it == d.board_items.end()) return "none";
  std::FILE* f = std::fopen(w[2].c_str(), "wbe");
  if (f == nullptr) error("cannot create " + w[2]);
  const bool ok = std::fwrite(it->second.data(), 1, it->second.size(), f) == it->second.size();
  std::fclose(f);
  if (!ok) error("cannot write " + w[2]);
  return std::to_string(it->second.size()) + " bytes";
}

std::string cmd_pasteboard(Desk& d, const std::vector<std::string>& w, const std::string& line) {
  if (auto reply = pasteboard_png_file_command(d, w)) return *reply;
  if (w.size() == 1) {
    std::string types;
    // Types are listed comma-separated in the map's sorted order, as in "change=3
    // types=public.png,public.utf8-plain-text files=0".
    for (const auto& [type, bytes] : d.board_items) types += (types.empty() ? "" : ",") + type;
    return "change=" + std::to_string(d.change_count) + " types=" + types +
           " files=" + std::to_string(d.board_files.size());
  }
  const std::string& what = w[1];
  auto item = [&](const char* type) -> std::string {
    auto it = d.board_items.find(type);
    if (it == d.board_items.end()) return "none";
    return "hex:" + hex(it->second.data(), it->second.size());
  };
  if (what == "text") return item("public.utf8-plain-text");
  if (what == "png") return item("public.png");
  if (what == "files") {
    std::vector<std::string> lines;
    for (const auto& f : d.board_files) {
      // Each entry prints on its own line as nil, noutf8 or the path bytes in hexadecimal,
      // matching the forms that set-files and set-files-hex create.
      if (f.form == FileEntry::Form::Nil) {
        lines.push_back("nil");
      } else if (f.form == FileEntry::Form::NoUtf8) {
        lines.push_back("noutf8");
      } else {
        lines.push_back("hex:" + hex(reinterpret_cast<const std::uint8_t*>(f.path.data()), f.path.size()));
      }
    }
    return join_lines(lines);
  }
  if (what == "clear") {
    replace_board_locked(d);
  } else if (what == "set-text") {
    // The rest of the line after "set-text " is the text, spaces included.
    const auto at = line.find("set-text");
    // 8 is the length of "set-text". Only one separating space is dropped, so "set-text  a" stores
    // " a" and a bare set-text stores empty text.
    std::string text = line.substr(at + 8);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    replace_board_locked(d);
    d.board_items["public.utf8-plain-text"].assign(text.begin(), text.end());
  } else if (what == "set-text-hex") {
    // A missing HEX word counts as empty and stores a zero-length item. Decoding happens before
    // replace_board_locked, so bad hex leaves the board unchanged.
    auto bytes = unhex(w.size() > 2 ? w[2] : "");
    replace_board_locked(d);
    d.board_items["public.utf8-plain-text"] = std::move(bytes);
  } else if (what == "set-png-hex") {
    auto bytes = unhex(w.size() > 2 ? w[2] : "");
    replace_board_locked(d);
    d.board_items["public.png"] = std::move(bytes);
  } else if (what == "set-files" || what == "set-files-hex") {
    std::vector<FileEntry> files;
    for (std::size_t i = 2; i < w.size(); ++i) {
      // @nil and @noutf8 are markers in both forms, not paths; @noutf8 stores a lone 0xff byte,
      // which is not valid UTF-8.
      if (w[i] == "@nil") {
        files.push_back({FileEntry::Form::Nil, ""});
      } else if (w[i] == "@noutf8") {
        files.push_back({FileEntry::Form::NoUtf8, "\xff"});
      } else if (what == "set-files") {
        files.push_back({FileEntry::Form::Path, w[i]});
      } else {
        auto bytes = unhex(w[i]);
        files.push_back({FileEntry::Form::Path, std::string(bytes.begin(), bytes.end())});
      }
    }
    // All entries are built first, so a bad hex word leaves the board as it was; with no paths
    // given, the board ends up with an empty file list.
    replace_board_locked(d);
    d.board_files = std::move(files);
  } else if (what == "fail-writes") {
    d.board_fail_writes = on_off(arg(w, 2));
  } else if (what == "unavailable") {
    d.board_unavailable = on_off(arg(w, 2));
  } else {
    error("unknown pasteboard command: " + what);
  }
  return "";
}

std::string run_line(const std::string& line) {
  const auto w = split(line);
  // A blank line gives an empty reply and no error.
  if (w.empty()) return "";
  const std::string& verb = w[0];
  // `feed` waits for tap callbacks and must not hold the desktop's lock.
  if (verb == "feed") return cmd_feed(w);
  Desk& d = desk();
  // d.mu stays held until this function returns or a CommandError leaves it.
  std::lock_guard lock(d.mu);
  if (verb == "help") return kHelp;
  if (verb == "reset") {
    d.reset_locked();
    return "";
  }
  if (verb == "objects") return cmd_objects(d);
  if (verb == "perm") return cmd_perm(d, w);
  if (verb == "pointer") return cmd_pointer(d, w);
  if (verb == "journal") return cmd_journal(d, w);
  if (verb == "events") return cmd_events(d, w);
  if (verb == "tap") return cmd_tap(d, w);
  if (verb == "screen") return cmd_screen(d, w);
  if (verb == "pasteboard") return cmd_pasteboard(d, w, line);
  error("unknown command: " + verb);
}

// Kept per thread, so a call with cmd NULL hands back this thread's own last reply and status.
thread_local std::string t_reply;
thread_local int t_status = 0;

}  // namespace

namespace simdesk {

// A trailing \r is dropped from each line, so CRLF text works. Empty replies are left out of the
// join. For example, "perm listen on\nbogus\nreset" gives "error: unknown command: bogus (in:
// bogus)" with ok false, and reset never runs.
std::string run_command(const std::string& text, bool& ok) {
  std::vector<std::string> replies;
  std::istringstream in(text);
  ok = true;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    try {
      std::string reply = run_line(line);
      if (!reply.empty()) replies.push_back(std::move(reply));
    } catch (const CommandError& e) {
      ok = false;
      replies.push_back("error: " + e.text + " (in: " + line + ")");
      break;
    } catch (const std::exception& e) {
      ok = false;
      replies.push_back(std::string("error: ") + e.what());
      break;
    }
  }
  return join_lines(replies);
}

}  // namespace simdesk

SIMDESK_EXPORT int bw_simdesk_command(const char* cmd, char* out, std::size_t out_len, std::size_t* reply_len) {
  if (cmd != nullptr) {
    try {
      bool ok = false;
      // The catch-all keeps any exception from crossing the C boundary. The stored reply changes
      // only when cmd is given.
      t_reply = run_command(cmd, ok);
      t_status = ok ? 0 : 1;
    } catch (...) {
      t_reply = "error: internal failure";
      t_status = 1;
    }
  }
  if (reply_len != nullptr) *reply_len = t_reply.size();
  if (out != nullptr && out_len > 0) {
    // out_len - 1 leaves room for the terminator: with out_len 4 and the reply "error: x", out
    // gets "err" and reply_len gets 8. A null out or an out_len of 0 skips the copy.
    const std::size_t n = std::min(out_len - 1, t_reply.size());
    std::memcpy(out, t_reply.data(), n);
    out[n] = '\0';
  }
  return t_status;
}
