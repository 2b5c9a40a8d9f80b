// Pairing by consent on the answering side, against a real engine: the asking
// computer is played by the test with the transport's own pairing hello.
#include "engine/consent_pairing.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "engine_fixture.h"
#include "transport/pair_hello.h"

namespace bw::test {
namespace {

// What the asking side saw.
struct Asked {
  // Set only when the reply was a PairDecision frame.
  std::optional<msg::PairDecision> decision;
  // Holds the hello's outcome on success; on failure, hello_error holds the error text instead.
  std::optional<PairHelloOutcome> hello;
  std::string hello_error;
  // True when no reply arrived within 10 s or the connection ended before one did.
  bool closed_without_decision = false;
};

struct AskOptions {
  // Sent in the hello; the accepting test expects it stored as os "linux" with a 2560x1440
  // resolution.
  msg::PairInfo info{2560, 1440, 3};  // linux
  // False makes the asker leave right after an accepting decision, so the hello after consent
  // fails on the answering side.
  bool run_hello = true;
};

class Consent : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The engine calls this from its own thread, so records are appended under paired_mutex.
    host.on_responder_paired = [this](ResponderPairing record) {
      std::lock_guard lock(paired_mutex);
      paired.push_back(std::move(record));
    };
  }

  std::shared_ptr<EngineShared> start_listening() {
    auto shared = start();
    EXPECT_TRUE(wait_phase(*shared, "listening"));
    return shared;
  }

  // The asking computer, on a thread of its own.
  std::future<Asked> ask(std::string name, std::string id, AskOptions options = {}) {
    // Captured by value, because the task runs on its own thread and may outlive this call.
    return std::async(std::launch::async, [addr = address(), name, id, options] {
      Asked asked;
      auto conn = connect_peer(addr, 2000ms);
      // A failed connect returns an Asked with every field empty, which is distinct from
      // closed_without_decision.
      if (!conn) return asked;
      (void)send_message(conn->socket(), msg::PairRequest{name, id});
      auto reply = recv_within(*conn, 10'000ms);
      if (!reply) {
        asked.closed_without_decision = true;
        return asked;
      }
      if (const auto* d = std::get_if<msg::PairDecision>(&*reply)) asked.decision = *d;
      // For any verdict other than 0, or a reply that isn't a decision, the asker waits up to 2 s
      // for the engine to close the connection and skips the hello.
      if (!asked.decision || asked.decision->verdict != 0) {
        closed_within(*conn, 2000ms);
        return asked;
      }
      if (!options.run_hello) return asked;
      // Passes a fixed 64-bit value and a deadline that bounds the exchange to 2 s.
      auto hello = pair_hello_exchange(*conn, 0x1234'5678'9abc'def0ull, options.info,
                                       std::chrono::steady_clock::now() + 2000ms);
      if (hello) asked.hello = *hello;
      else asked.hello_error = hello.error().text;
      return asked;
    });
  }

  // As the pages answer: take the request out of the slot's lock, then answer it.
  bool answer(EngineShared& shared, bool accept) {
    // The shared_ptr copy keeps the request alive after the engine clears the slot, and set_answer
    // runs without the slot's mutex held.
    std::shared_ptr<PendingPairRequest> request;
    {
      std::lock_guard lock(shared.pending_pair_mutex);
      request = shared.pending_pair;
    }
    // False when no request is waiting; the tests assert on this.
    if (!request) return false;
    request->set_answer(accept);
    return true;
  }

  bool slot_empty(EngineShared& shared) {
    std::lock_guard lock(shared.pending_pair_mutex);
    return shared.pending_pair == nullptr;
  }

  std::vector<ResponderPairing> stored(EngineShared& shared) {
    std::lock_guard lock(shared.responder_paired_mutex);
    // Returns a copy taken under the engine's mutex.
    return shared.responder_paired;
  }

  std::vector<ResponderPairing> callbacks() {
    std::lock_guard lock(paired_mutex);
    return paired;
  }

  std::mutex paired_mutex;
  std::vector<ResponderPairing> paired;
};

TEST_F(Consent, AcceptedRequestPairsAndThePeerIsAdmittedAtOnce) {
  auto shared = start_listening();
  auto asked = ask("Alice's PC", "alice-id");
  auto request = wait_pending(*shared, "Alice's PC");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->id, "alice-id");
  // rfind at position 0 checks that the address starts with the loopback host followed by a port.
  EXPECT_EQ(request->addr.rfind("127.0.0.1:", 0), 0u) << request->addr;
  EXPECT_EQ(phase(*shared), "listening");  // pairing never changes the status
  ASSERT_TRUE(answer(*shared, true));

  const Asked result = asked.get();
  ASSERT_TRUE(result.decision.has_value());
  // Verdict 0 is acceptance, and the name comes from the local machine in the test settings.
  EXPECT_EQ(*result.decision, (msg::PairDecision{0, "My Mac"}));
  ASSERT_TRUE(result.hello.has_value()) << result.hello_error;
  EXPECT_EQ(result.hello->peer, (msg::PairInfo{1920, 1080, 2}));  // the local machine, macos

  // The record keeps the host without its port, the token from the hello, the OS as a name and the
  // screen size the asker sent.
  const ResponderPairing expected{"127.0.0.1", result.hello->pair_token, "linux", "Alice's PC",
                                  Resolution{2560, 1440}};
  ASSERT_TRUE(wait_until([&] { return callbacks().size() == 1; }));
  EXPECT_EQ(callbacks()[0], expected);
  EXPECT_EQ(stored(*shared), std::vector<ResponderPairing>{expected});
  EXPECT_TRUE(slot_empty(*shared));
  EXPECT_TRUE(wait_log("pairing request accepted: Alice's PC (127.0.0.1) paired by consent"));
  EXPECT_EQ(phase(*shared), "listening");

  // The new peer authenticates with the pair token without any restart.
  EngineStatus seen;
  // The engine admits the token's SHA-256 as Auth at once; run_peer returns an empty string when
  // every scripted step went as expected.
  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest(result.hello->pair_token)}), expect(msg::AuthOk{}),
                      send(msg::Ping{}), expect(msg::Pong{}),
                      call([&] { seen = engine_status_snapshot(shared->status); }), close_connection()}),
            "");
  EXPECT_EQ(seen.phase, "connected");
  // A peer admitted this way has no id, and the status shows its address as its name.
  EXPECT_EQ(seen.peer_id, std::nullopt);
  EXPECT_EQ(seen.peer_name, "127.0.0.1");
}

TEST_F(Consent, RefusedOrUnansweredRequestsStoreNothing) {
  // A short wait, so that an unanswered request times out within the test.
  host.options.pair_request_wait = 300ms;
  auto shared = start_listening();

  auto refused = ask("Bob", "bob-id");
  ASSERT_NE(wait_pending(*shared, "Bob"), nullptr);
  ASSERT_TRUE(answer(*shared, false));
  Asked r = refused.get();
  ASSERT_TRUE(r.decision.has_value());
  // Verdict 1 is a refusal and carries no name.
  EXPECT_EQ(*r.decision, (msg::PairDecision{1, ""}));
  EXPECT_TRUE(slot_empty(*shared));
  EXPECT_TRUE(wait_log("pairing request from Bob (127.0.0.1:"));
  EXPECT_EQ(log_count(") resolved without pairing: verdict 1"), 1u);

  const auto asked_at = std::chrono::steady_clock::now();
  Asked t = ask("Carol", "carol-id").get();
  // Nobody answers, so the reply comes only after the 300 ms wait and carries verdict 2.
  EXPECT_GE(std::chrono::steady_clock::now() - asked_at, 300ms);
  ASSERT_TRUE(t.decision.has_value());
  EXPECT_EQ(*t.decision, (msg::PairDecision{2, ""}));
  EXPECT_TRUE(slot_empty(*shared));
  EXPECT_EQ(log_count(") resolved without pairing: verdict 2"), 1u);

  EXPECT_TRUE(stored(*shared).empty());
  EXPECT_TRUE(callbacks().empty());
  EXPECT_EQ(phase(*shared), "listening");
}

// A name as long as a first frame allows goes into the log cut, with its
// size: a peer cannot rotate the log away with names.
TEST_F(Consent, AHugeNameIsCutInTheLog) {
  auto shared = start_listening();
  // The log keeps the first 200 of these 60000 characters, then an ellipsis and the full size in
  // bytes.
  const std::string name(60000, 'n');
  auto refused = ask(name, "huge-id");
  ASSERT_NE(wait_pending(*shared, name), nullptr);
  ASSERT_TRUE(answer(*shared, false));
  (void)refused.get();
  ASSERT_TRUE(wait_log("resolved without pairing"));
  const std::string log = log_text();
  EXPECT_NE(log.find("pairing request from " + std::string(200, 'n') + "…(60000 bytes) (127.0.0.1:"),
            std::string::npos);
  // No run of 201 in the log shows that nothing past the cut was written.
  EXPECT_EQ(log.find(std::string(201, 'n')), std::string::npos);
}

TEST_F(Consent, TheWaitComesFromTheEnvironmentUnlessTheOptionsSetIt) {
  host.options.pair_request_wait = std::nullopt;
  // With the option unset, the wait is read from this variable, and "0" makes the first look give
  // up.
  ScopedEnv wait_env{"BRINDLEWAVE_PAIR_REQ_WAIT_MS", "0"};
  auto shared = start_listening();
  // A zero wait: "no answer" at the first look.
  Asked t = ask("Dan", "dan-id").get();
  ASSERT_TRUE(t.decision.has_value());
  EXPECT_EQ(t.decision->verdict, 2);
}

TEST_F(Consent, ASecondRequestWhileOneWaitsIsBusy) {
  auto shared = start_listening();
  auto first = ask("First", "first-id");
  ASSERT_NE(wait_pending(*shared, "First"), nullptr);

  Asked second = ask("Second", "second-id").get();
  ASSERT_TRUE(second.decision.has_value());
  // Verdict 3 is BUSY, sent to a second asker while another request waits; the first request is
  // not disturbed.
  EXPECT_EQ(*second.decision, (msg::PairDecision{3, ""}));
  EXPECT_TRUE(wait_log("pairing request from Second (127.0.0.1:"));
  EXPECT_EQ(log_count(") answered BUSY: another request is already pending"), 1u);

  // The first keeps waiting and is still the one to answer.
  ASSERT_NE(wait_pending(*shared, "First"), nullptr);
  ASSERT_TRUE(answer(*shared, false));
  Asked f = first.get();
  ASSERT_TRUE(f.decision.has_value());
  EXPECT_EQ(f.decision->verdict, 1);
}

TEST_F(Consent, StoppingTheEngineAbandonsAWaitingRequestWithoutAVerdict) {
  auto shared = start_listening();
  auto asked = ask("Eve", "eve-id");
  ASSERT_NE(wait_pending(*shared, "Eve"), nullptr);
  // Stopping the engine closes the connection with no decision sent, and nothing is logged as
  // resolved.
  stop_engine_in_slot(host);
  Asked a = asked.get();
  EXPECT_FALSE(a.decision.has_value());
  EXPECT_TRUE(a.closed_without_decision);
  EXPECT_TRUE(slot_empty(*shared));
  EXPECT_EQ(log_count("resolved without pairing"), 0u);
}

TEST_F(Consent, WithoutALocalMachineTheAnswerCarriesNoNameAndAZeroPairInfo) {
  // An id that matches no machine leaves nothing to take a name, OS or screen size from.
  host.settings->settings.self_id = "nobody";
  auto shared = start_listening();
  // The asking side says nothing of itself either: no OS, no screen size.
  auto asked = ask("Frank", "frank-id", AskOptions{msg::PairInfo{0, 0, 0}, true});
  ASSERT_NE(wait_pending(*shared, "Frank"), nullptr);
  answer(*shared, true);
  Asked a = asked.get();
  ASSERT_TRUE(a.decision.has_value());
  EXPECT_EQ(*a.decision, (msg::PairDecision{0, ""}));
  ASSERT_TRUE(a.hello.has_value()) << a.hello_error;
  EXPECT_EQ(a.hello->peer, (msg::PairInfo{0, 0, 0}));
  ASSERT_TRUE(wait_until([&] { return callbacks().size() == 1; }));
  // A zero OS and a zero screen size from the asker are stored as absent rather than as zeros.
  EXPECT_EQ(callbacks()[0].os, std::nullopt);
  EXPECT_EQ(callbacks()[0].resolution, std::nullopt);
}

TEST_F(Consent, PairingAgainFromTheSameAddressKeepsOnlyTheNewerRecord) {
  auto shared = start_listening();
  std::vector<std::string> tokens;
  for (const char* name : {"Old", "New"}) {
    auto asked = ask(name, "same-id");
    ASSERT_NE(wait_pending(*shared, name), nullptr);
    answer(*shared, true);
    Asked a = asked.get();
    ASSERT_TRUE(a.hello.has_value()) << a.hello_error;
    tokens.push_back(a.hello->pair_token);
    ASSERT_TRUE(wait_until([&] { return callbacks().size() == tokens.size(); }));
  }
  const auto records = stored(*shared);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "New");
  EXPECT_EQ(records[0].token, tokens[1]);
}

TEST_F(Consent, AFailedHelloAfterConsentStoresNothing) {
  auto shared = start_listening();
  AskOptions options;
  options.run_hello = false;  // the asker leaves right after the decision
  auto asked = ask("Gina", "gina-id", options);
  ASSERT_NE(wait_pending(*shared, "Gina"), nullptr);
  answer(*shared, true);
  // The accepting decision still went out; the pairing is dropped only because the hello failed.
  EXPECT_EQ(asked.get().decision->verdict, 0);
  EXPECT_TRUE(wait_log("pairing request from Gina (127.0.0.1:"));
  EXPECT_TRUE(wait_log("): hello exchange after consent failed: ")) << log_text();
  EXPECT_TRUE(stored(*shared).empty());
  EXPECT_TRUE(callbacks().empty());
}

TEST_F(Consent, ThePeersNameReachesTheLogEscaped) {
  auto shared = start_listening();
  auto asked = ask("Mallory\n[0] engine stop requested", "m-id");
  ASSERT_NE(wait_pending(*shared, "Mallory\n[0] engine stop requested"), nullptr);
  answer(*shared, false);
  asked.get();
  // The newline in the name appears in the log as a backslash and an n, so it cannot start a
  // forged line.
  ASSERT_TRUE(wait_log("pairing request from Mallory\\n[0] engine stop requested (127.0.0.1:"));
  EXPECT_EQ(log_count("engine stop requested"), 2u);  // both lines are the escaped name, nothing forged
  EXPECT_EQ(log_count("\n[0] engine stop requested"), 0u);
}

TEST(ClearPendingPairRequest, OnlyTheSameRequestEmptiesTheSlot) {
  EngineShared shared({}, "/nonexistent");
  auto held = std::make_shared<PendingPairRequest>("n", "i", "a");
  auto twin = std::make_shared<PendingPairRequest>("n", "i", "a");
  shared.pending_pair = held;
  // The slot is cleared only for the very object it holds; a twin with equal fields leaves it in
  // place.
  clear_pending_pair_request(shared, twin);
  EXPECT_EQ(shared.pending_pair, held);
  clear_pending_pair_request(shared, held);
  EXPECT_EQ(shared.pending_pair, nullptr);
}

TEST(OwnPairInfo, FromTheLocalMachine) {
  Settings s = test_settings();
  EXPECT_EQ(own_pair_info(s), (msg::PairInfo{1920, 1080, 2}));
  s.machines[0].os = "windows";
  s.machines[0].resolution = {800, 600};
  // "windows" maps to 1, and the resolution is taken from the machine; an unknown OS name gives 0.
  EXPECT_EQ(own_pair_info(s), (msg::PairInfo{800, 600, 1}));
  s.machines[0].os = "beos";
  EXPECT_EQ(own_pair_info(s).os, 0);
  s.self_id = "none";
  // When self_id matches no machine, all three fields are zero.
  EXPECT_EQ(own_pair_info(s), (msg::PairInfo{0, 0, 0}));
}

}  // namespace
}  // namespace bw::test
