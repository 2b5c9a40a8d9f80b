// Whole-file reads and writes and folder creation, with owner-only variants
// for the files and folders that hold secrets (pair tokens, account tokens).
//
// Stateless; any thread. Errors carry the operating system's text unchanged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace bw {

// Makes `text` the whole content of the file at `path`: created with
// permission bits 0666 (before the file-creation mask) or truncated. No
// temporary file and no folder creation; the file may be partly written when
// an error is returned.
Status write_text_file(const std::filesystem::path& path, std::string_view text);

// Writes `text` to a fresh owner-only temporary file beside `path` (unique
// name ending ".json.tmp"-style suffix `tmp_suffix`), flushes it and renames it
// over `path`, so readers see the old or the new content, never a torn one.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                               std::string_view tmp_suffix = ".tmp");

// The whole content of a file. Kind NotFound when it does not exist.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Moves the file at `path`, unchanged, out of the way to
// "<its name>.damaged-<unix seconds>" beside it (".<n>" appended when that
// name is taken), for a state file that cannot be used: nothing it may still
// hold is overwritten. The new path, or the rename's error.
Result<std::filesystem::path> set_damaged_file_aside(const std::filesystem::path& path);

// Creates the folder and every missing ancestor (0777 before the mask).
Status create_dir_all(const std::filesystem::path& path);

// Creates the folder and its missing ancestors; the folder itself, when this
// call creates it, gets permission bits 0700.
Status create_private_dir_all(const std::filesystem::path& path);

}  // namespace bw
