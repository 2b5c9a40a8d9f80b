/*
 * Tests the account request layer from its pure helpers outward: percent encoding, splitting
 * curl's output into body and status, the exact curl argument lists, mapping service errors to
 * user texts, converting service numbers, and reading and vetting the API base from
 * BRINDLEWAVE_AUTH_API. The AccountTest fixture then runs real requests against its scripted
 * account service, and RecordingCurlTest puts a script named curl first on PATH that records the
 * arguments and the -K file before running the real program, so the private configuration file can
 * be checked from outside.
 */
#include "account/account_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>

#include "account_fixture.h"
#include "foundation/file_io.h"
#include "support/test_ports.h"

namespace bw {
namespace {

using test::AccountTest;
using test::FakeReply;
using test::J;

// The two user texts requests fail with: kNetwork for any transport failure or unreadable status
// line, kUnrecognised for replies or tokens that cannot be used.
const std::string kNetwork = "网络不通，连不上登录服务，检查网络后重试";
const std::string kUnrecognised = "服务返回了无法识别的内容";

// Only A-Z, a-z, 0-9 and "-._~" pass through; every other byte, '%' included, becomes '%' and two
// upper-case hex digits, so "ü" (two UTF-8 bytes) gives two escapes and a zero byte is encoded
// rather than ending the text.
TEST(PercentEncode, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"ü", "%C3%BC"},
      {"?x=1&y#", "%3Fx%3D1%26y%23"},
      {"%", "%25"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"3f2a-..", "3f2a-.."},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// curl's output is the body, a line feed and the status from "-w": the last line is trimmed of
// spaces and '\r', may carry a leading '+' but no '-', and must be decimal within 0..65535. "000",
// a missing line feed, 65536 and overflow give kNetwork; a body that is not JSON gives a null body
// with the status, while non-UTF-8 gives kUnrecognised.
TEST(ParseCurlOutput, Table) {
  const struct {
    std::string output;
    // 0 marks a row that must fail; the third column is then the error text, otherwise the body as
    // json_to_text writes it back, two-space indented.
    int status;  // 0: error expected
    std::string error_or_body;
  } cases[] = {
      {"{}\n200", 200, "{}"},
      {"\n204", 204, "null"},
      {"{\"a\":1}\n  +201 \r", 201, "{\n  \"a\": 1\n}"},
      {"<html>bad gateway</html>\n502", 502, "null"},
      {"{}\n65535", 65535, "{}"},
      {"line1\nline2\n{}\n200", 200, "null"},  // body is everything before the last line feed
      {"000", 0, kNetwork},
      {"\n000", 0, kNetwork},
      {"{}", 0, kNetwork},
      {"{}\n", 0, kNetwork},
      {"{}\n+", 0, kNetwork},
      {"{}\n65536", 0, kNetwork},
      {"{}\n99999999999999999999", 0, kNetwork},
      {"{}\n20x", 0, kNetwork},
      {"{}\n-200", 0, kNetwork},
      {"\xff\xfe\n200", 0, kUnrecognised},
  };
  for (const auto& c : cases) {
    auto r = parse_curl_output(c.output);
    if (c.status == 0) {
      ASSERT_FALSE(r) << c.output;
      EXPECT_EQ(r.error().text, c.error_or_body) << c.output;
    } else {
      ASSERT_TRUE(r) << c.output;
      EXPECT_EQ(r->status, c.status) << c.output;
      EXPECT_EQ(json_to_text(r->body), c.error_or_body) << c.output;
    }
  }
}

TEST(CurlArguments, ExactListsForEachShape) {
  EXPECT_EQ(curl_arguments("POST", std::filesystem::path("/tmp/x.conf"), true, "https://h/api/x"),
            (std::vector<std::string>{"-q", "-sS", "--max-time", "15", "-X", "POST", "-w", "\n%{http_code}", "-K",
                                      "/tmp/x.conf", "-H", "Content-Type: application/json", "--data-binary", "@-",
                                      "--proto-default", "http", "--url", "https://h/api/x"}));
  EXPECT_EQ(curl_arguments("GET", std::nullopt, false, "https://h/api/devices"),
            (std::vector<std::string>{"-q", "-sS", "--max-time", "15", "-X", "GET", "-w", "\n%{http_code}",
                                      "--proto-default", "http", "--url", "https://h/api/devices"}));
}

// Rows with true are prefixes, the others whole texts. An exact whole match wins although the
// "abc" prefix is listed first; otherwise the first matching prefix decides ("abx" skips "abc" and
// takes "ab"). Matching is case-sensitive, and a non-string message, a message outside "error" or
// no body all fall back to the text with the status.
TEST(ServiceMessages, WholeTextsBeforePrefixesAndFallbackForEverythingElse) {
  const ServiceMessage table[] = {
      {"abc", "prefix-abc", true},
      {"abcdef", "whole-abcdef"},
      {"ab", "prefix-ab", true},
  };
  EXPECT_EQ(map_service_error(400, J(R"({"error":{"message":"abcdef"}})"), table), "whole-abcdef");
  EXPECT_EQ(map_service_error(400, J(R"({"error":{"message":"abcxyz"}})"), table), "prefix-abc");
  EXPECT_EQ(map_service_error(400, J(R"({"error":{"message":"abx"}})"), table), "prefix-ab");
  EXPECT_EQ(map_service_error(400, J(R"({"error":{"message":"Abcdef"}})"), table),
            "操作没成功（错误 400），请稍后再试");
  EXPECT_EQ(map_service_error(418, J(R"({"error":{"message":7}})"), table), "操作没成功（错误 418），请稍后再试");
  EXPECT_EQ(map_service_error(500, J(R"({"message":"abcdef"})"), table), "操作没成功（错误 500），请稍后再试");
  EXPECT_EQ(map_service_error(502, JsonValue(), table), "操作没成功（错误 502），请稍后再试");
}

// Fractions are truncated toward zero and out-of-range values saturate: 2^63 is one past the
// largest int64 and gives max, while -2^63 is exact and gives min; only NaN gives none.
TEST(ServiceNumbers, SaturateAndTruncate) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(service_number_to_i64(1.9), 1);
  EXPECT_EQ(service_number_to_i64(-1.9), -1);
  EXPECT_EQ(service_number_to_i64(1e300), max);
  EXPECT_EQ(service_number_to_i64(9223372036854775808.0), max);
  EXPECT_EQ(service_number_to_i64(-9223372036854775808.0), min);
  EXPECT_EQ(service_number_to_i64(-1e300), min);
  EXPECT_EQ(service_number_to_i64(INFINITY), max);
  EXPECT_EQ(service_number_to_i64(-INFINITY), min);
  EXPECT_EQ(service_number_to_i64(NAN), std::nullopt);
}

// Unset, empty or white-space-only values (tab, U+3000) give the built-in base; otherwise
// surrounding white space including U+00A0 and a line feed, and trailing slashes, are dropped
// while case is kept.
TEST(AccountApiBase, EnvironmentValueTrimmedAsGivenOrBuiltIn) {
  const struct {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, std::string(ACCOUNT_API_DEFAULT_BASE)},
      {"", std::string(ACCOUNT_API_DEFAULT_BASE)},
      {" \t\u3000 ", std::string(ACCOUNT_API_DEFAULT_BASE)},
      {"  https://acct.example.test//  ", "https://acct.example.test"},
      {"\u00a0http://127.0.0.1:8080/base/\n", "http://127.0.0.1:8080/base"},
      {"HTTPS://Upper.example.test", "HTTPS://Upper.example.test"},
      // Without a scheme: curl reads it as an http address.
      {"127.0.0.1:8080/", "127.0.0.1:8080"},
      {"acct.example.test", "acct.example.test"},
      // Not an address: kept (never replaced by our service's address, where
      // credentials meant for another would go), and refused by the request.
      {"-o/tmp/x", "-o/tmp/x"},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  // The configuration directory goes to a temporary folder so any log line lands there.
  test::TempDir logs;
  test::ScopedEnv cfg("BRINDLEWAVE_CONFIG_DIR", logs.path().string());
  for (const auto& c : cases) {
    test::ScopedEnv env("BRINDLEWAVE_AUTH_API", c.env);
    EXPECT_EQ(account_api_base(), c.want) << c.env.value_or("<unset>");
  }
}

// Usable: http or https in any case, or a scheme-less host with optional port, path or bracketed
// IPv6. Refused: a leading '-', other schemes, an empty host, spaces or line breaks, a relative
// path, non-UTF-8 bytes and the empty text.
TEST(AccountApiBase, WhatCannotBeAnAddressIsRefused) {
  const struct {
    std::string base;
    bool usable;
  } cases[] = {
      {"https://acct.example.test", true},
      {"HTTP://127.0.0.1:8080/base", true},
      {"127.0.0.1:8080", true},
      {"acct.example.test/api", true},
      {"[::1]:8080", true},
      {"-o/tmp/x", false},
      {"--config=/etc/passwd", false},
      {"file:///etc/passwd", false},
      {"ftp://acct.example.test", false},
      {"https://", false},
      {"http://a b", false},
      {"http://a\r\nHost: x", false},
      {"/relative/path", false},
      {"\xff\xfehttps://x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_usable_account_base(c.base), c.usable) << c.base;
}

// A refused value fails every request with a clear text, without running
// curl, and is logged once however often the heartbeat asks for the base.
TEST(AccountApiBase, ARefusedValueFailsRequestsAndIsLoggedOnce) {
  test::TempDir logs;
  test::ScopedEnv cfg("BRINDLEWAVE_CONFIG_DIR", logs.path().string());
  test::ScopedEnv env("BRINDLEWAVE_AUTH_API", "--config=/etc/passwd");
  // Five rounds of base lookup and request; each must fail with the refusal text, yet only one log
  // line may result.
  for (int i = 0; i < 5; ++i) {
    auto r = account_request(account_api_base(), "/api/devices", "GET", std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, account_address_refused_message());
  }
  const std::string log = read_text_file(logs.path() / "logs" / "engine.log").value_or("");
  // Counts occurrences of the variable name; stepping p by one after each hit moves the search
  // past it.
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = log.find("BRINDLEWAVE_AUTH_API", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("'--config=/etc/passwd' is not an address"), std::string::npos) << log;
}

// Only gives the end-to-end tests a suite of their own on the AccountTest fixture.
class AccountRequestTest : public AccountTest {};

TEST_F(AccountRequestTest, PostWithBodyReachesServiceAndReplyIsParsed) {
  service().script("POST", "/api/echo", FakeReply::json(201, J(R"({"ok":true,"n":[1,2]})")));
  JsonValue body = JsonValue::object();
  body.add("b", "第二");
  body.add("a", 1);
  // Trailing slashes on the base must still reach "/api/echo", the only path with a scripted
  // reply.
  auto reply = account_request(base() + "//", "/api/echo", "POST", std::nullopt, body);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, J(R"({"ok":true,"n":[1,2]})"));

  const auto seen = service().requests_to("POST", "/api/echo");
  ASSERT_EQ(seen.size(), 1u);
  // Insertion order, "b" before "a", must survive, so the sent text is not sorted.
  EXPECT_EQ(seen[0].body, json_to_text(body));  // the writer's own layout, members in order
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_EQ(temp_files(), 0u);  // no configuration file without a token
}

// "127.0.0.1:<port>" without a scheme is the stand-in service over http,
// taken from the environment as it is, not replaced by the built-in address.
TEST_F(AccountRequestTest, ASchemeLessAddressReachesTheService) {
  // Strips the scheme from the service's base, leaving host and port; the assertion makes sure the
  // result really has no scheme.
  const std::string plain = base().substr(base().find("://") + 3);
  ASSERT_FALSE(plain.starts_with("http"));
  test::ScopedEnv env("BRINDLEWAVE_AUTH_API", plain);
  ASSERT_EQ(account_api_base(), plain);
  service().script("GET", "/api/plain", FakeReply::json(200, J(R"({"ok":true})")));
  auto reply = account_request(account_api_base(), "/api/plain", "GET", std::nullopt, std::nullopt);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(service().requests_to("GET", "/api/plain").size(), 1u);
}

// A reply past the limit is not read into memory whole: the request fails
// with the network text.
TEST_F(AccountRequestTest, AReplyPastTheLimitFailsWithTheNetworkText) {
  AccountRequestOptions options;
  // A 64 KiB limit against a reply of about 200 KiB; the body is an array of zeros, which would be
  // valid JSON had it been read.
  options.max_reply_bytes = 64 * 1024;
  service().script("GET", "/api/big", FakeReply::raw(200, "[" + std::string(200 * 1024, '0') + "]"));
  auto big = account_request(base(), "/api/big", "GET", std::nullopt, std::nullopt, options);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text, kNetwork);
  // Just under the limit is read as usual.
  service().script("GET", "/api/fits", FakeReply::json(200, J(R"({"ok":true})")));
  auto fits = account_request(base(), "/api/fits", "GET", std::nullopt, std::nullopt, options);
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(fits->body, J(R"({"ok":true})"));
}

TEST_F(AccountRequestTest, RepliesThatAreNotJsonOrNotUtf8) {
  // An HTML 502 does not fail the request: the status comes back with a null body for the caller
  // to judge.
  service().script("GET", "/api/html", FakeReply::raw(502, "<html><body>Bad gateway</body></html>"));
  auto html = account_request(base(), "/api/html", "GET", std::nullopt, std::nullopt);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 502);
  EXPECT_TRUE(html->body.is_null());

  service().script("GET", "/api/empty", FakeReply::raw(204, ""));
  auto empty = account_request(base(), "/api/empty", "GET", std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_TRUE(empty->body.is_null());

  // Non-UTF-8 bytes fail the request with kUnrecognised even under status 200.
  service().script("GET", "/api/binary", FakeReply::raw(200, "\xff\xfe\xfd", "application/octet-stream"));
  auto binary = account_request(base(), "/api/binary", "GET", std::nullopt, std::nullopt);
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().text, kUnrecognised);
}

TEST_F(AccountRequestTest, TransportFailuresGiveTheNetworkText) {
  // Connection closed without a reply.
  service().script("GET", "/api/x", FakeReply::close());
  auto closed = account_request(base(), "/api/x", "GET", std::nullopt, std::nullopt);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, kNetwork);

  // No reply within curl's time limit.
  service().script("GET", "/api/x", FakeReply::hang());
  AccountRequestOptions quick;
  // One second instead of the 15 seen in the argument lists keeps the hang case short.
  quick.max_time_secs = 1;
  auto hung = account_request(base(), "/api/x", "GET", std::nullopt, std::nullopt, quick);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text, kNetwork);

  // Nothing listening at all.
  const test::ClosedPort nobody;
  const std::string dead_base = "http://" + nobody.address();
  // A token is passed so the configuration-file path is exercised on a failing request.
  auto refused = account_request(dead_base, "/api/x", "POST", std::string("tok"), J("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kNetwork);
  EXPECT_EQ(temp_files(), 0u);  // the configuration file is gone on the failure path too
}

TEST_F(AccountRequestTest, MissingCurlGivesTheNetworkText) {
  // PATH holds only the temporary folder, where no curl exists; the token makes this the
  // configuration-file path, which must leave no file behind.
  test::ScopedEnv path("PATH", tmp_.path().string());
  auto r = account_request(base(), "/api/x", "POST", std::string("tok"), J("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kNetwork);
  EXPECT_EQ(temp_files(), 0u);
}

// A curl on the search path that records its arguments and the configuration
// file it was given, then runs the real curl.
class RecordingCurlTest : public AccountTest {
 protected:
  // Members initialise in declaration order, so bin_ exists before path_ prepends it to PATH and
  // record_dir_ exists before record_ exports it. The script writes each argument followed by a
  // NUL, copies the file after -K with its octal mode, then execs the real curl with the same
  // arguments.
  RecordingCurlTest()
      : record_dir_(std::make_unique<test::TempDir>()),
        path_("PATH", (bin_.path().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""))),
        record_("BW_CURL_RECORD", record_dir_->path().string()) {
    const std::string real = find_real_curl();
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\0' \"$@\" > \"$BW_CURL_RECORD/args\"\n"
        "prev=\n"
        "for a in \"$@\"; do\n"
        "  if [ \"$prev\" = -K ]; then cp \"$a\" \"$BW_CURL_RECORD/config\"; stat -c %a \"$a\" > \"$BW_CURL_RECORD/mode\"; fi\n"
        "  prev=$a\n"
        "done\n"
        "exec " + real + " \"$@\"\n";
    const auto p = bin_.path() / "curl";
    EXPECT_TRUE(write_text_file(p, script));
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

  // An absolute path, when found, makes the script's exec reach the real program instead of the
  // wrapper itself.
  static std::string find_real_curl() {
    for (const char* c : {"/usr/bin/curl", "/bin/curl", "/usr/local/bin/curl"}) {
      if (std::filesystem::exists(c)) return c;
    }
    return "curl";
  }

  // Splits at each NUL, so arguments holding a line feed, such as "\n%{http_code}", come back
  // whole.
  std::vector<std::string> recorded_args() const {
    const std::string raw = read_text_file(record_dir_->path() / "args").value_or("");
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t z; (z = raw.find('\0', start)) != std::string::npos; start = z + 1) {
      out.push_back(raw.substr(start, z - start));
    }
    return out;
  }
  std::string recorded(std::string_view name) const {
    return read_text_file(record_dir_->path() / name).value_or("<none>");
  }

  test::TempDir bin_;
  std::unique_ptr<test::TempDir> record_dir_;
  test::ScopedEnv path_;
  test::ScopedEnv record_;
};

TEST_F(RecordingCurlTest, BearerRequestWithBodyUsesPrivateConfigFileAndExactArguments) {
  service().script("POST", "/api/devices/register", FakeReply::json(200, J(R"({"pair_secret":"ab"})")));
  auto reply = account_request(base() + "/", "/api/devices/register", "POST", std::string("tok.en-1_~"), J(R"({"k":1})"));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);

  const auto args = recorded_args();
  // 18 arguments with the file path at index 9, right after "-K"; its name varies per request, so
  // it is taken from the recording.
  ASSERT_EQ(args.size(), 18u);
  const std::string conf = args[9];
  EXPECT_EQ(args, (std::vector<std::string>{"-q", "-sS", "--max-time", "15", "-X", "POST", "-w", "\n%{http_code}", "-K",
                                            conf, "-H", "Content-Type: application/json", "--data-binary", "@-",
                                            "--proto-default", "http", "--url", base() + "/api/devices/register"}));
  const std::string name = std::filesystem::path(conf).filename().string();
  EXPECT_EQ(std::filesystem::path(conf).parent_path(), tmp_.path());
  // The file lives in TMPDIR, the fixture's tmp_, and is named with the prefix, this process's id,
  // a further part and ".conf".
  EXPECT_TRUE(name.starts_with("brindlewave-curl-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_TRUE(name.ends_with(".conf")) << name;
  // The token travels only inside the file, as a quoted header line, and the file is readable by
  // its owner alone (600).
  EXPECT_EQ(recorded("config"), "header = \"Authorization: Bearer tok.en-1_~\"\n");
  EXPECT_EQ(recorded("mode"), "600\n");
  EXPECT_FALSE(std::filesystem::exists(conf));  // removed after the request
  EXPECT_EQ(temp_files(), 0u);

  const auto seen = service().requests_to("POST", "/api/devices/register");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok.en-1_~");
}

// Three requests with a token must use three distinct file names, each found right after "-K".
TEST_F(RecordingCurlTest, ConfigFileNamesDifferBetweenRequests) {
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    service().script("GET", "/api/devices", FakeReply::json(200, J("{}")));
    ASSERT_TRUE(account_request(base(), "/api/devices", "GET", std::string("t"), std::nullopt));
    const auto args = recorded_args();
    ASSERT_GE(args.size(), 10u);
    EXPECT_EQ(args[8], "-K");
    names.insert(args[9]);
  }
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(RecordingCurlTest, RequestWithoutTokenOrBodyHasNoConfigFile) {
  service().script("GET", "/api/x", FakeReply::json(200, J("{}")));
  ASSERT_TRUE(account_request(base(), "/api/x", "GET", std::nullopt, std::nullopt));
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"-q", "-sS", "--max-time", "15", "-X", "GET", "-w",
                                                       "\n%{http_code}", "--proto-default", "http", "--url",
                                                       base() + "/api/x"}));
  EXPECT_EQ(recorded("config"), "<none>");
}

TEST_F(RecordingCurlTest, HostileTokenNeverReachesCurl) {
  // Each of these would end the quoted value in curl's configuration syntax
  // or start a new line there, and so add options of its own choosing.
  const std::string pwned = base() + "/pwned";
  const std::string hostile[] = {
      "abc\"\nurl = \"" + pwned + "\"\noutput = \"/tmp/bw-pwned",
      "abc\\\"\nurl = " + pwned,
      "abc\rurl = " + pwned,
      std::string("abc\0def", 7),
      "abc\x7f",
      "",
  };
  // Each token is refused with kUnrecognised before anything runs: no recorded arguments, no
  // request at the service and no file left in TMPDIR.
  for (const std::string& token : hostile) {
    auto r = account_request(base(), "/api/devices", "GET", token, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kUnrecognised);
  }
  EXPECT_EQ(recorded_args().size(), 0u);  // curl never ran
  EXPECT_TRUE(service().requests().empty());
  EXPECT_EQ(temp_files(), 0u);
}

}  // namespace
}  // namespace bw
