#!/usr/bin/env python3
"""Turns the benchmarks' JSON output into REPORT.md (and, with gnuplot, the
pictures of its scaling tables).

A case is named "Group/side[/arguments]"; the side is "library", "raw" (the
raw primitive or the raw model of the same pages), "memcpy" (the same bytes
between touched pages) or "gegl" (the peer). Each group gives one row per
comparison, as the benchmarks' own console table does."""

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
               ("floor", "memcpy"), ("gegl", "raw"), ("gegl", "memcpy")]

SIDE_NAMES = {"library": "library", "raw": "raw", "floor": "floor", "memcpy": "memcpy", "gegl": "GEGL"}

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
    ("FirstFillMappedContiguous4000x3000x4", "library", "memcpy", 3.0, None),
    ("SwapInWrite4000x3000x4", "library", "memcpy", 2.0, None),
    ("SwapInRead4000x3000x4", "library", "memcpy", 1.8, None),
]

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def split_name(name):
    """Group (with its arguments), side and arguments of a case name."""
    parts = [p for p in name.split("/") if p not in ("real_time", "process_time", "manual_time")]
    if len(parts) < 2:
        return None
    args = OrderedDict()
    for p in parts[2:]:
        key, _, value = p.partition(":")
        args[key] = value
    group = "/".join([parts[0]] + parts[2:])
    return parts[0], group, parts[1], args


def load(results):
    """{group: {side: case}} in the order run, and the first context."""
    groups = OrderedDict()
    context = None
    errors = []
    for path in sorted(glob.glob(os.path.join(results, "*.json"))):
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context", {})
        runs = data.get("benchmarks", [])
        medians = {r["run_name"] for r in runs if r.get("aggregate_name") == "median"}
        for run in runs:
            if run.get("error_occurred"):
                errors.append((run["name"], run.get("error_message", "")))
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
            case = {
                "seconds": run["real_time"] * UNIT_SECONDS[run.get("time_unit", "ns")],
                "label": run.get("label", ""),
                "bytes_per_second": run.get("bytes_per_second"),
                "base": base,
                "args": args,
                "binary": os.path.splitext(os.path.basename(path))[0],
            }
            groups.setdefault(group, OrderedDict())[side] = case
    return groups, context or {}, errors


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
            if a in sides and b in sides and sides[b]["seconds"] > 0:
                rows.append((group, sides[a], SIDE_NAMES[a], sides[b], SIDE_NAMES[b],
                             sides[a]["seconds"] / sides[b]["seconds"]))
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
    if a in sides and b in sides and sides[b]["seconds"] > 0:
        return "%.2fx" % (sides[a]["seconds"] / sides[b]["seconds"])
    return "-"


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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--results", required=True, help="directory of the benchmarks' JSON files")
    parser.add_argument("--out", required=True, help="REPORT.md to write")
    parser.add_argument("--gnuplot", default="", help="gnuplot to draw the scaling tables with (empty: none)")
    args = parser.parse_args()

    groups, context, errors = load(args.results)
    if not groups:
        sys.exit("no benchmark results in %s" % args.results)
    outdir = os.path.dirname(os.path.abspath(args.out))
    lines = ["# Benchmark report", "",
             "Written by `cmake --workflow --preset bench` from one run of every benchmark in this build. "
             "Each case ran beside what it is measured against in the same binary and run; "
             "a ratio is the first side's real time over the second's (below 1: the first is faster).", "",
             "## Machine", "", "| | |", "|---|---|"]
    lines += ["| %s | %s |" % row for row in machine(context)]

    lines += ["", "## Comparisons", "",
              "| Benchmark | Measured | Time | Beside | Time | Ratio |", "|---|---|---:|---|---:|---:|"]
    for group, a, an, b, bn, r in comparison_rows(groups):
        lines.append("| %s | %s: %s | %s%s | %s: %s | %s%s | %.2fx |" % (
            group, an, a["label"], fmt_time(a["seconds"]), fmt_rate(a), bn, b["label"], fmt_time(b["seconds"]),
            fmt_rate(b), r))

    lines += ["", "## Targets", "",
              "Where a target is set against memcpy, the last column gives the raw model's and the floor's own "
              "ratio to the same memcpy: what the kernel's page handling leaves reachable on this machine.", "",
              "| Benchmark | Ratio | Target | Measured | | Raw / memcpy, floor / memcpy |",
              "|---|---|---:|---:|---|---|"]
    for group, a, b, limit, condition in TARGETS:
        sides = groups.get(group, {})
        if a in sides and b in sides and sides[b]["seconds"] > 0:
            measured = sides[a]["seconds"] / sides[b]["seconds"]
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


if __name__ == "__main__":
    main()
