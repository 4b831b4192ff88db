#!/usr/bin/env python3
"""Prints the figures of a bench/run: one tree against curl and the
targets, or two trees (before, after) side by side with the change.

  report.py RESULTS_DIR

Times are the medians of hyperfine's runs, pooled over the rounds; a ratio
to curl is to the curl of the same rounds. The change is after / before - 1
of the medians; it counts as a change only beyond THRESHOLD (3 %), the
largest difference an unchanged control (the same tree on both sides) is
to show. "rounds" is the range of the after / before ratio over the rounds.
"""
import glob
import json
import os
import statistics
import sys

THRESHOLD = 0.03
MIB = 2**20

results = sys.argv[1]
failures = {"before": [], "after": []}
changes = []  # (|change|, text) of every before/after comparison


def read_meta():
    meta = {"trees": {}}
    with open(os.path.join(results, "meta.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            if key == "tree":
                name, path, commit = value.split(" ", 2)
                meta["trees"][name] = (path, commit)
            else:
                meta[key] = value
    return meta


meta = read_meta()
trees = [t for t in ("before", "after") if t in meta["trees"]]
paired = len(trees) == 2
body = {n: int(meta["body%d" % n]) for n in (20, 500, 50000)}


def load(name):
    """The runs of NAME.R.json, pooled per command; each round's own
    median is kept as well."""
    pooled = {}
    for path in sorted(glob.glob(os.path.join(results, name + ".[0-9]*.json"))):
        with open(path) as f:
            for r in json.load(f)["results"]:
                entry = pooled.setdefault(r["command"], {"times": [], "rounds": []})
                entry["times"] += r["times"]
                entry["rounds"].append(statistics.median(r["times"]))
    return pooled or None


def median(result):
    return statistics.median(result["times"])


def iqr(result):
    times = sorted(result["times"])
    if len(times) < 4:
        return float("nan")
    q = statistics.quantiles(times, n=4)
    return (q[2] - q[0]) / statistics.median(times)


def change_text(before, after, rounds=None, what=""):
    """The change from before to after, and whether it exceeds the
    threshold; records it for the summary."""
    c = after / before - 1
    if c < -THRESHOLD:
        word = "faster" if what != "memory" else "smaller"
    elif c > THRESHOLD:
        word = "slower" if what != "memory" else "larger"
    else:
        word = "within 3%"
    span = ""
    if rounds and len(rounds) > 1:
        span = " (rounds %+.1f..%+.1f)" % (100 * (min(rounds) - 1), 100 * (max(rounds) - 1))
    changes.append((abs(c), c, what))
    return "%+6.1f%% %-10s%s" % (100 * c, word, span)


def met(ok, tree, text):
    if ok is None:
        return ""
    if not ok:
        failures[tree].append(text)
    return "yes" if ok else "NO"


# ------------------------------------------------------------- header

print("haldrin-client benchmarks, %s, %s cores (%s)" % (meta["date"], meta["cores"], meta.get("cpu", "?")))
print("load average %s before, %s after; %s s" % (meta["load_before"], meta.get("load_after", "?"),
                                                 meta.get("seconds", "?")))
for t in trees:
    print("  %-6s %s (%s)" % (t, meta["trees"][t][0], meta["trees"][t][1]))
if paired and meta["trees"]["before"][0] == meta["trees"]["after"][0]:
    print("  the same tree on both sides: a control run; every change below is noise")
print()

# ------------------------------------------------------------- the cases

CASES = []
for count in (20, 500):
    for lines in (20, 1000):
        for state in ("first", "steady"):
            for fs in ("tmpfs", "disk"):
                CASES.append(("k%d-l%d-%s-%s" % (count, lines, state, fs),
                              "%d keys, %d lines, %s, %s" % (count, lines, state, fs),
                              1.15 if fs == "tmpfs" else 1.3))
CASES += [
    ("https20", "20 keys, HTTPS+HTTP/2 (dev svc)", 1.10),
    ("trust", "system trust store, both fail", 0.60),
    ("dev50k", "50,000 keys, dev service", None),
]
for state in ("first", "steady"):
    for fs in ("tmpfs", "disk"):
        CASES.append(("k50000-l1000-%s-%s" % (state, fs),
                      "50,000 keys, 1000 lines, %s, %s" % (state, fs),
                      3.0 if fs == "tmpfs" else None))
CASES += [
    ("noreq-usage", "usage (no request) / curl --version", None),
    ("noreq-bad-state", "bad state file / curl --version", None),
]

loaded = {name: load(name) for name, _, _ in CASES}


def ms(seconds):
    return "%7.1f" % (seconds * 1000) if seconds is not None else "      -"


print("End to end: medians in ms; x curl of the same rounds. Small cases and 50,000"
      " keys against the server that answers at once (bench/static_server.py).")
head = "%-38s %7s %7s %7s  %6s %6s  %6s  %-7s  %s" % (
    "case", "before", "after", "curl", "b/curl", "a/curl", "target", "met b/a", "change after/before")
print(head)
print("-" * len(head))
for name, label, target in CASES:
    table = loaded[name]
    if not table:
        continue
    curl = median(table["curl"])
    cols, ratios, verdicts = [], [], []
    for t in ("before", "after"):
        if t in table:
            m = median(table[t])
            cols.append(m)
            r = m / curl
            ratios.append("%6.2f" % r)
            ok = None if target is None or name == "dev50k" else r <= target
            verdicts.append(met(ok, t, "%s: %.2f x curl (target <= %.2f)" % (label, r, target or 0)))
        else:
            cols.append(None)
            ratios.append("     -")
            verdicts.append("-")
    line = "%-38s %s %s %s  %s %s  %6s  %-7s" % (
        label, ms(cols[0]), ms(cols[1]), ms(curl), ratios[0], ratios[1],
        "<=%.2f" % target if target else "", "/".join(verdicts) if target else "")
    if paired:
        rounds = [a / b for a, b in zip(table["after"]["rounds"], table["before"]["rounds"])]
        line += "  " + change_text(cols[0], cols[1], rounds, label)
    print(line)
iqrs = [iqr(r) for t in loaded.values() if t for r in t.values()]
iqrs = [x for x in iqrs if x == x]
if iqrs:
    print("(interquartile range of single commands: %.1f-%.1f%% of their medians, median %.1f%%)"
          % (100 * min(iqrs), 100 * max(iqrs), 100 * statistics.median(iqrs)))
trust = loaded.get("trust")
if trust:
    for t in trees + ["curl"]:
        path = os.path.join(results, "trust-%s.txt" % t)
        if os.path.exists(path):
            with open(path) as f:
                text = f.read().strip().splitlines()
            print("  trust store, %-6s %s" % (t + ":", (text[-1] if text else "")[:150]))
print()

# ------------------------------------------------------------- fsync

rows = []
for name, label, _ in CASES:
    if not name.endswith("-disk") or not loaded.get(name):
        continue
    sums = {}
    for t in trees:
        path = os.path.join(results, "fsync-%s.%s.txt" % (name, t))
        if os.path.exists(path):
            with open(path) as f:
                pairs = [line.split() for line in f if line.strip()]
            sums[t] = (statistics.median(float(p[0]) for p in pairs),
                       statistics.median(int(p[1]) for p in pairs))
    if sums:
        rows.append((name, label, sums))
if rows:
    print("The disk's floor: time in fsync per sync (strace -T of fsync/fdatasync,"
          " median of the runs), and the on-disk ratio without it")
    head = "%-38s %9s %9s  %6s  %12s  %s" % ("case", "before", "after", "calls",
                                             "disk-tmpfs", "a/curl without fsync")
    print(head)
    print("-" * len(head))
    for name, label, sums in rows:
        table = loaded[name]
        tmpfs = loaded.get(name[:-len("disk")] + "tmpfs")
        curl = median(table["curl"])
        gap = ""
        if tmpfs:
            gap = "%9.1f ms" % (1000 * (median(table["after"]) - median(tmpfs["after"])))
        after_fsync = sums.get("after", (0, 0))[0]
        print("%-38s %9s %9s  %6d  %12s  %.2f" % (
            label,
            "%6.1f ms" % (1000 * sums["before"][0]) if "before" in sums else "-",
            "%6.1f ms" % (1000 * after_fsync) if "after" in sums else "-",
            sums.get("after", sums.get("before"))[1], gap,
            (median(table["after"]) - after_fsync) / curl))
    print("(strace adds its own cost to each traced call; disk-tmpfs is the same"
          " difference measured without it, and includes writing to the page cache of a disk)")
    print()

# ------------------------------------------------------------- memory


def mem_field(name, t, field):
    path = os.path.join(results, "mem-%s.%s.txt" % (name, t))
    if not os.path.exists(path):
        return None
    with open(path) as f:
        values = [int(line.split()[field]) for line in f
                  if len(line.split()) > field]
    return statistics.median(values) if values else None


def mem(name, t):
    kib = mem_field(name, t, 0)
    return kib * 1024 if kib is not None else None


def faults(name, t):
    return mem_field(name, t, 1)


MEM = [("k20-l1000-first-disk", "20 keys (static server)", None),
       ("k500-l1000-first-disk", "500 keys (static server)", None),
       ("dev50k", "50,000 keys, dev service", 50000),
       ("k50000-l1000-first-tmpfs", "50,000 keys, first sync", 50000),
       ("k50000-l1000-steady-tmpfs", "50,000 keys, steady", 50000)]
limit = 3 * body[50000] + 12 * MIB
if any(mem(n, "after") for n, _, _ in MEM):
    print("Peak memory (maximum resident set size, /usr/bin/time), MiB, and page faults"
          " (fresh pages touched), medians;"
          " target for 50,000 keys: <= 3 x the answer (%.1f MB) + 12 MiB = %.1f MiB"
          % (body[50000] / 1e6, limit / MIB))
    head = "%-38s %7s %7s %7s  %-7s  %-22s  %s" % (
        "case", "before", "after", "curl", "met b/a", "page faults b/a/curl",
        "change" if paired else "")
    print(head)
    print("-" * len(head))
    for name, label, target in MEM:
        values = [mem(name, t) for t in ("before", "after", "curl")]
        if values[1] is None:
            continue
        verdicts = []
        for t, v in zip(("before", "after"), values):
            if v is None:
                verdicts.append("-")
            else:
                verdicts.append(met(v <= limit if target else None, t,
                                    "peak memory, %s: %.1f MiB = %.2f x the answer (target <= %.1f MiB)"
                                    % (label, v / MIB, v / body[50000], limit / MIB)))
        counts = [faults(name, t) for t in ("before", "after", "curl")]
        line = "%-38s %7s %7s %7s  %-7s  %-22s" % (
            label, *["%7.1f" % (v / MIB) if v else "      -" for v in values],
            "/".join(verdicts) if target else "",
            "/".join("%d" % c if c is not None else "-" for c in counts))
        if paired:
            line += "  " + change_text(values[0], values[1], None, "memory")
        print(line)
    print()

# ------------------------------------------------------------- paths without a request

path = os.path.join(results, "noreq-strace.txt")
if os.path.exists(path):
    print("Paths that make no request (strace: files of OpenSSL or the trust store opened, sockets made)")
    with open(path) as f:
        for line in f:
            t, name, ssl_files, sockets = line.split()
            ok = ssl_files == "0" and sockets == "0"
            met(ok, t, "%s: no request, yet %s TLS/cert files and %s sockets" % (name, ssl_files, sockets))
            print("  %-6s %-14s TLS/cert files %s, sockets %s: %s" % (
                t, name, ssl_files, sockets, "met" if ok else "MISSED"))
    print()


def trust_store_check():
    """The verdict of the test that the hashed directory holds every
    certificate of the system bundle, with the figures it recorded."""
    path = os.path.join(results, "truststore.json")
    if not os.path.exists(path):
        return "not checked (no test binary; build the tests or set BENCH_TESTS)"
    with open(path) as f:
        cases = [c for s in json.load(f).get("testsuites", []) for c in s.get("testsuite", [])]
    if not cases:
        return "not checked (test not found)"
    case = cases[0]
    if case.get("result") == "SKIPPED":
        return "not checked (test skipped)"
    held = not case.get("failures")
    text = "every certificate found" if held else "certificates MISSING"
    if "bundle_certificates" in case:
        text += " (%s certificates, %d KiB; missing: %s)" % (
            case["bundle_certificates"], int(case["bundle_bytes"]) // 1024,
            case["missing_from_directory"])
    if not held:
        failures["after"].append("system bundle not all in the hashed directory")
    return text


print("System bundle in the hashed directory (/etc/ssl/certs): " + trust_store_check())
print()

# ------------------------------------------------------------- microbenchmarks

micro = {}  # tree -> name -> list of (ms, entry)
for path in glob.glob(os.path.join(results, "micro", "*.json")):
    tree = os.path.basename(path).split(".")[0]
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            name = b["name"].replace("/manual_time", "")
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            if b.get("error_occurred"):
                failures[tree].append("%s: %s" % (name, b.get("error_message", "error")))
                continue
            micro.setdefault(tree, {}).setdefault(name, []).append((b["real_time"] * scale, b))


def micro_median(tree, name):
    runs = micro.get(tree, {}).get(name)
    return statistics.median(t for t, _ in runs) if runs else None


if micro:
    names = []
    listed = os.path.join(results, "micro-names.txt")
    if os.path.exists(listed):
        with open(listed) as f:
            names = [n.strip().replace("/manual_time", "") for n in f if n.strip()]
    for t in reversed(trees):
        for n in micro.get(t, {}):
            if n not in names:
                names.append(n)
    reps = max(len(v) for t in micro.values() for v in t.values())
    print("Microbenchmarks (Google Benchmark): median of %d runs per tree, the trees"
          " alternating; ms; spread = (max - min) / median of a tree's runs" % reps)
    head = "%-38s %10s %10s  %-13s  %s" % ("benchmark", "before", "after", "spread b/a",
                                          "change" if paired else "")
    print(head)
    print("-" * len(head))
    for name in names:
        values = [micro_median(t, name) for t in ("before", "after")]
        spreads = []
        for t in ("before", "after"):
            runs = [x for x, _ in micro.get(t, {}).get(name, [])]
            spreads.append("%4.1f%%" % (100 * (max(runs) - min(runs)) / statistics.median(runs))
                           if len(runs) > 1 else "-")
        line = "%-38s %10s %10s  %-13s" % (
            name, *["%10.3f" % v if v is not None else "-" for v in values], "/".join(spreads))
        if paired and None not in values:
            line += "  " + change_text(values[0], values[1], None, name)
        print(line)
    for t in trees:
        for name, runs in micro.get(t, {}).items():
            entry = runs[0][1]
            if name.startswith("BM_SyncInMemory") and "allocations" in entry:
                n = int(statistics.median(b["allocations"] for _, b in runs))
                ok = n <= 64
                print("  %-6s %s: %d allocations per run (target: a handful, <= 64): %s" % (
                    t, name[3:], n, "met" if ok else "MISSED"))
                met(ok, t, "%s: %d allocations per run (target <= 64)" % (name[3:], n))
    for t in trees:
        m10, m100 = micro_median(t, "BM_Merge/10000"), micro_median(t, "BM_Merge/100000")
        h10, h100 = micro_median(t, "BM_HashOnly/10000"), micro_median(t, "BM_HashOnly/100000")
        if None in (m10, m100, h10, h100):
            continue
        r = (m100 / m10) / (h100 / h10)
        ok = r <= 1.2
        print("  %-6s merge 100,000 / 10,000 lines = %.1f, hashing alone %.1f: %.2f x (target <= 1.20): %s"
              % (t, m100 / m10, h100 / h10, r, "met" if ok else "MISSED"))
        met(ok, t, "merge scaling: (Merge 100k / 10k) / (HashOnly 100k / 10k) = %.2f (target <= 1.20)" % r)
    print()

# ------------------------------------------------------------- summary

for t in trees:
    if failures[t]:
        print("%s: %d target(s) missed:" % (t, len(failures[t])))
        for f in failures[t]:
            print("  - " + f)
    else:
        print("%s: every target met." % t)
if paired and changes:
    beyond = [c for c in changes if c[0] > THRESHOLD]
    largest = max(changes)
    print()
    print("after / before: %d of %d comparisons changed by more than 3%%; largest %+.1f%% (%s)"
          % (len(beyond), len(changes), 100 * largest[1], largest[2]))
    for _, c, what in sorted(beyond, key=lambda x: x[1]):
        print("  %+6.1f%%  %s" % (100 * c, what))
