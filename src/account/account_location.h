// Where account work happens: the configuration directory and the service's
// base address. Unset members mean config_dir() and account_api_base(), read
// afresh at each use, which is what the product does; tests name a directory
// per simulated installation so two of them can share one process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bw {

struct AccountLocation {
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::string> api_base;

  std::filesystem::path dir() const;
  std::string base() const;
};

}  // namespace bw
