// A fake installed application for the update helper's tests: a temporary
// root holding a configuration directory, an installed bundle, packages made
// with the zip writer, and recording stand-ins for `open` and `kill`.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/macho_fixture.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"
#include "updater/update_helper.h"

namespace bw::test {

// Parent directories are created first, and the mode is applied after writing, so scripts written
// here end up executable.
inline void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// A missing file reads as an empty string rather than failing.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct HelperFixture {
  TempDir root;
  std::filesystem::path config = root / "config";
  std::filesystem::path bin = root / "bin";
  std::filesystem::path app = root / "Applications" / "Brindlewave.app";
  std::filesystem::path open_log = root / "open.log";
  std::filesystem::path kill_log = root / "kill.log";
  HelperOptions options;

  HelperFixture() {
    // `open` records its arguments, one call per line, and ends with the
    // status in open.exit when that file exists.
    write_file(bin / "open",
               "#!/bin/sh\necho \"$*\" >> '" + open_log.string() + "'\n"
               "if [ -f '" + (root / "open.exit").string() + "' ]; then exit $(cat '" +
                   (root / "open.exit").string() + "'); fi\nexit 0\n",
               0755);
    write_file(bin / "kill", "#!/bin/sh\necho \"$*\" >> '" + kill_log.string() + "'\nexec /bin/kill \"$@\"\n", 0755);
    options.config_dir = config;
    options.open_program = (bin / "open").string();
    options.kill_program = (bin / "kill").string();
  }

  std::filesystem::path executable() const { return app / "Contents" / "MacOS" / "brindlewave"; }
  // The backup sits beside the bundle in the same parent directory, named after it.
  std::filesystem::path backup() const { return app.parent_path() / "Brindlewave.app.bwbak"; }
  std::filesystem::path zip() const { return config / "updates" / "Brindlewave-0.3.0.zip"; }

  void install_old_bundle() { write_file(executable(), "old build", 0755); }
  void make_relaunch_fail(int status) { write_file(root / "open.exit", std::to_string(status)); }

  // A package holding one bundle with the given executable.
  static std::vector<ZipEntry> bundle_entries(const std::string& executable, const std::string& bundle = "Brindlewave.app") {
    return {{bundle + "/", "", ZipEntry::Kind::Directory},
            {bundle + "/Contents/", "", ZipEntry::Kind::Directory},
            {bundle + "/Contents/Info.plist", "<plist/>", ZipEntry::Kind::File, 0644},
            {bundle + "/Contents/MacOS/", "", ZipEntry::Kind::Directory},
            {bundle + "/Contents/MacOS/brindlewave", executable}};
  }
  void write_package(const std::vector<ZipEntry>& entries) { write_file(zip(), make_zip(entries)); }

  std::vector<std::string> open_calls() const { return read_lines(open_log); }
  std::vector<std::string> kill_calls() const { return read_lines(kill_log); }
  std::string log() const { return read_file(config / "logs" / "engine.log"); }
  // True when any entry in the updates folder starts with "staging-".
  bool staging_left() const {
    std::error_code ec;
    // The error_code overloads make a missing updates folder end the loop and give false instead
    // of throwing.
    for (auto it = std::filesystem::directory_iterator(config / "updates", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().starts_with("staging-")) return true;
    }
    return false;
  }
};

}  // namespace bw::test
