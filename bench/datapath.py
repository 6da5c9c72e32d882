"""Data path through the attacher: small control transfers one at a time and 64 KiB bulk transfers
with several in flight, each measured straight to an echo box and through build/attacher, in
alternating rounds; the medians of the rounds are compared. Needs no network beyond loopback.
Prints one JSON object.

With --wine BUILD_WIN the pump and the attacher are the Windows builds, run under Wine (in
WINEPREFIX, or a scratch prefix), while the echo box stays native, as a box is another machine.
Wine's figures say how the Windows relay fares under Wine, not how it fares on Windows.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IN_FLIGHT = (4, 8)
ADDED_LIMIT_US = 20.0
RATIO_GOAL = 0.9


def pump(command, cwd, port, mode, *test):
    command = command + [str(port), mode] + [str(part) for part in test]
    done = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise SystemExit("datapath: %s failed: %s" % (" ".join(command), done.stderr.strip()))
    return json.loads(done.stdout.strip().splitlines()[-1])


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rounds", type=int, nargs="?", default=3)
    parser.add_argument("control", type=int, nargs="?", default=20000, help="control transfers a run")
    parser.add_argument("bulk", type=int, nargs="?", default=8000, help="64 KiB transfers a run")
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="the native build (echo box)")
    parser.add_argument("--wine", metavar="BUILD_WIN", help="run the Windows pump and attacher under Wine")
    return parser.parse_args()


def main():
    args = arguments()
    rounds, control, bulk = args.rounds, args.control, args.bulk
    build = os.path.abspath(args.build)
    scratch = None
    if args.wine:
        cwd = os.path.abspath(args.wine)
        command = ["wine", os.path.join(cwd, "datapath_pump.exe")]
        modes = {"direct": "direct", "attached": "attacher.exe"}
        if not os.environ.get("WINEPREFIX"):
            scratch = tempfile.mkdtemp(prefix="bramble-datapath-wine-")
            os.environ.update(WINEPREFIX=scratch, WINEDEBUG="-all")
    else:
        cwd = build
        command = [os.path.join(build, "datapath_pump")]
        modes = {"direct": "direct", "attached": os.path.join(build, "attacher")}
    echo = subprocess.Popen([os.path.join(build, "datapath_echo")], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(echo.stdout.readline())
        keys = ["medianUs", "p99Us", "latencyCpuMs"] + ["bulk%d%s" % (n, cpu) for n in IN_FLIGHT for cpu in ("", "CpuMs")]
        samples = {name: {key: [] for key in keys} for name in modes}
        # Each round measures both modes back to back, so that the machine's load drifts alike.
        for _ in range(rounds):
            for name, mode in modes.items():
                latency = pump(command, cwd, port, mode, "latency", control)
                samples[name]["medianUs"].append(latency["medianUs"])
                samples[name]["p99Us"].append(latency["p99Us"])
                samples[name]["latencyCpuMs"].append(latency["attacherCpuMs"])
            for n in IN_FLIGHT:
                for name, mode in modes.items():
                    moved = pump(command, cwd, port, mode, "bulk", n, bulk)
                    samples[name]["bulk%d" % n].append(moved["mbPerS"])
                    samples[name]["bulk%dCpuMs" % n].append(moved["attacherCpuMs"])
    finally:
        echo.kill()
        echo.wait()
        if scratch:
            subprocess.run(["wineserver", "-k"], check=False)
            shutil.rmtree(scratch, ignore_errors=True)
    medians = {name: {key: round(statistics.median(values), 2) for key, values in measures.items()}
               for name, measures in samples.items()}
    added = round(medians["attached"]["medianUs"] - medians["direct"]["medianUs"], 2)
    ratios = {"bulk%d" % n: round(medians["attached"]["bulk%d" % n] / medians["direct"]["bulk%d" % n], 3)
              for n in IN_FLIGHT}
    print(json.dumps({
        "wine": bool(args.wine), "rounds": rounds, "controlTransfers": control, "bulkTransfers": bulk, "bulkBytes": 65536,
        "samples": samples, "medians": medians,
        "addedMedianUs": added, "addedLimitUs": ADDED_LIMIT_US, "addedMet": added <= ADDED_LIMIT_US,
        "ratios": ratios, "ratioGoal": RATIO_GOAL,
        "ratiosMet": {key: ratio >= RATIO_GOAL for key, ratio in ratios.items()},
    }, indent=2))


if __name__ == "__main__":
    main()
