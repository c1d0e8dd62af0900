#!/usr/bin/python3
"""Times a converter over the same files for N = 1, 2, 4, ... up to the cores.

    bench_convert.py --files 96 --size 1024 --make MAKER --out DIR -- COMMAND...

MAKER is the benchmark's corpus maker (kvtpng32_bench_convert); COMMAND is the converter,
in which {jobs} and {out} are replaced and after which the input files are appended.
Prints one JSON object: per N the best wall time of three runs, with the CPU time (user
and system, of the converter and its threads) and the load average before the run, so
that a shortfall in scaling can be told apart from a machine whose cores are busy.
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import time


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, required=True)
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--make", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--tool", required=True, help="name of the converter for the report")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    inputs = subprocess.run([args.make, "make", os.path.join(args.out, "in"), str(args.files),
                             str(args.size)], check=True, capture_output=True,
                            text=True).stdout.split()
    # The processors the converter may run on (its affinity), as it counts them itself.
    cores = len(os.sched_getaffinity(0))
    counts = []
    n = 1
    while n < cores:
        counts.append(n)
        n *= 2
    counts.append(cores)

    runs = []
    for jobs in counts:
        best = None
        for _ in range(args.repeats):
            out = os.path.join(args.out, "out")
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            argv = [part.replace("{jobs}", str(jobs)).replace("{out}", out) for part in command]
            load = os.getloadavg()[0]
            cpu_before = children_cpu()
            start = time.monotonic()
            result = subprocess.run(argv + inputs, stdout=subprocess.DEVNULL)
            seconds = time.monotonic() - start
            cpu = children_cpu() - cpu_before
            if result.returncode != 0:
                sys.exit(f"the converter failed with -j {jobs}")
            if best is None or seconds < best["seconds"]:
                best = {"jobs": jobs, "seconds": round(seconds, 4), "cpu_seconds": round(cpu, 4),
                        "load_before": round(load, 2)}
        runs.append(best)
        print(f"  -j {jobs}: {best['seconds']:.3f} s, {best['cpu_seconds']:.2f} s of CPU, "
              f"load {best['load_before']}", file=sys.stderr)
    shutil.rmtree(os.path.join(args.out, "out"), ignore_errors=True)
    print(json.dumps({"files": args.files, "size": args.size, "repeats": args.repeats,
                      "tool": args.tool, "cores": cores, "runs": runs}))


if __name__ == "__main__":
    main()
