#!/usr/bin/env python3
"""Turns Google Benchmark JSON files into one Markdown table.

A benchmark whose label reads "floor=BM_Other" gets a ratio column: its
median latency (p50_us) or, without one, its real time per iteration,
divided by the same figure of BM_Other from the same run. A benchmark that
another names as its floor (or whose name starts with BM_Floor_) is marked
"floor"; every other row is marked "absolute", with what its label says
after "absolute:" if it reads so.
"""
import json
import sys


def figure(b):
    if "p50_us" in b:
        return b["p50_us"] * 1000.0, "p50"
    return b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]], "time"


def fmt_ns(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.1f} ns"


def main(paths):
    rows = []
    by_name = {}
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue  # a program whose benchmarks the filter left out writes nothing
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            name = b["name"].split("/")[0]
            by_name[name] = b
            rows.append((name, b))
    floors = {
        b.get("label", "")[len("floor="):]
        for _, b in rows
        if b.get("label", "").startswith("floor=")
    }
    print("| benchmark | time per iteration | p50 | p99 | max | other | ratio to floor |")
    print("|---|---|---|---|---|---|---|")
    for name, b in rows:
        t = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        p50 = f"{b['p50_us']:.1f} µs" if "p50_us" in b else ""
        p99 = f"{b['p99_us']:.1f} µs" if "p99_us" in b else ""
        mx = f"{b['max_us']:.1f} µs" if "max_us" in b else ""
        skip = {"p50_us", "p99_us", "max_us", "items_per_second", "bytes_per_second"}
        other = ", ".join(
            f"{k}={b[k]:g}"
            for k in sorted(b)
            if k.endswith(("_per_msg", "_pct", "_lost", "_per_s", "_us")) and k not in skip
        )
        if "bytes_per_second" in b:
            rate = b["bytes_per_second"]
            rate = f"{rate / 2**30:.2f} GiB/s" if rate >= 2**28 else f"{rate / 2**20:.2f} MiB/s"
            other = ", ".join(x for x in [other, rate] if x)
        label = b.get("label", "")
        if label.startswith("floor="):
            floor = by_name.get(label[len("floor="):])
            if floor:
                mine, kind = figure(b)
                base, _ = figure(floor)
                ratio = f"{mine / base:.2f}× {floor['name'].split('/')[0]} ({kind})"
            else:
                ratio = f"absolute ({label[len('floor='):]} not in this run)"
        elif name in floors or name.startswith("BM_Floor_"):
            ratio = "floor"
        elif label.startswith("absolute:"):
            ratio = "absolute, " + label[len("absolute:"):].strip()
        else:
            ratio = "absolute"
        print(f"| {name} | {fmt_ns(t)} | {p50} | {p99} | {mx} | {other} | {ratio} |")


if __name__ == "__main__":
    main(sys.argv[1:])
