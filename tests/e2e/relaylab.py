"""The outside services of the relay scenarios and of the latency benchmark's
relay route: the stand-in relay and account service (bw_relay_lab_host) in the
namespace of a lab host of their own, reachable by every other host, and the
helpers that put two hosts on the relay path.
"""

import hashlib
import json
import os
import select
import subprocess
import time

from netlab import HostError, default_settings

# The account the stand-in service knows (bw_relay_lab_host).
LAB_EMAIL = "lab@example.com"
LAB_PASSWORD = "password123"


def read_line(stream, timeout, what):
    """One line of a child's text stdout within `timeout` seconds (the pipe is
    line-buffered on the child's side; a partial line waits for its end)."""
    deadline = time.monotonic() + timeout
    fd = stream.fileno()
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise HostError("%s: no line within %.1fs (got %r)" % (what, timeout, data))
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 1)  # byte by byte: nothing past the line is taken from the pipe
        if not chunk:
            raise HostError("%s: ended before a whole line (got %r)" % (what, data))
        data += chunk
    return data.decode("utf-8", "replace").rstrip("\n")


class RelayServices:
    """The stand-in relay and account service in the namespace of lab host
    `host` (bw_relay_lab_host at `binary`), spoken to line by line."""

    def __init__(self, host, binary):
        self.host = host
        self._stderr = open(os.path.join(host.dir, "services-stderr.txt"), "ab")
        self.proc = subprocess.Popen(["ip", "netns", "exec", host.ns, binary], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self._stderr, text=True, bufsize=1)
        first = read_line(self.proc.stdout, 10.0, "relay lab host").split()
        if len(first) != 3 or first[0] != "listening":
            self.close()
            raise HostError("relay lab host did not start: %r" % first)
        self.relay_url = "ws://%s:%s/relay" % (host.ip, first[1])
        self.api = "http://%s:%s" % (host.ip, first[2])

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = read_line(self.proc.stdout, 10.0, "relay lab %r" % line)
        if reply == "ok":
            return ""
        if reply.startswith("ok "):
            return reply[3:]
        raise HostError("relay lab %r: %r" % (line, reply))

    def env(self):
        return {"BRINDLEWAVE_RELAY_URL": self.relay_url, "BRINDLEWAVE_AUTH_API": self.api}

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self._stderr.close()


def block(x, y):
    """x and y cannot reach each other at all (each refuses the other's address)."""
    for src, dst in ((x, y), (y, x)):
        subprocess.run(["ip", "-n", src.ns, "route", "add", "prohibit", dst.ip + "/32"], check=True, timeout=20)


RELAY_TOKEN = "3c" * 32


def relay_accounts(lab, services):
    """A and B signed in to one account; B holds A's pre-authorisation and A
    has B on its canvas as an account device reached through the relay. B is
    started and waits at the relay; the device ids of A and B."""
    a, b = lab["a"], lab["b"]
    a_id = services.cmd("signin " + a.config_dir)
    b_id = services.cmd("signin " + b.config_dir)
    a.write_settings(default_settings("Host A", a.install_id, machines=[{
        "id": "acct-" + b_id, "name": "Host B", "os": "macos", "role": "controlled", "resolution": [1440, 900],
        "x": 144, "y": 0, "addr": "acct-" + b_id, "token": RELAY_TOKEN, "path": "relay", "on_canvas": True}]))
    b.write_settings(default_settings("Host B", b.install_id))
    path = os.path.join(b.config_dir, "preauth.json")
    with open(path, "w") as f:
        json.dump({"grants": [{"device_id": a_id, "digest": hashlib.sha256(RELAY_TOKEN.encode()).hexdigest(),
                               "name": "Host A"}]}, f)
    os.chmod(path, 0o600)
    b.start(env=services.env())
    b.wait_log("relay responder: connected, waiting for Host A", timeout=15)
    return a_id, b_id
