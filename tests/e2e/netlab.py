"""A small LAN of engine hosts in network namespaces, for the end-to-end tests
and the latency benchmark.

Layout of one lab (every name carries the run's tag "bwe2e<pid>x<random>", so
parallel runs never collide and an aborted run's leftovers can be told apart):

    <tag>-sw        a namespace holding only the bridge br0
    <tag>-<host>    one namespace per host: lo, eth0 (a veth whose other end
                    is a port of br0) with 10.77.0.<n>/24 and a default route
                    through eth0 (so the beacon's 255.255.255.255 broadcast
                    and the local-address probe have a route)

Nothing is created in the root namespace: no interface, route or address of
the machine is touched. Each host runs tests/e2e/engine_host.cpp as
`ip netns exec <ns> bw_engine_host ...` with its own configuration
directory (BRINDLEWAVE_CONFIG_DIR) and HOME under the lab's temporary folder.

Cleanup: Lab.close() (also run by `with`, atexit and SIGTERM/SIGINT/SIGHUP)
ends the hosts (quit, then kill) and deletes the namespaces; deleting a
namespace destroys its veth end and so the pair. A run killed outright
leaves namespaces (and its folder) behind: every new lab first deletes those
whose tag names a process that no longer exists. Engine hosts end by themselves when the
driver dies, because their standard input closes.
"""

import atexit
import json
import os
import queue
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SUBNET = "10.77.0"
TAG_RE = re.compile(r"^bwe2e(\d+)x[0-9a-f]+-")


class LabError(Exception):
    pass


class NamespacesUnavailable(LabError):
    pass


def _ip(*args, check=True):
    r = subprocess.run(["ip", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=20)
    if check and r.returncode != 0:
        raise LabError("ip %s failed: %s" % (" ".join(args), r.stderr.strip()))
    return r


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def sweep_stale_labs():
    """Deletes the namespaces and folders of labs whose driver process is gone."""
    r = _ip("netns", "list", check=False)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = TAG_RE.match(name)
        if m and not _pid_alive(int(m.group(1))):
            _ip("netns", "del", name, check=False)
    if os.environ.get("BW_E2E_KEEP") is not None:
        return
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        m = TAG_RE.match(name)
        if m and not _pid_alive(int(m.group(1))):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


def default_settings(name, install_id, width=1440, height=900, discoverable=False, machines=(), **general):
    """A settings.json record for a host: its own machine "mac" plus `machines`."""
    g = {"autostart": False, "close_behavior": "tray", "auto_reconnect": True, "auto_update": False,
         "discovery": True, "discoverable": discoverable}
    g.update(general)
    return {
        "version": 1,
        "install_id": install_id,
        "self_id": "mac",
        "general": g,
        "machines": [{"id": "mac", "name": name, "os": "macos", "role": "controller",
                      "resolution": [width, height], "x": 0, "y": 0, "on_canvas": True}] + list(machines),
    }


class HostError(Exception):
    pass


class EngineHost:
    """One bw_engine_host process in its namespace, spoken to line by line."""

    def __init__(self, lab, name, index):
        self.lab = lab
        self.name = name
        self.ip = "%s.%d" % (SUBNET, 10 + index)
        self.ns = "%s-%s" % (lab.tag, name)
        self.dir = os.path.join(lab.dir, name)
        self.config_dir = os.path.join(self.dir, "config")
        self.home = os.path.join(self.dir, "home")
        self.install_id = secrets.token_hex(8)
        self.proc = None
        self._lines = queue.Queue()
        self._stderr = None
        os.makedirs(self.config_dir, mode=0o700, exist_ok=True)
        os.makedirs(self.home, exist_ok=True)

    # ---- files ----
    def write_settings(self, settings):
        path = os.path.join(self.config_dir, "settings.json")
        with open(path, "w") as f:
            json.dump(settings, f, ensure_ascii=False, indent=2)
        os.chmod(path, 0o600)

    def read_settings(self):
        with open(os.path.join(self.config_dir, "settings.json")) as f:
            return json.load(f)

    def settings_mode(self):
        return os.stat(os.path.join(self.config_dir, "settings.json")).st_mode & 0o777

    def log(self):
        try:
            with open(os.path.join(self.config_dir, "logs", "engine.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_count(self, text):
        return self.log().count(text)

    def wait_log(self, text, timeout=5.0, count=1):
        deadline = time.monotonic() + timeout
        while self.log_count(text) < count:
            if time.monotonic() >= deadline:
                raise HostError("%s: log line %r not seen %d time(s) within %.1fs" % (self.name, text, count, timeout))
            time.sleep(0.02)

    def machine(self, machine_id):
        for m in self.read_settings()["machines"]:
            if m["id"] == machine_id:
                return m
        return None

    # ---- sockets ----
    def listening(self, port):
        """Whether a TCP socket in the host's namespace listens on `port`."""
        r = subprocess.run(["ip", "netns", "exec", self.ns, "ss", "-Hltn", "sport = :%d" % port],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=20)
        if r.returncode != 0:
            raise HostError("%s: ss failed: %s" % (self.name, r.stderr.strip()))
        return bool(r.stdout.strip())

    # ---- process ----
    def tmp_dir(self):
        """The host's temporary folder, inside the lab's: what a killed host
        leaves there goes when the lab is removed, never into the machine's."""
        path = os.path.join(self.dir, "tmp")
        os.makedirs(path, exist_ok=True)
        return path

    def start(self, env=None, options=()):
        args = ["ip", "netns", "exec", self.ns, self.lab.host_binary]
        for opt in options:
            args += ["--engine-option", opt]
        full_env = dict(os.environ)
        full_env.pop("BRINDLEWAVE_PAIR_REQ_WAIT_MS", None)
        full_env.update({"BRINDLEWAVE_CONFIG_DIR": self.config_dir, "HOME": self.home, "TMPDIR": self.tmp_dir()})
        full_env.update(env or {})
        listening_before = self.log_count("engine listening on ")
        self._stderr = open(os.path.join(self.dir, "stderr.txt"), "ab")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
                                     env=full_env, text=True, encoding="utf-8", bufsize=1)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, args=(self.proc, self._lines), daemon=True).start()
        first = self._next_line(10.0)
        if not first.startswith("ready "):
            raise HostError("%s: engine host did not start: %r" % (self.name, first))
        # "ready" comes once the engine is started, and its listener binds on a
        # thread of its own: peers reach it only from the bind on (its beacon
        # may be heard earlier).
        self.wait_log("engine listening on ", count=listening_before + 1, timeout=10.0)

    @staticmethod
    def _read(proc, lines):
        for line in proc.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    def _next_line(self, timeout):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise HostError("%s: no reply within %.1fs" % (self.name, timeout))
        if line is None:
            raise HostError("%s: engine host ended (exit %s)" % (self.name, self.proc.poll()))
        return line

    def send(self, line, timeout=10.0):
        """Sends one command; (ok, payload text)."""
        if self.proc is None or self.proc.poll() is not None:
            raise HostError("%s: engine host is not running" % self.name)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self._next_line(timeout)
        if reply == "ok":
            return True, ""
        if reply.startswith("ok "):
            return True, reply[3:]
        if reply.startswith("err "):
            return False, reply[4:]
        raise HostError("%s: bad reply %r to %r" % (self.name, reply, line))

    def cmd(self, line, timeout=10.0):
        """Sends one command that must succeed; its value parsed as JSON when it is JSON."""
        ok, payload = self.send(line, timeout)
        if not ok:
            raise HostError("%s: %r failed: %s" % (self.name, line, payload))
        try:
            return json.loads(payload) if payload else None
        except ValueError:
            return payload

    def status(self):
        return self.cmd("status")

    def wait_status(self, phase, timeout=5.0, detail=""):
        ok, payload = self.send("wait-status %s %d %s" % (phase, int(timeout * 1000), detail), timeout + 5)
        if not ok:
            raise HostError("%s: phase %r%s not reached within %.1fs: %s"
                            % (self.name, phase, " with %r" % detail if detail else "", timeout, payload))
        return json.loads(payload)

    def stop(self):
        """Quits the host (kill after 3 s)."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.stdin.close()
            except (BrokenPipeError, OSError, ValueError):
                pass
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        if self._stderr:
            self._stderr.close()
            self._stderr = None
        self.proc = None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self.proc = None

    def stderr_tail(self, n=20):
        try:
            with open(os.path.join(self.dir, "stderr.txt"), errors="replace") as f:
                return "".join(f.readlines()[-n:])
        except FileNotFoundError:
            return ""


class Lab:
    """A bridge namespace and one namespace per host. Use with `with`."""

    def __init__(self, host_binary, names):
        self.host_binary = os.path.abspath(host_binary)
        self.tag = "bwe2e%dx%s" % (os.getpid(), secrets.token_hex(3))
        self.dir = tempfile.mkdtemp(prefix=self.tag + "-")
        self.switch = self.tag + "-sw"
        self.namespaces = []
        self.hosts = {}
        self.closed = False
        self._prev_handlers = {}
        atexit.register(self.close)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            self._prev_handlers[sig] = signal.signal(sig, self._on_signal)
        try:
            self._build(names)
        except Exception:
            self.close()
            raise

    def _on_signal(self, signum, _frame):
        self.close()
        sys.exit(128 + signum)

    def _build(self, names):
        if shutil.which("ip") is None:
            raise NamespacesUnavailable("the ip program (iproute2) is not installed")
        sweep_stale_labs()
        r = _ip("netns", "add", self.switch, check=False)
        if r.returncode != 0:
            raise NamespacesUnavailable("ip netns add failed: %s" % r.stderr.strip())
        self.namespaces.append(self.switch)
        _ip("-n", self.switch, "link", "set", "lo", "up")
        _ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
        _ip("-n", self.switch, "link", "set", "br0", "up")
        for i, name in enumerate(names, start=1):
            host = EngineHost(self, name, i)
            _ip("netns", "add", host.ns)
            self.namespaces.append(host.ns)
            port = "p" + name
            _ip("-n", self.switch, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", host.ns)
            _ip("-n", self.switch, "link", "set", port, "master", "br0")
            _ip("-n", self.switch, "link", "set", port, "up")
            _ip("-n", host.ns, "link", "set", "lo", "up")
            _ip("-n", host.ns, "addr", "add", host.ip + "/24", "dev", "eth0")
            _ip("-n", host.ns, "link", "set", "eth0", "up")
            _ip("-n", host.ns, "route", "add", "default", "dev", "eth0")
            self.hosts[name] = host

    def link_down(self, name):
        """Takes a host off the LAN: its bridge port goes down, so nothing
        reaches its address any more (no answer, not even a refusal)."""
        _ip("-n", self.switch, "link", "set", "p" + name, "down")

    def __getitem__(self, name):
        return self.hosts[name]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        if self.closed:
            return
        self.closed = True
        for host in self.hosts.values():
            try:
                host.stop()
            except Exception:
                host.kill()
        for ns in reversed(self.namespaces):
            _ip("netns", "del", ns, check=False)
        self.namespaces = []
        if os.environ.get("BW_E2E_KEEP") is None:
            shutil.rmtree(self.dir, ignore_errors=True)
        for sig, handler in self._prev_handlers.items():
            try:
                signal.signal(sig, handler)
            except (ValueError, TypeError):
                pass
