// Connecting a device of the signed-in account without a LAN pairing.
//
// The account service issues this computer a connect token for the target;
// the target learns the token's digest with its next heartbeat and its
// engine then accepts a session that proves the token. The connection step
// probes the target until it accepts (on the LAN at its engine port, else
// through the relay path), and then stores it as machine "acct-<device id>"
// with the token as its pair token, saves the settings and restarts the
// engine. Pairing by code ends with the same step.
//
// The relay path and the application state belong to later libraries; they
// come in as callbacks (RelayConnector, DeviceConnectHooks).
//
// Threads: every function blocks its caller (a blocking task) for as long as
// its probes take; nothing is kept between calls.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_address.h"
#include "account/account_request.h"
#include "foundation/error.h"
#include "foundation/settings.h"

namespace bw {

// {"status": <status>}, written by json_write.
std::string status_reply_json(std::string_view status);

// The connect token for the account device `device_id`, or the user text of
// the failure (the device requests' table; "服务返回的内容不完整，请稍后再试"
// for a 200 without a String "token").
Result<std::string> devices_connect_grant_job(const std::filesystem::path& dir, std::string_view base,
                                              std::string_view device_id, const AccountRequestOptions& options = {});

// Waits of the probe; the defaults are the product's values.
struct ConnectProbeOptions {
  std::chrono::milliseconds connect_timeout{6'000};
  std::chrono::milliseconds verdict_wait{3'000};
  std::chrono::milliseconds retry_pause{3'000};
  // Never connected after this long: the target is unreachable.
  std::chrono::milliseconds unreachable_after{12'000};
  // Connected at least once but never accepted after this long: give up.
  std::chrono::milliseconds give_up_after{45'000};
};

// Connects to `address` ("host:port") and proves `token` until the engine
// there accepts it. Refusals are retried (the target accepts the token only
// once its heartbeat brought the grant and its engine restarted). Fails with
// `unreachable` when no connection was ever made, or with "对方还没准备好
// （<reason>）。等十几秒后，再点一次连接。" with the last reason.
Status preauth_connect_probe(std::string_view address, std::string_view token, std::string_view unreachable,
                             const ConnectProbeOptions& options = {});

// Where the next probe attempt connects: called before every attempt. None
// when no address could be had for it, which counts as a failed connection.
using ProbeAddressSource = std::function<std::optional<std::string>()>;

// The same probe with an address per attempt: a relay bridge serves one
// connection, so each retry through the relay needs a bridge of its own.
Status preauth_connect_probe_each(const ProbeAddressSource& next_address, std::string_view token,
                                  std::string_view unreachable, const ConnectProbeOptions& options = {});

// A standing relay session to an account device: its local bridge address
// ("127.0.0.1:<port>") and route (always "relay": no credential goes to an
// address only the relay named, so nothing is punched). Calling
// `stop` (or dropping the last copy of it) ends the bridge.
struct RelayRoute {
  std::string bridge_address;
  std::string route;
  std::function<void()> stop;
};

// Sets up the relay path: configuration directory, account service base
// address, the target's account device id, the token. Errors are user texts.
using RelayConnector = std::function<std::expected<RelayRoute, std::string>(
    const std::filesystem::path& dir, std::string_view base, std::string_view device_id, std::string_view token)>;

struct LinkResult {
  std::string token;
  // "relay" whenever the LAN probe failed (or there was no LAN address): the
  // LAN address has just proved useless, so the engine must not dial it.
  std::optional<std::string> path;
};

struct LinkOptions {
  ConnectProbeOptions probe{};
  std::uint16_t engine_port = 24801;
  // Which LAN addresses are dialled and stored (tests with a peer on this
  // computer allow its loopback).
  AccountAddressRules addresses{};
};

// Probes the LAN address first (only an IP literal of another computer,
// account_lan_endpoint under `options.addresses`; anything else counts as
// none), then the relay path, with a fresh relay session for every
// retry of the probe; the token with its path, or the user text of the
// failure ("局域网和跨网络中继都没连上。…").
std::expected<LinkResult, std::string> devices_connect_link_job(const std::filesystem::path& dir,
                                                                std::string_view base, std::string_view lan_address,
                                                                std::string_view name, std::string_view token,
                                                                std::string_view device_id,
                                                                const RelayConnector& relay,
                                                                const LinkOptions& options = {});

// What connect_after_grant needs from the application.
struct DeviceConnectHooks {
  std::filesystem::path dir;
  std::string base;
  RelayConnector relay;
  // Stores a change of the application's settings through the file's one
  // writing path (commit_settings on the shell's record, keeping the change
  // in memory when the save fails) and gives the save's result.
  std::function<Status(const std::function<void(Settings&)>& change)> store_settings;
  // Restarts a running engine; a stopped one stays stopped.
  std::function<void()> restart_engine;
  LinkOptions options{};
};

// The machine connect_after_grant stores for a linked device, placed beside
// the local machine (x + width / 10) with the opposite role, off the canvas;
// a machine of that id already in `settings` keeps its place
// (keep_canvas_place). A LAN address that account_lan_endpoint refuses
// gives the path "relay"; a device on the relay path (that way, or because
// the link's path says so) gets its id as address ("acct-<device id>",
// without a ':'), so it is neither mistaken for the computer at its LAN
// address or another device without an address nor tried on the LAN.
Machine account_device_machine(const Settings& settings, std::string_view device_id, std::string_view name,
                               std::string_view os, std::string_view lan_address, const LinkResult& link,
                               std::uint16_t engine_port = 24801, const AccountAddressRules& addresses = {});

// Links the device, stores it and restarts the engine: {"status":
// "connected"} or the user text of the failure (the link job's, or the
// system's text of a failed save, after which the engine is not restarted
// and the settings in memory keep the machine).
std::expected<std::string, std::string> connect_after_grant(const DeviceConnectHooks& hooks,
                                                            std::string_view device_id, std::string_view name,
                                                            std::string_view os, std::string_view lan_address,
                                                            std::string_view token);

}  // namespace bw
