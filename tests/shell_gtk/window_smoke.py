#!/usr/bin/env python3
"""The program on screen: under Xvfb with openbox and a session bus of its
own, inside a network namespace of its own (so the fixed ports of the
engine and of the single-instance guard never meet other tests).

1. Without a display the program ends with status 101 and says why.
(2 and 3 run with a stand-in panel tray on the session bus, a
StatusNotifier watcher that says a host shows its items.)
2. The program with its own pages: "main" is mapped with its title at
   880 x 640, "float" exists and is not mapped; a second start exits 0; the
   window manager's close hides "main" (and "float" appears), the tray
   icon's secondary activation brings it back; the tray's "quit" (through
   the menu the tray exports on the session bus) ends it with status 0.
3. The same program with test pages: the page calls commands through the
   web view's message handler and gets their replies, and an event it emits
   comes back to it (it writes what came back into settings.json), and
   neither a script from another origin nor an inline script ran in it (the
   page policy); its close request hides "main" and the watcher
   shows "float" in the bottom-right corner; a second start exits 0 and
   brings "main" back, "float" goes; a screenshot is saved; minimised,
   "main" makes "float" appear until the tray icon brings it back; tray
   "quit" ends it with status 0.
4. With `general.close_behavior` "quit", closing "main" ends the program
   with status 0.
5. Another program holding the single-instance port: a start shows why in
   a small window, makes no window of its own, and ends with status 1 once
   that window is closed.
6. Without a tray host (the stand-in panel gone while the program runs),
   closing "main" ends the program with status 0 although the setting says
   "tray".
7. A StatusNotifier watcher without a host, and an XEmbed tray: closing
   "main" hides it (the icon has a tray to show it).
"""
import argparse
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

NETNS_FLAG = "BW_WINDOW_SMOKE_IN_NETNS"
MAIN_TITLE = "^Brindlewave$"
FLOAT_TITLE = "状态"
NOTICE_TITLE = "无法启动"


LOGS = []


def fail(text):
    print("FAIL: " + text, flush=True)
    for path in LOGS:
        try:
            with open(path, errors="replace") as f:
                print("--- %s:\n%s" % (os.path.basename(path), f.read()[-4000:]), flush=True)
        except OSError:
            pass
    sys.exit(1)


def wait_until(what, predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.1)


def run(cmd, env, timeout=30, check=False):
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        fail("%s failed: %s" % (" ".join(cmd), done.stderr.strip()))
    return done


class Desktop:
    def __init__(self, root, tray_host):
        self.root = root
        self.procs = []
        read_fd, write_fd = os.pipe()
        xvfb_log = os.path.join(root, "xvfb.log")
        LOGS.append(xvfb_log)
        with open(xvfb_log, "w") as log:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp"], pass_fds=(write_fd,), stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(xvfb)
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                fail("Xvfb did not start")
            number += chunk
        os.close(read_fd)
        runtime = os.path.join(root, "run")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ)
        self.env.update({"DISPLAY": ":" + number.decode().strip(), "XDG_RUNTIME_DIR": runtime,
                         "NO_AT_BRIDGE": "1", "HOME": os.path.join(root, "home")})
        self.env.pop("WAYLAND_DISPLAY", None)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env)
        self.procs.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.tray_host = tray_host
        self.start_tray_host()
        self.wm_log = os.path.join(root, "openbox.log")
        LOGS.append(self.wm_log)
        self.wm = None
        wait_until("the window manager", self.window_manager_ready, timeout=120)

    def window_manager_ready(self):
        # A window manager that could not reach the fresh display (seen on a
        # loaded machine) is started again.
        if self.wm is None or self.wm.poll() is not None:
            with open(self.wm_log, "a") as log:
                self.wm = subprocess.Popen(["openbox"], env=self.env, stdout=log, stderr=subprocess.STDOUT)
            self.procs.append(self.wm)
        return run(["xdotool", "get_desktop"], self.env).returncode == 0

    def start_tray_host(self, *flags):
        self.tray = subprocess.Popen([self.tray_host] + list(flags), stdout=subprocess.PIPE, text=True, env=self.env)
        self.procs.append(self.tray)
        if self.tray.stdout.readline().strip() != "ready":
            fail("the stand-in tray host did not start")

    def stop_tray_host(self):
        self.tray.kill()
        self.tray.wait()
        wait_until("the tray host gone from the bus", lambda: "org.kde.StatusNotifierWatcher" not in (
            self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames") or
            "org.kde.StatusNotifierWatcher"))

    def close(self):
        for p in reversed(self.procs):
            p.kill()
            p.wait()

    def windows(self, title, visible_only):
        cmd = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", title]
        return run(cmd, self.env).stdout.split()

    def geometry(self, window):
        out = run(["xdotool", "getwindowgeometry", window], self.env, check=True).stdout
        pos = re.search(r"Position: (-?\d+),(-?\d+)", out)
        size = re.search(r"Geometry: (\d+)x(\d+)", out)
        return (int(pos.group(1)), int(pos.group(2))), (int(size.group(1)), int(size.group(2)))

    def gdbus(self, dest, path, method, *args):
        done = run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method]
                   + list(args), self.env)
        return done.stdout if done.returncode == 0 else None

    def bus_name_of(self, pid):
        names = self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames") or ""
        for name in re.findall(r"'(:[0-9.]+)'", names):
            owner = self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
            if owner and re.search(r"\b%d\b" % pid, owner):
                menu = self.gdbus(name, "/org/ayatana/NotificationItem/brindlewave/Menu",
                                  "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []")
                if menu:
                    return name, menu
        return None

    def tray_choose(self, pid, text):
        """Chooses the tray menu item with this text, as a panel would."""
        name, layout = wait_until("the tray menu on the session bus", lambda: self.bus_name_of(pid))
        found = re.search(r"\((\d+), \{[^}]*'label': <'%s'>" % re.escape(text), layout)
        if not found:
            fail("no tray item %r in %s" % (text, layout))
        # No answer is awaited: "quit" may end the program before it replies.
        self.gdbus(name, "/org/ayatana/NotificationItem/brindlewave/Menu", "com.canonical.dbusmenu.Event",
                   found.group(1), "clicked", "<0>", "0")
        labels = re.findall(r"'label': <'([^']*)'>", layout)
        return labels

    def tray_secondary_click(self, pid):
        """The panel's secondary activation of the tray icon (a middle click)."""
        name, _ = wait_until("the tray on the session bus", lambda: self.bus_name_of(pid))
        if self.gdbus(name, "/org/ayatana/NotificationItem/brindlewave",
                      "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0") is None:
            fail("the tray icon did not take a secondary activation")


class App:
    def __init__(self, desktop, program, config):
        self.desktop = desktop
        self.env = dict(desktop.env)
        self.env["BRINDLEWAVE_CONFIG_DIR"] = config
        self.config = config
        self.log = open(os.path.join(config + ".log"), "w")
        LOGS.append(config + ".log")
        self.proc = subprocess.Popen([program], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)

    def second_start(self, program):
        done = run([program], self.env, timeout=30)
        if done.returncode != 0:
            fail("a second start ended with %d: %s" % (done.returncode, done.stdout + done.stderr))

    def settings(self):
        try:
            with open(os.path.join(self.config, "settings.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def quit_from_tray(self):
        labels = self.desktop.tray_choose(self.proc.pid, "退出 Brindlewave")
        if labels != ["显示 Brindlewave", "退出 Brindlewave"]:
            fail("tray menu is %r" % labels)
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("tray quit did not end the program")
        if code != 0:
            fail("tray quit ended the program with %d" % code)


def check_without_display(program, root):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["BRINDLEWAVE_CONFIG_DIR"] = os.path.join(root, "headless")
    env["HOME"] = os.path.join(root, "home")
    done = run([program], env)
    if done.returncode != 101 or "error while running Brindlewave" not in done.stderr:
        fail("without a display: status %d, %r" % (done.returncode, done.stderr))


def check_own_pages(desktop, program, root, snapshot, shots):
    app = App(desktop, program, os.path.join(root, "own"))
    main = wait_until("main mapped", lambda: desktop.windows(MAIN_TITLE, True))
    if len(main) != 1:
        fail("expected one main window, found %r" % main)
    _, size = desktop.geometry(main[0])
    if size != (880, 640):
        fail("main is %r" % (size,))
    floats = desktop.windows(FLOAT_TITLE, False)
    if len(floats) != 1 or desktop.windows(FLOAT_TITLE, True):
        fail("float should exist unmapped: all %r" % floats)
    app.second_start(program)
    # The window manager's close (Alt+F4) hides "main"; the tray brings it back.
    run(["xdotool", "windowactivate", "--sync", main[0], "key", "--clearmodifiers", "alt+F4"], desktop.env)
    wait_until("main hidden by its close", lambda: not desktop.windows(MAIN_TITLE, True))
    wait_until("float shown", lambda: desktop.windows(FLOAT_TITLE, True))
    desktop.tray_secondary_click(app.proc.pid)
    wait_until("main back from the tray", lambda: desktop.windows(MAIN_TITLE, True))
    wait_until("float hidden", lambda: not desktop.windows(FLOAT_TITLE, True))
    if snapshot:
        os.makedirs(shots, exist_ok=True)
        run([snapshot, os.path.join(shots, "own-pages.png")], desktop.env, check=True)
    app.quit_from_tray()


def key_ends_program(desktop, app, window, key, expected, what):
    """Presses `key` in `window` and expects the program to end with status
    `expected` within a minute; `what` names the case in a failure."""
    run(["xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", key], desktop.env)
    try:
        code = app.proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        fail("%s did not end the program" % what)
    if code != expected:
        fail("%s ended the program with %d" % (what, code))


def check_close_quits(desktop, program, root):
    config = os.path.join(root, "quit")
    os.makedirs(config, mode=0o700)
    with open(os.path.join(config, "settings.json"), "w") as f:
        json.dump({"general": {"close_behavior": "quit"}}, f)
    app = App(desktop, program, config)
    main = wait_until("main mapped", lambda: desktop.windows(MAIN_TITLE, True))
    key_ends_program(desktop, app, main[0], "alt+F4", 0, "closing main under \"quit\"")


class RemoteScripts(http.server.BaseHTTPRequestHandler):
    """Another origin's script (http://127.0.0.1:18765/remote.js): it marks
    the page when it runs. Every request is counted."""
    requests = []

    def do_GET(self):
        RemoteScripts.requests.append(self.path)
        body = b"window.BW_REMOTE_RAN = true;"
        self.send_response(200)
        self.send_header("Content-Type", "text/javascript")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def check_test_pages(desktop, program, root, snapshot, shots, version):
    remote = http.server.ThreadingHTTPServer(("127.0.0.1", 18765), RemoteScripts)
    threading.Thread(target=remote.serve_forever, daemon=True).start()
    app = App(desktop, program, os.path.join(root, "pages"))
    expected = (version + "|command no_such_command not found|true|window.show is not allowed on window float"
                "|hello \"page\"|remote blocked|inline blocked")
    try:
        wait_until("the page's replies in settings.json",
                   lambda: (app.settings() or {}).get("appearance", {}).get("floatbar") == expected)
    finally:
        remote.shutdown()
        print("page wrote: %r" % ((app.settings() or {}).get("appearance", {}).get("floatbar"),), flush=True)
    if RemoteScripts.requests:
        fail("the page asked another origin for %r" % RemoteScripts.requests)
    # The page then closes its window: under "tray" it is hidden, and the
    # watcher shows "float" in the bottom-right corner of the work area.
    wait_until("main hidden", lambda: not desktop.windows(MAIN_TITLE, True))
    floats = wait_until("float shown", lambda: desktop.windows(FLOAT_TITLE, True))
    position, size = desktop.geometry(floats[0])
    if size != (336, 248) or position != (1280 - 336 - 16, 800 - 248 - 16):
        fail("float at %r size %r" % (position, size))
    app.second_start(program)
    wait_until("main back", lambda: desktop.windows(MAIN_TITLE, True))
    wait_until("float hidden", lambda: not desktop.windows(FLOAT_TITLE, True))
    if snapshot:
        os.makedirs(shots, exist_ok=True)
        run([snapshot, os.path.join(shots, "main.png")], desktop.env, check=True)
    # Minimised: "float" appears; the tray icon brings "main" back.
    main = desktop.windows(MAIN_TITLE, True)
    run(["xdotool", "windowminimize", "--sync", main[0]], desktop.env, check=True)
    wait_until("float shown for the minimised main", lambda: desktop.windows(FLOAT_TITLE, True))
    desktop.tray_secondary_click(app.proc.pid)
    wait_until("main unminimised from the tray", lambda: desktop.windows(MAIN_TITLE, True))
    wait_until("float hidden", lambda: not desktop.windows(FLOAT_TITLE, True))
    app.quit_from_tray()


def check_close_without_tray_quits(desktop, program, root):
    # The tray host goes while the program runs: the program follows it.
    app = App(desktop, program, os.path.join(root, "no-tray"))
    main = wait_until("main mapped", lambda: desktop.windows(MAIN_TITLE, True))
    wait_until("the tray on the session bus", lambda: desktop.bus_name_of(app.proc.pid))
    desktop.stop_tray_host()
    key_ends_program(desktop, app, main[0], "alt+F4", 0, "closing main without a tray host")
    with open(os.path.join(app.config, "logs", "engine.log"), errors="replace") as f:
        if "main window closed on a desktop without a tray host: quitting" not in f.read():
            fail("no log line for the close without a tray host")


def check_xembed_tray_behind_a_watcher_without_host(desktop, program, root):
    """A StatusNotifier watcher that no host serves, and an XEmbed tray on
    the display: the icon can be shown there, so closing "main" hides it."""
    desktop.start_tray_host("--no-host", "--xembed")
    app = App(desktop, program, os.path.join(root, "xembed"))
    main = wait_until("main mapped", lambda: desktop.windows(MAIN_TITLE, True))
    wait_until("the tray on the session bus", lambda: desktop.bus_name_of(app.proc.pid))
    run(["xdotool", "windowactivate", "--sync", main[0], "key", "--clearmodifiers", "alt+F4"], desktop.env)
    wait_until("main hidden by its close", lambda: not desktop.windows(MAIN_TITLE, True))
    if app.proc.poll() is not None:
        fail("closing main with an XEmbed tray ended the program with %d" % app.proc.returncode)
    app.quit_from_tray()
    desktop.stop_tray_host()


def check_port_held_by_another_program(desktop, program, root):
    """Another program holds the single-instance port and never answers: the
    start shows why in a small window and ends with status 1 once it is
    closed."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 24802))
    holder.listen(4)
    try:
        app = App(desktop, program, os.path.join(root, "held"))
        notice = wait_until("the notice", lambda: desktop.windows(NOTICE_TITLE, True))
        if desktop.windows(MAIN_TITLE, True):
            fail("a refused start showed its main window")
        key_ends_program(desktop, app, notice[0], "Escape", 1, "closing the notice of a refused start")
        app.log.flush()
        with open(app.config + ".log", errors="replace") as f:
            if "Brindlewave cannot start: another program holds 127.0.0.1:24802" not in f.read():
                fail("no reason on standard error for the refused start")
    finally:
        holder.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--pages-program", required=True)
    parser.add_argument("--tray-host", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--snapshot")
    parser.add_argument("--shots", default="shots")
    args = parser.parse_args()

    if os.environ.get(NETNS_FLAG) != "1":
        if os.geteuid() != 0:
            fail("the windowed smoke test needs root for a network namespace of its own")
        env = dict(os.environ)
        env[NETNS_FLAG] = "1"
        os.execvpe("unshare", ["unshare", "--net", "--", sys.executable] + sys.argv, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    root = tempfile.mkdtemp(prefix="bw-window-smoke-")
    # Everything started from here keeps its temporary files (the tray's icon
    # folder, for one) under root, which goes at the end.
    os.environ["TMPDIR"] = os.path.join(root, "tmp")
    os.makedirs(os.environ["TMPDIR"])
    desktop = None
    try:
        check_without_display(args.program, root)
        desktop = Desktop(root, args.tray_host)
        check_own_pages(desktop, args.program, root, args.snapshot, args.shots)
        check_test_pages(desktop, args.pages_program, root, args.snapshot, args.shots, args.version)
        check_close_quits(desktop, args.program, root)
        check_port_held_by_another_program(desktop, args.program, root)
        check_close_without_tray_quits(desktop, args.program, root)
        check_xembed_tray_behind_a_watcher_without_host(desktop, args.program, root)
    finally:
        if desktop:
            desktop.close()
        shutil.rmtree(root, ignore_errors=True)
    print("window smoke test passed")


if __name__ == "__main__":
    main()
