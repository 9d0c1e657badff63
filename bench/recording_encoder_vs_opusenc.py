#!/usr/bin/env python3
"""Times the durable track encoder against opusenc on one hour of 16 kHz mono audio.

Builds the encoder driver (Release), writes a speech-like one-hour WAV, then encodes it with the
driver (DurableTrackEncoder with its checkpoints, into a temporary directory) and with
`opusenc --bitrate 24 --cvbr --framesize 20` (opus-tools), interleaved over the rounds. Each
figure is the minimum over the rounds, printed with the load average (1 minute) beside it.
The ratio is quarn / opusenc (below 1.0 is faster than opusenc).

    python3 bench/recording_encoder_vs_opusenc.py [--seconds N] [--runs N]
"""
import argparse
import os
import shutil
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build", "bench")
DRIVER = os.path.join(BUILD, "bench", "recording_encoder_driver")


def build_driver():
    subprocess.run(["cmake", "-S", REPO, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUARN_TESTS=OFF", "-DQUARN_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "recording_encoder_driver"], check=True,
                   stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=3600)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if shutil.which("opusenc") is None:
        raise SystemExit("opusenc not found: run scripts/setup (opus-tools)")
    build_driver()
    work = tempfile.mkdtemp(prefix="quarn-encoder-bench-")
    try:
        wav = os.path.join(work, "input.wav")
        subprocess.run([DRIVER, "make-wav", wav, str(args.seconds)], check=True)
        ours, theirs, loads = [], [], []
        sizes = {}
        for _ in range(args.runs):
            track_dir = tempfile.mkdtemp(dir=work)
            out = subprocess.run([DRIVER, "encode", wav, track_dir], check=True,
                                 capture_output=True, text=True).stdout.split()
            ours.append(float(out[0]))
            sizes["quarn"] = int(out[1])
            shutil.rmtree(track_dir)
            opus = os.path.join(work, "out.opus")
            start = time.monotonic()
            subprocess.run(["opusenc", "--quiet", "--bitrate", "24", "--cvbr", "--framesize", "20",
                            wav, opus], check=True)
            theirs.append(time.monotonic() - start)
            sizes["opusenc"] = os.path.getsize(opus)
            loads.append(os.getloadavg()[0])
        q, o = min(ours), min(theirs)
        print("audio: %d s of 16 kHz mono; load %.1f-%.1f" % (args.seconds, min(loads), max(loads)))
        print("quarn   %.2f s  (%.0fx real time)  %d bytes" % (q, args.seconds / q, sizes["quarn"]))
        print("opusenc %.2f s  (%.0fx real time)  %d bytes" % (o, args.seconds / o,
                                                              sizes["opusenc"]))
        print("ratio quarn/opusenc %.2f" % (q / o))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
