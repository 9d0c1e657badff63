#!/usr/bin/env python3
"""CPU and memory of a paired, heartbeating quarn-desktop at rest, beside MiniBrowser idle.

Builds quarn-desktop and quarn-bridge as a user gets them (Release, tests off, so without the
test hooks), in the development channel with its service origin on a loopback port (--port), and
the stand-in service in a tree of its own (it is made of the test support). Then, in a desktop
session of its own (tests/e2e/e2e_session.sh: Xvfb with openbox, a private session bus with an
unlocked keyring, PulseAudio with null sinks, the stand-in on that port), it starts quarn-desktop
from a fresh home; the service page asks it to pair (enable_local_connection), the approval is
given at the stand-in, and the run waits for the first heartbeat. With nothing more queued, it
samples quarn-desktop alone (its web processes and sidecar apart) for --seconds: CPU time from
/proc/<pid>/stat, wakeups from the run counts of /proc/<pid>/task/*/schedstat (and from perf's
context switches, which also see threads that lived between two samples, when perf may count),
the resident set from /proc/<pid>/status and what it is made of from /proc/<pid>/smaps. WebKitGTK's MiniBrowser then shows the same page in the same session, from a
fresh home, and is measured the same way.

    QUARN_JOBS=4 python3 bench/desktop_idle_vs_minibrowser.py [--seconds 60] [--port 47631]
"""
import argparse
import collections
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build", "bench-idle")
SERVICE_BUILD = os.path.join(REPO, "build", "bench-idle-service")
DESKTOP = os.path.join(BUILD, "src", "app", "quarn-desktop")
SERVICE = os.path.join(SERVICE_BUILD, "tools", "dev-service", "quarn-dev-service")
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


def until(what, done, timeout=120):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = done()
        if value:
            return value
        time.sleep(0.2)
    raise RuntimeError("timed out waiting for " + what)


def cpu_seconds(pid):
    return cpu_seconds_of("/proc/%d/stat" % pid)


def cpu_seconds_of(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# What a mapping of the resident set is, by its path.
GROUPS = [
    ("WebKitGTK and JavaScriptCore", re.compile(r"lib(webkit2gtk|javascriptcoregtk)-")),
    ("Mesa's software renderer (libLLVM, swrast_dri)", re.compile(r"libLLVM|/dri/|libglapi|"
                                                                  r"libgallium")),
    ("speech synthesis (flite)", re.compile(r"libflite")),
    ("GStreamer", re.compile(r"libgst")),
    ("ICU", re.compile(r"libicu")),
    ("GTK, GDK, GLib, Pango, cairo and their kin", re.compile(
        r"lib(gtk|gdk|glib|gio|gobject|gmodule|pango|cairo|harfbuzz|freetype|fontconfig|atk|"
        r"epoxy|pixman|png|X|xcb|xkb|gst|soup|ayatana|dbusmenu|keybinder|secret|wayland|"
        r"fribidi|graphite|jpeg|webp|tiff|lzma|xml2|xslt|sqlite|gcrypt|gpg|manette|hyphen|"
        r"enchant|woff|brotli|lcms|orc|EGL|GL|gbm|drm|avahi|atspi|cloudproviders|tracker|"
        r"colord|cups|systemd|mount|blkid|selinux|pcre|ffi|z\.|bz2|expat|uuid|gnutls|nettle|"
        r"hogweed|gmp|idn|tasn|p11|unistring|psl|nghttp|zstd|datrie|thai|jbig|deflate|Lerc|"
        r"sharpyuv|opus|ogg|pulse|snd|sndfile|FLAC|vorbis|mp3|asyncns|apparmor|wrap|cap|"
        r"dw|elf|seccomp|stemmer|yuv|avif|dav1d|aom|gav1|rav1e|jxl|hwy|highway|icu)"),
     ),
    ("C and C++ runtime", re.compile(r"/(libc|libm|libstdc\+\+|libgcc_s|ld-linux|libpthread|"
                                     r"libdl|librt|libresolv|libnss)[-.]")),
]


def classify(path, executable):
    if path == executable:
        return "the executable itself"
    if path in ("[heap]", "") or path.startswith("[anon"):
        return "heap and anonymous memory"
    if path == "[stack]":
        return "heap and anonymous memory"
    if path.startswith("[") or path.startswith("/memfd:") or path.startswith("/dev/") or \
            path.startswith("/SYSV"):
        return "shared memory and kernel mappings"
    if ".so" in os.path.basename(path):
        for name, pattern in GROUPS:
            if pattern.search(path):
                return name
        return "other libraries (OpenSSL, curl, fmt, RE2, ...)"
    return "data files (fonts, caches, locale)"


MIB = 1024 * 1024


def anonymous_kind(path, start, end, previous):
    """What an anonymous mapping holds, told by its shape: glibc gives each thread a stack of
    8 MiB behind a guard page, and each further malloc arena a heap at a 64 MiB boundary."""
    if path == "[heap]":
        return "the main malloc arena ([heap])"
    if path == "[stack]":
        return "thread stacks"
    if previous and previous[1] == start and previous[2].startswith("---") and \
            (end - previous[0]) in (8 * MIB, 8 * MIB + 4096):
        return "thread stacks"
    if start % (64 * MIB) == 0 and end - start <= 64 * MIB:
        return "malloc arenas of other threads"
    return "other anonymous mappings (large allocations, GLib, JavaScriptCore, ...)"


def breakdown(pid):
    """The resident set by group and by file, each with its private part, in kB; and the heap and
    anonymous memory by kind."""
    executable = os.readlink("/proc/%d/exe" % pid)
    groups = collections.defaultdict(lambda: [0, 0])
    files = collections.defaultdict(int)
    anonymous = collections.defaultdict(lambda: [0, 0])
    path, kind, previous = "", None, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                start, end = (int(x, 16) for x in head[0].split("-"))
                path = " ".join(head[5:]) if len(head) > 5 else ""
                path = path.replace(" (deleted)", "")
                kind = None
                if classify(path, executable) == "heap and anonymous memory":
                    kind = anonymous_kind(path, start, end, previous)
                previous = (start, end, head[1])
            elif head[0] == "Rss:":
                groups[classify(path, executable)][0] += int(head[1])
                files[path or "(anonymous)"] += int(head[1])
                if kind:
                    anonymous[kind][0] += int(head[1])
            elif head[0] in ("Private_Clean:", "Private_Dirty:"):
                groups[classify(path, executable)][1] += int(head[1])
                if kind:
                    anonymous[kind][1] += int(head[1])
    return groups, files, anonymous


def windows_of(pid):
    """The top-level windows pid shows, as (id, width, height), from the window manager's list."""
    try:
        listing = subprocess.run(["wmctrl", "-lpG"], capture_output=True, text=True).stdout
    except OSError:
        return []
    out = []
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) > 6 and fields[2] == str(pid):
            out.append((fields[0], int(fields[5]), int(fields[6])))
    return out


def descendants(pid):
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children[parent].append(int(entry))
    out, todo = [], list(children[pid])
    while todo:
        child = todo.pop()
        out.append(child)
        todo.extend(children[child])
    return out


def name_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def thread_runs(pid):
    """Times each thread of pid was put on a CPU (the third field of its schedstat), by id and
    name."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                runs = int(f.read().split()[2])
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                out[(int(tid), f.read().strip())] = runs
        except (OSError, IndexError, ValueError):
            pass
    return out


def perf_switches(pid, seconds):
    """perf counting pid's context switches (its threads, and those they start) for seconds;
    None where perf is missing or may not count."""
    try:
        return subprocess.Popen(["perf", "stat", "-x", ",", "-e", "context-switches", "-p",
                                 str(pid), "--", "sleep", str(seconds)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except OSError:
        return None


def perf_count(proc):
    if proc is None:
        return None
    _, err = proc.communicate()
    for line in err.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] == "context-switches" and fields[0].isdigit():
            return int(fields[0])
    return None


def thread_seconds(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            out[(int(tid), name)] = cpu_seconds_of("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            pass
    return out


def measure(pid, seconds):
    """CPU share over the window and the memory at its end, of pid alone (and its busiest
    threads) and of the other processes of its tree."""
    tree = [pid] + descendants(pid)
    start = {p: cpu_seconds(p) for p in tree}
    threads = thread_seconds(pid)
    perf = perf_switches(pid, seconds)
    began = time.monotonic()
    # Run counts sampled every quarter second: a thread that ends keeps what it was last seen
    # with, and one born within the window counts from zero.
    first = thread_runs(pid)
    last = dict(first)
    while time.monotonic() - began < seconds:
        time.sleep(0.25)
        last.update(thread_runs(pid))
    elapsed = time.monotonic() - began
    woken = collections.defaultdict(float)
    for key, n in last.items():
        woken[key[1]] += (n - first.get(key, 0)) / elapsed
    born = len(set(last) - set(first))
    switches = perf_count(perf)
    cpu, rss = {}, {}
    for p in [pid] + descendants(pid):
        try:
            cpu[p] = 100.0 * (cpu_seconds(p) - start.get(p, 0.0)) / elapsed
            rss[p] = rss_kb(p)
        except OSError:
            pass
    busy = collections.defaultdict(float)
    for key, used in thread_seconds(pid).items():
        busy[key[1]] += 100.0 * (used - threads.get(key, 0.0)) / elapsed
    return {"cpu": cpu[pid], "rss": rss[pid], "breakdown": breakdown(pid), "threads": busy,
            "wakeups": sum(woken.values()), "woken": woken, "born": born,
            "alive": len(thread_runs(pid)),
            "switches": None if switches is None else switches / elapsed,
            "others": [(name_of(p), cpu[p], rss[p]) for p in cpu if p != pid]}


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


def pair(origin):
    """Pairs from the service page, the approval given at the stand-in; the device id."""
    call = control(origin, "POST", "/control/page/invoke", {"command": "enable_local_connection"})
    pairing = until("a pairing", lambda: (control(origin, "GET", "/control/status") or {})
                    .get("pairings"))[0]["id"]
    until("the approval", lambda: control(
        origin, "POST", "/desktop/pair/approve?pairing_id=" + pairing) is not None)
    result = until("the pairing's result", lambda: control(
        origin, "GET", "/control/page/results/%d" % call["id"]))
    if "err" in result:
        raise RuntimeError("pairing failed: %s" % result)
    status = until("runtimeActive", lambda: (lambda s: s if s.get("ok", {}).get("runtimeActive")
                                             else None)(invoke(origin, "get_runtime_status")))
    return status["ok"]


def invoke(origin, command):
    call = control(origin, "POST", "/control/page/invoke", {"command": command})
    return until(command, lambda: control(origin, "GET", "/control/page/results/%d" % call["id"]))


def report(name, m):
    private = sum(p for _, p in m["breakdown"][0].values())
    print("\n%s: CPU %.3f%%, RSS %.1f MB (private %.1f MB)" % (name, m["cpu"], m["rss"] / 1024,
                                                            private / 1024))
    print("  wakeups %.1f/s (schedstat runs)%s; %d threads, %d born within the window" % (
        m["wakeups"], "" if m["switches"] is None else ", %.1f/s (perf context switches)"
        % m["switches"], m["alive"], m["born"]))
    print("  threads by wakeups:", ", ".join(
        "%s %.1f/s" % t for t in sorted(m["woken"].items(), key=lambda t: -t[1])[:5]))
    groups, files, anonymous = m["breakdown"]
    for group, (rss, private) in sorted(groups.items(), key=lambda g: -g[1][0]):
        print("  %-48s %7.1f MB (private %.1f)" % (group, rss / 1024, private / 1024))
        if group == "heap and anonymous memory":
            for kind, (rss, private) in sorted(anonymous.items(), key=lambda g: -g[1][0]):
                print("    %-70s %7.1f MB (private %.1f)" % (kind, rss / 1024, private / 1024))
    print("  threads by CPU:", ", ".join(
        "%s %.3f%%" % t for t in sorted(m["threads"].items(), key=lambda t: -t[1])[:4]))
    print("  threads that ended within the window: %.3f%%" % max(
        0.0, m["cpu"] - sum(m["threads"].values())))
    print("  largest mappings:")
    for path, rss in sorted(files.items(), key=lambda f: -f[1])[:12]:
        print("    %7.1f MB  %s" % (rss / 1024, path))
    for other, cpu, rss in m["others"]:
        print("  apart: %-24s CPU %.3f%%, RSS %.1f MB" % (other, cpu, rss / 1024))


def inner(seconds):
    origin = os.environ["QUARN_E2E_ORIGIN"]
    results = {}
    with tempfile.TemporaryDirectory(prefix="quarn-idle-bench-") as root:
        env = fresh_env(os.path.join(root, "desktop"))
        proc = subprocess.Popen([DESKTOP], env=env, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(root, "desktop.log"), "w"),
                                start_new_session=True)
        try:
            until("the service page", lambda: control(origin, "GET", "/control/status")
                  ["pageLoads"] >= 1)
            status = pair(origin)
            print("paired as %s, bridge %s" % (status["deviceId"], status["bridgeState"]))
            until("a heartbeat", lambda: control(origin, "GET", "/control/status")
                  ["heartbeats"] >= 1)
            time.sleep(10)  # the page and the first passes settle
            beats = control(origin, "GET", "/control/status")["heartbeats"]
            shown = windows_of(proc.pid)
            results["quarn-desktop"] = measure(proc.pid, seconds)
            beats = control(origin, "GET", "/control/status")["heartbeats"] - beats
            if proc.poll() is not None:
                raise RuntimeError("quarn-desktop ended during the measurement")
        except Exception:
            with open(os.path.join(root, "desktop.log")) as log:
                sys.stderr.write(log.read()[-4000:])
            raise
        finally:
            stop(proc)
        env = fresh_env(os.path.join(root, "minibrowser"))
        proc = subprocess.Popen([MINIBROWSER, "--enable-sandbox", origin + "/workspace/agents"],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            # The same page in a window of the main window's size: what a window's buffers
            # hold grows with it.
            size = max(((w, h) for _, w, h in shown), default=None)
            window = until("MiniBrowser's window", lambda: windows_of(proc.pid), timeout=60)[0]
            if size:
                subprocess.run(["wmctrl", "-i", "-r", window[0], "-e",
                                "0,-1,-1,%d,%d" % size], check=True)
            time.sleep(15)  # loaded and settled
            print("windows: quarn-desktop %s, MiniBrowser %s" % (
                ", ".join("%dx%d" % (w, h) for _, w, h in shown),
                ", ".join("%dx%d" % (w, h) for _, w, h in windows_of(proc.pid))))
            results["MiniBrowser"] = measure(proc.pid, seconds)
        finally:
            stop(proc)
    print("%d s at rest on the service page, load average %.2f; quarn-desktop sent %d heartbeats"
          % (seconds, os.getloadavg()[0], beats))
    for name, m in results.items():
        report(name, m)
    if len(results) == 2:
        ours, theirs = (m["breakdown"][1] for m in results.values())
        print("\nresident by file, quarn-desktop minus MiniBrowser (differences of 0.3 MB or more):")
        executable = os.path.realpath(DESKTOP)
        for path in sorted(set(ours) | set(theirs),
                           key=lambda f: -(ours.get(f, 0) - theirs.get(f, 0))):
            difference = ours.get(path, 0) - theirs.get(path, 0)
            if abs(difference) >= 300 and os.path.realpath(path) != executable:
                print("  %+7.1f MB  %s" % (difference / 1024, path))


def build(port):
    subprocess.run(["cmake", "-S", REPO, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUARN_TESTS=OFF", "-DQUARN_BENCH=OFF", "-DQUARN_CHANNEL=development",
                    "-DQUARN_ORIGIN_DEVELOPMENT=http://127.0.0.1:%d" % port],
                   check=True, stdout=subprocess.DEVNULL)
    jobs = ["--parallel", os.environ["QUARN_JOBS"]] if os.environ.get("QUARN_JOBS") else []
    subprocess.run(["cmake", "--build", BUILD, "--target", "quarn-desktop", "quarn-bridge"] + jobs,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "-S", REPO, "-B", SERVICE_BUILD, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DQUARN_TESTS=ON", "-DQUARN_BENCH=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", SERVICE_BUILD, "--target", "quarn-dev-service"] + jobs,
                   check=True, stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--port", type=int, default=47631)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inner:
        inner(args.seconds)
        return
    if not os.access(MINIBROWSER, os.X_OK):
        sys.exit("MiniBrowser is missing: it ships in libwebkit2gtk-4.1-0 (scripts/setup)")
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", args.port)) == 0:
            sys.exit("port %d is taken (another run?): choose one with --port" % args.port)
    build(args.port)
    session = os.path.join(REPO, "tests", "e2e", "e2e_session.sh")
    env = dict(os.environ, QUARN_TEST_SCREEN="1600x1000x24", QUARN_E2E_SERVICE_PORT=str(args.port))
    sys.exit(subprocess.run(["bash", session, os.path.abspath(__file__), SERVICE, "--inner",
                             "--seconds", str(args.seconds)], env=env).returncode)


if __name__ == "__main__":
    main()
