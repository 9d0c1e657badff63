#!/usr/bin/env python3
"""Verifies one 200 MB update package with the updater's check and with `minisign -Vm`.

Builds update_verify_driver (Release), makes a throwaway key pair and a pseudo-random package,
signs it (prehashed, as minisign does by default), then runs both verifiers interleaved and
reports the best wall time and the peak RSS of each child.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(argv):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode()
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed: {err}")
    return elapsed, usage.ru_maxrss / 1024.0  # MiB


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()

    subprocess.run(["cmake", "-S", ROOT, "-B", args.build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DQUARN_BENCH=ON", "-DQUARN_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", args.build, "--target", "update_verify_driver"],
                   check=True, stdout=subprocess.DEVNULL)
    driver = os.path.join(args.build, "bench", "update_verify_driver")

    with tempfile.TemporaryDirectory(prefix="quarn-update-bench-") as tmp:
        pub, sec = os.path.join(tmp, "k.pub"), os.path.join(tmp, "k.key")
        package = os.path.join(tmp, "package.tar")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", sec], check=True,
                       stdout=subprocess.DEVNULL)
        with open(package, "wb") as out:
            chunk = os.urandom(1 << 20)
            for i in range(args.mb):
                out.write(chunk[i % 251:] + chunk[: i % 251])
        subprocess.run(["minisign", "-S", "-s", sec, "-m", package, "-t", "bench"], check=True,
                       stdout=subprocess.DEVNULL)
        sig = package + ".minisig"
        ours, theirs = [], []
        for _ in range(args.rounds):
            ours.append(run([driver, pub, package, sig]))
            theirs.append(run(["minisign", "-Vm", package, "-x", sig, "-p", pub]))
    load = os.getloadavg()[0]
    best = lambda rows: (min(r[0] for r in rows), max(r[1] for r in rows))
    (qt, qm), (mt, mm) = best(ours), best(theirs)
    print(f"{args.mb} MB, load {load:.1f}")
    print(f"quarn:    {qt * 1000:.0f} ms, peak RSS {qm:.1f} MiB")
    print(f"minisign: {mt * 1000:.0f} ms, peak RSS {mm:.1f} MiB")
    print(f"ratio: time {qt / mt:.2f}, peak RSS {qm / mm:.2f}")


if __name__ == "__main__":
    main()
