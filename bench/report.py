#!/usr/bin/env python3
"""Turns the benchmarks' JSON output into REPORT.md (and, with gnuplot, the
pictures of its scaling tables).

A case is named "Group/side[/arguments]"; the side is "library", "raw" (the
raw primitive or the raw model of the same pages), "floor_<how>" (a
candidate for the best the raw primitives reach for the same pages), "memcpy"
(the same bytes between touched pages), "gegl" (the peer) or "single" (one
thread doing a thread's share). Each group gives one row per comparison, as
the benchmarks' own console table does.

The benchmarks run every group several rounds, its sides one after the other
in each round, and write every round's runs in the order run: the n-th run of
a case is its n-th round. A ratio is the median of the rounds' ratios, a time
the median of the rounds' times, and "floor" in each round the fastest of
that round's floor candidates.

Beside each binary's JSON the runner writes <name>.json.load: per group, the
load average before and after it and the share of the group's CPUs that
other processes took while it ran. A group is marked busy when the load
average went above the machine's CPUs or others took more than BUSY_SHARE of
the group's CPUs: its times are not the library's alone, though its ratios
were taken between sides that met the same load.

The summary (a few headline rows, every peer row) is generated from the same
figures; --summary-into FILE replaces the block between FILE's summary marks
with it, so that no page quotes a figure by hand."""

import argparse
import glob
import json
import os
import platform
import re
import subprocess
import sys
from collections import OrderedDict

COMPARISONS = [("library", "raw"), ("library", "floor"), ("library", "memcpy"), ("library", "gegl"),
               ("library", "single"), ("raw", "memcpy"), ("floor", "memcpy"), ("gegl", "raw"), ("gegl", "memcpy")]

SIDE_NAMES = {"library": "library", "raw": "raw", "floor": "floor", "memcpy": "memcpy", "gegl": "GEGL",
              "single": "one thread"}

# Ratio targets (time ratio, at most): group, side, beside, limit, condition.
TARGETS = [
    ("Create4000x3000x4", "library", "raw", 1.5, None),
    ("Create4000x3000x4", "library", "raw", 1.15, "aim with the cheaper registry check"),
    ("Create64x64x4", "library", "raw", 3.0, None),
    ("LockUnlock", "library", "raw", 1.5, None),
    ("CopyIn4000x3000x4Contiguous", "library", "raw", 1 / 0.95, "throughput at least 0.95x"),
    ("CopyOut4000x3000x4Contiguous", "library", "raw", 1 / 0.95, "throughput at least 0.95x"),
    ("CopyIn4000x3000x4Chunked", "library", "raw", 1 / 0.90, "throughput at least 0.90x"),
    ("CopyOut4000x3000x4Chunked", "library", "raw", 1 / 0.90, "throughput at least 0.90x"),
    ("Chunks4000x3000x4", "library", "raw", 1.3, None),
    ("SwapCycle4000x3000x4", "library", "raw", 1.3, None),
    ("GifLockUnchanged", "library", "raw", 1.5, None),
    ("Dump4000x3000x4", "library", "raw", 1 / 0.8, "throughput at least 0.8x"),
    ("FirstFill4000x3000x4", "library", "memcpy", 1.6, "where the huge-page mode is madvise or always"),
    ("FirstFill2049x256x4", "library", "floor", 1.1, "tail past 2 MiB in 4 KiB pages"),
    ("FirstFill1000x1000x4", "library", "floor", 1.1, "tail past 2 MiB in a huge page"),
    ("FirstFillMappedContiguous4000x3000x4", "library", "memcpy", 3.0, None),
    ("SwapInWrite4000x3000x4", "library", "memcpy", 2.0, None),
    ("SwapInRead4000x3000x4", "library", "memcpy", 1.4, "reads at the floor"),
    ("FillThreadsMapped4000x3000x4", "library", "single", 3 / 2.5,
     "3 threads, 3 images: throughput at least 2.5x one thread's"),
    ("MoreThanMemory64x4000x3000x4", "library", None, None, "completes in a 1 GiB memory cgroup, every byte intact"),
]

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

# Others' share of a group's CPUs above which the group is marked busy.
BUSY_SHARE = 0.10

# The summary's headline rows: what, group. Every comparison the group has
# is given; every peer group ("Peer...") follows.
SUMMARY = [
    ("create + release of a 4000 x 3000 x 4 image in process memory", "Create4000x3000x4"),
    ("create + release of a 64 x 64 x 4 image", "Create64x64x4"),
    ("Lock + Unlock", "LockUnlock"),
    ("swap cycle of a file-mapped 4000 x 3000 x 4 image", "SwapCycle4000x3000x4"),
    ("CopyImageData into a Contiguous image", "CopyIn4000x3000x4Contiguous"),
    ("CopyImageData out of a Contiguous image", "CopyOut4000x3000x4Contiguous"),
    ("first fill of a new image in process memory", "FirstFill4000x3000x4"),
    ("first fill of a new file-mapped image", "FirstFillMappedContiguous4000x3000x4"),
    ("three threads filling three new file-mapped images", "FillThreadsMapped4000x3000x4"),
    ("swap-in + full write", "SwapInWrite4000x3000x4"),
    ("swap-in + full read", "SwapInRead4000x3000x4"),
    ("64 file-mapped images (3 GiB) through a 1 GiB memory cgroup", "MoreThanMemory64x4000x3000x4"),
]
SUMMARY_BEGIN = "<!-- benchmark summary: begin -->"
SUMMARY_END = "<!-- benchmark summary: end -->"


def split_name(name):
    """Group (with its arguments), side and arguments of a case name."""
    parts = [p for p in name.split("/") if p not in ("real_time", "process_time", "manual_time")
             and not p.startswith("iterations:") and not p.startswith("repeats:")]
    if len(parts) < 2:
        return None
    args = OrderedDict()
    for p in parts[2:]:
        key, _, value = p.partition(":")
        args[key] = value
    group = "/".join([parts[0]] + parts[2:])
    return parts[0], group, parts[1], args


def load(results):
    """{group: {side: case}} in the order run, and the first context. A case
    keeps every round's time ("rounds") and their median ("seconds")."""
    groups = OrderedDict()
    context = None
    errors = []
    for path in sorted(glob.glob(os.path.join(results, "*.json"))):
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context", {})
        runs = data.get("benchmarks", [])
        # A case repeated within a round stands for the median of its repetitions.
        medians = {r["run_name"] for r in runs if r.get("aggregate_name") == "median"}
        for run in runs:
            if run.get("error_occurred"):
                error = (run["name"], run.get("error_message", ""))
                if error not in errors:
                    errors.append(error)
                continue
            if run.get("run_type") == "aggregate":
                if run.get("aggregate_name") != "median":
                    continue
            elif run["run_name"] in medians:
                continue
            split = split_name(run["run_name"])
            if split is None:
                continue
            base, group, side, args = split
            seconds = run["real_time"] * UNIT_SECONDS[run.get("time_unit", "ns")]
            sides = groups.setdefault(group, OrderedDict())
            if side in sides:
                sides[side]["rounds"].append(seconds)
                continue
            sides[side] = {
                "rounds": [seconds],
                "label": run.get("label", ""),
                "bytes_per_second": run.get("bytes_per_second"),
                "base": base,
                "args": args,
                "binary": os.path.splitext(os.path.basename(path))[0],
            }
    for sides in groups.values():
        add_floor(sides)
        for case in sides.values():
            case["seconds"] = median(case["rounds"])
            if case["bytes_per_second"]:
                first = case["rounds"][0]
                case["bytes_per_second"] *= first / case["seconds"]
    return groups, context or {}, errors


def load_records(results):
    """{group: record} from the runner's .load files."""
    records = {}
    for path in sorted(glob.glob(os.path.join(results, "*.json.load"))):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    record = json.loads(line)
                    records[record["group"]] = record
    return records


def busy(record):
    """Why a group's machine was busy, or None."""
    if record is None:
        return None
    reasons = []
    peak = max(record["load_before"], record["load_after"])
    if peak > record["online"]:
        reasons.append("load %.1f on %d CPUs" % (peak, record["online"]))
    if record["others_share"] > BUSY_SHARE:
        reasons.append("others took %.0f%% of its %d CPUs" % (100 * record["others_share"], record["cpus"]))
    return "; ".join(reasons) or None


def machine_mark(records, group):
    reason = busy(records.get(group))
    return "busy" if reason else ("" if group in records else "not recorded")


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def add_floor(sides):
    """The floor of each round: the fastest of that round's candidates."""
    candidates = [(side, case) for side, case in sides.items() if side.startswith("floor_")]
    if not candidates:
        return
    rounds = min(len(case["rounds"]) for _, case in candidates)
    best, names = [], []
    for i in range(rounds):
        side, case = min(candidates, key=lambda c: c[1]["rounds"][i])
        best.append(case["rounds"][i])
        names.append(side[len("floor_"):])
    won = max(set(names), key=names.count)
    winner = sides["floor_" + won]
    sides["floor"] = {"rounds": best, "label": "best of %s: %s in %d of %d rounds" % (
        ", ".join(s[len("floor_"):] for s, _ in candidates), won, names.count(won), rounds),
        "bytes_per_second": None, "base": winner["base"], "args": winner["args"], "binary": winner["binary"]}


def round_ratio(sides, a, b):
    """The median of the rounds' ratios of side a to side b, or None."""
    if a not in sides or b not in sides:
        return None
    pairs = [(x, y) for x, y in zip(sides[a]["rounds"], sides[b]["rounds"]) if y > 0]
    return median([x / y for x, y in pairs]) if pairs else None


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if abs(seconds) >= scale:
            return "%.4g %s" % (seconds / scale, unit)
    return "%.4g ns" % (seconds / 1e-9)


def fmt_rate(case):
    rate = case.get("bytes_per_second")
    return "" if not rate else " (%.2f GB/s)" % (rate / 1e9)


def read_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "unavailable"


def machine(context):
    cpu = "unknown"
    physical = set()
    phys_id = core_id = None
    for line in read_text("/proc/cpuinfo").splitlines():
        key, _, value = line.partition(":")
        key, value = key.strip(), value.strip()
        if key == "model name" and cpu == "unknown":
            cpu = value
        elif key == "physical id":
            phys_id = value
        elif key == "core id":
            core_id = value
            physical.add((phys_id, core_id))
    memory = "unknown"
    for line in read_text("/proc/meminfo").splitlines():
        if line.startswith("MemTotal:"):
            memory = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    logical = os.cpu_count()
    rows = [
        ("CPU", cpu),
        ("Cores", "%d logical%s" % (logical, ", %d physical" % len(physical) if physical else "")),
        ("Memory", memory),
        ("Kernel", "%s %s" % (platform.system(), platform.release())),
        ("Transparent huge pages, enabled", read_text("/sys/kernel/mm/transparent_hugepage/enabled")),
        ("Transparent huge pages, defrag", read_text("/sys/kernel/mm/transparent_hugepage/defrag")),
    ]
    if context.get("load_avg"):
        rows.append(("Load average at start", ", ".join("%.2f" % x for x in context["load_avg"])))
    if context.get("date"):
        rows.append(("Run", context["date"]))
    if context.get("library_build_type"):
        rows.append(("Google Benchmark's own library built as", context["library_build_type"]))
    return rows


def comparison_rows(groups):
    rows = []
    for group, sides in groups.items():
        if group.startswith("Scale"):
            continue
        for a, b in COMPARISONS:
            r = round_ratio(sides, a, b)
            if r is not None:
                rows.append((group, sides[a], SIDE_NAMES[a], sides[b], SIDE_NAMES[b], r, len(sides[a]["rounds"])))
    return rows


def scale_cases(groups, base):
    """[(args, {side: case})] of one scaling family, in the order run."""
    out = []
    for group, sides in groups.items():
        first = next(iter(sides.values()))
        if first["base"] == base:
            out.append((first["args"], sides))
    return out


def ratio(sides, a, b):
    r = round_ratio(sides, a, b)
    return "-" if r is None else "%.2fx" % r


def time_of(sides, side):
    return fmt_time(sides[side]["seconds"]) if side in sides else "-"


class Chart:
    """A gnuplot picture of one scaling table."""

    def __init__(self, name, title, xlabel, ylabel, columns, logx=False, logy=False):
        self.name, self.title, self.xlabel, self.ylabel = name, title, xlabel, ylabel
        self.columns, self.logx, self.logy = columns, logx, logy
        self.points = []

    def add(self, x, values):
        self.points.append((x, values))

    def draw(self, gnuplot, outdir):
        if not gnuplot or not self.points:
            return None
        data = os.path.join(outdir, self.name + ".dat")
        with open(data, "w") as f:
            for x, values in self.points:
                f.write("%g %s\n" % (x, " ".join("%g" % v if v is not None else "NaN" for v in values)))
        png = self.name + ".png"
        plots = ", ".join("'%s' using 1:%d with linespoints title '%s'" % (data, i + 2, c)
                          for i, c in enumerate(self.columns))
        script = "\n".join([
            "set terminal pngcairo size 800,480 noenhanced" if self._cairo(gnuplot) else "set terminal png size 800,480",
            "set output '%s'" % os.path.join(outdir, png),
            "set title '%s'" % self.title,
            "set xlabel '%s'" % self.xlabel,
            "set ylabel '%s'" % self.ylabel,
            "set grid",
            "set key below",
            "set logscale x" if self.logx else "",
            "set logscale y" if self.logy else "set yrange [0:*]",
            "plot " + plots,
        ]) + "\n"
        result = subprocess.run([gnuplot], input=script, text=True, capture_output=True)
        if result.returncode != 0:
            sys.stderr.write("gnuplot failed for %s: %s\n" % (png, result.stderr))
            return None
        return png

    @staticmethod
    def _cairo(gnuplot):
        result = subprocess.run([gnuplot, "-e", "set terminal pngcairo"], capture_output=True, text=True)
        return result.returncode == 0 and "unknown" not in result.stderr.lower()


def us(sides, side):
    return sides[side]["seconds"] * 1e6 if side in sides else None


def scaling(groups, gnuplot, outdir):
    lines = []

    def picture(chart):
        png = chart.draw(gnuplot, outdir)
        if png:
            lines.extend(["", "![%s](%s)" % (chart.title, png)])

    rows = scale_cases(groups, "ScaleSwapRows")
    if rows:
        lines += ["", "### Swap cycle against rows (width 4000, 4 bytes a pixel)", "",
                  "| Rows | Library | Raw | Ratio |", "|---:|---:|---:|---:|"]
        chart = Chart("scale-swap-rows", "Swap cycle against rows", "rows", "microseconds", ["library", "raw"])
        for args, sides in rows:
            lines.append("| %s | %s | %s | %s |" % (args.get("h"), time_of(sides, "library"), time_of(sides, "raw"),
                                                     ratio(sides, "library", "raw")))
            chart.add(int(args.get("h")), [us(sides, "library"), us(sides, "raw")])
        picture(chart)
    pixels = scale_cases(groups, "ScaleSwapPixels")
    if pixels:
        lines += ["", "### Swap cycle against pixels (3000 rows, 4 bytes a pixel)", "",
                  "| Width | Megapixels | Library | Raw | Ratio |", "|---:|---:|---:|---:|---:|"]
        chart = Chart("scale-swap-pixels", "Swap cycle against pixels (3000 rows)", "megapixels", "microseconds",
                      ["library", "raw"])
        for args, sides in pixels:
            mpix = int(args.get("w")) * int(args.get("h")) / 1e6
            lines.append("| %s | %g | %s | %s | %s |" % (args.get("w"), mpix, time_of(sides, "library"),
                                                          time_of(sides, "raw"), ratio(sides, "library", "raw")))
            chart.add(mpix, [us(sides, "library"), us(sides, "raw")])
        picture(chart)
    contiguous = dict((a.get("live"), s) for a, s in scale_cases(groups, "ScaleCreateLiveMappedContiguous"))
    chunked = dict((a.get("live"), s) for a, s in scale_cases(groups, "ScaleCreateLiveMappedChunked"))
    if contiguous or chunked:
        lines += ["", "### Create + release of a file-mapped 4000 x 3000 x 4 image against the number of live images",
                  "", "| Live images | Contiguous: library | raw | ratio | Chunked (188 sections): library | raw | ratio |",
                  "|---:|---:|---:|---:|---:|---:|---:|"]
        chart = Chart("scale-create-live", "Create + release against live images", "live images of the same kind",
                      "microseconds", ["contiguous library", "contiguous raw", "chunked library", "chunked raw"],
                      logy=True)
        for live in sorted(set(contiguous) | set(chunked), key=int):
            c, k = contiguous.get(live, {}), chunked.get(live, {})
            lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                live, time_of(c, "library"), time_of(c, "raw"), ratio(c, "library", "raw"),
                time_of(k, "library"), time_of(k, "raw"), ratio(k, "library", "raw")))
            chart.add(int(live), [us(c, "library"), us(c, "raw"), us(k, "library"), us(k, "raw")])
        picture(chart)
    reads = scale_cases(groups, "ScaleSwapInRead")
    if reads:
        lines += ["", "### Swap-in + full read per byte against image size", "",
                  "| Image | Bytes | Library | Raw | memcpy | Library / raw | Library / memcpy |",
                  "|---|---:|---:|---:|---:|---:|---:|"]
        chart = Chart("scale-swapin-read", "Swap-in + full read per byte against image size", "image bytes",
                      "nanoseconds per byte", ["library", "raw", "memcpy"], logx=True)

        def per_byte(sides, side, n):
            return sides[side]["seconds"] * 1e9 / n if side in sides else None

        for args, sides in reads:
            w, h = int(args.get("w")), int(args.get("h"))
            n = w * h * 4
            values = [per_byte(sides, s, n) for s in ("library", "raw", "memcpy")]
            lines.append("| %d x %d x 4 | %d | %s | %s | %s | %s | %s |" % (
                w, h, n, *("%.4f ns/B" % v if v is not None else "-" for v in values),
                ratio(sides, "library", "raw"), ratio(sides, "library", "memcpy")))
            chart.add(n, values)
        picture(chart)
    return lines


def summary(groups, records, context):
    """The headline rows and every peer row, as the report measured them."""
    quiet = [g for g in groups if g in records and not busy(records[g])]
    run = context.get("date", "a run")
    recorded = [g for g in groups if g in records]
    lines = ["Generated by `bench/report.py` from the run of %s: %d groups, the machine's load recorded for %d, "
             "quiet for %d of those. A ratio is the library's time over the other side's (below 1: the library "
             "is faster)." % (run, len(groups), len(recorded), len(quiet)), "",
             "| What | Benchmark | Ratio | Rounds | Machine |", "|---|---|---|---:|---|"]
    rows = list(SUMMARY) + [("against GEGL, the peer", g) for g in groups if g.startswith("Peer")]
    for what, group in rows:
        sides = groups.get(group)
        if not sides:
            lines.append("| %s | %s | not measured | | |" % (what, group))
            continue
        ratios = []
        for a, b in COMPARISONS:
            r = round_ratio(sides, a, b)
            if r is not None:
                ratios.append(("%.2fx %s" % (r, SIDE_NAMES[b])) if a == "library" else
                              ("%s: %.2fx %s" % (SIDE_NAMES[a], r, SIDE_NAMES[b])))
        if group.startswith("FillThreads") and round_ratio(sides, "library", "single"):
            ratios.append("throughput %.2fx one thread's" % (3 / round_ratio(sides, "library", "single")))
        if not ratios and "library" in sides:
            ratios.append(fmt_time(sides["library"]["seconds"]))
        rounds = max(len(c["rounds"]) for c in sides.values())
        lines.append("| %s | %s | %s | %d | %s |" % (what, group, ", ".join(ratios), rounds,
                                                     machine_mark(records, group)))
    if not any(g.startswith("Peer") for g in groups):
        lines += ["", "No rows against GEGL, the peer: this build had no GEGL (`libgegl-dev`)."]
    return lines


def replace_summary(path, summary_lines):
    with open(path) as f:
        text = f.read()
    begin, end = text.find(SUMMARY_BEGIN), text.find(SUMMARY_END)
    if begin < 0 or end < begin:
        sys.exit("%s has no %s ... %s block" % (path, SUMMARY_BEGIN, SUMMARY_END))
    text = text[:begin + len(SUMMARY_BEGIN)] + "\n" + "\n".join(summary_lines) + "\n" + text[end:]
    with open(path, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--results", required=True, help="directory of the benchmarks' JSON files")
    parser.add_argument("--out", required=True, help="REPORT.md to write")
    parser.add_argument("--gnuplot", default="", help="gnuplot to draw the scaling tables with (empty: none)")
    parser.add_argument("--summary-into", default="", help="a Markdown file whose summary block to replace")
    args = parser.parse_args()

    groups, context, errors = load(args.results)
    if not groups:
        sys.exit("no benchmark results in %s" % args.results)
    records = load_records(args.results)
    outdir = os.path.dirname(os.path.abspath(args.out))
    lines = ["# Benchmark report", "",
             "Written by `cmake --workflow --preset bench` from one run of every benchmark in this build. "
             "Each group of cases ran in several rounds, its sides one after the other in every round, in the "
             "same binary and run; a ratio is the median of the rounds' ratios of the first side's real time to "
             "the second's (below 1: the first is faster), a time the median of the rounds' times. A floor is, "
             "in each round, the fastest of the raw primitives tried for the same pages (its label names them "
             "and the one that won most rounds).", "",
             "What the sides are, and what they are not:", "",
             "- The memcpy reference copies between blocks of ordinary process memory, touched once before the "
             "run, in 4 KiB pages. A process-memory buffer of the library is in huge pages where they pay "
             "(every whole 2 MiB of it, in `madvise` and `always` modes), so a copy into or out of one can beat "
             "the reference: its TLB covers 2 MiB a page.",
             "- GEGL, the peer, keeps freed tiles for the next buffer (a new buffer's first fill writes recycled, "
             "already resident memory rather than new pages) and compresses what it writes to its swap "
             "(`swap-compression`, given in its cases' labels), so its swap traffic for these noise-filled "
             "images is the raw bytes plus the compressor's time.", "",
             "## Machine", "", "| | |", "|---|---|"]
    lines += ["| %s | %s |" % row for row in machine(context)]

    summary_lines = summary(groups, records, context)
    lines += ["", "## Summary", ""] + summary_lines
    lines += ["", "## Machine load per group", "",
              "The load average (one minute) before and after each group, the runnable tasks besides the run "
              "at those moments, and the share of the group's CPUs (its affinity) that other processes took "
              "while it ran. A group is marked busy when the load average exceeded the machine's CPUs or "
              "others took more than %d%% of its CPUs." % (100 * BUSY_SHARE), "",
              "| Group | CPUs | Seconds | Load average | Runnable besides | Others' share | Machine |",
              "|---|---:|---:|---|---|---:|---|"]
    for group in groups:
        record = records.get(group)
        if record is None:
            lines.append("| %s | | | | | | not recorded |" % group)
            continue
        lines.append("| %s | %d of %d | %.1f | %.2f, %.2f | %d, %d | %.0f%% | %s |" % (
            group, record["cpus"], record["online"], record["seconds"], record["load_before"], record["load_after"],
            record["running_before"], record["running_after"], 100 * record["others_share"],
            "busy: " + busy(record) if busy(record) else "quiet"))

    lines += ["", "## Comparisons", "",
              "| Benchmark | Measured | Time | Beside | Time | Ratio | Rounds | Machine |",
              "|---|---|---:|---|---:|---:|---:|---|"]
    for group, a, an, b, bn, r, n in comparison_rows(groups):
        lines.append("| %s | %s: %s | %s%s | %s: %s | %s%s | %.2fx | %d | %s |" % (
            group, an, a["label"], fmt_time(a["seconds"]), fmt_rate(a), bn, b["label"], fmt_time(b["seconds"]),
            fmt_rate(b), r, n, machine_mark(records, group)))

    lines += ["", "## Targets", "",
              "Where a target is set against memcpy, the last column gives the raw model's and the floor's own "
              "ratio to the same memcpy: what the kernel's page handling leaves reachable on this machine.", "",
              "| Benchmark | Ratio | Target | Measured | | Raw / memcpy, floor / memcpy |",
              "|---|---|---:|---:|---|---|"]
    failed = dict(errors)
    for group, a, b, limit, condition in TARGETS:
        sides = groups.get(group, {})
        if b is None:
            # A target of completing at all: met when the case ran.
            ran = a in sides
            reason = next((m for n, m in errors if n.startswith(group + "/" + a)), "")
            lines.append("| %s | %s | %s | %s | %s | |" % (
                group, a, condition, fmt_time(sides[a]["seconds"]) if ran else "-",
                "met" if ran else ("not met: " + reason if reason else "not measured")))
            continue
        measured = round_ratio(sides, a, b)
        if measured is not None:
            verdict = "met" if measured <= limit else "not met"
            value = "%.2fx" % measured
        else:
            verdict, value = "not measured", "-"
        note = " (%s)" % condition if condition else ""
        floors = ", ".join(ratio(sides, s, b) for s in ("raw", "floor") if s in sides) if b == "memcpy" else ""
        lines.append("| %s | %s / %s | at most %.2fx%s | %s | %s | %s |" % (
            group, a, b, limit, note, value, verdict, floors))

    lines += ["", "## Scaling"] + scaling(groups, args.gnuplot, outdir)

    if errors:
        lines += ["", "## Cases that did not run", ""]
        lines += ["- `%s`: %s" % (name, message) for name, message in errors]
    lines.append("")
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print("wrote %s" % args.out)
    if args.summary_into:
        replace_summary(args.summary_into, summary_lines)
        print("wrote the summary into %s" % args.summary_into)


if __name__ == "__main__":
    main()
