/*
 * Resolves the account directory and service base, preferring a set override, else the defaults.
 */
#include "account/account_location.h"

#include "account/account_request.h"
#include "foundation/paths.h"

namespace bw {

std::filesystem::path AccountLocation::dir() const { return config_dir ? *config_dir : bw::config_dir(); }

std::string AccountLocation::base() const { return api_base ? *api_base : account_api_base(); }

}  // namespace bw
