#!/usr/bin/env python3
"""Input latency across the LAN and through the relay, run by hand (needs root
for the namespaces):

    bench/e2e_latency.py [--host build/release/tests/e2e/bw_engine_host] [--events 10000]
                         [--route lan|relay|both] [--relay-lab build/release/tests/e2e/bw_relay_lab_host]

Two engine hosts in network namespaces joined by a bridge (tests/e2e/netlab.py),
A controlling B. For each of --events pointer moves, one at a time: the time
from feeding the move into A's event tap to its injection on B. Both times
are CLOCK_MONOTONIC, which all namespaces of the machine share: A's host
reads it just before the feed, B's simulated desktop stamps its journal entry
when the event is posted. Beside it, in the same run and between the same
namespaces, the one-way time of a raw TCP ping-pong (half the round trip,
no-delay, messages of a pointer move's frame size) measured by the hosts
themselves. Prints median and 99th percentile of both and their ratio; the
goal is a median of at most 1.5 x the raw one-way time + 100 us.

It also splits the path at A's pointer warp, which the pump carries out right
after it has written the move to the socket (it keeps A's pointer at the
centre of A's screen): "A: tap -> sent" is the capture side (simulated
desktop, tap callback, pump) plus the socket write, "wire
+ B" the rest. The write itself already carries the frame through the
namespaces into B's socket and wakes B's reader, so the split point sits late.

Also printed: the CPU time A's and B's hosts spend per event while moves are
fed (commands, simulated desktop and engine together) and their idle CPU with
the session up and nothing fed (--idle seconds), so that a faster path that
burns CPU shows; and, as context only, the raw ping-pong once more paced like
the moves (a Python client in A's namespace, one round trip per move period),
which tells whether the back-to-back baseline flatters the network.

The relay route (--route relay; --route both measures the LAN route first and
then this one, in the same run): A and B cannot reach each other, and meet at
the stand-in relay (bw_relay_lab_host) in a namespace of its own, as in the
end-to-end scenario relay_session. Every move goes from A's pump into A's
local bridge, sealed by A's relay pump, through the relay's websocket to B's
relay responder, opened there and written into B's engine port. The split at
A's warp then reads "A: tap -> sent" (up to the write into the local bridge)
and "relay + B". There is no raw baseline for this route (A and B have no
direct path); the LAN route's figures, and their ratio, serve as context.

Per thread of each host, per event: CPU time, sleeps (voluntary context
switches: every hand-off to a sleeping thread shows here) and preemptions;
with --syscalls also system calls, counted by perf stat. These counts do not
depend on the machine's load the way the times do. --rt PRIORITY puts the
hosts' threads other than their command threads under SCHED_FIFO while the
moves are fed: a measuring aid that takes waiting for a CPU out of the
figures on a busy machine (on a virtual machine whose idle CPUs wake slowly
it can make them worse: the kernel hands a woken real-time thread to another
CPU more readily); the program never asks for it.

The last line sums up each route: median and p99, and for the LAN route
whether they meet a median of at most 128 us and a p99 under 1 ms.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from netlab import Lab, default_settings  # noqa: E402
from relaylab import RelayServices, block, relay_accounts  # noqa: E402

MOVE_FRAME_BYTES = 4 + 1 + 16  # length, kind, dx and dy as f64
ECHO_PORT = 24990
LAN_GOAL_MEDIAN_NS = 128_000
LAN_GOAL_P99_NS = 1_000_000


def quantile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def cpu_seconds(pid):
    """User + system CPU time of a process so far (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_counters(pid):
    """Per thread of a process: {tid: (name, CPU ns, voluntary and involuntary
    context switches)}. The CPU time is the scheduler's own (schedstat), finer
    than the clock ticks of stat. Threads that end meanwhile are left out."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "schedstat") as f:
                cpu_ns = int(f.read().split()[0])
            switches = {}
            with open(base + "status") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                        switches[key] = int(value)
        except OSError:
            continue
        out[int(tid)] = (name, cpu_ns, switches.get("voluntary_ctxt_switches", 0),
                         switches.get("nonvoluntary_ctxt_switches", 0))
    return out


def thread_deltas(before, after):
    """What each thread that lived through the window did in it:
    [(name, tid, CPU ns, voluntary, involuntary switches)], busiest first."""
    rows = []
    for tid, (name, cpu, vol, invol) in after.items():
        if tid not in before:
            continue
        _, cpu0, vol0, invol0 = before[tid]
        rows.append((name, tid, cpu - cpu0, vol - vol0, invol - invol0))
    return sorted(rows, key=lambda r: -r[2])


def engine_threads_realtime(pid, priority):
    """Puts every thread of a host but its command thread (which feeds moves
    and polls the journal) under SCHED_FIFO at `priority`: on a busy machine
    the engine's threads then run as soon as they are woken instead of
    waiting for a CPU. For measuring only; the program itself never asks for
    it."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == "host-commands":
                    continue
            os.sched_setscheduler(int(tid), os.SCHED_FIFO, os.sched_param(priority))
        except OSError:
            pass  # a thread that ended meanwhile


class SyscallCounter:
    """System calls per thread of the two hosts while moves are fed, counted
    by `perf stat` (--syscalls; needs perf and tracepoints). Also counts each
    thread's context switches as the scheduler sees them."""

    def __init__(self, pids):
        self.proc = subprocess.Popen(
            ["perf", "stat", "--per-thread", "-x", ",", "-e", "raw_syscalls:sys_enter",
             "-p", ",".join(str(p) for p in pids)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)  # perf attaches to every thread before the window opens

    def stop(self):
        """{(name, tid): syscalls}."""
        self.proc.send_signal(2)
        _, err = self.proc.communicate(timeout=30)
        counts = {}
        for line in err.splitlines():
            parts = line.split(",")
            if len(parts) < 4 or "raw_syscalls" not in line:
                continue
            name, _, tid = parts[0].rpartition("-")
            try:
                counts[(name, int(tid))] = int(parts[1])
            except ValueError:
                continue
        return counts


# The paced baseline's client, run in A's namespace: one round trip every
# gap_ns (the moves' own pace), so both ends wake from idle as the engine's
# threads do. Python adds a few microseconds of its own to each round trip.
PACED_CLIENT = r"""
import json, socket, sys, time
host, port, count, size, gap_ns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
s = socket.create_connection((host, port), timeout=5)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
out, buf = b"\x5a" * size, bytearray(size)
view, rtt, next_at = memoryview(buf), [], time.monotonic_ns()
for _ in range(count):
    next_at += gap_ns
    delay = next_at - time.monotonic_ns()
    if delay > 0:
        time.sleep(delay / 1e9)
    begin = time.monotonic_ns()
    s.sendall(out)
    got = 0
    while got < size:
        n = s.recv_into(view[got:])
        if n == 0:
            raise SystemExit("echo server closed")
        got += n
    rtt.append(time.monotonic_ns() - begin)
rtt.sort()
print(json.dumps({"median_ns": rtt[len(rtt) // 2], "p99_ns": rtt[min(len(rtt) - 1, int(0.99 * len(rtt)))]}))
"""


def paced_ping_pong(ns, address, port, count, size, gap_ns):
    done = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", PACED_CLIENT, address, str(port),
                           str(count), str(size), str(gap_ns)],
                          capture_output=True, text=True, timeout=60 + count * (gap_ns / 1e9) * 3)
    if done.returncode != 0:
        raise RuntimeError("paced ping-pong failed: " + done.stderr.strip())
    return json.loads(done.stdout)


def measure(a, b, args, raw_baseline):
    """Feeds the moves on A (controlling B) and measures them; the figures.
    With raw_baseline, also the raw TCP ping-pong between A and B."""
    raw = None
    if raw_baseline:
        # The raw baseline first, while nothing else runs.
        b.cmd("pingpong-serve %d" % ECHO_PORT)
        raw = a.cmd("pingpong %s:%d %d %d" % (b.ip, ECHO_PORT, args.events, MOVE_FRAME_BYTES), timeout=120)

    # Control to B (the switch hotkey), then timestamps on B's journal.
    a.cmd("feed keydown key=124 flags=0xc0000")
    b.cmd("journal-wait 1 3000 post")
    b.cmd("desk journal time on")
    a.cmd("desk journal time on")
    b.cmd("journal")
    a.cmd("journal")

    latencies = []
    capture_side = []
    wire_side = []
    lost = 0
    if args.rt:
        for host in (a, b):
            engine_threads_realtime(host.proc.pid, args.rt)
    syscalls = SyscallCounter((a.proc.pid, b.proc.pid)) if args.syscalls else None
    threads_before = (thread_counters(a.proc.pid), thread_counters(b.proc.pid))
    cpu_before = (cpu_seconds(a.proc.pid), cpu_seconds(b.proc.pid))
    started = time.monotonic()
    for i in range(args.events):
        # Around A's centre, where the pump pins A's pointer: +1, -1, ...
        x = 721 if i % 2 == 0 else 719
        fed = a.cmd("feed move x=%d y=450 dx=%d dy=0" % (x, x - 720))
        r = b.cmd("journal-wait 1 2000 post")
        if not r["complete"]:
            lost += 1
            continue
        line = [l for l in r["lines"] if l.startswith("post ")][0]
        injected = int(line.rsplit(" t=", 1)[1])
        latencies.append(injected - int(fed["t_ns"]))
        warps = [l for l in a.cmd("journal") if l.startswith("warp ")]
        if warps:
            sent = int(warps[0].rsplit(" t=", 1)[1])
            capture_side.append(sent - int(fed["t_ns"]))
            wire_side.append(injected - sent)
    took = time.monotonic() - started
    cpu_busy = (cpu_seconds(a.proc.pid) - cpu_before[0], cpu_seconds(b.proc.pid) - cpu_before[1])
    threads = (thread_deltas(threads_before[0], thread_counters(a.proc.pid)),
               thread_deltas(threads_before[1], thread_counters(b.proc.pid)))
    syscall_counts = syscalls.stop() if syscalls else None
    # Idle: the session stays up, nothing is fed.
    cpu_before = (cpu_seconds(a.proc.pid), cpu_seconds(b.proc.pid))
    time.sleep(args.idle)
    cpu_idle = (cpu_seconds(a.proc.pid) - cpu_before[0], cpu_seconds(b.proc.pid) - cpu_before[1])
    paced = None
    if raw_baseline and args.paced_raw:
        paced = paced_ping_pong(a.ns, b.ip, ECHO_PORT, args.events, MOVE_FRAME_BYTES,
                                int(took * 1e9 / max(1, args.events)))
    return {"latencies": sorted(latencies), "capture_side": sorted(capture_side), "wire_side": sorted(wire_side),
            "lost": lost, "took": took, "cpu_busy": cpu_busy, "cpu_idle": cpu_idle, "raw": raw, "paced": paced,
            "threads": threads, "syscalls": syscall_counts}


def lan_route(args):
    with Lab(args.host, ["a", "b"]) as lab:
        a, b = lab["a"], lab["b"]
        token = "be" * 32
        a.write_settings(default_settings("Host A", a.install_id, machines=[{
            "id": "peer-b", "name": "Host B", "os": "macos", "role": "controlled", "resolution": [1440, 900],
            "x": 144, "y": 0, "addr": b.ip + ":24801", "token": token, "on_canvas": True}]))
        b.write_settings(default_settings("Host B", b.install_id, machines=[{
            "id": "peer-a", "name": "Host A", "os": "macos", "role": "controlled", "resolution": [1440, 900],
            "x": -144, "y": 0, "addr": a.ip + ":24801", "token": token, "on_canvas": False}]))
        b.start()
        a.start()
        a.wait_status("connected", timeout=10)
        b.wait_status("connected", timeout=5)
        a.wait_log("controller: capture self-check ok")
        return measure(a, b, args, raw_baseline=True)


def relay_route(args):
    """A and B cannot reach each other; they meet at the stand-in relay in a
    namespace of its own, and every event travels A -> relay -> B end-to-end
    encrypted."""
    with Lab(args.host, ["a", "b", "svc"]) as lab:
        a, b = lab["a"], lab["b"]
        services = RelayServices(lab["svc"], args.relay_lab)
        try:
            block(a, b)
            relay_accounts(lab, services)
            a.start(env=services.env())
            st = a.wait_status("connected", timeout=30)
            st_b = b.wait_status("connected", timeout=10)
            if st["path"] != "relay" or st_b["path"] != "relay":
                raise RuntimeError("not on the relay route: A %r, B %r" % (st["path"], st_b["path"]))
            a.wait_log("controller: capture self-check ok", timeout=10)
            return measure(a, b, args, raw_baseline=False)
        finally:
            services.close()


def report(route, f, args):
    med = statistics.median(f["latencies"])
    p99 = quantile(f["latencies"], 0.99)
    print("== %s route ==" % route)
    print("events: %d measured, %d lost, %.1fs" % (len(f["latencies"]), f["lost"], f["took"]))
    print("tap -> injection:  median %8.1f us   p99 %8.1f us" % (med / 1000, p99 / 1000))
    if f["capture_side"]:
        print("  A: tap -> sent:  median %8.1f us   p99 %8.1f us"
              % (statistics.median(f["capture_side"]) / 1000, quantile(f["capture_side"], 0.99) / 1000))
        print("  %-16s median %8.1f us   p99 %8.1f us"
              % ("wire + B:" if route == "lan" else "relay + B:",
                 statistics.median(f["wire_side"]) / 1000, quantile(f["wire_side"], 0.99) / 1000))
    raw = f["raw"]
    if raw:
        raw_one_way = raw["median_ns"] / 2
        print("raw TCP one-way:   median %8.1f us   p99 %8.1f us   (%d round trips)"
              % (raw_one_way / 1000, raw["p99_ns"] / 2000, raw["count"]))
        if f["paced"]:
            print("  paced like moves: median %8.1f us   p99 %8.1f us   (context only; Python client)"
                  % (f["paced"]["median_ns"] / 2000, f["paced"]["p99_ns"] / 2000))
        print("ratio (median / raw one-way median): %.2f" % (med / raw_one_way))
    busy, idle = f["cpu_busy"], f["cpu_idle"]
    print("CPU while feeding: A %.0f us/event, B %.0f us/event;  idle: A %.1f%%, B %.1f%% of a core"
          % (busy[0] * 1e6 / max(1, args.events), busy[1] * 1e6 / max(1, args.events),
             100 * idle[0] / args.idle, 100 * idle[1] / args.idle))
    # Per thread, per event: how often each thread slept and woke (voluntary
    # switches: the hand-offs), was preempted (involuntary), its CPU and, with
    # --syscalls, its system calls. These do not depend on the machine's load.
    per_event = max(1, len(f["latencies"]) + f["lost"])
    for host, rows in zip("AB", f["threads"]):
        print("threads of %s per event (tid, CPU us, sleeps, preemptions%s):"
              % (host, ", syscalls" if f["syscalls"] else ""))
        for name, tid, cpu_ns, vol, invol in rows:
            if cpu_ns < per_event * 100 and vol < per_event // 10:
                continue  # idle during the run
            line = "  %-16s %7d %7.1f %6.2f %6.2f" % (name, tid, cpu_ns / 1000 / per_event, vol / per_event,
                                                      invol / per_event)
            if f["syscalls"]:
                line += " %6.2f" % (f["syscalls"].get((name, tid), 0) / per_event)
            print(line)
    if raw:
        goal = 1.5 * raw_one_way + 100_000
        print("goal: median <= 1.5 x raw + 100 us = %.1f us: %s" % (goal / 1000, "met" if med <= goal else "NOT met"))
    return med, p99


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default=os.path.join(ROOT, "build", "release", "tests", "e2e", "bw_engine_host"))
    parser.add_argument("--relay-lab",
                        default=os.path.join(ROOT, "build", "release", "tests", "e2e", "bw_relay_lab_host"))
    parser.add_argument("--route", choices=("lan", "relay", "both"), default="lan")
    parser.add_argument("--events", type=int, default=10000)
    parser.add_argument("--idle", type=float, default=3.0, help="seconds of idle session for the idle CPU figure")
    parser.add_argument("--no-paced-raw", dest="paced_raw", action="store_false",
                        help="skip the raw ping-pong paced like the moves (context, not the goal's baseline)")
    parser.add_argument("--syscalls", action="store_true",
                        help="also count system calls per thread while moves are fed (runs perf stat)")
    parser.add_argument("--rt", type=int, default=0, metavar="PRIORITY",
                        help="measuring aid: run the engines' threads (not the hosts' command threads) under "
                             "SCHED_FIFO at this priority while moves are fed")
    args = parser.parse_args()
    args.relay_lab = os.path.abspath(args.relay_lab)

    routes = ["lan", "relay"] if args.route == "both" else [args.route]
    figures = {}
    for route in routes:
        figures[route] = lan_route(args) if route == "lan" else relay_route(args)
    figures_of = {route: report(route, figures[route], args) for route in routes}
    if len(routes) == 2:
        print("relay route / LAN route (median): %.2f" % (figures_of["relay"][0] / figures_of["lan"][0]))
    # The summary, last: each route's median and p99, and for the LAN route
    # the absolute goal (a median of at most 128 us, a p99 under 1 ms).
    summaries = []
    for route in routes:
        med, p99 = figures_of[route]
        summary = "%s median %.1f us p99 %.1f us" % (route, med / 1000, p99 / 1000)
        if route == "lan":
            met = med <= LAN_GOAL_MEDIAN_NS and p99 < LAN_GOAL_P99_NS
            summary += " (goal median <= %d us, p99 < %d us: %s)" % (
                LAN_GOAL_MEDIAN_NS // 1000, LAN_GOAL_P99_NS // 1000, "met" if met else "NOT met")
        summaries.append(summary)
    print("tap -> injection: " + "; ".join(summaries))
    return 0 if all(f["lost"] == 0 for f in figures.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
