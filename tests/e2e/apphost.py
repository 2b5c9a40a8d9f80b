"""A lab host that runs the application's backend itself: bw_page_host (the
real setup step and command dispatcher, on its own simulated desktop) in the
host's namespace, with the same folders as an engine host.

The page host answers HTTP on 127.0.0.1 of its namespace only, and the
driver lives in the root namespace, where the lab creates nothing. The way in
is a small client started in the same namespace (`ip netns exec`): it reads
one request per line on its standard input, runs each on a thread of its own
against the page host, and writes one reply line per request, tagged with the
request's number; the driver matches replies to requests. Both processes end
when their standard input closes (so also when the driver dies).

Requests:
  call(cmd, args)      a command as the main window invokes it: its value
                       (text), or AppCommandError with its error text
  call_async(...)      the same without waiting: .wait(timeout) later
  desk(command)        a command of the host's simulated desktop: its reply
"""

import itertools
import json
import os
import queue
import subprocess
import sys
import threading
import time

from netlab import EngineHost, HostError
from relaylab import read_line

# Runs in the host's namespace. Every request has its own deadline (the
# socket timeout); the driver waits for each reply with a deadline as well.
CLIENT = r"""
import http.client, json, sys, threading
port = int(sys.argv[1])
out = threading.Lock()

def reply(message):
    with out:
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()

def one(request):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=request["timeout"])
        c.request("POST", request["path"], body=request["body"].encode("utf-8"),
                  headers={"Content-Type": "application/json"})
        r = c.getresponse()
        body = r.read().decode("utf-8", "replace")
        c.close()
        reply({"n": request["n"], "status": r.status, "body": body})
    except Exception as e:
        reply({"n": request["n"], "error": "%s: %s" % (type(e).__name__, e)})

for line in sys.stdin:
    threading.Thread(target=one, args=(json.loads(line),), daemon=True).start()
"""


class AppCommandError(HostError):
    """A command answered with its error text."""

    def __init__(self, cmd, text):
        super().__init__("%s: %s" % (cmd, text))
        self.text = text


class Pending:
    """A request on its way; wait() gives its value or raises."""

    def __init__(self, host, n, what, timeout):
        self.host, self.n, self.what, self.timeout = host, n, what, timeout

    def wait(self, timeout=None):
        return self.host._answer(self.n, self.what, self.timeout if timeout is None else timeout)


class AppHost(EngineHost):
    """An engine host's namespace and folders, run by bw_page_host."""

    @classmethod
    def take_over(cls, lab, name, binary):
        """Replaces the lab's host `name` (not started) with an AppHost, so
        the lab's close() ends it as well."""
        old = lab.hosts[name]
        host = cls.__new__(cls)
        host.__dict__.update(old.__dict__)
        host.binary = os.path.abspath(binary)
        host.client = None
        host._numbers = itertools.count(1)
        host._replies = {}
        host._replies_lock = threading.Lock()
        lab.hosts[name] = host
        return host

    def start(self, env=None, options=()):
        """Starts the page host with the engine on 24801 (the port the
        account's connection probes) and `options` (more page host options),
        then the client; returns the page host's ready record."""
        args = ["ip", "netns", "exec", self.ns, self.binary, "--config", self.config_dir, "--home", self.home,
                "--engine-port", "24801", *options]
        full_env = dict(os.environ)
        full_env.pop("BRINDLEWAVE_PAIR_REQ_WAIT_MS", None)
        full_env.update({"HOME": self.home, "TMPDIR": self.tmp_dir()})
        full_env.update(env or {})
        self._stderr = open(os.path.join(self.dir, "stderr.txt"), "ab")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
                                     env=full_env)
        first = read_line(self.proc.stdout, 20.0, "%s: page host" % self.name)
        if not first.startswith("ready "):
            raise HostError("%s: page host did not start: %r" % (self.name, first))
        ready = json.loads(first[len("ready "):])
        port = ready["url"].rsplit(":", 1)[1]
        self.client = subprocess.Popen(["ip", "netns", "exec", self.ns, sys.executable, "-c", CLIENT, port],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
                                       text=True, encoding="utf-8", bufsize=1)
        threading.Thread(target=self._read_replies, args=(self.client,), daemon=True).start()
        return ready

    def _read_replies(self, client):
        for line in client.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            self._slot(message.get("n")).put(message)

    def _slot(self, n):
        with self._replies_lock:
            return self._replies.setdefault(n, queue.Queue())

    def _send(self, path, body, what, timeout):
        if self.client is None or self.client.poll() is not None:
            raise HostError("%s: not running" % self.name)
        n = next(self._numbers)
        self._slot(n)
        self.client.stdin.write(json.dumps({"n": n, "path": path, "body": body, "timeout": timeout}) + "\n")
        self.client.stdin.flush()
        return Pending(self, n, what, timeout + 5)

    def _answer(self, n, what, timeout):
        try:
            message = self._slot(n).get(timeout=timeout)
        except queue.Empty:
            raise HostError("%s: no answer to %s within %.1fs" % (self.name, what, timeout))
        with self._replies_lock:
            self._replies.pop(n, None)
        if "error" in message:
            raise HostError("%s: %s failed: %s" % (self.name, what, message["error"]))
        if message["status"] != 200:
            raise HostError("%s: %s: HTTP %s %r" % (self.name, what, message["status"], message["body"]))
        reply = json.loads(message["body"])
        if not reply.get("ok"):
            raise AppCommandError(what, reply.get("error"))
        return reply.get("value")

    def call_async(self, cmd, args=None, timeout=10.0):
        body = json.dumps({"op": "invoke", "cmd": cmd, "args": args or {}, "self": "main"})
        return self._send("/__bw/call", body, cmd, timeout)

    def call(self, cmd, args=None, timeout=10.0):
        return self.call_async(cmd, args, timeout).wait()

    def jcall(self, cmd, args=None, timeout=10.0):
        """A command whose value is a JSON text, parsed."""
        return json.loads(self.call(cmd, args, timeout))

    def desk(self, command, timeout=10.0):
        return self._send("/__bw/desk", command, "desk %r" % command, timeout).wait()

    def status(self):
        return self.jcall("get_status")

    def wait_status(self, phase, timeout=5.0, path=None):
        """Polls get_status until its phase (and path, when given) is reached."""
        deadline = time.monotonic() + timeout
        while True:
            st = self.status()
            if st.get("phase") == phase and (path is None or st.get("path") == path):
                return st
            if time.monotonic() >= deadline:
                raise HostError("%s: phase %r%s not reached within %.1fs (last %r)"
                                % (self.name, phase, " on path %r" % path if path else "", timeout, st))
            time.sleep(0.1)

    def stop(self):
        """Ends the client and the page host (both end with their standard
        input; kill after 5 s)."""
        for proc in (self.client, self.proc):
            if proc is None:
                continue
            try:
                proc.stdin.close()
            except (BrokenPipeError, OSError, ValueError):
                pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)
        if self._stderr:
            self._stderr.close()
            self._stderr = None
        self.client = None
        self.proc = None

    def kill(self):
        for proc in (self.client, self.proc):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait(timeout=5)
        self.client = None
        self.proc = None
