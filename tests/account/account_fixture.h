// A configuration directory of its own, the stand-in account service, and the
// environment pointing the client at both, for one test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "account/auth_tokens.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "support/fake_account_service.h"
#include "support/temp_dir.h"

namespace bw::test {

inline JsonValue parse_or_null(std::string_view text) {
  JsonValue out;
  if (auto parsed = json_parse(text); parsed.has_value()) out = std::move(parsed.value());
  return out;
}

class AccountTest : public ::testing::Test {
 protected:
  AccountTest()
      : service_(std::make_unique<FakeAccountService>()),
        env_dir_("BRINDLEWAVE_CONFIG_DIR", (home_ / "config").string()),
        env_api_("BRINDLEWAVE_AUTH_API", service_->base_url()),
        env_tmp_("TMPDIR", tmp_.path().string()) {}

  FakeAccountService& service() { return *service_; }
  std::filesystem::path dir() const { return home_ / "config"; }
  std::string base() const { return service_->base_url(); }

  // An account that is signed in here: the service knows it and auth.json
  // holds a pair of its tokens.
  AuthTokens sign_in_as(const std::string& email) {
    service_->add_account(email, "password123");
    const FakeTokens t = service_->issue_tokens(email);
    AuthTokens tokens{email, t.access_token, t.refresh_token};
    EXPECT_TRUE(save_auth_tokens(dir(), tokens));
    return tokens;
  }

  bool exists(std::string_view name) const { return std::filesystem::exists(dir() / name); }

  JsonValue read_json(std::string_view name) const {
    auto text = read_text_file(dir() / name);
    return text ? parse_or_null(*text) : JsonValue();
  }

  unsigned mode_of(std::string_view name) const {
    struct stat st {};
    if (::stat((dir() / name).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  // The curl configuration files in the temporary folder; none may be left
  // behind after a request.
  std::size_t temp_files() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().starts_with("brindlewave-curl-")) ++n;
    }
    return n;
  }

  TempDir home_;
  TempDir tmp_;
  std::unique_ptr<FakeAccountService> service_;
  ScopedEnv env_dir_;
  ScopedEnv env_api_;
  ScopedEnv env_tmp_;
};

// A JSON document from text; Null when it does not parse.
inline JsonValue J(std::string_view text) { return parse_or_null(text); }

}  // namespace bw::test
