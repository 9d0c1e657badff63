#!/usr/bin/env python3
"""Times the file search against ripgrep on a large generated tree or on any tree given.

Builds the search driver (Release), generates a tree of about 60,000 files with nested
.gitignore and .ignore files (unless --tree names an existing directory), checks that both tools
see the same files, then times grep and glob searches with each tool, on one thread and with
the default thread count. ripgrep runs under the same rules: ignore files honoured outside a
repository, the global git ignore file not read.

Runs are interleaved (every command once per round), so a burst of load elsewhere hits every
tool alike; each figure is the minimum over the rounds, printed with the machine's load average
(1 minute) at the time. Ratios are quarn / ripgrep (below 1.0 is faster than ripgrep).

    python3 bench/file_search_vs_ripgrep.py [--tree DIR] [--runs N] [--keep]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build", "bench")
DRIVER = os.path.join(BUILD, "bench", "file_search_driver")
RG = ["rg", "--no-config", "--no-require-git", "--no-ignore-global", "--no-messages",
      "--color", "never"]

WORDS = ("alpha beta gamma delta value index count buffer result error state config item "
         "node path name read write open close parse build check start stop update").split()
EXTENSIONS = ["rs", "py", "js", "md", "txt", "rs", "py", "go", "log", "bak"]


def build_driver():
    subprocess.run(["cmake", "-S", REPO, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUARN_TESTS=OFF", "-DQUARN_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "file_search_driver"], check=True,
                   stdout=subprocess.DEVNULL)


def line(rng):
    kind = rng.random()
    if kind < 0.02:
        return "fn %s_handler(%s) {" % (rng.choice(WORDS), rng.choice(WORDS))
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12)))


def write(path, rng, needle=False):
    lines = [line(rng) for _ in range(rng.randint(20, 60))]
    if needle:
        lines.insert(rng.randrange(len(lines)), "let needle_marker_42 = %d;" % rng.randint(0, 99))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def generate(root):
    rng = random.Random(42)
    files = 0
    with open(os.path.join(root, ".gitignore"), "w") as f:
        f.write("*.log\nbuild/\nnode_modules/\n*.tmp\n")
    for p in range(50):
        pkg = os.path.join(root, "pkg%02d" % p)
        os.makedirs(pkg)
        if p % 2 == 0:
            with open(os.path.join(pkg, ".gitignore"), "w") as f:
                f.write("generated/\n*.bak\n!keep.bak\n/docs/*.md\n")
        if p % 5 == 0:
            with open(os.path.join(pkg, ".ignore"), "w") as f:
                f.write("fixtures/\n**/snapshots/*.txt\n")
        for m in range(20):
            mod = os.path.join(pkg, "mod%02d" % m)
            os.makedirs(mod)
            for k in range(50):
                ext = EXTENSIONS[k % len(EXTENSIONS)]
                write(os.path.join(mod, "file%02d.%s" % (k, ext)), rng, needle=rng.random() < 0.002)
                files += 1
            if m % 4 == 0:
                for sub in ("generated", "build", "fixtures", "snapshots"):
                    d = os.path.join(mod, sub)
                    os.makedirs(d)
                    for k in range(5):
                        write(os.path.join(d, "g%d.txt" % k), rng, needle=True)
                        files += 1
    nm = os.path.join(root, "node_modules", "dep")
    os.makedirs(nm)
    for k in range(3000):
        write(os.path.join(nm, "m%04d.js" % k), rng, needle=k % 100 == 0)
        files += 1
    return files


def run_once(cmd, cwd=None):
    start = time.perf_counter()
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=cwd)
    elapsed = time.perf_counter() - start
    if res.returncode not in (0, 1):
        sys.exit("failed: %s" % " ".join(cmd))
    return elapsed * 1000.0


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def result_lines(text):
    body = text.decode("utf-8", "replace").split("\n\n[truncated:")[0]
    return sorted(l for l in body.splitlines() if l and l != "(no matches)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tree", help="search this directory instead of a generated tree")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--keep", action="store_true", help="keep the generated tree")
    args = ap.parse_args()
    if shutil.which("rg") is None:
        sys.exit("ripgrep is not installed (bash scripts/setup installs it)")
    build_driver()

    made = None
    if args.tree:
        tree = os.path.realpath(args.tree)
    else:
        made = tempfile.mkdtemp(prefix="quarn-search-bench-")
        tree = os.path.realpath(made)
        count = generate(tree)
        print("generated %d files under %s" % (count, tree))

    try:
        # Same files seen by both tools?
        ours = subprocess.run([DRIVER, tree, "grep", "needle_marker_42", "--mode", "files",
                               "--limit", "10000"], stdout=subprocess.PIPE, check=True).stdout
        theirs = subprocess.run(RG + ["-l", "needle_marker_42", "."], cwd=tree,
                                stdout=subprocess.PIPE).stdout
        theirs_files = sorted(p[2:] if p.startswith("./") else p
                              for p in theirs.decode().splitlines())
        same_grep = result_lines(ours) == theirs_files
        ours = subprocess.run([DRIVER, tree, "glob", "*.rs", "--limit", "10000"],
                              stdout=subprocess.PIPE, check=True).stdout
        theirs = subprocess.run(RG + ["--files", "-g", "*.rs", "."], cwd=tree,
                                stdout=subprocess.PIPE).stdout
        theirs_files = sorted(p[2:] if p.startswith("./") else p
                              for p in theirs.decode().splitlines())
        same_glob = result_lines(ours) == theirs_files
        print("same matching files as ripgrep: grep %s (%d), glob %s (%d)" % (
            same_grep, len(result_lines(
                subprocess.run([DRIVER, tree, "grep", "needle_marker_42", "--mode", "files",
                                "--limit", "10000"], stdout=subprocess.PIPE).stdout)),
            same_glob, len(theirs_files)))

        cases = [
            ("grep literal, content", ["grep", "needle_marker_42", "--limit", "10000"],
             ["-n", "needle_marker_42", "."]),
            # Both patterns match fewer lines than the limit, so every file is searched.
            ("grep regex, count", ["grep", r"needle_\w+_42 = \d+;", "--mode", "count",
                                   "--limit", "10000"],
             ["-c", r"needle_\w+_42 = \d+;", "."]),
            ("grep regex, files", ["grep", r"[A-Z][a-z]+Error\b", "--mode", "files",
                                   "--limit", "10000"],
             ["-l", r"[A-Z][a-z]+Error\b", "."]),
            ("glob *.rs", ["glob", "*.rs", "--limit", "10000"], ["--files", "-g", "*.rs", "."]),
        ]
        print()
        print("| search | load | quarn, 1 thread | rg -j1 | ratio | quarn, default | rg, default "
              "| ratio | default / 1 thread |")
        print("|---|---|---|---|---|---|---|---|---|")
        for name, ours_args, rg_args in cases:
            commands = {
                "single": ([DRIVER, "--threads", "1", tree] + ours_args, None),
                "rg_single": (RG + ["-j1"] + rg_args, tree),
                "default": ([DRIVER, tree] + ours_args, None),
                "rg_default": (RG + rg_args, tree),
            }
            for cmd, cwd in commands.values():
                run_once(cmd, cwd)  # warms the page cache
            runs = {k: [] for k in commands}
            loads = []
            for _ in range(args.runs):
                loads.append(load_average())
                for k, (cmd, cwd) in commands.items():
                    runs[k].append(run_once(cmd, cwd))
            best = {k: min(v) for k, v in runs.items()}
            print("| %s | %.1f-%.1f | %.0f ms | %.0f ms | %.2f | %.0f ms | %.0f ms | %.2f | %.2f |" % (
                name, min(loads), max(loads), best["single"], best["rg_single"],
                best["single"] / best["rg_single"], best["default"], best["rg_default"],
                best["default"] / best["rg_default"], best["default"] / best["single"]))
        print()
        print("(minimum of %d interleaved runs after a warm-up run; load = 1-minute load "
              "average over the runs; %d cores)" % (args.runs, os.cpu_count()))
    finally:
        if made and not args.keep:
            shutil.rmtree(made, ignore_errors=True)


if __name__ == "__main__":
    main()
