#!/usr/bin/env python3
"""Proves the README's run command: starts `scripts/run.sh` as a newcomer would, with no
display (so the desktop form falls back to the browser form on the loopback interface), on a
free port, under a private HOME and PILVAR_HOME; opens the printed address with its token,
expects the page (200, HTML), and stops the program with Ctrl+C (SIGINT), expecting it to end
promptly. Then, where Xvfb is installed, starts the program the run command built on a virtual
display and expects the desktop form to open its native window (the window module loads).
Prints one "N passed, N failed" line; exits non-zero on any failure.

Usage: check_run_command.py [REPO_ROOT]   (the default is this file's repository)
"""
import http.cookiejar
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])
START_TIMEOUT_S = float(os.environ.get("PILVAR_RUN_CHECK_TIMEOUT", "1200"))  # may build
STOP_TIMEOUT_S = 15.0

checks = []


def check(name, ok, detail=""):
    checks.append(ok)
    print(f"{'ok' if ok else 'FAILED'}: {name}" + (f" ({detail})" if detail and not ok else ""))
    return ok


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pattern, path, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = path.read_text(errors="replace") if path.exists() else ""
        m = re.search(pattern, text, re.M)
        if m:
            return m
        if proc.poll() is not None:
            return None
        time.sleep(0.2)
    return None


def stop_group(proc, sig):
    """Sends `sig` to the process group; kills it when it has not ended within STOP_TIMEOUT_S.
    True when it ended by itself."""
    os.killpg(proc.pid, sig)
    try:
        proc.wait(STOP_TIMEOUT_S)
        return True
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return False


def main():
    with tempfile.TemporaryDirectory(prefix="pilvar-run-check-") as tmp:
        tmp = Path(tmp)
        home, bindir = tmp / "home", tmp / "bin"
        home.mkdir()
        bindir.mkdir()
        opened = tmp / "opened.log"
        # A stand-in for the desktop opener: records the address instead of opening a browser.
        opener = bindir / "xdg-open"
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
        opener.chmod(0o755)
        port = free_port()
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=str(home), PILVAR_HOME=str(home / "support"), PILVAR_PORT=str(port),
                   PATH=f"{bindir}:{env.get('PATH', '/usr/bin:/bin')}", BROWSER="/bin/true")
        out, err = tmp / "stdout.log", tmp / "stderr.log"
        with open(out, "wb") as o, open(err, "wb") as e:
            proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "run.sh")], cwd=tmp, env=env,
                                    stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                    start_new_session=True)
        try:
            m = wait_for(r"Pilvar is running at (http://127\.0\.0\.1:(\d+))/", out, proc,
                         START_TIMEOUT_S)
            if not check("the run command starts the program and prints its address", m is not None,
                         f"exit {proc.poll()}; stderr: {err.read_text(errors='replace')[-2000:]}"):
                return
            origin = m.group(1)
            check("it listens on PILVAR_PORT", int(m.group(2)) == port, m.group(0))
            token_re = re.escape(origin) + r"/\?token=[0-9a-f]+"
            url = None
            deadline = time.monotonic() + 20
            while url is None and time.monotonic() < deadline:
                for text in (opened.read_text() if opened.exists() else "", out.read_text()):
                    found = re.search(token_re, text)
                    if found:
                        url = found.group(0)
                        break
                else:
                    time.sleep(0.2)
            if not check("it hands out the launch address with its token", url is not None):
                return
            try:
                urllib.request.urlopen(origin + "/", timeout=10)
                check("a request without the token is refused", False, "answered 2xx")
            except urllib.error.HTTPError as ex:
                check("a request without the token is refused", ex.code in (401, 403), str(ex.code))
            jar = http.cookiejar.CookieJar()
            opener_ = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
            try:
                with opener_.open(url, timeout=20) as r:
                    body = r.read().decode("utf-8", "replace")
                    status, ctype = r.status, r.headers.get("Content-Type", "")
            except urllib.error.HTTPError as ex:
                status, ctype, body = ex.code, "", ""
            check("the address with its token answers 200 with the page",
                  status == 200 and "text/html" in ctype and "<title>Pilvar</title>" in body and 'id="q-app"' in body,
                  f"status {status}, type {ctype!r}, {len(body)} bytes")
        finally:
            if proc.poll() is None:
                if not stop_group(proc, signal.SIGINT):
                    check("Ctrl+C stops it within %d s" % STOP_TIMEOUT_S, False)
                else:
                    check("Ctrl+C stops it cleanly, with status 0", proc.returncode == 0,
                          f"exit {proc.returncode}; stderr: {err.read_text(errors='replace')[-2000:]}")
            if not all(checks):
                sys.stderr.write("--- run command output ---\n" + out.read_text(errors="replace")[-4000:]
                                 + err.read_text(errors="replace")[-4000:])


def check_window():
    """The built program on a virtual display opens its window rather than the browser."""
    xvfb = shutil.which("Xvfb")
    program = ROOT / "build" / "pilvar"
    if xvfb is None or not program.exists():
        print("note: no Xvfb or no built program; the window check is skipped")
        return
    with tempfile.TemporaryDirectory(prefix="pilvar-window-check-") as tmp:
        tmp = Path(tmp)
        read_fd, write_fd = os.pipe()
        display_proc = subprocess.Popen([xvfb, "-displayfd", str(write_fd), "-screen", "0", "1280x900x24",
                                         "-nolisten", "tcp"], pass_fds=(write_fd,),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            display = f.readline().strip()
        proc = None
        try:
            if not check("a virtual display starts", display.isdigit()):
                return
            env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
            env.update(DISPLAY=f":{display}", HOME=str(tmp), PILVAR_HOME=str(tmp / "support"),
                       PILVAR_PORT=str(free_port()), BROWSER="/bin/true")
            out = tmp / "window.log"
            with open(out, "wb") as o:
                proc = subprocess.Popen([str(program)], cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                                        stdout=o, stderr=subprocess.STDOUT, start_new_session=True)
            opened = wait_for(r"opening window", out, proc, 120)
            if opened:
                time.sleep(2)  # the web view starts its own processes; the program must survive it
            check("the desktop form opens its window on a display", opened is not None and proc.poll() is None,
                  f"exit {proc.poll()}; output: {out.read_text(errors='replace')[-2000:]}")
        finally:
            if proc is not None and proc.poll() is None:
                stop_group(proc, signal.SIGTERM)
            display_proc.terminate()
            display_proc.wait()


main()
if all(checks):
    check_window()
passed = sum(1 for c in checks if c)
failed = len(checks) - passed if checks else 1  # no check at all is a failure too
print(f"{passed} passed, {failed} failed")
sys.exit(0 if failed == 0 and passed > 0 else 1)
