#!/usr/bin/env python3
"""Navigate-and-capture of a local page through `quarn-bridge --browser-session`, beside the same
capture by `chromium --headless --screenshot`.

The sidecar is driven through its line protocol as the desktop drives it (start line, staged
event, commit, terminal line with the PNG); its first capture includes starting the browser, the
later ones reuse it. Chromium's own screenshot mode starts a browser for every capture.

    bench/browser_capture_vs_chromium.py BUILD/src/app/quarn-bridge [runs]
"""
import http.server
import json
import os
import shutil
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CHROMIUM = "/usr/bin/chromium"
PAGE = (b"<html><head><title>bench</title><style>body{margin:0;background:#3060c0}</style>"
        b"</head><body><h1>Capture</h1></body></html>")


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def sidecar_captures(bridge, origin, runs, root):
    sidecar = subprocess.Popen([bridge, "--browser-session"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def send(line):
        sidecar.stdin.write((json.dumps(line) + "\n").encode())
        sidecar.stdin.flush()

    def receive():
        return json.loads(sidecar.stdout.readline())

    times = []
    for run in range(runs):
        attempt_id = "00000000-0000-4000-8000-%012d" % run
        started = time.perf_counter()
        send({"browser_executable": CHROMIUM, "profile_root": root, "session_owner": "b" * 64,
              "attempt": {"attempt_id": attempt_id, "worker_instance_id": "w",
                          "request_hash": "a" * 64, "reconciliation_hash": "c" * 64,
                          "operation": "browser.navigate", "origin_scope": "exact",
                          "request": {"origin": origin, "sessionId": "s1", "url": origin + "/",
                                      "capture": {"viewport": {"width": 1280, "height": 800}}}}})
        staged = receive()
        send({"type": "commit", "attempt_id": attempt_id,
              "native_operation_id": staged["native_operation_id"]})
        terminal = receive()
        times.append(time.perf_counter() - started)
        if terminal["evidence"]["status"] != "succeeded":
            sys.exit("capture failed: %s" % terminal["evidence"]["error"])
    sidecar.stdin.close()
    sidecar.wait()
    return times


def chromium_captures(origin, runs, directory):
    times = []
    for run in range(runs):
        profile = os.path.join(directory, "chromium-%d" % run)
        started = time.perf_counter()
        arguments = [CHROMIUM, "--headless=new", "--user-data-dir=" + profile,
                     "--screenshot=" + os.path.join(directory, "shot.png"),
                     "--window-size=1280,800", "--no-first-run", origin + "/"]
        if os.geteuid() == 0:
            arguments.insert(1, "--no-sandbox")
        subprocess.run(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - started)
    return times


def main():
    bridge = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    server = socketserver.TCPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    directory = tempfile.mkdtemp(prefix="quarn-browser-bench-")
    try:
        sidecar = sidecar_captures(bridge, origin, runs + 1, os.path.join(directory, "profiles"))
        chromium = chromium_captures(origin, runs, directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
        server.shutdown()
    warm = statistics.median(sidecar[1:])
    cold = statistics.median(chromium)
    print("sidecar first capture (browser start included): %.0f ms" % (sidecar[0] * 1000))
    print("sidecar later captures, median of %d: %.0f ms" % (runs, warm * 1000))
    print("chromium --headless --screenshot, median of %d: %.0f ms" % (runs, cold * 1000))
    print("ratio (sidecar later / chromium): %.2f" % (warm / cold))


if __name__ == "__main__":
    main()
