#!/usr/bin/env python3
"""End-to-end scenarios: engine hosts in network namespaces joined by a bridge
(see netlab.py), each an engine run as the application runs it.

    e2e.py --host <path of bw_engine_host> <scenario>

Exit status 0 when the scenario passed, 1 when it failed, and 1 too (with a
plain message) when network namespaces cannot be made here: these tests need
root and never pass without running. Set BW_E2E_KEEP=1 to keep the hosts'
folders (configuration, logs, standard error) after a run.
"""

import argparse
import json
import sys
import time
import traceback

from netlab import HostError, Lab, LabError, NamespacesUnavailable, default_settings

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


# ---- scenario 3 -------------------------------------------------------------

def rejection_and_exclusive_control(lab):
    a, b, c = lab["a"], lab["b"], lab["c"]
    for h, name in ((a, "Host A"), (b, "Host B"), (c, "Host C")):
        h.write_settings(default_settings(name, h.install_id))
        h.start()

    # C holds no pairing with B: its session is rejected.
    ok, text = c.send("auth %s:24801 %s" % (b.ip, "c0" * 32))
    check(not ok, "an unpaired session was admitted")
    check_eq(text, "auth rejected by peer (code 1): pair token mismatch", "C's rejection")
    b.wait_log("session REJECTED from %s:" % c.ip)

    # C pairs with B; while another session holds B, C's session is refused
    # with reason 3.
    token_c = pair(c, b)
    token_a = pair(a, b)
    holder = ControlHold(a, b, token_a)
    try:
        ok, text = c.send("auth %s:24801 %s" % (b.ip, token_c))
        check(not ok, "a second controller was admitted")
        check_eq(text, "auth rejected by peer (code 3): already controlled by another machine", "C's refusal")
        b.wait_log("session REFUSED from %s:" % c.ip)
    finally:
        holder.release()


class ControlHold:
    """A holds B through its controller: B on A's canvas, right of A."""

    def __init__(self, a, b, token):
        self.a = a
        settings = a.cmd("settings")
        for m in settings["machines"]:
            if m["id"] == machine_id(b.ip):
                m.update({"x": 1440, "y": 0, "on_canvas": True})
        a.cmd("save-settings " + json.dumps(settings, ensure_ascii=False))
        a.wait_status("connected", timeout=10)
        b.wait_status("connected", timeout=5)

    def release(self):
        pass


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


SCENARIOS = {
    "discovery_and_pairing": (discovery_and_pairing, ["a", "b"]),
    "rejection_and_exclusive_control": (rejection_and_exclusive_control, ["a", "b", "c"]),
    "pairing_refused_and_timed_out": (pairing_refused_and_timed_out, ["a", "b", "c"]),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True, help="path of the bw_engine_host program")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    body, names = SCENARIOS[args.scenario]
    started = time.monotonic()
    try:
        lab = Lab(args.host, names)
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
