#!/usr/bin/env python3
"""File transfer throughput across the LAN, run by hand (needs root for the
namespaces):

    bench/file_transfer_bench.py [--host build/release/tests/e2e/bw_engine_host] [--mib 256] [--runs 5]

Two engine hosts in network namespaces joined by a bridge (tests/e2e/netlab.py),
A controlling B. One file of --mib MiB (random bytes) is copied on A; the
transfer is timed on B's side from the moment its part file appears (the
first FileStart has been handled, so A's clipboard poll interval is not
counted) until the file is under its final name (every byte written, the
digest checked, the name claimed). Its throughput is set beside two
baselines measured in the same run:

- raw TCP: the same number of bytes sent from A's namespace to B's over one
  plain connection (Python, 1 MiB writes, timed at the receiver from the first
  to the last byte);
- our SHA-256: the engine host hashing as much memory in 32 KiB updates, as
  both ends of a transfer do.

Each run measures all three again and prints one line; the ratio of a run
is the transfer's throughput divided by the lesser of that run's two
baselines. On a busy machine single runs scatter widely (a thread that waits
for a processor holds up its side of the transfer), so the summary gives the
median of each figure over the runs, and the last line reads "ratio <x>",
the median of the runs' ratios. The goal is 0.7 or more.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from netlab import Lab  # noqa: E402
from e2e import connected_pair, pre_paired, write_random_file  # noqa: E402

RAW_PORT = 24991

RAW_SERVER = r"""
import socket, sys, time
want = int(sys.argv[2])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("0.0.0.0", int(sys.argv[1])))
srv.listen(1)
print("listening", flush=True)
conn, _ = srv.accept()
conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
buf = bytearray(1 << 20)
view = memoryview(buf)
got = conn.recv_into(view)
first = time.monotonic()
while got < want:
    n = conn.recv_into(view)
    if n == 0:
        break
    got += n
print(got, time.monotonic() - first, flush=True)
"""

RAW_CLIENT = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
block = b"\x5a" * (1 << 20)
left = int(sys.argv[3])
while left > 0:
    n = min(left, len(block))
    s.sendall(block[:n])
    left -= n
s.close()
"""


def raw_tcp(a, b, size):
    """Seconds for `size` bytes over plain TCP from A's namespace to B's."""
    server = subprocess.Popen(["ip", "netns", "exec", b.ns, sys.executable, "-c", RAW_SERVER, str(RAW_PORT),
                               str(size)], stdout=subprocess.PIPE, text=True)
    try:
        if server.stdout.readline().strip() != "listening":
            raise RuntimeError("raw TCP server did not start")
        subprocess.run(["ip", "netns", "exec", a.ns, sys.executable, "-c", RAW_CLIENT, b.ip, str(RAW_PORT),
                        str(size)], check=True, timeout=120)
        got, seconds = server.stdout.readline().split()
        if int(got) != size:
            raise RuntimeError("raw TCP server got %s of %d bytes" % (got, size))
        return float(seconds)
    finally:
        server.wait(timeout=30)


def cpu_seconds(pid):
    """User + system CPU time of a process so far (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def engine_transfer(a, b, path, name, size):
    """Seconds from B's part file appearing to the file under its final name."""
    folder = os.path.join(b.home, "Downloads", "Brindlewave")
    a.cmd("copy-files " + path)
    deadline = time.monotonic() + 120
    started = None
    final = os.path.join(folder, name)
    while time.monotonic() < deadline:
        if started is None:
            try:
                if any(e.name.startswith(".recv-") for e in os.scandir(folder)):
                    started = time.monotonic()
            except FileNotFoundError:
                pass
        if os.path.exists(final) and os.path.getsize(final) == size:
            if started is None:
                raise RuntimeError("the transfer ended before its part file was seen")
            return time.monotonic() - started
        time.sleep(0.0005)
    raise RuntimeError("the file did not arrive on B")


def one_run(a, b, source, size, mib, run):
    """One measurement: raw TCP, our SHA-256 and the transfer, in that order."""
    name = "payload-%d.bin" % run
    path = os.path.join(a.dir, name)
    os.link(source, path)  # a new name, so B stores it under that name
    raw = raw_tcp(a, b, size)
    sha = b.cmd("sha256-speed %d" % mib, timeout=120)["seconds"]
    cpu_before = (cpu_seconds(a.proc.pid), cpu_seconds(b.proc.pid))
    moved = engine_transfer(a, b, path, name, size)
    cpu = (cpu_seconds(a.proc.pid) - cpu_before[0], cpu_seconds(b.proc.pid) - cpu_before[1])
    got = b.cmd("received-sha256 " + name, timeout=120)
    os.unlink(path)
    os.unlink(os.path.join(b.home, "Downloads", "Brindlewave", name))
    mb = size / 1e6
    return {"raw": mb / raw, "sha": mb / sha, "rate": mb / moved, "seconds": moved, "cpu_a": cpu[0],
            "cpu_b": cpu[1], "digest": got}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default=os.path.join(ROOT, "build", "release", "tests", "e2e", "bw_engine_host"))
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    size = args.mib << 20
    runs = []
    with Lab(args.host, ["a", "b"]) as lab:
        a, b = lab["a"], lab["b"]
        pre_paired(a, b, "be" * 32)
        b.start()
        a.start()
        connected_pair(a, b)
        source = os.path.join(a.dir, "source.bin")
        digest = write_random_file(source, size)
        print("file size          %d MiB, %d run(s)" % (args.mib, args.runs))
        for run in range(1, args.runs + 1):
            r = one_run(a, b, source, size, args.mib, run)
            if r["digest"] != digest:
                raise RuntimeError("the received file differs from the sent one")
            r["ratio"] = r["rate"] / min(r["raw"], r["sha"])
            runs.append(r)
            print("run %-3d raw TCP %7.1f MB/s, our SHA-256 %7.1f MB/s, transfer %7.1f MB/s (%.3f s; CPU A %.2f s, "
                  "B %.2f s), ratio %.2f" % (run, r["raw"], r["sha"], r["rate"], r["seconds"], r["cpu_a"],
                                            r["cpu_b"], r["ratio"]), flush=True)

    def median(key):
        return statistics.median(r[key] for r in runs)

    print("medians over %d run(s):" % len(runs))
    print("raw TCP            %8.1f MB/s" % median("raw"))
    print("our SHA-256        %8.1f MB/s" % median("sha"))
    print("engine transfer    %8.1f MB/s (%.3f s; CPU of sender A %.2f s, of receiver B %.2f s)"
          % (median("rate"), median("seconds"), median("cpu_a"), median("cpu_b")))
    ratios = sorted(r["ratio"] for r in runs)
    print("ratio spread       %.2f .. %.2f" % (ratios[0], ratios[-1]))
    print("ratio %.2f" % median("ratio"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
