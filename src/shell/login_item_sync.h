// Brings the login item in line with `general.autostart`: with it on, the
// platform's login item file (platform/login_item.h) is written anew with
// the running executable's path; with it off, an existing file is removed.
// Called by setup and after every save of the settings, on the main thread.
// Every failure is logged, none reported.
#pragma once

#include <string_view>

namespace bw {

void sync_autostart(bool on, std::string_view bundle_id);

}  // namespace bw
