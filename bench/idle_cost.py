#!/usr/bin/env python3
"""What the application costs while it sits idle, run by hand (never in CI):

    bench/idle_cost.py [--program build/release/src/brindlewave] [--seconds 60]
                       [--settle 20] [--runs 1] [--top 12] [--keep-display]

Starts the program with no peer, in a network namespace of its own (so the
engine's and the single-instance guard's fixed ports never meet the
machine's; it re-runs itself under `unshare --net`, as root or in a user
namespace of its own), with a fresh configuration folder and HOME, a session
bus of its own, and under Xvfb with openbox unless --keep-display asks for
the display in the environment. After --settle seconds it measures for
--seconds seconds with the main window shown, then closes the main window as
the window manager does (the default close behaviour hides it to the tray;
the floating status window appears) and, after a shorter settle, measures
again. For each state it prints, per process (the program and every web
process it started, the web processes in the order they were started: the
main window's first, then the floating window's, then the network process):
CPU as a percentage of one core over the window, resident and proportional
memory (RSS and PSS, with RSS split into anonymous and file-backed), and the
busiest threads with their wake-ups (voluntary plus involuntary context
switches) per second. The machine's load average and its busy share are
printed beside, since other work on the machine slows everything measured.

The last line is the summary:

    idle shown: program <x>% all <y>% rss <z> MB; hidden: program <a>% all <b>% rss <c> MB

(median over --runs fresh starts of the program; CPU in percent of one core,
RSS summed over the processes).
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETNS_FLAG = "BW_IDLE_COST_IN_NETNS"
MAIN_TITLE = "^Brindlewave$"
FLOAT_TITLE = "状态"
TICKS = os.sysconf("SC_CLK_TCK")


def fail(text):
    print("idle_cost: " + text, file=sys.stderr, flush=True)
    sys.exit(1)


def wait_until(what, predicate, timeout=60.0, required=True):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            if required:
                fail("timed out waiting for " + what)
            return value
        time.sleep(0.2)


def run(cmd, env, timeout=30):
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)


# --- /proc readings -------------------------------------------------------

def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return None


def stat_fields(path):
    """The fields of a stat file after the command name (field 3 is [0])."""
    text = read(path)
    if text is None:
        return None
    return text[text.rindex(")") + 2:].split()


def comm_of(path):
    text = read(os.path.join(path, "comm"))
    return text.strip() if text else "?"


def descendants(root_pid):
    """The process and everything it started (through any depth)."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        fields = stat_fields("/proc/%s/stat" % name)
        if fields:
            children.setdefault(int(fields[1]), []).append(int(name))
    found, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def status_kb(pid, key):
    text = read("/proc/%d/status" % pid) or ""
    m = re.search(r"^%s:\s+(\d+) kB" % key, text, re.M)
    return int(m.group(1)) if m else 0


def pss_kb(pid):
    text = read("/proc/%d/smaps_rollup" % pid) or ""
    m = re.search(r"^Pss:\s+(\d+) kB", text, re.M)
    return int(m.group(1)) if m else 0


def threads_of(pid):
    """{tid: (comm, cpu seconds, context switches)} of one process; the CPU
    time in nanoseconds from schedstat where the kernel keeps it, else in
    clock ticks."""
    out = {}
    base = "/proc/%d/task" % pid
    try:
        tids = os.listdir(base)
    except OSError:
        return out
    for tid in tids:
        path = os.path.join(base, tid)
        fields = stat_fields(os.path.join(path, "stat"))
        status = read(os.path.join(path, "status"))
        if not fields or status is None:
            continue
        switches = sum(int(v) for v in re.findall(r"^(?:non)?voluntary_ctxt_switches:\s+(\d+)", status, re.M))
        sched = read(os.path.join(path, "schedstat"))
        cpu = int(sched.split()[0]) / 1e9 if sched else (int(fields[11]) + int(fields[12])) / TICKS
        out[int(tid)] = (comm_of(path), cpu, switches)
    return out


def largest_mappings(pid, count=8):
    """[(name, rss kB)]: the process's resident memory by what it maps (a
    file, the heap, anonymous memory, thread stacks together)."""
    sizes = {}
    name = None
    for line in (read("/proc/%d/smaps" % pid) or "").splitlines():
        head = line.split()
        if head and re.match(r"^[0-9a-f]+-[0-9a-f]+$", head[0]):
            name = head[5] if len(head) > 5 else "[anonymous]"
            name = os.path.basename(name) if name.startswith("/") else name
        elif head and head[0] == "Rss:" and name is not None:
            sizes[name] = sizes.get(name, 0) + int(head[1])
    return sorted(sizes.items(), key=lambda kv: kv[1], reverse=True)[:count]


def process_ticks(pid):
    fields = stat_fields("/proc/%d/stat" % pid)
    return int(fields[11]) + int(fields[12]) if fields else None


def start_time(pid):
    fields = stat_fields("/proc/%d/stat" % pid)
    return int(fields[19]) if fields else 0


def machine_busy():
    """(busy, total) jiffies of the whole machine."""
    values = [int(v) for v in read("/proc/stat").split("\n", 1)[0].split()[1:]]
    idle = values[3] + (values[4] if len(values) > 4 else 0)
    return sum(values) - idle, sum(values)


# --- the desktop ----------------------------------------------------------

class Desktop:
    """Xvfb (unless the environment's display is kept), openbox and a session
    bus, all ours; killed by their own process ids at the end."""

    def __init__(self, root, keep_display):
        self.procs = []
        self.env = dict(os.environ)
        self.env.update({"NO_AT_BRIDGE": "1", "HOME": os.path.join(root, "home")})
        # Everything the program, GTK and the web view keep goes below the
        # fresh HOME, never into the caller's folders.
        for name in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
            self.env.pop(name, None)
        runtime = os.path.join(root, "run")
        os.makedirs(runtime, mode=0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        if not keep_display or not self.env.get("DISPLAY"):
            read_fd, write_fd = os.pipe()
            log = open(os.path.join(root, "xvfb.log"), "w")
            self.procs.append(subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                pass_fds=(write_fd,), stdout=log, stderr=subprocess.STDOUT))
            os.close(write_fd)
            number = b""
            while not number.endswith(b"\n"):
                chunk = os.read(read_fd, 16)
                if not chunk:
                    fail("Xvfb did not start")
                number += chunk
            os.close(read_fd)
            self.env["DISPLAY"] = ":" + number.decode().strip()
            self.env.pop("WAYLAND_DISPLAY", None)
            self.wm_log = os.path.join(root, "openbox.log")
            self.wm = None
            wait_until("the window manager", self._window_manager_ready, timeout=120)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env)
        self.procs.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()

    def _window_manager_ready(self):
        # A window manager that could not reach the fresh display (seen on a
        # loaded machine) is started again.
        if self.wm is None or self.wm.poll() is not None:
            with open(self.wm_log, "a") as log:
                self.wm = subprocess.Popen(["openbox"], env=self.env, stdout=log, stderr=subprocess.STDOUT)
            self.procs.append(self.wm)
        return run(["xdotool", "get_desktop"], self.env).returncode == 0

    def windows(self, title, visible_only):
        cmd = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", title]
        return run(cmd, self.env).stdout.split()

    def close(self):
        for p in reversed(self.procs):
            p.kill()
            p.wait()


# --- measuring ------------------------------------------------------------

def label_processes(program_pid):
    """[(pid, label)]: the program, then its helpers in start order."""
    pids = descendants(program_pid)
    helpers = sorted((p for p in pids if p != program_pid), key=start_time)
    labels = [(program_pid, "program")]
    web = 0
    for pid in helpers:
        comm = comm_of("/proc/%d" % pid)
        if comm.startswith("WebKitWebProces"):
            web += 1
            labels.append((pid, {1: "web:main", 2: "web:float"}.get(web, "web:%d" % web)))
        elif comm.startswith("WebKitNetwork"):
            labels.append((pid, "network"))
        else:
            labels.append((pid, comm))
    return labels


def measure(program_pid, seconds):
    procs = label_processes(program_pid)
    before = {pid: (process_ticks(pid), threads_of(pid)) for pid, _ in procs}
    busy0, total0 = machine_busy()
    load0 = os.getloadavg()
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    busy1, total1 = machine_busy()
    load1 = os.getloadavg()
    result = {"elapsed": elapsed, "procs": [], "threads": [],
              "machine_busy": 100.0 * (busy1 - busy0) / max(1, total1 - total0),
              "load": (load0[0], load1[0])}
    for pid, label in procs:
        ticks1 = process_ticks(pid)
        ticks0, threads0 = before[pid]
        if ticks1 is None or ticks0 is None:
            continue
        result["procs"].append({
            "pid": pid, "label": label, "cpu": 100.0 * (ticks1 - ticks0) / TICKS / elapsed,
            "rss": status_kb(pid, "VmRSS"), "anon": status_kb(pid, "RssAnon"),
            "file": status_kb(pid, "RssFile") + status_kb(pid, "RssShmem"), "pss": pss_kb(pid),
            "threads": len(threads0)})
        for tid, (comm, cpu, switches) in threads_of(pid).items():
            if tid not in threads0:
                continue
            _, cpu0, switches0 = threads0[tid]
            result["threads"].append({
                "label": label, "tid": tid, "comm": comm,
                "cpu": 100.0 * (cpu - cpu0) / elapsed,
                "wakes": (switches - switches0) / elapsed})
        if label == "program":
            result["maps"] = largest_mappings(pid)
    return result


def totals(r):
    program = sum(p["cpu"] for p in r["procs"] if p["label"] == "program")
    return {"program": program, "all": sum(p["cpu"] for p in r["procs"]),
            "rss": sum(p["rss"] for p in r["procs"]) / 1024.0,
            "program_rss": sum(p["rss"] for p in r["procs"] if p["label"] == "program") / 1024.0}


def report(state, r, top):
    t = totals(r)
    print("\n== %s: %.0f s, machine busy %.0f %% of its %d cores' time, load %.1f -> %.1f" %
          (state, r["elapsed"], r["machine_busy"], os.cpu_count(), r["load"][0], r["load"][1]))
    print("  %-10s %7s %7s %8s %8s %8s %8s %7s" % ("process", "pid", "cpu %", "rss MB", "anon MB", "file MB",
                                                  "pss MB", "threads"))
    for p in r["procs"]:
        print("  %-10s %7d %7.2f %8.1f %8.1f %8.1f %8.1f %7d" % (
            p["label"], p["pid"], p["cpu"], p["rss"] / 1024.0, p["anon"] / 1024.0, p["file"] / 1024.0,
            p["pss"] / 1024.0, p["threads"]))
    print("  %-10s %7s %7.2f %8.1f" % ("all", "", t["all"], t["rss"]))
    if r.get("maps"):
        print("  program's resident memory by mapping: " +
              ", ".join("%s %.1f MB" % (name, kb / 1024.0) for name, kb in r["maps"]))
    busiest = sorted(r["threads"], key=lambda x: (x["cpu"], x["wakes"]), reverse=True)[:top]
    print("  top threads by cpu:")
    print("    %-10s %7s %-16s %7s %9s" % ("process", "tid", "name", "cpu %", "wakes/s"))
    for th in busiest:
        print("    %-10s %7d %-16s %7.2f %9.1f" % (th["label"], th["tid"], th["comm"], th["cpu"], th["wakes"]))
    waking = sorted((x for x in r["threads"] if x["label"] == "program" and x["wakes"] > 0),
                    key=lambda x: x["wakes"], reverse=True)[:top]
    print("  program threads that woke (wakes/s):")
    for th in waking:
        print("    %7d %-16s %9.2f %7.2f %%" % (th["tid"], th["comm"], th["wakes"], th["cpu"]))
    return t


def program_env(desktop, root):
    env = dict(desktop.env)
    config = os.path.join(root, "config")
    os.makedirs(config, mode=0o700)
    os.makedirs(env["HOME"], exist_ok=True)
    env["BRINDLEWAVE_CONFIG_DIR"] = config
    return env


def ended(app, log_path):
    with open(log_path, errors="replace") as f:
        tail = f.read()[-2000:]
    fail("the program ended with %d:\n%s" % (app.returncode, tail))


def one_run(args, index):
    root = tempfile.mkdtemp(prefix="bw-idle-cost-")
    desktop = None
    app = None
    try:
        desktop = Desktop(root, args.keep_display)
        env = program_env(desktop, root)
        log_path = os.path.join(root, "program.log")
        with open(log_path, "w") as log:
            app = subprocess.Popen([args.program], env=env, stdout=log, stderr=subprocess.STDOUT)

        def main_window():
            if app.poll() is not None:
                ended(app, log_path)
            return desktop.windows(MAIN_TITLE, True)

        main = wait_until("the main window", main_window, timeout=120)
        print("\n### run %d: program pid %d, settling %d s" % (index + 1, app.pid, args.settle), flush=True)
        time.sleep(args.settle)
        if app.poll() is not None:
            ended(app, log_path)
        shown = report("main window shown", measure(app.pid, args.seconds), args.top)

        # The window manager's close: under the default close behaviour the
        # main window goes to the tray and the floating window comes up.
        run(["xdotool", "windowactivate", "--sync", main[0], "key", "--clearmodifiers", "alt+F4"], desktop.env)
        wait_until("the main window hidden", lambda: not desktop.windows(MAIN_TITLE, True))
        float_shown = bool(wait_until("the floating window", lambda: desktop.windows(FLOAT_TITLE, True),
                                      timeout=10, required=False))
        time.sleep(args.settle_hidden)
        if app.poll() is not None:
            ended(app, log_path)
        hidden = report("main window hidden to the tray%s" % (", floating window shown" if float_shown else ""),
                        measure(app.pid, args.seconds), args.top)
        return shown, hidden
    finally:
        if app is not None and app.poll() is None:
            # The web processes end with the program; any left are ended by
            # their own ids.
            helpers = [p for p in descendants(app.pid) if p != app.pid]
            app.kill()
            app.wait()
            for pid in helpers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        if desktop:
            desktop.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "release", "src", "brindlewave"))
    parser.add_argument("--seconds", type=float, default=60.0, help="length of each measuring window")
    parser.add_argument("--settle", type=float, default=20.0, help="wait after the main window appears")
    parser.add_argument("--settle-hidden", type=float, default=10.0, help="wait after hiding the main window")
    parser.add_argument("--runs", type=int, default=1, help="fresh starts of the program; the summary is the median")
    parser.add_argument("--top", type=int, default=12, help="threads listed per state")
    parser.add_argument("--keep-display", action="store_true", help="use $DISPLAY instead of a fresh Xvfb")
    args = parser.parse_args()
    args.program = os.path.abspath(args.program)
    if not os.access(args.program, os.X_OK):
        fail("no program at %s: build the release preset first" % args.program)
    for tool in ("xdotool", "dbus-daemon", "unshare") + (() if args.keep_display else ("Xvfb", "openbox")):
        if shutil.which(tool) is None:
            fail("%s is missing (scripts/setup-deps installs it)" % tool)

    if os.environ.get(NETNS_FLAG) != "1":
        env = dict(os.environ)
        env[NETNS_FLAG] = "1"
        own = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
        os.execvpe("unshare", own + ["--", sys.executable] + sys.argv, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Stopped from outside (a background job ignores Ctrl-C), it still ends
    # what it started.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(130))

    print("idle cost of %s, %d run(s), %.0f s per state, load average %.1f %.1f %.1f on %d cores" %
          ((args.program, args.runs, args.seconds) + os.getloadavg() + (os.cpu_count(),)), flush=True)
    runs = [one_run(args, i) for i in range(args.runs)]
    shown = [s for s, _ in runs]
    hidden = [h for _, h in runs]

    def med(values, key):
        return statistics.median(v[key] for v in values)

    if args.runs > 1:
        print("\nper run (program %, all %, rss MB):")
        for i, (s, h) in enumerate(runs):
            print("  run %d: shown %.2f %.2f %.0f; hidden %.2f %.2f %.0f" %
                  (i + 1, s["program"], s["all"], s["rss"], h["program"], h["all"], h["rss"]))
    print("\nidle shown: program %.2f%% all %.2f%% rss %.0f MB; hidden: program %.2f%% all %.2f%% rss %.0f MB" % (
        med(shown, "program"), med(shown, "all"), med(shown, "rss"),
        med(hidden, "program"), med(hidden, "all"), med(hidden, "rss")))


if __name__ == "__main__":
    main()
