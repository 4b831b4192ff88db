#!/usr/bin/env python3
"""Prints the figures of a bench/run as ratios against the targets.

  report.py RESULTS_DIR BODY_BYTES CORES TRUST_CLIENT_TEXT TRUST_CURL_TEXT

Times are the medians of hyperfine's runs; the spread shown beside each is
the interquartile range relative to the median, as a measure of how noisy
the machine was during that run.
"""
import glob
import json
import os
import statistics
import sys

results, body_bytes, cores = sys.argv[1], int(sys.argv[2]), sys.argv[3]
trust_client, trust_curl = sys.argv[4], sys.argv[5]
failures = []


def load(name):
    """The runs of NAME.json or of its rounds NAME.1.json, NAME.2.json, ...,
    pooled per command; each round's own medians are kept as well."""
    paths = [os.path.join(results, name + ".json")]
    paths += sorted(glob.glob(os.path.join(results, name + ".[0-9]*.json")))
    pooled = {}
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for r in json.load(f)["results"]:
                entry = pooled.setdefault(r["command"], {"times": [], "rounds": []})
                entry["times"] += r["times"]
                entry["rounds"].append(statistics.median(r["times"]))
    return pooled or None


def ratio(table, a, b):
    """Ratio of the pooled medians, and the range of the rounds' ratios."""
    r = median(table[a]) / median(table[b])
    rounds = [x / y for x, y in zip(table[a]["rounds"], table[b]["rounds"])]
    span = ""
    if len(rounds) > 1:
        span = ", rounds %.2f-%.2f" % (min(rounds), max(rounds))
    return r, span


def median(result):
    return statistics.median(result["times"])


def spread(result):
    times = sorted(result["times"])
    if len(times) < 4:
        return "n=%d" % len(times)
    q = statistics.quantiles(times, n=4)
    return "IQR %4.1f%%" % (100 * (q[2] - q[0]) / statistics.median(times))


def ms(seconds):
    return "%8.1f ms" % (seconds * 1000)


def verdict(ok, text):
    if not ok:
        failures.append(text)
    return ("MET   " if ok else "MISSED") + "  " + text


def trust_store_check():
    """The verdict of the test that the hashed directory holds every
    certificate of the system bundle, with the figures it recorded."""
    path = os.path.join(results, "truststore.json")
    if not os.path.exists(path):
        return "system bundle in the hashed directory: not checked (no test" \
               " binary; build the tests or set BENCH_TESTS)"
    with open(path) as f:
        cases = [c for s in json.load(f).get("testsuites", [])
                 for c in s.get("testsuite", [])]
    if not cases:
        return "system bundle in the hashed directory: not checked (test not found)"
    case = cases[0]
    if case.get("result") == "SKIPPED":
        return "system bundle in the hashed directory: not checked (test skipped)"
    held = not case.get("failures")
    text = "every certificate of the system bundle found in the hashed directory"
    if "bundle_certificates" in case:
        text += " (%s certificates, %d KiB; missing: %s)" % (
            case["bundle_certificates"], int(case["bundle_bytes"]) // 1024,
            case["missing_from_directory"])
    return verdict(held, text)


def show(title, table):
    print(title)
    for name, result in table.items():
        print("  %-16s %s  (%s, %d runs)" % (name, ms(median(result)),
                                            spread(result), len(result["times"])))


print("haldrin-client benchmarks: medians, %s cores" % cores)
print()

http20 = load("http20")
show("20 keys, plain HTTP, into a file of 1,000 lines", http20)
r, span = ratio(http20, "haldrin-client", "curl")
print("  " + verdict(r <= 1.3, "haldrin-client / curl = %.2f (target <= 1.30%s)" % (r, span)))
if "haldrin-client (tmpfs)" in http20:
    r, span = ratio(http20, "haldrin-client (tmpfs)", "curl")
    flush = median(http20["haldrin-client"]) - median(http20["haldrin-client (tmpfs)"])
    print("  " + verdict(r <= 1.15, "files in tmpfs: haldrin-client / curl ="
                         " %.2f (target <= 1.15%s)" % (r, span)))
    print("  the durable replacement on disk (fsync of the file and its"
          " directory) costs %.1f ms" % (flush * 1000))
print()

https20 = load("https20")
show("20 keys, HTTPS + HTTP/2 (nghttpx), local CA (SSL_CERT_FILE / --cacert)", https20)
r, span = ratio(https20, "haldrin-client", "curl")
print("  " + verdict(r <= 1.1, "haldrin-client / curl = %.2f (target <= 1.10%s)" % (r, span)))
print()

trust = load("trust")
show("System trust store, server not trusted by it (both fail)", trust)
r, span = ratio(trust, "haldrin-client", "curl")
print("  " + verdict(r <= 0.6, "haldrin-client / curl = %.2f (target <= 0.60%s)" % (r, span)))
print("  haldrin-client: " + trust_client.strip().splitlines()[-1][:150])
print("  curl:           " + trust_curl.strip().splitlines()[-1][:150])
print("  " + trust_store_check())
print()

http50k = load("http50k")
show("50,000 keys (%.1f MB of JSON), plain HTTP, dev service, into a file of"
     " 1,000 lines" % (body_bytes / 1e6), http50k)
r, span = ratio(http50k, "haldrin-client", "curl")
print("  haldrin-client / curl = %.2f%s (both wait for the dev service to"
      " build the answer: see the static server below)" % (r, span))
print()

static50k = load("static50k")
if static50k:
    show("50,000 keys, plain HTTP, a server that answers at once", static50k)
    for case in ["first sync", "steady"]:
        tmpfs, disk = case + " (tmpfs)", case + " (disk)"
        if tmpfs in static50k:
            r, span = ratio(static50k, tmpfs, "curl")
            print("  " + verdict(r <= 2.0, "%s, files in tmpfs: haldrin-client"
                                 " / curl = %.2f (target <= 2.00%s)" % (case, r, span)))
        r, span = ratio(static50k, disk, "curl")
        text = "  %s, on disk: haldrin-client / curl = %.2f%s" % (case, r, span)
        if tmpfs in static50k:
            flush = median(static50k[disk]) - median(static50k[tmpfs])
            text += "; writing to disk and flushing adds %.1f ms" % (flush * 1000)
        print(text)
    print()

def mem(name):
    path = os.path.join(results, "mem-%s.txt" % name)
    with open(path) as f:
        values = [int(line) for line in f if line.strip()]
    return statistics.median(values)


print("Peak memory (maximum resident set size, /usr/bin/time -v), medians")
rows = [("client20", "haldrin-client, 20 keys"),
        ("curl20", "curl, 20 keys"),
        ("client50k", "haldrin-client, 50,000 keys"),
        ("curl50k", "curl, 50,000 keys"),
        ("static-first", "haldrin-client, 50,000 keys, first sync"),
        ("static-steady", "haldrin-client, 50,000 keys, steady")]
rows = [r for r in rows if os.path.exists(os.path.join(results, "mem-%s.txt" % r[0]))]
for name, label in rows:
    print("  %-42s %8.1f MiB" % (label, mem(name) / 1024))
limit = 2 * body_bytes + 12 * 2**20
for name, label in rows:
    if name.startswith("client50k") or name.startswith("static"):
        peak = mem(name) * 1024
        print("  " + verdict(peak <= limit,
                             "%s: %.1f MiB = %.2f x the body"
                             " (target <= 2 x body + 12 MiB = %.1f MiB)"
                             % (label, peak / 2**20, peak / body_bytes, limit / 2**20)))
print()

print("Paths that make no request (strace: files of OpenSSL or the trust"
      " store opened, sockets made)")
with open(os.path.join(results, "noreq-strace.txt")) as f:
    for line in f:
        name, ssl_files, sockets = line.split()
        ok = ssl_files == "0" and sockets == "0"
        print("  " + verdict(ok, "%-14s TLS/cert files %s, sockets %s"
                             % (name, ssl_files, sockets)))
noreq = load("noreq")
show("  wall time", noreq)
print()

micro_path = os.path.join(results, "micro.json")
if os.path.exists(micro_path):
    with open(micro_path) as f:
        micro = json.load(f)
    medians = {}
    for b in micro["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name = b["run_name"].replace("/manual_time", "")
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            medians[name] = (b["real_time"] * scale, b)
    print("Microbenchmarks (Google Benchmark, median of 5 repetitions)")
    for name, (t, b) in medians.items():
        extra = ""
        if "bytes_per_second" in b:
            extra = "  %.0f MB/s" % (b["bytes_per_second"] / 1e6)
        elif "items_per_second" in b:
            extra = "  %.2f M lines/s" % (b["items_per_second"] / 1e6)
        if "allocations" in b:
            extra += "  %d allocations (%.1f MiB)" % (b["allocations"],
                                                     b["allocated_MiB"])
        print("  %-32s %10.3f ms%s" % (name, t, extra))
    for name, (t, b) in medians.items():
        if name.startswith("BM_SyncInMemory") and "allocations" in b:
            print("  " + verdict(b["allocations"] <= 64,
                                 "%s: %d allocations per run (target: a handful,"
                                 " <= 64, not one per key)" % (name[3:], b["allocations"])))
    for fn in ["BM_HashOnly", "BM_UniqueStrings", "BM_MergeUniqueLines"]:
        small, large = medians.get(fn + "/10000"), medians.get(fn + "/100000")
        if small and large:
            r = large[0] / small[0]
            text = "%s: 100,000 lines / 10,000 lines = %.1f" % (fn[3:], r)
            if fn == "BM_MergeUniqueLines":
                print("  " + verdict(r <= 12, text + " (target <= 12)"))
            else:
                print("  " + text)
    print()

if failures:
    print("%d target(s) missed:" % len(failures))
    for f in failures:
        print("  - " + f)
else:
    print("Every target met.")
