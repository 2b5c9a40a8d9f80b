#!/usr/bin/env python3
"""End-to-end scenarios: engine hosts in network namespaces joined by a bridge
(see netlab.py), each an engine run as the application runs it; where the
application's own setup and command dispatcher must serve, page hosts in the
same namespaces (see apphost.py).

    e2e.py --host <path of bw_engine_host> [--relay-lab <path of bw_relay_lab_host>]
           [--account-host <path of fake_account_host>] [--page-host <path of bw_page_host>] <scenario>

Exit status 0 when the scenario passed, 1 when it failed, and 1 too (with a
plain message) when network namespaces cannot be made here: these tests need
root and never pass without running. Set BW_E2E_KEEP=1 to keep the hosts'
folders (configuration, logs, standard error) after a run.
"""

import argparse
import hashlib
import json
import os
import re
import select
import subprocess
import sys
import time
import traceback

from netlab import HostError, Lab, LabError, NamespacesUnavailable, default_settings
from apphost import AppHost
from relaylab import LAB_EMAIL, LAB_PASSWORD, RelayServices, block, relay_accounts

PAIR_REFUSED = "对方拒绝了连接请求。确认对方确实想与你配对后，可以再发一次。"
PAIR_NO_ANSWER = "对方在 60 秒内没有回应，请求已超时。确认对方电脑开着 Brindlewave 后再试一次。"
PAIR_BUSY = "对方正在处理另一个连接请求，请稍后再试。"


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def check_eq(actual, expected, what):
    if actual != expected:
        raise Failed("%s: expected %r, got %r" % (what, expected, actual))


def wait_for(what, fn, timeout=5.0, interval=0.05):
    """Polls fn until it gives a true value; that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failed("%s: not within %.1fs (last: %r)" % (what, timeout, value))
        time.sleep(interval)


def machine_id(ip):
    return "peer-" + ip.replace(".", "-")


def is_token(text):
    return isinstance(text, str) and len(text) == 64 and all(c in "0123456789abcdef" for c in text)


def wait_peer(viewer, seen):
    """viewer's discovered-peer entry of `seen`."""
    def find():
        for p in viewer.cmd("peers"):
            if p["id"] == seen.install_id:
                return p
        return None
    return wait_for("%s sees the beacon of %s" % (viewer.name, seen.name), find, timeout=6.0)


def wait_pending(answering, timeout=5.0):
    return wait_for("pairing request waiting on %s" % answering.name,
                    lambda: answering.cmd("pair-pending"), timeout=timeout)


def pair_result(asking, timeout=20.0):
    return asking.send("pair-result %d" % int(timeout * 1000), timeout + 5)


def pair(asking, answering):
    """asking pairs with answering by address, answering's user accepts; the token."""
    asking.cmd("pair-ip " + answering.ip)
    wait_pending(answering)
    check_eq(answering.cmd("pair-answer accept"), True, "answer on %s" % answering.name)
    ok, payload = pair_result(asking)
    check(ok, "pairing %s with %s failed: %s" % (asking.name, answering.name, payload))
    mine = asking.machine(machine_id(answering.ip))
    theirs = wait_for("%s stores %s" % (answering.name, asking.name),
                      lambda: answering.machine(machine_id(asking.ip)))
    check_eq(theirs["token"], mine["token"], "pair tokens of %s and %s" % (asking.name, answering.name))
    return mine["token"]


def pre_paired(a, b, token, b_on_canvas=True, a_general=None, b_general=None):
    """Settings of two computers that paired earlier (as a pairing stores
    them): B on A's canvas right of A; A known to B but off B's canvas."""
    a.write_settings(default_settings("Host A", a.install_id, machines=[{
        "id": machine_id(b.ip), "name": "Host B", "os": "macos", "role": "controlled", "resolution": [1440, 900],
        "x": 144, "y": 0, "addr": b.ip + ":24801", "token": token, "on_canvas": b_on_canvas}], **(a_general or {})))
    b.write_settings(default_settings("Host B", b.install_id, machines=[{
        "id": machine_id(a.ip), "name": "Host A", "os": "macos", "role": "controlled", "resolution": [1440, 900],
        "x": -144, "y": 0, "addr": a.ip + ":24801", "token": token, "on_canvas": False}], **(b_general or {})))


def feed(host, args):
    """One local input event on host's simulated desktop; "passed" or "swallowed"."""
    return host.cmd("feed " + args)["result"]


def posts(host, n, timeout=3.0):
    """The next n events injected on host (journal "post" entries), fields only."""
    r = host.cmd("journal-wait %d %d post" % (n, int(timeout * 1000)), timeout + 5)
    got = [line[len("post loc=0 "):] for line in r["lines"] if line.startswith("post ")]
    check(r["complete"], "%s: %d injected event(s) expected, got %r" % (host.name, n, r["lines"]))
    return got


def no_posts(host, wait=0.3):
    r = host.cmd("journal-wait 1 %d post" % int(wait * 1000), wait + 5)
    check(not r["complete"], "%s: nothing may be injected, got %r" % (host.name, r["lines"]))


def warped(host, timeout=3.0):
    """Waits for the next pointer warp on host; every journal entry read
    meanwhile. When control returns, the pump stops swallowing and only then
    warps the pointer back: what the peer injected before (say the key
    releases) does not yet tell that the controller's input is its own again."""
    r = host.cmd("journal-wait 1 %d warp" % int(timeout * 1000), timeout + 5)
    check(r["complete"], "%s: no pointer warp within %.1fs, got %r" % (host.name, timeout, r["lines"]))
    return r["lines"]


def push_until_crossed(a, b, args, tries=10):
    """Pushes at A's edge until B gets the entry; its injected events. The
    dwell is measured where the pump handles the events, so a loaded machine
    may need one more push than the clock of the feeds says."""
    for _ in range(tries):
        feed(a, args)
        r = b.cmd("journal-wait 1 300 post")
        if r["complete"]:
            return [line[len("post loc=0 "):] for line in r["lines"] if line.startswith("post ")]
    raise Failed("no crossing after %d pushes at the edge" % tries)


def connected_pair(a, b):
    """Waits until A's controller holds B and A's event tap runs."""
    a.wait_status("connected", timeout=10)
    st = b.wait_status("connected", timeout=5)
    a.wait_log("controller: capture self-check ok")
    return st


# Mac key codes and flags of the simulated desktop.
KEY_A, KEY_L, KEY_RIGHT = 0, 37, 124
CTRL_ALT = "0xc0000"


# ---- scenario 1 -------------------------------------------------------------

def discovery_and_pairing(lab):
    a, b = lab["a"], lab["b"]
    a.write_settings(default_settings("Host A", a.install_id))
    b.write_settings(default_settings("Host B", b.install_id, discoverable=True))
    a.start()
    b.start()

    entry = wait_peer(a, b)
    check_eq(entry, {"id": b.install_id, "name": "Host B", "os": "macos", "ip": b.ip, "port": 24801,
                     "resolution": [1440, 900]}, "A's entry for B")

    # A asks by B's address (typed with blanks around it); B's user accepts.
    check_eq(a.cmd("pair-ip   %s  " % b.ip), "started", "pair-ip")
    pending = wait_pending(b)
    check_eq(pending["name"], "Host A", "name of the request")
    check_eq(pending["id"], a.install_id, "id of the request")
    check(pending["addr"].startswith(a.ip + ":"), "address of the request: %r" % pending["addr"])
    check_eq(b.cmd("pair-answer accept"), True, "answer_pair_request")
    ok, payload = pair_result(a)
    check(ok, "pairing failed on A: %s" % payload)
    check_eq(json.loads(payload), {"peer_name": "Host B"}, "reply of the request")

    # Both sides store the pairing with the same token.
    ma = a.machine(machine_id(b.ip))
    mb = wait_for("B stores A", lambda: b.machine(machine_id(a.ip)))
    check(ma is not None, "A has no machine for B: %r" % a.read_settings()["machines"])
    check(is_token(ma["token"]), "A's token: %r" % ma["token"])
    check_eq(mb["token"], ma["token"], "B's token")
    check_eq((ma["name"], ma["addr"], ma["os"], ma["role"], ma["resolution"], ma["x"], ma["on_canvas"]),
             ("Host B", b.ip + ":24801", "macos", "controlled", [1440, 900], 144, False), "A's machine for B")
    check_eq((mb["name"], mb["addr"], mb["os"], mb["role"], mb["resolution"], mb["x"], mb["on_canvas"]),
             ("Host A", a.ip + ":24801", "macos", "controlled", [1440, 900], -144, False), "B's machine for A")
    check_eq(a.settings_mode(), 0o600, "mode of A's settings.json")
    check_eq(b.settings_mode(), 0o600, "mode of B's settings.json")
    a.wait_log("start_pairing_request: peer Host B (%s:24801) persisted" % b.ip)
    b.wait_log("pairing request accepted: Host A (%s) paired by consent" % a.ip)
    b.wait_log("responder pairing persisted: peer from %s" % a.ip)
    check(ma["token"] not in a.log() and ma["token"] not in b.log(), "a pair token reached a log")

    # The asking side restarted its engine; the answering side did not, and
    # its running engine admits the new peer at once.
    a.wait_log("engine start requested", count=2)
    check_eq(b.log_count("engine start requested"), 1, "engine starts on B")
    check_eq(a.cmd("auth %s:24801 %s" % (b.ip, ma["token"])), "accepted", "A's session with the new token")
    b.wait_log("session accepted: %s (%s:" % (a.ip, a.ip))

    # A is not discoverable: B lists nobody.
    check_eq(b.cmd("peers"), [], "B's discovered peers")


# ---- scenario 2 -------------------------------------------------------------

def control_and_crossing(lab):
    a, b = lab["a"], lab["b"]
    pre_paired(a, b, "2b" * 32)
    b.start()
    a.start()
    st = connected_pair(a, b)
    check_eq(st["controlled_by"], "Host A", "B's controller")
    a.cmd("journal")
    b.cmd("journal")

    # The pointer pushed past A's right edge crosses only after resting there
    # for the dwell time (100 ms).
    check_eq(feed(a, "move x=1439 y=450 dx=6 dy=0"), "passed", "first push at the edge")
    no_posts(b, 0.05)
    time.sleep(0.15)
    check_eq(push_until_crossed(a, b, "move x=1439 y=450 dx=6 dy=0"), ["type=5 x=0 y=450 button=0 flags=0x0"],
             "entry on B's left edge")

    # Moves, buttons, wheel and keys fed on A are injected on B in order, and
    # A's own system no longer sees them.
    a.cmd("journal")
    for args in ("move x=730 y=450 dx=10 dy=0", "ldown", "ldrag x=725 y=455 dx=5 dy=5", "lup",
                 "scroll wheel1=-3", "keydown key=%d" % KEY_A, "keyup key=%d" % KEY_A, "rdown", "rup"):
        check_eq(feed(a, args), "swallowed", "A's system seeing %r" % args)
    check_eq(posts(b, 9), [
        "type=5 x=10 y=450 button=0 flags=0x0",
        "type=1 x=10 y=450 button=0 flags=0x0",
        "type=5 x=15 y=455 button=0 flags=0x0",
        "type=2 x=15 y=455 button=0 flags=0x0",
        "type=22 units=1 wheel1=-3 wheel2=0",
        "type=10 key=0 flags=0x0",
        "type=11 key=0 flags=0x0",
        "type=3 x=15 y=455 button=1 flags=0x0",
        "type=4 x=15 y=455 button=1 flags=0x0",
    ], "events injected on B")
    check(any(l.startswith("warp x=720 y=450") for l in a.cmd("journal")), "A's pointer is kept at its centre")

    # Pushing B's pointer back past B's left edge returns control to A, with
    # A's pointer on its right edge.
    feed(a, "move x=700 y=455 dx=-20 dy=5")
    no_posts(b, 0.2)
    lines = warped(a)
    check("warp x=1439 y=460" in [l.split(" t=")[0] for l in lines], "A's pointer back on its right edge: %r" % lines)
    check_eq(feed(a, "move x=1400 y=460 dx=-39 dy=0"), "passed", "A's system sees its input again")
    no_posts(b, 0.2)

    # The switch hotkey (Ctrl+Alt+Right) toggles: to B's centre, and back,
    # releasing the modifier keys on B.
    feed(a, "keydown key=%d flags=%s" % (KEY_RIGHT, CTRL_ALT))
    check_eq(posts(b, 1), ["type=5 x=720 y=450 button=0 flags=0x0"], "hotkey entry at B's centre")
    warped(a)  # A's pointer parked at its centre
    feed(a, "keydown key=%d flags=%s" % (KEY_RIGHT, CTRL_ALT))
    check_eq(posts(b, 4), ["type=11 key=56 flags=0x0", "type=11 key=59 flags=0x0", "type=11 key=58 flags=0x0",
                           "type=11 key=55 flags=0x0"], "modifier releases on B")
    warped(a)  # A's pointer put back where it was
    check_eq(feed(a, "move x=1400 y=300 dx=-1 dy=0"), "passed", "control back on A after the hotkey")
    no_posts(b, 0.2)

    # Lock (Ctrl+Alt+L) keeps control on A: neither the edge nor the switch
    # hotkey crosses until it is released.
    feed(a, "keydown key=%d flags=%s" % (KEY_L, CTRL_ALT))
    a.wait_log("[mac] note: control locked to this machine (hotkey)")
    feed(a, "move x=1439 y=450 dx=6 dy=0")
    time.sleep(0.15)
    check_eq(feed(a, "move x=1439 y=450 dx=6 dy=0"), "passed", "edge push while locked")
    feed(a, "keydown key=%d flags=%s" % (KEY_RIGHT, CTRL_ALT))
    a.wait_log("[mac] note: hotkey jump refused: crossing disabled or locked")
    no_posts(b, 0.3)
    feed(a, "keydown key=%d flags=%s" % (KEY_L, CTRL_ALT))
    a.wait_log("[mac] note: control lock released (hotkey)")
    feed(a, "keydown key=%d flags=%s" % (KEY_RIGHT, CTRL_ALT))
    check_eq(posts(b, 1), ["type=5 x=720 y=450 button=0 flags=0x0"], "hotkey entry after the lock")


# ---- scenario 3 -------------------------------------------------------------

def rejection_and_exclusive_control(lab):
    a, b, c = lab["a"], lab["b"], lab["c"]
    for h, name in ((a, "Host A"), (b, "Host B"), (c, "Host C")):
        h.write_settings(default_settings(name, h.install_id))
        h.start(options=FAST_RECONNECT)

    # C holds no pairing with B: its session is rejected.
    ok, text = c.send("auth %s:24801 %s" % (b.ip, "c0" * 32))
    check(not ok, "an unpaired session was admitted")
    check_eq(text, "auth rejected by peer (code 1): pair token mismatch", "C's rejection")
    b.wait_log("session REJECTED from %s:" % c.ip)

    # A pairs with B and controls it (B placed on A's canvas).
    pair(a, b)
    put_on_canvas(a, machine_id(b.ip))
    connected_pair(a, b)

    # C pairs with B too; while A controls B, C is refused with reason 3...
    token_c = pair(c, b)
    ok, text = c.send("auth %s:24801 %s" % (b.ip, token_c))
    check(not ok, "a second controller was admitted")
    check_eq(text, "auth rejected by peer (code 3): already controlled by another machine", "C's refusal")
    b.wait_log("session REFUSED from %s:" % c.ip)
    check("(%s): this machine is already controlled by another machine (exclusive control)" % c.ip in b.log(),
          "B's log of the refusal")

    # ...and so is C's controller, which says so and keeps trying...
    put_on_canvas(c, machine_id(b.ip))
    c.wait_status("connecting", timeout=10, detail="Host B 正被其他电脑控制，等它断开后自动接上")

    # ...until A lets go: then C takes over.
    a.cmd("engine stop")
    c.wait_status("connected", timeout=10)
    st = b.wait_status("connected", timeout=5)
    check_eq(st["controlled_by"], c.ip, "B's controller after A let go")


def put_on_canvas(host, mid):
    """Puts a paired machine on host's canvas where the pairing placed it (a settings save)."""
    settings = host.cmd("settings")
    for m in settings["machines"]:
        if m["id"] == mid:
            m["on_canvas"] = True
    host.cmd("save-settings " + json.dumps(settings, ensure_ascii=False))


# ---- scenario 4 -------------------------------------------------------------

# Shorter reconnect waits for the controller, through the engine host's
# command line (the shipped ones are 3 to 30 s).
# A session counts as good after 300 ms instead of 10 s.
FAST_RECONNECT = ("controller.backoff=100,200,300,400,500", "controller.wait_step=20",
                  "controller.connect_timeout=300", "controller.heal_listen_for=100",
                  "controller.good_session=300")


def reconnect_and_offline(lab):
    a, b = lab["a"], lab["b"]
    pre_paired(a, b, "4d" * 32)
    b.start()
    a.start(options=FAST_RECONNECT)
    connected_pair(a, b)

    # B's engine restarts: A reconnects by itself.
    b.cmd("engine restart")
    b.wait_log("engine start requested", count=2)
    a.wait_log("controller session attempt failed: ", timeout=5)
    b.wait_log("session accepted: Host A (%s:" % a.ip, count=2, timeout=10)
    a.wait_status("connected", timeout=5)
    b.wait_status("connected", timeout=5)

    # B becomes unreachable (its link goes down): A backs off between
    # attempts, telling the user it will retry, and reports B offline after
    # the tenth failure in a row (the end of the good session counting as the
    # first).
    time.sleep(0.4)
    failures_before = a.log_count("controller session attempt failed: ")
    started = time.monotonic()
    b.stop()
    lab.link_down("b")
    a.wait_status("connecting", timeout=10, detail="（将自动重试）")
    st = a.wait_status("offline", timeout=30)
    elapsed = time.monotonic() - started
    check_eq(st["detail"], "Host B 已离线，已停止自动重连。对方上线后，点「重新连接」即可连上。", "offline detail")
    check_eq(st["peer_name"], "Host B", "offline peer")
    a.wait_log("controller: Host B unreachable after 10 attempts; declaring it offline and stopping auto-reconnect")
    check_eq(a.log_count("controller session attempt failed: ") - failures_before, 10, "failed attempts")
    # The waits between the ten attempts: 200 + 300 + 400 + 6 x 500 ms.
    check(elapsed >= 3.9, "the ten attempts took only %.1fs: no back-off" % elapsed)
    time.sleep(0.5)
    check_eq(a.status()["phase"], "offline", "A's phase after giving up")


# ---- scenario 5 -------------------------------------------------------------

def pairing_refused_and_timed_out(lab):
    a, b, c = lab["a"], lab["b"], lab["c"]
    a.write_settings(default_settings("Host A", a.install_id))
    b.write_settings(default_settings("Host B", b.install_id, discoverable=True))
    c.write_settings(default_settings("Host C", c.install_id))
    a.start()
    # B's user has 1.5 s to answer (the product's own setting of the wait).
    b.start(env={"BRINDLEWAVE_PAIR_REQ_WAIT_MS": "1500"})
    c.start()

    # Refused: A asks the computer it sees on the LAN; B's user refuses.
    wait_peer(a, b)
    check_eq(a.cmd("pair-peer " + b.install_id), "started", "pair-peer")
    wait_pending(b)
    check_eq(b.cmd("pair-answer refuse"), True, "refusal")
    ok, text = pair_result(a)
    check(not ok, "a refused request succeeded")
    check_eq(text, PAIR_REFUSED, "text of a refusal")

    # Busy: while A's request waits, C's request is answered busy at once.
    a.cmd("pair-ip " + b.ip)
    wait_pending(b)
    started = time.monotonic()
    c.cmd("pair-ip " + b.ip)
    ok, text = pair_result(c, 5)
    check(not ok, "a request to a busy computer succeeded")
    check_eq(text, PAIR_BUSY, "text of a busy answer")

    # Timed out: nobody answers A's request on B within its wait.
    ok, text = pair_result(a)
    elapsed = time.monotonic() - started
    check(not ok, "an unanswered request succeeded")
    check_eq(text, PAIR_NO_ANSWER, "text of an unanswered request")
    check(elapsed < 10, "the unanswered request took %.1fs" % elapsed)
    b.wait_log("resolved without pairing: verdict 2")

    # B's engine stopped: the connection is refused, naming host and port.
    b.cmd("engine stop")
    # A stop does not wait for the engine's threads: until the listener has
    # closed its socket, a connection is still taken (and then reset).
    wait_for("B's engine no longer listening", lambda: not b.listening(24801))
    a.cmd("pair-ip " + b.ip)
    ok, text = pair_result(a)
    check(not ok, "a request to a stopped engine succeeded")
    check_eq(text, "对方拒绝了连接：%s 可以到达，但端口 24801 上没有 Brindlewave 在监听，或连接被对方防火墙拦截。"
                   "确认对方已打开 Brindlewave 并启动引擎、防火墙放行 Brindlewave 后重试。" % b.ip, "text of a refused connection")
    a.wait_log("request pairing connect to %s:24801 failed: " % b.ip)

    # A malformed address is refused before any connection.
    a.cmd("pair-ip 10.77.0")
    ok, text = pair_result(a)
    check_eq((ok, text), (False, "IP 地址格式不对：「10.77.0」。请输入对方电脑的局域网 IP，形如 192.168.1.23。"),
             "a malformed address")

    # Nothing was stored on either side.
    for h in (a, b, c):
        check_eq([m["id"] for m in h.read_settings()["machines"]], ["mac"], "machines of %s" % h.name)
    check_eq(a.log_count("engine start requested"), 1, "engine starts on A")

# ---- clipboard, files and images ------------------------------------------------

# The pump and the controlled side's watcher look at the pasteboard at least
# every 500 ms: waiting this long lets each look at a change at least once.
CLIPBOARD_LOOKS = 1.2

# A small PNG image (1x1, one red pixel).
PNG_1X1 = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de"
                        "0000000c4944415408d763f8cfc00000030101001ef5d8e60000000049454e44ae426082")


def clipboard_of(host):
    return host.cmd("clipboard")


def received(host):
    return host.cmd("received")["files"]


def write_random_file(path, size):
    """A file of `size` random bytes; its SHA-256."""
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(left, 1 << 20))
            digest.update(block)
            f.write(block)
            left -= len(block)
    return digest.hexdigest()


def clipboard_text_and_image(lab):
    a, b = lab["a"], lab["b"]
    pre_paired(a, b, "5c" * 32)
    b.start()
    b.cmd("copy-text on B before the session")
    a.start()
    connected_pair(a, b)
    b0 = clipboard_of(b)["change"]

    # Text copied on B appears on A and is not sent back.
    b.cmd("copy-text 来自 B 的文字")
    wait_for("B's text on A", lambda: clipboard_of(a)["text"] == "来自 B 的文字")
    time.sleep(CLIPBOARD_LOOKS)
    # Text copied on A reaches B; the same text copied twice goes once.
    a.cmd("copy-text from A")
    wait_for("A's text on B", lambda: clipboard_of(b)["text"] == "from A")
    time.sleep(CLIPBOARD_LOOKS)
    a.cmd("copy-text from A")
    time.sleep(CLIPBOARD_LOOKS)
    a.cmd("copy-text last")
    wait_for("A's last text on B", lambda: clipboard_of(b)["text"] == "last")
    # B's pasteboard changed by its own copy and A's two distinct texts only:
    # neither B's text came back nor did A's repeat travel.
    check_eq(clipboard_of(b)["change"] - b0, 3, "changes of B's pasteboard")

    # A PNG image copied on B appears on A's pasteboard, and not back on B.
    png = os.path.join(b.dir, "red.png")
    with open(png, "wb") as f:
        f.write(PNG_1X1)
    b.cmd("copy-image " + png)
    want = hashlib.sha256(PNG_1X1).hexdigest()
    wait_for("B's image on A", lambda: clipboard_of(a)["png_sha256"] == want)
    a.wait_log("clipboard image received: %d bytes applied to the local clipboard" % len(PNG_1X1))
    b.wait_log("clipboard image sent to controller")
    time.sleep(CLIPBOARD_LOOKS)
    a.cmd("copy-text after the image")
    wait_for("A's text after the image on B", lambda: clipboard_of(b)["text"] == "after the image")
    check_eq(clipboard_of(b)["change"] - b0, 5, "changes of B's pasteboard after the image")


def clipboard_files(lab):
    a, b = lab["a"], lab["b"]
    pre_paired(a, b, "6e" * 32)
    b.start()
    a.start()
    connected_pair(a, b)

    outbox = os.path.join(a.dir, "outbox")
    os.makedirs(os.path.join(outbox, "photos"))
    small = os.path.join(outbox, "notes.txt")
    with open(small, "wb") as f:
        f.write("第一行\nsecond line\n".encode())
    small_sha = hashlib.sha256(open(small, "rb").read()).hexdigest()
    big = os.path.join(outbox, "big.bin")
    big_sha = write_random_file(big, 64 << 20)

    # Two files and a folder copied on A: the folder is skipped.
    a.cmd("copy-files %s %s %s" % (small, os.path.join(outbox, "photos"), big))
    b.wait_log("files received: 2 file(s) saved to Downloads/Brindlewave", timeout=30)
    folder = b.cmd("received")["dir"]
    check_eq(received(b), [{"name": "big.bin", "size": 64 << 20}, {"name": "notes.txt", "size": len(open(small, "rb").read())}],
             "B's received-files folder")
    check_eq(b.cmd("received-sha256 big.bin"), big_sha, "the 64 MiB file on B")
    check_eq(b.cmd("received-sha256 notes.txt"), small_sha, "the small file on B")
    check_eq(clipboard_of(b)["files"], [os.path.join(folder, "notes.txt"), os.path.join(folder, "big.bin")],
             "B's pasteboard")

    # The same two again land beside them under numbered names; nothing went back to A.
    time.sleep(CLIPBOARD_LOOKS)
    a.cmd("copy-files %s %s" % (small, big))
    b.wait_log("files received: 2 file(s) saved to Downloads/Brindlewave", count=2, timeout=30)
    check_eq([f["name"] for f in received(b)], ["big (2).bin", "big.bin", "notes (2).txt", "notes.txt"],
             "B's folder after the second copy")
    check_eq(received(a), [], "A's received-files folder")


def transfer_interrupted(lab):
    a, b = lab["a"], lab["b"]
    pre_paired(a, b, "7a" * 32)
    # B's link is slowed down so that the transfer is still running when B goes.
    subprocess.run(["tc", "-n", b.ns, "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", "400mbit",
                    "burst", "256kb", "latency", "100ms"], check=True, timeout=20)
    b.start()
    a.start(options=FAST_RECONNECT)
    connected_pair(a, b)
    outbox = os.path.join(b.dir, "outbox")
    os.makedirs(outbox)
    huge = os.path.join(outbox, "huge.bin")
    with open(huge, "wb") as f:
        f.truncate(200 << 20)

    # B's host is killed halfway through a 200 MiB file: A keeps only a part file.
    b.cmd("copy-files " + huge)
    part = wait_for("a part file on A", lambda: [f for f in received(a) if f["size"] >= 8 << 20], timeout=10)[0]
    b.kill()
    check(part["name"].startswith(".recv-") and part["name"].endswith("-1.part"), "part file name %r" % part["name"])
    a.wait_log("controller: pump exited (send/recv error: ", timeout=10)
    left = received(a)
    check_eq([f["name"] for f in left], [part["name"]], "A's folder after B went")
    check(left[0]["size"] < 200 << 20, "the whole file arrived before B was killed")

    # The next transfer of that id removes the part file.
    b.start()
    a.wait_status("connected", timeout=15)
    b.wait_status("connected", timeout=5)
    small = os.path.join(outbox, "small.txt")
    with open(small, "w") as f:
        f.write("after the restart")
    for _ in range(20):  # B's watcher ignores what was copied before it started
        b.cmd("copy-files " + small)
        try:
            a.wait_log("files received: 1 file(s) saved to Downloads/Brindlewave", timeout=1.5)
            break
        except HostError:
            continue
    check_eq([f["name"] for f in received(a)], ["small.txt"], "A's folder after the next transfer")


# ---- scenario 6 -------------------------------------------------------------

def sent_bytes(host):
    """Bytes host has sent on its LAN interface so far (frames included)."""
    r = subprocess.run(["ip", "-n", host.ns, "-s", "-j", "link", "show", "eth0"], capture_output=True, text=True)
    check(r.returncode == 0, "interface counters of %s: %s" % (host.name, r.stderr.strip()))
    return json.loads(r.stdout)[0]["stats64"]["tx"]["bytes"]


# B's noise codes to about 2.6 MB as a key frame and to 40,960 bytes as the
# delta of an unchanged screen: what B sends shows which kind went out.
KEY_FRAME_BYTES = 2_600_000

def screen_viewing(lab):
    a, b = lab["a"], lab["b"]
    pre_paired(a, b, "3c" * 32)
    b.start()
    a.start()
    connected_pair(a, b)
    # B's display (1440 x 900) shows noise, so every frame codes large and a
    # small change goes as a delta; it is sent 1,024 x 640.
    b.cmd("desk screen pattern 11")
    check_eq(a.cmd("screen-frame"), None, "A's latest frame before viewing")

    a.cmd("screen-view on")
    b.wait_log("screen stream: started")
    shown = b.cmd("screen-local")
    check_eq((shown["w"], shown["h"]), (1024, 640), "size B's stream sends")
    first = a.cmd("screen-frame-wait 1 5000")
    check_eq((first["w"], first["h"], first["digest"]), (1024, 640, shown["digest"]), "A's first frame")

    # A rectangle painted on B arrives within the same stream as a delta
    # frame: far fewer bytes than a key frame cross the LAN meanwhile.
    before = sent_bytes(b)
    b.cmd("desk screen rect 300 200 240 160 0 0 255 255")
    painted = b.cmd("screen-local")
    check(painted["digest"] != shown["digest"], "the rectangle changes B's frame")
    frame = wait_for("A shows the rectangle",
                     lambda: (lambda f: f if f["digest"] == painted["digest"] else None)(a.cmd("screen-frame")))
    check(frame["seq"] > 1, "the rectangle came in a later frame of the same stream: %r" % frame)
    spent = sent_bytes(b) - before
    check(spent < KEY_FRAME_BYTES * 3 // 4, "B sent %d bytes for the change: not a delta" % spent)

    # Viewing off: B's stream ends, A keeps its last frame. On again: a new
    # stream from seq 1 with a key frame of what B shows now.
    a.cmd("screen-view off")
    b.wait_log("screen stream: stopped")
    kept = a.cmd("screen-frame")
    check_eq(kept["digest"], painted["digest"], "A's frame after viewing stopped")
    b.cmd("desk screen pattern 12")
    now = b.cmd("screen-local")
    before = sent_bytes(b)
    a.cmd("screen-view on")
    b.wait_log("screen stream: started", count=2)
    again = a.cmd("screen-frame-wait 1 5000")
    check_eq(again["digest"], now["digest"], "first frame of the new stream")
    check(sent_bytes(b) - before >= KEY_FRAME_BYTES, "the new stream's first frame is a key frame")

    # A click and a key made on A's screen page are injected on B.
    b.cmd("journal")
    a.cmd("screen-input m 0.5 0.25")
    a.cmd("screen-input b 0 1")
    a.cmd("screen-input b 0 0")
    a.cmd("screen-input k 65 1 0")
    a.cmd("screen-input k 65 0 0")
    check_eq(posts(b, 5), [
        "type=5 x=720 y=225 button=0 flags=0x0",
        "type=1 x=720 y=225 button=0 flags=0x0",
        "type=2 x=720 y=225 button=0 flags=0x0",
        "type=10 key=%d flags=0x0" % KEY_A,
        "type=11 key=%d flags=0x0" % KEY_A,
    ], "screen-page input injected on B")

    # Viewing off: the page's input no longer reaches B.
    a.cmd("screen-view off")
    b.wait_log("screen stream: stopped", count=2)
    a.cmd("screen-input b 1 1")
    no_posts(b, 0.7)


# ---- relay scenarios -------------------------------------------------------

RELAY_LAB = None  # path of bw_relay_lab_host, from --relay-lab


def crosses(a, b):
    """Pushes A's pointer over its right edge and checks that moves and keys
    fed on A are injected on B."""
    a.wait_log("controller: capture self-check ok", timeout=10)
    b.cmd("journal")
    feed(a, "move x=1439 y=450 dx=6 dy=0")
    time.sleep(0.15)
    check_eq(push_until_crossed(a, b, "move x=1439 y=450 dx=6 dy=0"), ["type=5 x=0 y=450 button=0 flags=0x0"],
             "entry on B's left edge")
    for args in ("move x=730 y=450 dx=10 dy=0", "keydown key=%d" % KEY_A, "keyup key=%d" % KEY_A):
        check_eq(feed(a, args), "swallowed", "A's system seeing %r" % args)
    check_eq(posts(b, 3), ["type=5 x=10 y=450 button=0 flags=0x0", "type=10 key=0 flags=0x0",
                           "type=11 key=0 flags=0x0"], "events injected on B through the relay")
    # Back to A for the next check.
    feed(a, "move x=700 y=455 dx=-20 dy=5")
    warped(a)


def with_services(body):
    def run(lab):
        if RELAY_LAB is None:
            raise Failed("--relay-lab not given")
        services = RelayServices(lab["svc"], RELAY_LAB)
        try:
            body(lab, services)
        finally:
            services.close()
    return run


def relay_session(lab, services):
    a, b = lab["a"], lab["b"]
    block(a, b)
    relay_accounts(lab, services)
    route = subprocess.run(["ip", "-n", a.ns, "route", "get", b.ip], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=20).stdout
    check("prohibit" in route or "denied" in route.lower(),
          "A must not reach B directly: %r" % route)
    a.start(env=services.env())
    st = a.wait_status("connected", timeout=30)
    check_eq(st["path"], "relay", "A's status path")
    check_eq(st["detail"], "经跨网络中继连接", "A's status detail")
    a.wait_log("controller: Host B is a relay-path peer, standing up the relay bridge")
    st_b = b.wait_status("connected", timeout=10)
    check_eq(st_b["path"], "relay", "B's status path")
    check_eq(st_b["detail"], "经跨网络中继连接", "B's status detail")
    crosses(a, b)


def relay_named_address_unused(lab, services):
    a, b = lab["a"], lab["b"]
    # The relay names B's engine as B's address, and A could reach it there;
    # A still sends it nothing (no credential goes to an address only the
    # relay named) and its session runs through the relay.
    services.cmd("observe %s:24801" % b.ip)
    relay_accounts(lab, services)
    a.start(env=services.env())
    st = a.wait_status("connected", timeout=30)
    check_eq(st["path"], "relay", "A's status path")
    crosses(a, b)
    check("(%s:" % a.ip not in b.log(), "B's engine must never be reached from A's own address")


def relay_drop_reconnects(lab, services):
    a, b = lab["a"], lab["b"]
    block(a, b)
    a_id, b_id = relay_accounts(lab, services)
    a.start(env=services.env())
    a.wait_status("connected", timeout=30)
    crosses(a, b)
    services.cmd("drop " + a_id)
    # A's session ends and A stands up a new bridge; B's responder meets anew.
    a.wait_log("controller: Host B is a relay-path peer, standing up the relay bridge", count=2, timeout=30)
    b.wait_log("relay responder: connected, waiting for Host A", count=2, timeout=40)
    wait_for("A connected again", lambda: a.status()["phase"] == "connected" and
             a.log_count("controller: capture self-check ok") >= 2, timeout=60, interval=0.2)
    crosses(a, b)


def relay_flipped_bit(lab, services):
    a, b = lab["a"], lab["b"]
    block(a, b)
    relay_accounts(lab, services)
    a.start(env=services.env())
    a.wait_status("connected", timeout=30)
    crosses(a, b)
    services.cmd("flip")
    feed(a, "move x=1439 y=450 dx=6 dy=0")  # something to carry, besides the heartbeats
    failed = "relay bridge: decryption FAILED, dropping the stream: relay crypto: AEAD verification failed " \
             "(wrong key or tampered record)"
    wait_for("one side drops the tampered stream", lambda: a.log_count(failed) + b.log_count(failed) == 1,
             timeout=20, interval=0.1)
    # Only that session ends: the engines run on and the next session works.
    a.wait_log("controller: Host B is a relay-path peer, standing up the relay bridge", count=2, timeout=30)
    wait_for("A connected again", lambda: a.status()["phase"] == "connected" and
             a.log_count("controller: capture self-check ok") >= 2, timeout=60, interval=0.2)
    crosses(a, b)
    check_eq(a.log_count(failed) + b.log_count(failed), 1, "decryption failures")


# A slow uplink (ADSL, mobile), in bytes per second.
SLOW_UPLINK = 100000


def copy_on_slow_link(a, src, dst, size, rate, pong_age_limit_ms, fast=None):
    """`src` copies a file of `size` bytes to `dst` over a path whose sender
    side drains `rate` bytes per second (set up by the caller; with `fast`,
    (bytes, rate), the first bytes go at that rate and the rest at `rate`),
    while A's controller pings every 2 s. The copy must take about as long
    as the link makes it, the session must last throughout (no "no Pong for
    6s", no second session), the heartbeat's answers must stay younger than
    `pong_age_limit_ms`, and the file must arrive whole. What waits ahead of
    a Ping is what this watches: at these rates every 100 kB of it is a
    second or two."""
    outbox = os.path.join(src.dir, "outbox")
    os.makedirs(outbox, exist_ok=True)
    big = os.path.join(outbox, "slow.bin")
    big_sha = write_random_file(big, size)
    fast_bytes, fast_rate = fast if fast else (0, rate)
    least = fast_bytes / fast_rate + (size - fast_bytes) / rate

    started = time.monotonic()
    src.cmd("copy-files " + big)
    worst_age = 0
    while not dst.log_count("files received: 1 file(s) saved to Downloads/Brindlewave"):
        st = a.status()
        check_eq(st["phase"], "connected", "A's phase during the copy")
        if st.get("pong_age_ms") is not None:
            worst_age = max(worst_age, st["pong_age_ms"])
        check(time.monotonic() - started < 90, "the copy ended within 90 s")
        time.sleep(0.2)
    took = time.monotonic() - started
    print("copy of %d bytes at %s B/s took %.1f s, oldest heartbeat answer %d ms" %
          (size, "%d then %d" % (fast_rate, rate) if fast else rate, took, worst_age))
    check(took >= least * 0.8, "the link held the copy to its rate (%.1f s)" % took)
    check_eq(dst.cmd("received-sha256 slow.bin"), big_sha, "the file on " + dst.name)
    check_eq(a.log_count("peer heartbeat lost"), 0, "heartbeats lost on A")
    check_eq(a.log_count("controller: pump exited"), 0, "A's sessions ended during the copy")
    check_eq(a.status()["phase"], "connected", "A's phase after the copy")
    check(worst_age < pong_age_limit_ms, "oldest heartbeat answer %d ms (limit %d)" % (worst_age, pong_age_limit_ms))


def relay_slow_link_copy(lab, services, sender):
    """`sender` (A, the controlling side, or B, the answering one) copies a
    file to the other while the relay takes the sender's messages at 1 MB/s
    for the first 2 MB and then at 100 kB/s: the link slows tenfold in the
    middle of the copy (a laptop that leaves its Wi-Fi for a phone's link),
    and what already waits ahead of a heartbeat drains at a tenth of the
    rate it was sized for."""
    a, b = lab["a"], lab["b"]
    block(a, b)
    a_id, b_id = relay_accounts(lab, services)
    a.start(env=services.env())
    a.wait_status("connected", timeout=30)
    b.wait_status("connected", timeout=10)
    # A's pasteboard is taken as it stands once its tap runs: a copy made
    # before that (a loaded machine's scheduling) would never be sent.
    a.wait_log("controller: capture self-check ok")
    src, dst = (a, b) if sender == "a" else (b, a)
    fast = (2000000, 1000000)
    services.cmd("throttle %s %d %d %d" % (a_id if sender == "a" else b_id, fast[1], fast[0], SLOW_UPLINK))
    # Pings leave every 2 s and a session ends at 6 s without an answer. The
    # relay path holds more stages than the LAN (the local connection, the
    # pump, the outbound queue, the relay's socket); answers reach about 3 s
    # just after the drop, and a loaded machine adds seconds of noise, so
    # the bound keeps a second clear of the limit.
    copy_on_slow_link(a, src, dst, 3200000, SLOW_UPLINK, 5000, fast)
    crosses(a, b)


def relay_slow_link_file(lab, services):
    relay_slow_link_copy(lab, services, "a")


def relay_slow_link_file_back(lab, services):
    # The answering side's Pongs wait behind what it sends.
    relay_slow_link_copy(lab, services, "b")


def shape_uplink(host, rate):
    """A token bucket on the host's side of its veth: what the host sends
    leaves at `rate` bytes per second, with a modem's queue of a fifth of a
    second behind it."""
    subprocess.run(["ip", "netns", "exec", host.ns, "tc", "qdisc", "add", "dev", "eth0", "root", "tbf",
                    "rate", "%dbit" % (rate * 8), "burst", "4kb", "latency", "200ms"], check=True, timeout=20)


def lan_slow_link_copy(lab, sender, rate, size, pong_age_limit_ms):
    a, b = lab["a"], lab["b"]
    pre_paired(a, b, "5d" * 32)
    b.start()
    a.start()
    connected_pair(a, b)
    src, dst = (a, b) if sender == "a" else (b, a)
    shape_uplink(src, rate)
    copy_on_slow_link(a, src, dst, size, rate, pong_age_limit_ms)
    crosses(a, b)


def lan_slow_link_file(lab):
    # The controlling side's Pings wait behind its own file.
    lan_slow_link_copy(lab, "a", SLOW_UPLINK, 2100000, 4000)


def lan_slow_link_file_back(lab):
    # Half the rate, and the answering side's Pongs wait behind its file:
    # within the heartbeat's 6 s all the same.
    lan_slow_link_copy(lab, "b", SLOW_UPLINK // 2, 1050000, 6000)


ACCOUNT_EMAIL = "pair@example.com"
ACCOUNT_PASSWORD = "secret-pass-1"


def start_account_service(lab, where):
    """Runs the stand-in account service in `where`'s namespace; its base URL
    and its process (stopped by closing its standard input)."""
    if not lab.account_host:
        raise Failed("this scenario needs --account-host")
    proc = subprocess.Popen(["ip", "netns", "exec", where.ns, lab.account_host, "--bind", where.ip,
                             "--account", ACCOUNT_EMAIL, ACCOUNT_PASSWORD],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 10.0)
    first = proc.stdout.readline() if ready else ""
    if not first.startswith("listening "):
        proc.kill()
        proc.wait(timeout=5)
        raise Failed("account service did not start: %r" % first)
    return "http://%s:%d" % (where.ip, int(first.split()[1])), proc


def device_id(host):
    with open(os.path.join(host.config_dir, "device.json"), encoding="utf-8") as f:
        return json.load(f)["device_id"]


def code_pairing_through_account(lab):
    a, b = lab["a"], lab["b"]
    base, service = start_account_service(lab, lab["s"])
    try:
        a.write_settings(default_settings("Host A", a.install_id))
        b.write_settings(default_settings("Host B", b.install_id))
        a.start()
        b.start()
        for host in (a, b):
            host.cmd("account-sign-in %s %s %s" % (base, ACCOUNT_EMAIL, ACCOUNT_PASSWORD))
        check(a.cmd("code-pair-poll 200") is None, "poll started")

        shown = a.cmd("account-code")
        code = shown.get("code") if isinstance(shown, dict) else None
        check(isinstance(code, str) and len(code) == 6 and code.isdigit(), "A's code: %r" % shown)
        check(a.cmd("code-pair-pending") is None, "no request before B sends the code")

        check_eq(b.cmd("code-pair-start %s" % code), "started", "code-pair-start")
        pending = wait_for("A's poll to see B's request", lambda: a.cmd("code-pair-pending"), timeout=10.0)
        check_eq((pending["from_email"], pending["from_device_id"]), (ACCOUNT_EMAIL, device_id(b)),
                 "who A's request comes from")
        check_eq(b.send("code-pair-result 0"), (False, "pending"), "B before A answers")
        check_eq(a.cmd("code-pair-answer accept"), {"status": "ok"}, "A's answer")

        outcome = b.cmd("code-pair-result 10000", timeout=15.0)
        token = outcome["token"]
        check(isinstance(token, str) and len(token) >= 16, "B's token: %r" % token)
        check_eq(outcome["device_id"], device_id(a), "the device B paired with")

        with open(os.path.join(a.config_dir, "preauth.json"), encoding="utf-8") as f:
            grants = json.load(f)["grants"]
        check_eq(grants, [{"device_id": device_id(b), "digest": hashlib.sha256(token.encode()).hexdigest(),
                           "name": pending["from_name"]}], "A's pre-authorisations")
        check(a.cmd("code-pair-pending") is None, "the answered request left A's slot")
    finally:
        service.stdin.close()
        try:
            service.wait(timeout=5)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait(timeout=5)



# ---- the application's own backend: pairing by code, or connecting from the ----
# ---- account's device list, then control through the relay                  ----

PAGE_HOST = None  # path of bw_page_host, from --page-host


def start_app(lab, name, label, services):
    """Lab host `name` run by bw_page_host as the computer `label`, with the
    relay services as its relay and account service."""
    if PAGE_HOST is None:
        raise Failed("--page-host not given")
    host = AppHost.take_over(lab, name, PAGE_HOST)
    host.write_settings(default_settings(label, host.install_id))
    # Registration and grants without the product's 10 s cycle and 30 s spacing.
    host.start(env=services.env(), options=["--account", services.api, "--device-name", label,
                                            "--heartbeat-cycle", "300", "--heartbeat-spacing", "1000"])
    return host


def app_posts(host, n, timeout=3.0):
    """The next n events injected on host's simulated desktop, fields only,
    positions rounded to whole pixels (an account device is stored with a
    screen of 1920 x 1080 whatever its own, so the entry point on its edge
    is a fraction)."""
    got = []
    deadline = time.monotonic() + timeout
    while True:
        got += [re.sub(r"\b([xy])=(-?[0-9.]+)", lambda m: "%s=%d" % (m.group(1), round(float(m.group(2)))),
                       line[len("post loc=0 "):])
                for line in host.desk("journal take").splitlines() if line.startswith("post ")]
        if len(got) >= n:
            return got
        if time.monotonic() >= deadline:
            raise Failed("%s: %d injected event(s) expected, got %r" % (host.name, n, got))
        time.sleep(0.02)


def app_crosses(ctrl, target):
    """ctrl's pointer pushed over its right edge enters target; moves and keys
    fed on ctrl's desktop are injected on target's."""
    ctrl.wait_log("controller: capture self-check ok", timeout=10)
    target.desk("journal clear")
    ctrl.desk("feed move x=1439 y=450 dx=6 dy=0")
    time.sleep(0.15)
    entry = []
    for _ in range(10):
        ctrl.desk("feed move x=1439 y=450 dx=6 dy=0")
        try:
            entry = app_posts(target, 1, timeout=0.3)
            break
        except Failed:
            continue
    check_eq(entry, ["type=5 x=0 y=450 button=0 flags=0x0"], "entry on %s's left edge" % target.name)
    for args in ("move x=730 y=450 dx=10 dy=0", "keydown key=%d" % KEY_A, "keyup key=%d" % KEY_A):
        check_eq(ctrl.desk("feed " + args), "swallowed", "%s's system seeing %r" % (ctrl.name, args))
    check_eq(app_posts(target, 3), ["type=5 x=10 y=450 button=0 flags=0x0", "type=10 key=0 flags=0x0",
                                    "type=11 key=0 flags=0x0"], "events injected on %s" % target.name)


def app_place_on_canvas(host, mid):
    """The user puts machine `mid` on host's canvas: a settings save through
    the dispatcher, as the devices page makes one."""
    settings = json.loads(host.call("get_settings"))
    for m in settings["machines"]:
        if m["id"] == mid:
            m["on_canvas"] = True
    host.call("save_settings", {"settings": json.dumps(settings, ensure_ascii=False)})


def preauth_grants(host):
    try:
        with open(os.path.join(host.config_dir, "preauth.json"), encoding="utf-8") as f:
            return json.load(f)["grants"]
    except FileNotFoundError:
        return []


def relay_control(ctrl, target):
    """ctrl reaches target through the relay (path "relay" on both) and controls it."""
    st = ctrl.wait_status("connected", timeout=45, path="relay")
    check_eq(st["peer_name"], "Host A", "%s's peer" % ctrl.name)
    ctrl.wait_log("controller: Host A is a relay-path peer, standing up the relay bridge")
    st = target.wait_status("connected", timeout=10, path="relay")
    check_eq(st["controlled_by"], "Host B", "%s's controller" % target.name)
    app_crosses(ctrl, target)


def signed_in_apps(lab, services):
    """A and B, unable to reach each other, run by page hosts and signed in
    to one account through the about page's command; the presence heartbeat
    registers them. (a, b, A's device id, B's device id, A's entry in the
    account's device list as B's about page shows it)."""
    block(lab["a"], lab["b"])
    a = start_app(lab, "a", "Host A", services)
    b = start_app(lab, "b", "Host B", services)
    for h in (a, b):
        check_eq(h.jcall("auth_status"), {"logged_in": False, "email": None}, "%s before signing in" % h.name)
        check_eq(h.jcall("auth_login", {"email": LAB_EMAIL, "password": LAB_PASSWORD}),
                 {"logged_in": True, "email": LAB_EMAIL}, "%s's sign-in" % h.name)

    def both_listed(h):
        d = h.jcall("devices_list")
        return d if len(d["devices"]) == 2 and d["self_device_id"] else None
    a_id = wait_for("both computers in A's device list", lambda: both_listed(a), timeout=10)["self_device_id"]
    listed = wait_for("both computers in B's device list", lambda: both_listed(b), timeout=10)
    b_id = listed["self_device_id"]
    check_eq((a_id, b_id), (device_id(a), device_id(b)), "the devices' own ids")
    a_entry = next(x for x in listed["devices"] if x["device_id"] == a_id)
    check_eq((a_entry["name"], a_entry["lan_ip"], a_entry["online"]), ("Host A", a.ip, True), "A's account record")
    return a, b, a_id, b_id, a_entry


def linked_through_relay(a, b, a_id, b_id, b_addr):
    """After B's connection step: B stored A as an account device reached
    through the relay (not on the LAN, which is blocked), under a token whose
    digest A holds as B's last pre-authorisation; A has B on its canvas
    without a token, at `b_addr` (None: without an address); no token in a
    log."""
    b.wait_log("devices_connect: LAN probe to %s failed (" % a.ip)
    ma = b.machine("acct-" + a_id)
    check(ma is not None, "B stored no machine for A: %r" % b.read_settings()["machines"])
    token = ma.get("token")
    check(isinstance(token, str) and token, "B's token for A: %r" % ma)
    # Reached through the relay, A is stored under its id as address, never
    # at the LAN address that failed.
    check_eq((ma["name"], ma["addr"], ma["path"], ma["role"], ma["x"], ma["on_canvas"]),
             ("Host A", "acct-" + a_id, "relay", "controlled", 144, False), "B's machine for A")
    grants = preauth_grants(a)
    check_eq((grants[-1]["device_id"], grants[-1]["name"], grants[-1]["digest"]),
             (b_id, "Host B", hashlib.sha256(token.encode()).hexdigest()), "A's pre-authorisation of B")
    mb = a.machine("acct-" + b_id)
    check(mb is not None and "token" not in mb and mb.get("addr") == b_addr and mb["on_canvas"],
          "A's record of B: %r" % mb)
    check(token not in a.log() and token not in b.log(), "a connect token reached a log")


def code_pairing_then_relay_control(lab, services):
    a, b, a_id, b_id, a_entry = signed_in_apps(lab, services)

    # A shows its code; B types it; A's poll brings the request and A's user
    # accepts it.
    shown = a.jcall("get_my_pair_code")
    code = shown.get("code")
    check(isinstance(code, str) and len(code) == 6 and code.isdigit(), "A's code: %r" % shown)
    check_eq(a.jcall("get_code_pair_request"), {"id": None}, "A's request slot before B sends the code")
    pairing = b.call_async("start_code_pairing", {"code": code}, timeout=120)

    def pending_request():
        r = a.jcall("get_code_pair_request")
        return r if r["id"] else None
    request = wait_for("A's poll to bring B's request", pending_request, timeout=10)
    check_eq((request["name"], request["email"]), ("Host B", LAB_EMAIL), "who A's request comes from")
    check_eq(a.jcall("answer_code_pair_request", {"accept": True}), {"status": "ok"}, "A's answer")
    check_eq(len(preauth_grants(a)), 1, "A's pre-authorisations after accepting")
    # A's restarted engine waits for B at the relay.
    a.wait_log("relay responder: connected, waiting for Host B", timeout=15)

    # B's pairing ends with the connection step, through the relay.
    check_eq(json.loads(pairing.wait()), {"status": "connected"}, "B's start_code_pairing")
    linked_through_relay(a, b, a_id, b_id, None)

    # The about page's "连接" for A now finds it paired.
    check_eq(b.jcall("devices_connect", {"deviceId": a_id, "name": a_entry["name"], "os": a_entry["os"],
                                         "lanIp": a_entry["lan_ip"]}), {"status": "already"},
             "devices_connect for a paired A")

    # B's user places A on the canvas: B's controller reaches A through the
    # relay and controls it.
    app_place_on_canvas(b, "acct-" + a_id)
    relay_control(b, a)


def account_connect_then_relay_control(lab, services):
    a, b, a_id, b_id, a_entry = signed_in_apps(lab, services)
    check_eq(preauth_grants(a), [], "A's pre-authorisations before the connection")

    # The about page's "连接" on B's row for A: a connect grant that A gets
    # with its heartbeat (its engine then waits for B at the relay), proved
    # through the relay since A is not reachable on the LAN.
    check_eq(json.loads(b.call("devices_connect", {"deviceId": a_id, "name": a_entry["name"], "os": a_entry["os"],
                                                   "lanIp": a_entry["lan_ip"]}, timeout=120)),
             {"status": "connected"}, "B's devices_connect for A")
    a.wait_log("relay responder: connected, waiting for Host B")
    # The grant's machine takes B's LAN address from the device list.
    linked_through_relay(a, b, a_id, b_id, b.ip + ":24801")
    check_eq(len(preauth_grants(a)), 1, "A's pre-authorisations")

    app_place_on_canvas(b, "acct-" + a_id)
    relay_control(b, a)


SCENARIOS = {
    "relay_session": (with_services(relay_session), ["a", "b", "svc"]),
    "relay_named_address_unused": (with_services(relay_named_address_unused), ["a", "b", "svc"]),
    "relay_drop_reconnects": (with_services(relay_drop_reconnects), ["a", "b", "svc"]),
    "relay_flipped_bit": (with_services(relay_flipped_bit), ["a", "b", "svc"]),
    "relay_slow_link_file": (with_services(relay_slow_link_file), ["a", "b", "svc"]),
    "relay_slow_link_file_back": (with_services(relay_slow_link_file_back), ["a", "b", "svc"]),
    "lan_slow_link_file": (lan_slow_link_file, ["a", "b"]),
    "lan_slow_link_file_back": (lan_slow_link_file_back, ["a", "b"]),
    "code_pairing_through_account": (code_pairing_through_account, ["a", "b", "s"]),
    "code_pairing_then_relay_control": (with_services(code_pairing_then_relay_control), ["a", "b", "svc"]),
    "account_connect_then_relay_control": (with_services(account_connect_then_relay_control), ["a", "b", "svc"]),
    "screen_viewing": (screen_viewing, ["a", "b"]),
    "discovery_and_pairing": (discovery_and_pairing, ["a", "b"]),
    "control_and_crossing": (control_and_crossing, ["a", "b"]),
    "reconnect_and_offline": (reconnect_and_offline, ["a", "b"]),
    "rejection_and_exclusive_control": (rejection_and_exclusive_control, ["a", "b", "c"]),
    "pairing_refused_and_timed_out": (pairing_refused_and_timed_out, ["a", "b", "c"]),
    "clipboard_text_and_image": (clipboard_text_and_image, ["a", "b"]),
    "clipboard_files": (clipboard_files, ["a", "b"]),
    "transfer_interrupted": (transfer_interrupted, ["a", "b"]),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True, help="path of the bw_engine_host program")
    parser.add_argument("--relay-lab", help="path of the bw_relay_lab_host program (relay scenarios)")
    parser.add_argument("--account-host", help="path of the fake_account_host program")
    parser.add_argument("--page-host", help="path of the bw_page_host program (the application's own backend)")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    global RELAY_LAB, PAGE_HOST
    RELAY_LAB = os.path.abspath(args.relay_lab) if args.relay_lab else None
    PAGE_HOST = os.path.abspath(args.page_host) if args.page_host else None
    body, names = SCENARIOS[args.scenario]
    started = time.monotonic()
    try:
        lab = Lab(args.host, names)
        lab.account_host = os.path.abspath(args.account_host) if args.account_host else None
    except NamespacesUnavailable as e:
        print("FAIL: cannot create network namespaces here: %s. The end-to-end tests need root "
              "(and iproute2); they do not pass without running." % e)
        return 1
    except LabError as e:
        print("FAIL: could not build the test network: %s" % e)
        return 1
    with lab:
        try:
            body(lab)
        except (Failed, HostError, LabError) as e:
            print("FAIL %s: %s" % (args.scenario, e))
            for host in lab.hosts.values():
                print("---- %s engine.log (tail) ----" % host.name)
                print("\n".join(host.log().splitlines()[-30:]))
                tail = host.stderr_tail()
                if tail:
                    print("---- %s stderr (tail) ----\n%s" % (host.name, tail))
            return 1
        except Exception:
            traceback.print_exc()
            return 1
    print("PASS %s (%.1fs)" % (args.scenario, time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
