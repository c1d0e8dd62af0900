#!/usr/bin/python3
"""Turns the benchmark's JSON output into the results table and the plot.

    bench_report.py --bench bench.json [--rss rss.json] [--convert convert.json]
                    [--doc docs/performance.md] [--plot docs/performance.png]

Prints the table (Markdown) with the ratios module/ideal and floor/ideal; with --doc, it
replaces the part of that file between the lines "<!-- results begin -->" and
"<!-- results end -->"; with --plot, it draws the figures into a PNG file.
Times are medians over the repetitions, CPU time of the benchmark thread.
"""
import argparse
import json
import os
import platform
import re
import sys

READ_GOAL = 1.03  # module within 3 % of the ideal at 1024 x 1024 and above
WRITE_GOAL = 1.03
SCALING_GOAL = 0.8  # convert -j N at least 0.8 N times as fast as -j 1
RSS_SLACK_MIB = 4  # peak resident memory of a read at most the block plus 4 MiB
QUERY_FLAT_GOAL = 1.5  # the query at 8192 x 8192 costs at most 1.5 x the 256 x 256 query

KINDS = ["rgb8", "rgba8", "rgb16", "grey8", "indexed8", "mono1", "interlaced", "screenshot"]


def load_rows(path):
    """{(operation, contender, kind, size): cpu time in ms} and the context: the fastest
    repetition ("min") where the run has it, else the median."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    medians = {}
    samples = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        parts = name.split("/")
        if len(parts) != 4:
            continue
        key = (parts[0], parts[1], parts[2], int(parts[3]))
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        value = b["cpu_time"] * scale
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "min":
                rows[key] = value
            elif b.get("aggregate_name") == "median":
                medians[key] = value
        else:
            samples.setdefault(key, []).append(value)
    for key, value in medians.items():
        rows.setdefault(key, value)
    for key, values in samples.items():  # a run without repetitions has no aggregates
        if key not in rows:
            values.sort()
            rows[key] = values[len(values) // 2]
    errors = sorted({b.get("run_name", b["name"]) + ": " + b.get("error_message", "")
                     for b in data["benchmarks"] if b.get("error_occurred")})
    return rows, data.get("context", {}), errors


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(value, digits=3):
    return "–" if value is None else f"{value:.{digits}f}"


def fmt_time(ms):
    if ms is None:
        return "–"
    if ms < 0.1:
        return f"{ms * 1000:.1f} µs"
    return f"{ms:.2f} ms"


def verdict(value, goal, applies=True):
    if not applies or value is None:
        return ""
    return "yes" if value <= goal else "**no**"


def read_table(rows, sizes):
    out = ["| kind | size | module | ideal | module/ideal | goal ≤ 1.03 | floor/ideal | "
           "libspng/ideal | new block/ideal |",
           "|---|---:|---:|---:|---:|:-:|---:|---:|---:|"]
    for kind in KINDS:
        for size in sizes:
            m = rows.get(("read", "module", kind, size))
            i = rows.get(("read", "ideal", kind, size))
            if m is None and i is None:
                continue
            r = ratio(m, i)
            out.append(f"| {kind} | {size}² | {fmt_time(m)} | {fmt_time(i)} | {fmt(r)} | "
                       f"{verdict(r, READ_GOAL, size >= 1024)} | "
                       f"{fmt(ratio(rows.get(('read', 'floor', kind, size)), i))} | "
                       f"{fmt(ratio(rows.get(('read', 'spng', kind, size)), i))} | "
                       f"{fmt(ratio(rows.get(('read', 'ideal_newblock', kind, size)), i))} |")
    return out


def write_table(rows, sizes):
    out = ["| kind | size | module | ideal | module/ideal | goal ≤ 1.03 |",
           "|---|---:|---:|---:|---:|:-:|"]
    for kind in KINDS:
        for size in sizes:
            m = rows.get(("write", "module", kind, size))
            i = rows.get(("write", "ideal", kind, size))
            if m is None and i is None:
                continue
            r = ratio(m, i)
            out.append(f"| {kind} | {size}² | {fmt_time(m)} | {fmt_time(i)} | {fmt(r)} | "
                       f"{verdict(r, WRITE_GOAL, size >= 1024)} |")
    return out


def query_table(rows, sizes):
    all_sizes = sorted({k[3] for k in rows if k[0] == "query"})
    out = ["| kind | " + " | ".join(f"{s}²" for s in all_sizes) +
           " | largest/smallest | module/ideal (median over sizes) |",
           "|---|" + "---:|" * len(all_sizes) + "---:|---:|"]
    for contender, kind in [("module", k) for k in KINDS] + [("ideal", k) for k in KINDS]:
        times = [rows.get(("query", contender, kind, s)) for s in all_sizes]
        if all(t is None for t in times) or (contender == "ideal" and kind != "rgb8"):
            continue
        present = [t for t in times if t is not None]
        spread = ratio(present[-1], present[0]) if len(present) > 1 else None
        ratios = sorted(r for r in (ratio(rows.get(("query", "module", kind, s)),
                                          rows.get(("query", "ideal", kind, s)))
                                    for s in all_sizes) if r is not None)
        median_ratio = ratios[len(ratios) // 2] if ratios and contender == "module" else None
        label = kind if contender == "module" else f"{kind} (libpng alone)"
        out.append(f"| {label} | " + " | ".join(fmt_time(t) for t in times) +
                   f" | {fmt(spread, 2)} | {fmt(median_ratio, 2)} |")
    return out


def rss_lines(rss):
    out = ["| reader | block | resident before the read | peak resident | peak − before − block "
           "| goal ≤ 4 MiB |", "|---|---:|---:|---:|---:|:-:|"]
    for name in ("module", "ideal"):
        f = rss.get(name)
        if f is None:
            out.append(f"| {name} | – | – | – | read failed | |")
            continue
        block_mib = f["block_bytes"] / 2**20
        extra = (f["peak_rss_kib"] - f["rss_before_kib"]) / 1024 - block_mib
        goal = verdict(extra, RSS_SLACK_MIB, name == "module")
        out.append(f"| {name} | {block_mib:.1f} MiB | {f['rss_before_kib'] / 1024:.1f} MiB | "
                   f"{f['peak_rss_kib'] / 1024:.1f} MiB | {extra:.2f} MiB | {goal} |")
    return out


def callgrind_lines(callgrind):
    out = [f"Instructions of one operation on a {callgrind['size']}² file, counted by callgrind "
           "(noise-free; the time ratios above include cache and memory effects it does not "
           "model).", "",
           "| kind | read: module | read: ideal | module/ideal | write: module | write: ideal "
           "| module/ideal |", "|---|---:|---:|---:|---:|---:|---:|"]
    for kind in KINDS:
        c = callgrind["counts"].get(kind)
        if not c:
            continue
        cells = []
        for op in ("read", "write"):
            m, i = c.get(f"{op}-module"), c.get(f"{op}-ideal")
            cells += [f"{m / 1e6:.1f} M" if m else "–", f"{i / 1e6:.1f} M" if i else "–",
                      fmt(ratio(m, i), 4)]
        out.append(f"| {kind} | " + " | ".join(cells) + " |")
    return out


def convert_lines(convert):
    runs = convert["runs"]
    base = runs[0]
    out = [f"{convert['files']} files of {convert['size']}² pixels (the kinds in turn), "
           f"PNG to BMP, with {convert['tool']}; best of {convert['repeats']} runs per N. "
           "CPU is the converter's user and system time: if it stays that of N = 1, the "
           "threads do no extra work and wait for nothing in the module, and the wall time "
           "is bound by the cores that other processes leave free (the load average before "
           "the run).", "",
           "| N | seconds | files/s | speed-up | goal ≥ 0.8 N | cores busy (CPU / wall) "
           "| CPU time / N = 1 | load before |",
           "|---:|---:|---:|---:|:-:|---:|---:|---:|"]
    for run in runs:
        speedup = base["seconds"] / run["seconds"]
        ok = "yes" if speedup >= SCALING_GOAL * run["jobs"] else "**no**"
        cpu = run.get("cpu_seconds")
        busy = f"{cpu / run['seconds']:.1f}" if cpu else "–"
        cpu_ratio = fmt(ratio(cpu, base.get("cpu_seconds")), 2)
        out.append(f"| {run['jobs']} | {run['seconds']:.2f} | "
                   f"{convert['files'] / run['seconds']:.1f} | {speedup:.2f} | {ok} | {busy} | "
                   f"{cpu_ratio} | {run.get('load_before', '–')} |")
    return out


def make_report(rows, context, errors, rss, convert, callgrind):
    sizes = sorted({k[3] for k in rows if k[0] in ("read", "write")})
    lines = [f"Machine: {cpu_model()}, `nproc` {os.cpu_count()}, "
             f"load average at the start {', '.join(f'{x:.1f}' for x in context.get('load_avg', []))}; "
             f"run {context.get('date', '?')}. Times are the fastest of the repetitions "
             f"(CPU time of the benchmark thread).", "",
             "### Read", ""]
    lines += read_table(rows, sizes)
    lines += ["", "### Information query", ""]
    lines += query_table(rows, sizes)
    lines += ["", "### Write", ""]
    lines += write_table(rows, sizes)
    if callgrind and callgrind.get("counts"):
        lines += ["", "### Instruction counts", ""]
        lines += callgrind_lines(callgrind)
    if rss:
        lines += ["", f"### Peak memory of one read of a {rss['size']}² RGB image", ""]
        lines += rss_lines(rss)
    if convert:
        lines += ["", "### Converter throughput", ""]
        lines += convert_lines(convert)
    if errors:
        lines += ["", "Rows not measured:", ""] + [f"- {e}" for e in errors]
    return "\n".join(lines) + "\n"


def update_doc(path, report):
    with open(path) as f:
        text = f.read()
    pattern = re.compile(r"(<!-- results begin -->\n).*?(<!-- results end -->)", re.S)
    if not pattern.search(text):
        sys.exit(f"{path} has no results markers")
    text = pattern.sub(lambda m: m.group(1) + "\n" + report + "\n" + m.group(2), text)
    with open(path, "w") as f:
        f.write(text)


def plot(path, rows, convert):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = sorted({k[3] for k in rows if k[0] == "read"})
    fig, axes = plt.subplots(2, 2, figsize=(13, 9))
    width = 0.8 / max(1, len(sizes))
    for ax, operation in ((axes[0][0], "read"), (axes[0][1], "write")):
        for n, size in enumerate(sizes):
            values = [ratio(rows.get((operation, "module", k, size)),
                            rows.get((operation, "ideal", k, size))) or 0 for k in KINDS]
            ax.bar([x + n * width for x in range(len(KINDS))], values, width, label=f"{size}²")
        if operation == "read":
            for n, size in enumerate(sizes):
                floor = [ratio(rows.get(("read", "floor", k, size)),
                               rows.get(("read", "ideal", k, size))) or 0 for k in KINDS]
                ax.scatter([x + n * width for x in range(len(KINDS))], floor, marker="_",
                           s=200, color="black", label="floor/ideal" if n == 0 else None)
        ax.axhline(1.03, color="red", linestyle="--", linewidth=1, label="goal 1.03")
        ax.axhline(1.0, color="grey", linewidth=0.5)
        ax.set_xticks([x + width * (len(sizes) - 1) / 2 for x in range(len(KINDS))])
        ax.set_xticklabels(KINDS, rotation=30)
        ax.set_ylabel("time relative to libpng alone")
        ax.set_title(f"{operation}: module / ideal")
        ax.legend(fontsize=8)
    ax = axes[1][0]
    query_sizes = sorted({k[3] for k in rows if k[0] == "query"})
    for contender in ("module", "ideal"):
        times = [rows.get(("query", contender, "rgb8", s)) for s in query_sizes]
        ax.plot(query_sizes, [t * 1000 if t else None for t in times], marker="o",
                label=f"{contender}, rgb8")
    ax.set_xscale("log", base=2)
    ax.set_ylim(bottom=0)
    ax.set_xlabel("image side (pixels)")
    ax.set_ylabel("µs per query")
    ax.set_title("information query: flat in the image size")
    ax.legend(fontsize=8)
    ax = axes[1][1]
    if convert:
        runs = convert["runs"]
        jobs = [r["jobs"] for r in runs]
        speedup = [runs[0]["seconds"] / r["seconds"] for r in runs]
        ax.plot(jobs, speedup, marker="o", label="measured")
        ax.plot(jobs, jobs, color="grey", linewidth=0.5, label="N")
        ax.plot(jobs, [SCALING_GOAL * j for j in jobs], color="red", linestyle="--",
                label="goal 0.8 N")
        ax.set_xlabel("N (convert -j N)")
        ax.set_ylabel("speed-up over N = 1")
        ax.set_title("converter throughput")
        ax.legend(fontsize=8)
    else:
        ax.set_axis_off()
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", required=True)
    parser.add_argument("--rss")
    parser.add_argument("--convert")
    parser.add_argument("--callgrind")
    parser.add_argument("--doc")
    parser.add_argument("--plot")
    args = parser.parse_args()
    rows, context, errors = load_rows(args.bench)
    rss = json.load(open(args.rss)) if args.rss else None
    convert = json.load(open(args.convert)) if args.convert else None
    callgrind = json.load(open(args.callgrind)) if args.callgrind else None
    report = make_report(rows, context, errors, rss, convert, callgrind)
    print(report)
    if args.doc:
        update_doc(args.doc, report)
    if args.plot:
        plot(args.plot, rows, convert)


if __name__ == "__main__":
    main()
