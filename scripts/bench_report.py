#!/usr/bin/python3
"""Turns the benchmark's JSON output into the results tables and the plots.

    bench_report.py --bench bench.json [--write-bench write.json] [--rss rss.json]
                    [--rss-kinds rss-kinds.json]
                    [--convert convert.json]
                    [--callgrind callgrind.json] [--doc docs/performance.md]
                    [--plot docs/performance.png]
                    [--segments segments.json ...] [--write-rss write-rss.json]
                    [--load load.json] [--write-plot docs/performance-write.png]
                    [--write-only | --read-only] [--statistic min|median]

Prints the tables (Markdown): the read, the query and the rest with the ratios
module/ideal, and the parallel write with its speed-ups over libpng, the segment size's
trade-off and its memory.  With --doc it replaces the parts of that file between the
lines "<!-- results begin -->" and "<!-- results end -->" and between
"<!-- write results begin -->" and "<!-- write results end -->" (with --write-only, the
write's part alone; with --read-only, the rest alone); --plot and --write-plot draw the
figures into PNG files.  Times are the fastest repetition (--statistic median: the
median): CPU time of the benchmark thread, but for the writes and the module's read with
threads, which spread their work over threads, the time on the wall.
"""
import argparse
import json
import os
import platform
import re
import sys

# Time ratios module / libpng alone that the read is to reach at 1024 x 1024 and above:
# {kind: (on one thread, with threads)}.
# The read, module over libpng alone at 4096² on one thread and with threads; 1024² may be
# READ_GOAL_SLACK_1024 above them.
READ_GOALS = {k: (0.50, 0.35) for k in ("rgb8", "rgba8", "grey8")}
READ_GOALS.update({"indexed8": (0.50, 0.45), "rgb16": (0.70, 0.55), "screenshot": (0.40, 0.35),
                   "mono1": (0.50, 0.45), "interlaced": (0.50, 0.45)})
READ_GOAL_SLACK_1024 = 0.05
# The read of the module's own files at 4096² with all threads, module over libpng alone on
# the same file: the 24-bit kinds (their blocks are 24-bit) and the 8- and 1-bit ones.
OWN_READ_GOALS = {k: 0.15 for k in ("rgb8", "rgba8", "rgb16", "interlaced", "screenshot")}
OWN_READ_GOALS.update({k: 0.30 for k in ("grey8", "indexed8", "mono1")})
SCALING_GOAL = 0.8  # convert -j N at least 0.8 N times as fast as -j 1
RSS_SLACK_MIB = 4  # peak resident memory of a read at most the block plus 4 MiB
# and of a read part by part, plus this much for each of its threads
OWN_RSS_PER_THREAD_MIB = 0.5
QUERY_FLAT_GOAL = 1.5  # the query at 8192 x 8192 costs at most 1.5 x the 256 x 256 query

KINDS = ["rgb8", "rgba8", "rgb16", "grey8", "indexed8", "mono1", "interlaced", "screenshot"]
WRITE_THREADS = ["1", "2", "4", "8", "all"]
# Time ratios libpng / module that the parallel write is to reach: {(size, kind): {threads:
# goal}}; every row is also to be no slower than libpng on one thread.
WRITE_GOALS = {(4096, k): {"4": 3.5, "8": 6.5} for k in ("rgb8", "rgba8", "screenshot")}
WRITE_GOALS[(4096, "indexed8")] = {"4": 3.0}
WRITE_GOALS.update({(1024, k): {"8": 3.0} for k in KINDS})
IDAT_GOAL = 1.005
# The most that cutting an image into independent parts may add to its IDAT bytes, by
# the DIB's bit count: 24-bit kinds, and the 8- and 1-bit ones.
PART_COST_GOALS = {k: 0.001 for k in ("rgb8", "rgba8", "rgb16", "interlaced", "screenshot")}
PART_COST_GOALS.update({k: 0.003 for k in ("grey8", "indexed8", "mono1")})
# The plots draw every goal in this colour, which no series uses (the series take
# matplotlib's cycle C0 to C9, the reference lines grey).
GOAL_COLOUR = "black"


def processors():
    """The processors this process may run on (its affinity), as `nproc` counts them and
    as the module and the tool count them: not all of the machine's under taskset."""
    return len(os.sched_getaffinity(0))


def load_rows(path, statistic="min"):
    """{(operation, contender, kind, size): cpu time in ms} and the context: the fastest
    repetition ("min") where the run has it, else the median; with statistic "median",
    the median."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    medians = {}
    samples = {}
    counters = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        wall = name.endswith("/real_time")
        if wall:
            name = name[:-len("/real_time")]
        parts = name.split("/")
        if len(parts) != 4:
            continue
        key = (parts[0], parts[1], parts[2], int(parts[3]))
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        value = b["real_time" if wall else "cpu_time"] * scale
        if "idat_ratio" in b:
            counters[key] = {"idat_ratio": b["idat_ratio"], "one_segment": b.get("one_segment")}
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "min" and statistic == "min":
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
    return rows, data.get("context", {}), errors, counters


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
    out = ["| kind | size | module, 1 thread | all threads | libpng alone | module/libpng "
           "| goal | all threads/libpng | goal | floor/libpng | libdeflate floor/libpng "
           "| libspng/libpng | new block/libpng |",
           "|---|---:|---:|---:|---:|---:|:-:|---:|:-:|---:|---:|---:|---:|"]
    for kind in KINDS:
        one_goal, threads_goal = READ_GOALS[kind]
        for size in sizes:
            m = rows.get(("read", "module", kind, size))
            a = rows.get(("read", "module-all", kind, size))
            i = rows.get(("read", "ideal", kind, size))
            if m is None and i is None:
                continue
            r, ra = ratio(m, i), ratio(a, i)
            applies = size >= 1024
            slack = READ_GOAL_SLACK_1024 if size < 4096 else 0.0

            def goal(value, limit):
                limit += slack
                text = verdict(value, limit, applies)
                return f"{text} (≤ {limit:.2f})" if text else ""

            out.append(f"| {kind} | {size}² | {fmt_time(m)} | {fmt_time(a)} | {fmt_time(i)} | "
                       f"{fmt(r)} | {goal(r, one_goal)} | {fmt(ra)} | {goal(ra, threads_goal)} | "
                       f"{fmt(ratio(rows.get(('read', 'floor', kind, size)), i))} | "
                       f"{fmt(ratio(rows.get(('read', 'floor_libdeflate', kind, size)), i))} | "
                       f"{fmt(ratio(rows.get(('read', 'spng', kind, size)), i))} | "
                       f"{fmt(ratio(rows.get(('read', 'ideal_newblock', kind, size)), i))} |")
    return out


def own_read_table(rows, sizes):
    """The module's own files: its read on 1 to all threads over libpng's of the file."""
    out = ["| kind | size | libpng alone | " +
           " | ".join(f"{t} thread{'s' if t != '1' else ''}" for t in WRITE_THREADS) +
           " | " + " | ".join(f"{t}/libpng" for t in WRITE_THREADS) + " | goal (all) |",
           "|---|---:|---:|" + "---:|" * (2 * len(WRITE_THREADS)) + ":-:|"]
    for size in sorted(sizes, reverse=True):
        for kind in KINDS:
            ideal = rows.get(("read", "own-ideal", kind, size))
            times = [rows.get(("read", f"own-module-{t}", kind, size)) for t in WRITE_THREADS]
            if ideal is None and all(t is None for t in times):
                continue
            ratios = [ratio(t, ideal) for t in times]
            goal = OWN_READ_GOALS.get(kind) if size == 4096 else None
            mark = f"{verdict(ratios[-1], goal)} (≤ {goal:.2f})" if goal else ""
            out.append(f"| {kind} | {size}² | {fmt_time(ideal)} | " +
                       " | ".join(fmt_time(t) for t in times) + " | " +
                       " | ".join(fmt(r) for r in ratios) + f" | {mark} |")
    return out


# A file without parts read with the look for them and without it: within the run's noise.
PARTS_LOOK_GOAL = 1.02


def parts_look_lines(parts):
    out = [f"libpng's {parts['size']}² files, which hold no parts, read by the module on all "
           "cores with the look for parts and with the look forbidden (the test seam), in turn, "
           f"the fastest of {parts.get('rounds', '?')} each.", "",
           "| kind | looked for | one stream alone | with the look | with / alone "
           f"| goal ≤ {PARTS_LOOK_GOAL:.2f} (noise) |", "|---|:-:|---:|---:|---:|:-:|"]
    for kind, entry in parts["kinds"].items():
        r = ratio(entry["with_look_ms"], entry["one_stream_ms"])
        looked = "yes, no parts" if entry["no_parts"] else ("yes" if entry["looked_for"] else
                                                            "no (interlaced)")
        out.append(f"| {kind} | {looked} | {fmt_time(entry['one_stream_ms'])} | "
                   f"{fmt_time(entry['with_look_ms'])} | {fmt(r)} | "
                   f"{verdict(r, PARTS_LOOK_GOAL, entry['looked_for'])} |")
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


def rss_kind_lines(kinds):
    cores = min(processors(), 32)
    out = [f"Each kind at {kinds['size']}², read once by the module in a fresh process: the "
           "peak resident set beyond the block and what was resident before; the last columns "
           "read the module's own file of the kind's block, part by part on a thread a core "
           f"({cores}).", "",
           "| kind | block | one thread | all threads | goal ≤ 4 MiB | own file, all threads "
           f"| goal ≤ 4 MiB + {OWN_RSS_PER_THREAD_MIB} MiB a thread |",
           "|---|---:|---:|---:|:-:|---:|:-:|"]
    by_kind = {}
    for run in kinds["runs"]:
        by_kind.setdefault(run["kind"], {})[run["threads"]] = run
    for kind in KINDS:
        runs = by_kind.get(kind)
        if not runs:
            continue
        extras, block_mib = [], None
        for threads in ("1", "all", "own"):
            f = runs.get(threads)
            if f is None or f.get("failed"):
                extras.append(None)
                continue
            block_mib = f["block_bytes"] / 2**20
            extras.append((f["peak_rss_kib"] - f["rss_before_kib"]) / 1024 - block_mib)
        worst = max((e for e in extras[:2] if e is not None), default=None)
        cells = ["–" if e is None else f"{e:.2f} MiB" for e in extras]
        block = "–" if block_mib is None else f"{block_mib:.1f} MiB"
        own_goal = verdict(extras[2], RSS_SLACK_MIB + OWN_RSS_PER_THREAD_MIB * cores)
        out.append(f"| {kind} | {block} | {cells[0]} | {cells[1]} | "
                   f"{verdict(worst, RSS_SLACK_MIB)} | {cells[2]} | {own_goal} |")
    return out


def callgrind_lines(callgrind):
    out = [f"Instructions of one operation on a {callgrind['size']}² file, counted by callgrind "
           "(noise-free; the time ratios above include cache and memory effects it does not "
           "model); the module's write on one thread.", "",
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


def seconds(ms):
    return "–" if ms is None else f"{ms / 1000:.2f} s"


def read_gains(rows):
    """What a user gains on a read, in words, from the same rows as the table.  Before the
    module decoded the image data itself, its read was libpng's own read into the block,
    which the row "libpng alone" times (within 1 to 8 %: the frame around it)."""
    module = rows.get(("read", "module", "rgb8", 4096))
    threaded = rows.get(("read", "module-all", "rgb8", 4096))
    ideal = rows.get(("read", "ideal", "rgb8", 4096))
    if module is None or ideal is None:
        return []
    text = (f"A 16-megapixel photo (4096² RGB, 48 MiB block) reads in {seconds(module)} on one "
            f"thread")
    if threaded is not None:
        text += f" and {seconds(threaded)} with threads"
    return [text + f"; before the module decoded the image data itself it took libpng's "
            f"{seconds(ideal)}."]


def unfilter_lines(unfilter):
    """Module over libpng, filter by filter, for each pixel size and content."""
    filters = ["sub", "up", "average", "paeth"]
    table = {}
    for r in unfilter["results"]:
        table.setdefault((r["format"], r["bpp"], r["content"]), {})[r["filter"]] = r
    lines = [f"Rows of {unfilter['width']} pixels, {unfilter['rows']} rows; module over libpng "
             f"per byte (libpng: its read of the filtered file less its read of the same "
             f"image unfiltered, both stored), median of {unfilter['rounds']} rounds; "
             f"the module's ns per byte in brackets. Goal: every filter ≤ 1.00.", "",
             "| pixels | bytes | content | " + " | ".join(filters) + " | goal |",
             "|---|---:|---|" + "---:|" * len(filters) + ":-:|"]
    for (name, bpp, content), by_filter in table.items():
        cells, ok = [], True
        for f in filters:
            r = by_filter.get(f)
            if not r or r["libpng_ns_per_byte"] <= 0:
                cells.append("–")
                continue
            q = r["module_ns_per_byte"] / r["libpng_ns_per_byte"]
            ok = ok and q <= 1.0
            cells.append(f"{q:.2f} ({r['module_ns_per_byte']:.2f})")
        lines.append(f"| {name} | {bpp} | {content} | " + " | ".join(cells) +
                     f" | {'yes' if ok else '**no**'} |")
    return lines


def make_report(rows, context, errors, rss, convert, callgrind, rss_kinds=None, unfilter=None,
                parts=None):
    sizes = sorted({k[3] for k in rows if k[0] == "read"})
    lines = [f"Machine: {cpu_model()}, `nproc` {processors()}, "
             f"load average at the start {', '.join(f'{x:.1f}' for x in context.get('load_avg', []))}; "
             f"run {context.get('date', '?')}. Times are the "
             f"{'median' if context.get('statistic') == 'median' else 'fastest'} of the "
             f"repetitions (CPU time of the benchmark thread; the time on the wall for the "
             f"module's read with threads, against libpng's CPU time on its one thread).", "",
             "### Read", ""]
    lines += read_table(rows, sizes)
    gains = read_gains(rows)
    if gains:
        lines += [""] + gains
    own = own_read_table(rows, sizes)
    if len(own) > 2:
        lines += ["", "### The module's own files, read part by part", "",
                  "Each kind's block written by the module (at 4096² in independent parts, "
                  "at 1024² in one), read by the module with KVTPNG32_THREADS at 1, 2, 4 "
                  "and 8 and unset (all cores), on the wall, and by libpng alone on its one "
                  "thread, into a buffer that exists already.", ""] + own
    if parts:
        lines += ["", "### Files without parts: the price of the look", ""]
        lines += parts_look_lines(parts)
    lines += ["", "### Information query", ""]
    lines += query_table(rows, sizes)
    if callgrind and callgrind.get("counts"):
        lines += ["", "### Instruction counts", ""]
        lines += callgrind_lines(callgrind)
    if unfilter:
        lines += ["", "### Unfiltering, filter by filter", ""]
        lines += unfilter_lines(unfilter)
    if rss:
        lines += ["", f"### Peak memory of one read of a {rss['size']}² RGB image", ""]
        lines += rss_lines(rss)
    if rss_kinds:
        lines += ["", "### Peak memory of a read, kind by kind", ""]
        lines += rss_kind_lines(rss_kinds)
    if convert:
        lines += ["", "### Converter throughput", ""]
        lines += convert_lines(convert)
    if errors:
        lines += ["", "Rows not measured:", ""] + [f"- {e}" for e in errors]
    return "\n".join(lines) + "\n"


# --- the parallel write ---------------------------------------------------------------------

def write_time(rows, kind, size, threads):
    return rows.get(("write", f"module-{threads}", kind, size))


def speedup(rows, kind, size, threads):
    return ratio(rows.get(("write", "ideal", kind, size)), write_time(rows, kind, size, threads))


def write_goals(rows, kind, size):
    """The goals of one row (the 1024² and 4096² corpora), as text: each met or **no**."""
    if size < 1024:
        return ""
    goals = [("1", 1.0)] + sorted(WRITE_GOALS.get((size, kind), {}).items())
    texts = []
    for threads, goal in goals:
        value = speedup(rows, kind, size, threads)
        if value is None:
            continue
        mark = "yes" if value >= goal else "**no**"
        texts.append(f"≥ {goal:g} at {threads}: {mark}")
    return "; ".join(texts)


def write_tables(rows, counters, sizes):
    times = ["| kind | size | libpng | " + " | ".join(
                 f"{t} thread{'s' if t != '1' else ''}" for t in WRITE_THREADS) + " |",
             "|---|---:|---:|" + "---:|" * len(WRITE_THREADS)]
    speedups = ["| kind | size | " + " | ".join(WRITE_THREADS) +
                " | goals (libpng / module) | IDAT bytes / libpng's |",
                "|---|---:|" + "---:|" * len(WRITE_THREADS) + "---|---:|"]
    for size in sizes:
        for kind in KINDS:
            ideal = rows.get(("write", "ideal", kind, size))
            if ideal is None:
                continue
            times.append(f"| {kind} | {size}² | {fmt_time(ideal)} | " + " | ".join(
                fmt_time(write_time(rows, kind, size, t)) for t in WRITE_THREADS) + " |")
            counter = counters.get(("write", "module-1", kind, size), {})
            idat = counter.get("idat_ratio")
            one_segment = counter.get("one_segment") == 1
            idat_text = "identical file" if one_segment and idat == 1 else fmt(idat, 4)
            if idat is not None and idat > IDAT_GOAL:
                idat_text += " **over 0.5 %**"
            goals = write_goals(rows, kind, size)
            if one_segment:
                goals = "one segment: no threads; " + goals
            speedups.append(f"| {kind} | {size}² | " + " | ".join(
                fmt(speedup(rows, kind, size, t), 2) for t in WRITE_THREADS) +
                f" | {goals} | {idat_text} |")
    return times, speedups


def segment_lines(segments):
    """The trade-off: IDAT bytes against libpng's and time per segment size."""
    size = segments["size"]
    kinds = list(segments["kinds"])
    table = {}
    for kind, entry in segments["kinds"].items():
        for run in entry["runs"]:
            cell = table.setdefault(run["segment"], {}).setdefault(kind, {})
            cell["ratio"] = run["idat_bytes"] / entry["libpng_idat_bytes"]
            cell[run["threads"]] = run["ms"]
    threads = sorted({run["threads"] for e in segments["kinds"].values() for run in e["runs"]})
    out = [f"{size}² corpus: IDAT bytes against libpng's per kind, and the time of the "
           "image data of all these kinds together on 1, 4 and 8 threads "
           f"(fastest of {segments.get('repeats', '?')}).", "",
           "| segment | " + " | ".join(kinds) + " | " +
           " | ".join(f"ms, {t} thr." for t in threads) + " |",
           "|---:|" + "---:|" * (len(kinds) + len(threads))]
    for segment in sorted(table):
        cells = table[segment]
        label = f"{segment // 1024} KiB" + (" (chosen)" if segment == segments["chosen"] else "")
        out.append(f"| {label} | " + " | ".join(fmt(cells[k]["ratio"], 4) for k in kinds) +
                   " | " + " | ".join(f"{sum(cells[k][t] for k in kinds):.0f}" for t in threads)
                   + " |")
    return out


def part_lines(segments):
    """The cost of the cut into independent parts: IDAT bytes against one part, per kind
    and part size, and the write's time on 1 and 8 threads, one part against the chosen."""
    size = segments["size"]
    sizes = sorted({run["part"] for e in segments["kinds"].values()
                    for run in e.get("part_runs", []) if run["part"]})
    if not sizes:
        return []
    out = [f"{size}² corpus: the parts the write cuts each kind into, what they cost in IDAT "
           "bytes against the same image as one part (the module's segments either way), "
           "the cost at other part sizes, and the write's time of one part and of the chosen "
           f"cut on 1 and 8 threads (fastest of {segments.get('repeats', '?')}).", "",
           "| kind | part (chosen) | parts | cost | goal | " +
           " | ".join(f"{p // 1024} KiB" if p < 2**20 else f"{p // 2**20} MiB" for p in sizes) +
           " | ms, 1 thr., one part / chosen | ms, 8 thr., one part / chosen |",
           "|---|---:|---:|---:|---|" + "---:|" * len(sizes) + "---:|---:|"]
    for kind, entry in segments["kinds"].items():
        runs = entry.get("part_runs", [])
        whole = next((r["idat_bytes"] for r in runs if r["part"] == 0), None)
        if whole is None:
            continue
        cost = {r["part"]: r["idat_bytes"] / whole - 1 for r in runs}
        ms = {(r["part"], r["threads"]): r["ms"] for r in runs}
        chosen = entry["part"]
        chosen_cost = entry["idat_bytes"] / whole - 1
        goal = PART_COST_GOALS.get(kind)
        mark = "" if goal is None else (
            f"≤ +{100 * goal:g} %: " + ("yes" if chosen_cost <= goal else "**no**"))
        label = f"{chosen // 2**20} MiB" if chosen >= 2**20 else f"{chosen // 1024} KiB"
        times = [f"{ms.get((0, t), 0):.0f} / {ms.get((chosen, t), 0):.0f}" for t in (1, 8)]
        out.append(f"| {kind} | {label} | {entry.get('parts', '?')} | "
                   f"{entry['idat_bytes'] - whole:+d} B ({100 * chosen_cost:+.3f} %) | {mark} | " +
                   " | ".join(f"{100 * cost[p]:+.3f} %" if p in cost else "–" for p in sizes) +
                   " | " + " | ".join(times) + " |")
    return out


def write_rss_lines(write_rss):
    out = [f"One write of a {write_rss['size']}² RGB photo (its block read beforehand): the "
           "growth of the resident set from just before the write to its peak, on top of "
           "the block.", "",
           "| threads | block | growth | growth per thread |", "|---:|---:|---:|---:|"]
    cores = processors()
    for run in write_rss["runs"]:
        if run.get("failed"):
            out.append(f"| {run['threads']} | – | write failed | |")
            continue
        growth = (run["peak_rss_kib"] - run["rss_before_kib"]) / 1024
        count = int(run["threads"]) if run["threads"] != "all" else min(cores, 32)
        out.append(f"| {run['threads']} | {run['block_bytes'] / 2**20:.1f} MiB | "
                   f"{growth:.2f} MiB | {growth / count:.2f} MiB |")
    return out


def write_gains(rows):
    """What a user gains on a save, in words, from the same rows as the tables."""
    photo = [write_time(rows, "rgb8", 4096, t) for t in WRITE_THREADS]
    libpng = rows.get(("write", "ideal", "rgb8", 4096))
    if libpng is None or None in photo:
        return []
    counts = ", ".join(f"{seconds(ms)} on {t}" for t, ms in zip(WRITE_THREADS[1:-1], photo[1:-1]))
    text = (f"**What a user gains.** A 16-megapixel photo (4096² RGB) that libpng saves in "
            f"{seconds(libpng)} is saved in {seconds(photo[0])} on one thread, {counts} and "
            f"{seconds(photo[-1])} on all {processors()} cores")
    shot = write_time(rows, "screenshot", 4096, "all")
    shot_libpng = rows.get(("write", "ideal", "screenshot", 4096))
    if shot is not None and shot_libpng is not None:
        text += f"; a screenshot of that size in {seconds(shot)} instead of {seconds(shot_libpng)}"
    return [text + "."]


def make_write_report(rows, counters, context, errors, segments, write_rss, load):
    sizes = sorted({k[3] for k in rows if k[0] == "write"}, reverse=True)
    before = load.get("before") if load else None
    after = load.get("after") if load else None
    load_text = (f"load average before the write rows {before}, after them {after}"
                 if before else "load average at the start " +
                 ", ".join(f"{x:.1f}" for x in context.get("load_avg", [])))
    lines = [f"Machine: {cpu_model()}, `nproc` {processors()}, {load_text}; run "
             f"{context.get('date', '?')}. Wall times, the "
             f"{'median' if context.get('statistic') == 'median' else 'fastest'} of the "
             "repetitions; "
             "`all` is a thread a core (KVTPNG32_THREADS unset).", ""]
    times, speedups = write_tables(rows, counters, sizes)
    lines += ["#### Time of one write", ""] + times
    lines += ["", "#### libpng's time over the module's, and the file's size", ""] + speedups
    gains = write_gains(rows)
    if gains:
        lines += [""] + gains
    for entry in segments:
        lines += ["", "#### The segment size", ""] + segment_lines(entry)
    for entry in segments:
        parts = part_lines(entry)
        if parts:
            lines += ["", "#### The independent parts", ""] + parts
    if write_rss:
        lines += ["", "#### Memory", ""] + write_rss_lines(write_rss)
    write_errors = [e for e in errors if e.startswith("write/")]
    if write_errors:
        lines += ["", "Rows not measured:", ""] + [f"- {e}" for e in write_errors]
    return "\n".join(lines) + "\n"


def plot_write(path, rows, segments):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = sorted({k[3] for k in rows if k[0] == "write" and k[3] >= 1024}, reverse=True)
    panels = len(sizes) + (1 if segments else 0)
    fig, axes = plt.subplots(1, max(panels, 1), figsize=(6.5 * max(panels, 1), 5), squeeze=False)
    cores = processors()
    counts = [1, 2, 4, 8, min(cores, 32)]
    for ax, size in zip(axes[0], sizes):
        for kind in KINDS:
            values = [speedup(rows, kind, size, t) for t in WRITE_THREADS]
            if any(v is not None for v in values):
                ax.plot(counts, values, marker="o", label=kind, color=f"C{KINDS.index(kind)}")
        ax.plot(counts, counts, color="grey", linewidth=0.5, label="threads")
        for (goal_size, kind), goals in WRITE_GOALS.items():
            if goal_size == size:
                for threads, goal in goals.items():
                    ax.scatter([int(threads)], [goal], marker="_", s=300, color=GOAL_COLOUR)
        ax.axhline(1.0, color=GOAL_COLOUR, linestyle="--", linewidth=1)
        ax.set_xticks(counts)
        ax.set_xlabel("threads (the last: a thread a core)")
        ax.set_ylabel("libpng's time / the module's")
        ax.set_title(f"write, {size}² corpus ({GOAL_COLOUR}: the goals)")
        ax.legend(fontsize=7)
    if segments:
        ax = axes[0][len(sizes)]
        entry = segments[-1]
        for kind, data in entry["kinds"].items():
            runs = [r for r in data["runs"] if r["threads"] == 1]
            ax.plot([r["segment"] // 1024 for r in runs],
                    [100 * (r["idat_bytes"] / data["libpng_idat_bytes"] - 1) for r in runs],
                    marker="o", label=kind, color=f"C{KINDS.index(kind)}")
        ax.axhline(100 * (IDAT_GOAL - 1), color=GOAL_COLOUR, linestyle="--", linewidth=1)
        ax.axvline(entry["chosen"] // 1024, color="grey", linewidth=0.5)
        ax.set_xscale("log", base=2)
        ax.set_xlabel("segment (KiB)")
        ax.set_ylabel("IDAT bytes over libpng's (%)")
        ax.set_title(f"the segment size, {entry['size']}² corpus")
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def update_doc(path, report, section="results"):
    with open(path) as f:
        text = f.read()
    pattern = re.compile(rf"(<!-- {section} begin -->\n).*?(<!-- {section} end -->)", re.S)
    if not pattern.search(text):
        sys.exit(f"{path} has no {section} markers")
    text = pattern.sub(lambda m: m.group(1) + "\n" + report + "\n" + m.group(2), text)
    with open(path, "w") as f:
        f.write(text)


def plot(path, rows, convert):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = sorted({k[3] for k in rows if k[0] == "read"})
    fig, panels = plt.subplots(1, 3, figsize=(19, 5))
    axes = [[panels[0]], [panels[1], panels[2]]]
    width = 0.8 / max(1, len(sizes))
    for ax, operation in ((axes[0][0], "read"),):
        for n, size in enumerate(sizes):
            values = [ratio(rows.get((operation, "module", k, size)),
                            rows.get((operation, "ideal", k, size))) or 0 for k in KINDS]
            ax.bar([x + n * width for x in range(len(KINDS))], values, width, label=f"{size}²")
        if operation == "read":
            for n, size in enumerate(sizes):
                floor = [ratio(rows.get(("read", "floor", k, size)),
                               rows.get(("read", "ideal", k, size))) or 0 for k in KINDS]
                ax.scatter([x + n * width for x in range(len(KINDS))], floor, marker="_",
                           s=200, color="C9", label="floor/ideal" if n == 0 else None)
            for n, size in enumerate(sizes):
                threaded = [ratio(rows.get(("read", "module-all", k, size)),
                                  rows.get(("read", "ideal", k, size))) or 0 for k in KINDS]
                ax.scatter([x + n * width for x in range(len(KINDS))], threaded, marker="x",
                           color="C8", label="all threads" if n == 0 else None)
            middle = width * (len(sizes) - 1) / 2
            for x, kind in enumerate(KINDS):
                for limit in sorted(set(READ_GOALS[kind])):
                    ax.plot([x - width / 2, x + middle * 2 + width / 2], [limit, limit],
                            color=GOAL_COLOUR, linewidth=1.5,
                            label="goals" if x == 0 and limit == READ_GOALS[kind][0] else None)
        ax.axhline(1.0, color="grey", linewidth=0.5)
        ax.set_xticks([x + width * (len(sizes) - 1) / 2 for x in range(len(KINDS))])
        ax.set_xticklabels(KINDS, rotation=30)
        ax.set_ylabel("time relative to libpng alone")
        ax.set_title(f"{operation}: module / libpng alone (bars: one thread)")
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
        ax.plot(jobs, [SCALING_GOAL * j for j in jobs], color=GOAL_COLOUR, linestyle="--",
                label=f"goal {SCALING_GOAL:g} N")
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
    parser.add_argument("--write-bench")
    parser.add_argument("--rss")
    parser.add_argument("--rss-kinds")
    parser.add_argument("--convert")
    parser.add_argument("--callgrind")
    parser.add_argument("--unfilter")
    parser.add_argument("--parts")
    parser.add_argument("--doc")
    parser.add_argument("--plot")
    parser.add_argument("--segments", nargs="*", default=[])
    parser.add_argument("--write-rss")
    parser.add_argument("--load")
    parser.add_argument("--write-plot")
    parser.add_argument("--write-only", action="store_true")
    parser.add_argument("--read-only", action="store_true")
    parser.add_argument("--statistic", choices=["min", "median"], default="min")
    args = parser.parse_args()
    rows, context, errors, counters = load_rows(args.bench, args.statistic)
    context["statistic"] = args.statistic
    write_context = context
    if args.write_bench:  # the writes measured in a run of their own
        write_rows, write_context, write_errors, write_counters = load_rows(args.write_bench,
                                                                            args.statistic)
        write_context["statistic"] = args.statistic
        rows.update(write_rows)
        errors += write_errors
        counters.update(write_counters)
    rss = json.load(open(args.rss)) if args.rss else None
    rss_kinds = json.load(open(args.rss_kinds)) if args.rss_kinds else None
    convert = json.load(open(args.convert)) if args.convert else None
    callgrind = json.load(open(args.callgrind)) if args.callgrind else None
    unfilter = json.load(open(args.unfilter)) if args.unfilter else None
    parts = json.load(open(args.parts)) if args.parts else None
    segments = [json.load(open(path)) for path in args.segments]
    write_rss = json.load(open(args.write_rss)) if args.write_rss else None
    load = json.load(open(args.load)) if args.load else None
    if not args.write_only:
        report = make_report(rows, context, errors, rss, convert, callgrind, rss_kinds, unfilter,
                             parts)
        print(report)
        if args.doc:
            update_doc(args.doc, report)
        if args.plot:
            plot(args.plot, rows, convert)
    if args.read_only:
        return
    write_report = make_write_report(rows, counters, write_context, errors, segments, write_rss,
                                     load)
    print(write_report)
    if args.doc:
        update_doc(args.doc, write_report, "write results")
    if args.write_plot:
        plot_write(args.write_plot, rows, segments)


if __name__ == "__main__":
    main()
