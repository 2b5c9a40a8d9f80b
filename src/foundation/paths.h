// Where the system keeps its files. The path functions read the environment
// on every call (tests change it) and never fail; nothing is created here.
#pragma once

#include <filesystem>

#include "foundation/error.h"

namespace bw {

// BRINDLEWAVE_CONFIG_DIR when set, valid UTF-8 and not empty (used unchanged);
// otherwise $HOME/Library/Application Support/Brindlewave (HOME taken as empty
// when unset, giving a relative path).
std::filesystem::path config_dir();

// config_dir()/logs/engine.log
std::filesystem::path engine_log_path();

// $HOME (else $USERPROFILE, else empty)/Downloads/Brindlewave
std::filesystem::path receive_dir();

// Creates the configuration directory when it is missing: the directory itself
// readable by its owner only (it holds pair tokens and account tokens), its
// missing ancestors with the usual bits.
Status ensure_config_dir();

}  // namespace bw
