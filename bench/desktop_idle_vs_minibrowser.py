#!/usr/bin/env python3
"""CPU and memory of a paired, heartbeating quarn-desktop at rest, beside MiniBrowser idle.

Builds quarn-desktop, quarn-bridge and the stand-in service (Release, with the test support the
stand-in is made of), then, in a desktop session of its own (tests/e2e/e2e_session.sh: Xvfb with
openbox, a private session bus with an unlocked keyring, PulseAudio with null sinks, the
stand-in), starts quarn-desktop from a fresh home, pairs it through the service page (the
approval given at the stand-in) and waits for its first heartbeat. Then it samples quarn-desktop
alone (its web processes apart) for --seconds: CPU time from /proc/<pid>/stat and the resident
set from /proc/<pid>/status, with what the RSS is made of (/proc/<pid>/smaps_rollup: anonymous,
file-backed, shared). WebKitGTK's MiniBrowser shows the same page in the same session and is
measured the same way.

    python3 bench/desktop_idle_vs_minibrowser.py [--seconds 60]
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build", "bench-idle")
DESKTOP = os.path.join(BUILD, "src", "app", "quarn-desktop")
SERVICE = os.path.join(BUILD, "tools", "dev-service", "quarn-dev-service")
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
TICKS = os.sysconf("SC_CLK_TCK")


def control(origin, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(origin + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            text = reply.read()
            return json.loads(text) if text else {}
    except urllib.error.HTTPError:
        return None


def until(done, timeout=120):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = done()
        if value:
            return value
        time.sleep(0.2)
    raise RuntimeError("timed out")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def memory(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                out["rss"] = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Anonymous", "Shared_Clean", "Shared_Dirty", "Private_Clean",
                       "Private_Dirty"):
                out[key] = int(rest.split()[0])
    return out


def measure(pid, seconds):
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    used, elapsed = cpu_seconds(pid) - start_cpu, time.monotonic() - start
    return 100.0 * used / elapsed, memory(pid)


def fresh_env(root):
    home = os.path.join(root, "home")
    run = os.path.join(root, "run")
    os.makedirs(home)
    os.makedirs(run, mode=0o700)
    return dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run,
                XDG_CONFIG_HOME=os.path.join(home, ".config"),
                XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                XDG_CACHE_HOME=os.path.join(home, ".cache"),
                XDG_STATE_HOME=os.path.join(home, ".local", "state"))


def stop(proc):
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def report(name, cpu, mem):
    print("  %-14s CPU %.3f%%   RSS %.1f MB (anonymous %.1f, file-backed private %.1f, "
          "shared %.1f)" % (name, cpu, mem["rss"] / 1024, mem.get("Anonymous", 0) / 1024,
                            (mem.get("Private_Clean", 0) + mem.get("Private_Dirty", 0) -
                             mem.get("Anonymous", 0)) / 1024,
                            (mem.get("Shared_Clean", 0) + mem.get("Shared_Dirty", 0)) / 1024))


def inner(seconds):
    origin = os.environ["QUARN_E2E_ORIGIN"]
    results = {}
    with tempfile.TemporaryDirectory(prefix="quarn-idle-bench-") as root:
        env = fresh_env(os.path.join(root, "desktop"))
        env["QUARN_TEST_SERVICE_ORIGIN"] = origin
        proc = subprocess.Popen([DESKTOP], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            call = control(origin, "POST", "/control/page/invoke",
                           {"command": "enable_local_connection"})
            pairing = until(lambda: (control(origin, "GET", "/control/status") or {})
                            .get("pairings"))[0]["id"]
            until(lambda: control(origin, "POST", "/desktop/pair/approve?pairing_id=" + pairing)
                  is not None)
            result = until(lambda: control(origin, "GET",
                                           "/control/page/results/%d" % call["id"]))
            if result.get("ok", "") is not None:
                raise RuntimeError("pairing failed: %s" % result)
            until(lambda: control(origin, "GET", "/control/status")["heartbeats"] >= 1)
            time.sleep(5)  # the page and the first passes settle
            beats = control(origin, "GET", "/control/status")["heartbeats"]
            results["quarn-desktop"] = measure(proc.pid, seconds)
            beats = control(origin, "GET", "/control/status")["heartbeats"] - beats
        finally:
            stop(proc)
        env = fresh_env(os.path.join(root, "minibrowser"))
        proc = subprocess.Popen([MINIBROWSER, "--enable-sandbox", origin + "/workspace/agents"],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            time.sleep(10)
            results["MiniBrowser"] = measure(proc.pid, seconds)
        finally:
            stop(proc)
    print("%d s at rest on the service page, load average %.2f; quarn-desktop sent %d heartbeats"
          % (seconds, os.getloadavg()[0], beats))
    for name, (cpu, mem) in results.items():
        report(name, cpu, mem)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inner:
        inner(args.seconds)
        return
    if not os.access(MINIBROWSER, os.X_OK):
        sys.exit("MiniBrowser is missing: it ships in libwebkit2gtk-4.1-0 (scripts/setup)")
    subprocess.run(["cmake", "-S", REPO, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUARN_TESTS=ON", "-DQUARN_BENCH=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "quarn-desktop", "quarn-bridge",
                    "quarn-dev-service"], check=True, stdout=subprocess.DEVNULL)
    session = os.path.join(REPO, "tests", "e2e", "e2e_session.sh")
    env = dict(os.environ, QUARN_TEST_SCREEN="1600x1000x24")
    sys.exit(subprocess.run(["bash", session, os.path.abspath(__file__), SERVICE, "--inner",
                             "--seconds", str(args.seconds)], env=env).returncode)


if __name__ == "__main__":
    main()
