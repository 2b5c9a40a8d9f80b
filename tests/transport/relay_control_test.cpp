/*
 * Checks the text layer of the relay control protocol: the exact JSON spelling of client messages,
 * how replies are sorted while waiting for the welcome and during a session, and how relay URLs
 * are parsed. Each table-driven test feeds its cases through one function, compares the whole
 * result, and prints the input on failure.
 */
#include "transport/relay/relay_control.h"

#include <gtest/gtest.h>

#include "test_print.h"
#include "transport/relay/relay_url.h"

namespace bw {
namespace {

TEST(RelayControl, ClientMessagesInTheirOneSpelling) {
  // The quote inside the token must come out escaped, and keys must come out sorted, so "token"
  // precedes "type".
  EXPECT_EQ(relay_auth_message("t\"1"), R"({"token":"t\"1","type":"auth"})");
  JsonValue payload = JsonValue::object();
  payload.add("kind", "candidates");
  payload.add("endpoints", JsonValue::array().push("1.2.3.4:5"));
  // Keys are sorted at every level: endpoints before kind inside the payload, and payload,
  // to_device, type outside.
  EXPECT_EQ(relay_signal_message("peer", payload),
            R"({"payload":{"endpoints":["1.2.3.4:5"],"kind":"candidates"},"to_device":"peer","type":"signal"})");
  EXPECT_EQ(RELAY_PING_MESSAGE, R"({"type":"ping"})");
}

TEST(RelayControl, RepliesWhileWaitingForTheWelcome) {
  using K = RelayAuthReply::Kind;
  struct Case {
    const char* text;
    K kind;
    std::string text_out;
  };
  // Every error reply is a refusal. Its text is the code when the code is a string, and "error"
  // otherwise. Other types, a null type and non-objects are ignored. Empty text is NotJson and
  // carries the parser's own message.
  const Case cases[] = {
      {R"({"type":"error","code":"bad_token"})", K::Refused, "bad_token"},
      {R"({"type":"error"})", K::Refused, "error"},
      {R"({"code":5,"type":"error"})", K::Refused, "error"},
      {R"({"type":"paired"})", K::Ignore, ""},
      {R"({"type":null})", K::Ignore, ""},
      {R"("welcome")", K::Ignore, ""},
      {"", K::NotJson, json_parse("").error()},
  };
  for (const Case& c : cases) {
    const RelayAuthReply r = relay_read_auth_reply(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.text, c.text_out) << c.text;
  }
  const RelayAuthReply w =
      relay_read_auth_reply(R"({"observed_endpoint":"9.8.7.6:5","peer_device_id":"p","device_id":"d","type":"welcome"})");
  EXPECT_EQ(w.kind, K::Welcome);
  EXPECT_EQ(w.welcome, (RelayWelcome{"d", "p", "9.8.7.6:5"}));
  // A device_id that is not a string leaves every welcome field empty instead of failing the read.
  EXPECT_EQ(relay_read_auth_reply(R"({"type":"welcome","device_id":1})").welcome, RelayWelcome{});
}

TEST(RelayControl, MessagesDuringTheSession) {
  struct Case {
    const char* text;
    std::optional<RelayEvent> event;
    bool ends;
  };
  // Only replaced and the auth_failed error end the session, and auth_failed becomes a Closed
  // event with its own text. A signal needs a payload key of any value, null included. Welcome,
  // wrongly cased types, arrays and unparsable text give no event.
  const Case cases[] = {
      {R"({"type":"paired"})", RelayEvent::paired(), false},
      {R"({"type":"peer_gone","extra":1})", RelayEvent::peer_gone(), false},
      {R"({"type":"replaced"})", RelayEvent::replaced(), true},
      {R"({"type":"error","code":"auth_failed"})", RelayEvent::closed("relay auth failed"), true},
      {R"({"type":"error","code":"slow_down"})", RelayEvent::error("slow_down"), false},
      {R"({"type":"error"})", RelayEvent::error("error"), false},
      {R"({"type":"signal","payload":[1,{"a":null}]})", RelayEvent::signal(*json_parse(R"([1,{"a":null}])")), false},
      {R"({"type":"signal","payload":null})", RelayEvent::signal(JsonValue()), false},
      {R"({"type":"signal"})", std::nullopt, false},
      {R"({"type":"welcome"})", std::nullopt, false},
      {R"({"type":"PAIRED"})", std::nullopt, false},
      {"[]", std::nullopt, false},
      {"not json", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const RelaySessionText r = relay_read_session_text(c.text);
    EXPECT_EQ(r.event, c.event) << c.text;
    EXPECT_EQ(r.ends, c.ends) << c.text;
  }
}

TEST(RelayUrl, SchemesHostsPortsAndTargets) {
  struct Case {
    const char* url;
    std::optional<RelayUrl> want;
  };
  // The scheme matches in any case, IPv6 brackets are dropped from the host, the default port
  // follows the scheme, and a missing path becomes "/" with any query kept after it.
  const Case cases[] = {
      {"wss://relay.example.com/relay", RelayUrl{true, "relay.example.com", 443, "/relay"}},
      {"WS://10.0.0.1:8080/relay?x=1", RelayUrl{false, "10.0.0.1", 8080, "/relay?x=1"}},
      {"ws://[::1]:9000", RelayUrl{false, "::1", 9000, "/"}},
      {"wss://h?q", RelayUrl{true, "h", 443, "/?q"}},
      {"ws://h:0/", std::nullopt},
      {"ws://h:65536/", std::nullopt},
      {"ws://h:/", std::nullopt},
      {"ws://:80/", std::nullopt},
      {"ws://user@h/", std::nullopt},
      {"ws://h/a b", std::nullopt},
      {"ws://h/#frag", std::nullopt},
      {"ws://[::1/", std::nullopt},
      {"https://h/", std::nullopt},
      {"relay.example.com", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = parse_relay_url(c.url);
    if (c.want) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().text;
      EXPECT_EQ(*r, *c.want) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput) << c.url;
    }
  }
  EXPECT_EQ(parse_relay_url("https://h/").error().text, "unsupported URL scheme: https://h/");
  // The port is omitted only when it is the scheme's default, and IPv6 hosts regain brackets. 443
  // on plain ws is kept.
  EXPECT_EQ((RelayUrl{true, "h", 443, "/"}).host_header(), "h");
  EXPECT_EQ((RelayUrl{false, "::1", 80, "/"}).host_header(), "[::1]");
  EXPECT_EQ((RelayUrl{false, "h", 443, "/"}).host_header(), "h:443");
}

}  // namespace
}  // namespace bw
