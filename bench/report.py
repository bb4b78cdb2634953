#!/usr/bin/env python3
"""Prints the benchmark table: every path next to its floor from the same run, with the ratio of
their medians and the goal, for each memory regime.

Then, given load=<file>, the table of the load benchmark (vmqrv_load_bench's JSON document):
each case of quorvane-service next to redis-server and the raw floors of the same run.

Usage: report.py <regime>=<directory> ... [load=<file>]
Each directory holds one Google Benchmark JSON file per executable, named <executable>.json.
Exits 1 when a benchmark of the table is missing or reported an error, or a load case failed.
"""
import json
import os
import sys

# path, executable, benchmark, floor, goal (largest ratio of medians)[, measure]
TIME_ROWS = [
    ("answer assembly, 1 MiB in 16384-byte pieces", "vmqrv_bench_transport",
     "answerAssembly/1048576", "freshBufferFloor/1048576", 2.5),
    ("answer assembly, 64 MiB in 16384-byte pieces", "vmqrv_bench_transport",
     "answerAssembly/67108864", "freshBufferFloor/67108864", 2.5),
    ("body transfer, 1 MiB in 4098-byte chunks", "vmqrv_bench_transport",
     "bodyTransfer/1048576", "memcpyFloor/1048576", 1.2),
    ("toUtf8, 200-byte header block, ASCII", "vmqrv_bench_transport",
     "toUtf8Header/beyond_ascii:0", "copyHeader/beyond_ascii:0", 25.0),
    ("toUtf8, 200-byte header block, not ASCII", "vmqrv_bench_transport",
     "toUtf8Header/beyond_ascii:1", "copyHeader/beyond_ascii:1", 25.0),
    ("parse shared clients, 10 IDs, prefixed", "vmqrv_bench_parse",
     "parseSharedClients/ids:10/prefixed:1", "xercesFloor/ids:10/prefixed:1", 1.5),
    ("parse shared clients, 10 IDs, default ns", "vmqrv_bench_parse",
     "parseSharedClients/ids:10/prefixed:0", "xercesFloor/ids:10/prefixed:0", 1.5),
    ("parse shared clients, 1,000 IDs, prefixed", "vmqrv_bench_parse",
     "parseSharedClients/ids:1000/prefixed:1", "xercesFloor/ids:1000/prefixed:1", 2.5),
    ("parse shared clients, 1,000 IDs, default ns", "vmqrv_bench_parse",
     "parseSharedClients/ids:1000/prefixed:0", "xercesFloor/ids:1000/prefixed:0", 2.5),
    ("parse shared clients, 100,000 IDs, prefixed", "vmqrv_bench_parse",
     "parseSharedClients/ids:100000/prefixed:1", "xercesFloor/ids:100000/prefixed:1", 2.5),
    ("parse shared clients, 100,000 IDs, default ns", "vmqrv_bench_parse",
     "parseSharedClients/ids:100000/prefixed:0", "xercesFloor/ids:100000/prefixed:0", 2.5),
    ("escapeXml, 1 MiB, 0% escaped", "vmqrv_bench_escape",
     "escapeText/escaped_percent:0", "memcpyText/escaped_percent:0", 2.0),
    ("escapeXml, 1 MiB, 10% escaped", "vmqrv_bench_escape",
     "escapeText/escaped_percent:10", "memcpyText/escaped_percent:10", 10.0),
    ("escapeXml, 1 MiB, 50% escaped", "vmqrv_bench_escape",
     "escapeText/escaped_percent:50", "memcpyText/escaped_percent:50", 20.0),
    ("escapeXml, 32-byte ID", "vmqrv_bench_escape", "escapeId", "copyId", 1.3),
    ("getStatus, Unix socket (wall)", "vmqrv_bench_socket",
     "getStatus/real_time", "rawRoundTrip/request:64/reply:64/receive:64/real_time", 2.5),
    ("putEvents 1 MiB, Unix socket (wall)", "vmqrv_bench_socket",
     "putEvents/1048576/real_time",
     "rawRoundTrip/request:1048576/reply:200/receive:200/real_time", 1.5),
    ("getEvents 1 MiB, Unix socket (wall)", "vmqrv_bench_socket",
     "getEvents/1048576/real_time",
     "rawRoundTrip/request:64/reply:1048576/receive:16384/real_time", 2.0),
    # The client's CPU per operation (the calling thread's user and system time): getStatus next
    # to a raw request/response client's round trip; the small putEvents and getEvents next to a
    # Redis client's commands of the same work (RPUSH or LPOP of the event, and SMEMBERS of a set
    # of one member for the shared-clients list).
    ("client CPU, getStatus", "vmqrv_bench_socket", "getStatus/real_time",
     "rawRoundTrip/request:64/reply:64/receive:64/real_time", 1.5, "cpu_time"),
    ("client CPU, putEvents 100 B", "vmqrv_bench_socket", "putEvents/100/real_time",
     "redisPushMembers/100/real_time", 2.0, "cpu_time"),
    ("client CPU, getEvents 100 B", "vmqrv_bench_socket", "getEvents/100/real_time",
     "redisPopMembers/100/real_time", 2.0, "cpu_time"),
    ("registerClient, 10 shared clients, embedded", "vmqrv_bench_client",
     "registerClient/ids:10", "xercesFloor/ids:10", 1.3),
]

# path, executable, benchmark, counter, unit, goal (largest value)
MEMORY_BENCHMARK = "getEventsMemory/67108864/iterations:4/repeats:1/real_time"
COUNTER_ROWS = [
    ("getEvents 64 MiB: peak resident memory", "vmqrv_bench_socket", MEMORY_BENCHMARK,
     "peak_ratio", "x answer", 3.0),
    ("getEvents 64 MiB: growth over 4 requests", "vmqrv_bench_socket", MEMORY_BENCHMARK,
     "growth_mib", "MiB", 1.0),
]

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Missing(Exception):
    pass


def load(directory):
    """Benchmark entries by executable and name: the median of repeated runs, else the run."""
    results = {}
    for file_name in sorted(os.listdir(directory)):
        if not file_name.endswith(".json"):
            continue
        executable = file_name[: -len(".json")]
        with open(os.path.join(directory, file_name)) as file:
            entries = json.load(file).get("benchmarks", [])
        found = results.setdefault(executable, {})
        for entry in entries:
            name = entry.get("run_name", entry["name"])
            if entry.get("run_type") == "aggregate":
                if entry.get("aggregate_name") == "median":
                    found[name] = entry
            elif entry.get("error_occurred"):
                found[name] = entry
            else:
                found.setdefault(name, entry)
    return results


def entry(results, executable, name):
    found = results.get(executable, {}).get(name)
    if found is None:
        raise Missing(f"{executable}: no result for {name}")
    if found.get("error_occurred"):
        raise Missing(f"{executable}: {name} failed: {found.get('error_message', '')}")
    return found


def nanoseconds(found, key=None):
    # In-process paths are judged by CPU time, socket paths (UseRealTime) by wall-clock time,
    # unless the row names the measure.
    if key is None:
        key = "real_time" if found["name"].find("/real_time") >= 0 else "cpu_time"
    return found[key] * UNIT_NS[found.get("time_unit", "ns")]


def shown(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def print_table(header, rows):
    widths = [max(len(row[column]) for row in [header] + rows) for column in range(len(header))]

    def line(cells):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"

    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))


LOAD_SYSTEMS = ("quorvane", "redis", "raw-1", "raw-N", "quorvane-tcp", "quorvane-tls",
                "quorvane-tls-cert", "redis-aof", "quorvane-sqlite", "quorvane-pg", "quorvane-pg-x2",
                "quorvane-pg-x4")
DURABLE_PEER = "redis-aof"
DURABLE_SYSTEMS = ("quorvane-sqlite", "quorvane-pg")
POSTGRES_SYSTEMS = ("quorvane-pg", "quorvane-pg-x2", "quorvane-pg-x4")
DURABLE_GOAL = 1.0  # requests per second of each durable store next to the peer's, at K = 16
TLS_SYSTEMS = ("quorvane-tls", "quorvane-tls-cert")
TLS_GOAL = 0.8  # requests per second over TLS next to plain TCP, at K = 16
CONNECTION_BOUND = 64 * 1024  # the most the service may hold per connection beyond the queue


def load_report(path):
    """Prints the load tables; returns the failures."""
    with open(path) as file:
        document = json.load(file)
    print()
    print(f"Load: a machine of {document['cores']} cores; servers on CPUs "
          f"{document['server_cpus']} ({document['server_cpu_count']}), load clients on CPUs "
          f"{document['client_cpus']} ({document['client_cpu_count']}). A request is one "
          "putEvents or getEvents, one Redis command, one raw round trip. x redis and x raw-N: "
          "requests per second over theirs; server CPU x raw-1: per request over the "
          "single-threaded floor's. redis-aof: redis-server with every write synced "
          "(appendonly yes, appendfsync always); quorvane-sqlite, quorvane-pg(-xN): "
          "quorvane-service on an SQLite file, on PostgreSQL (N instances; server figures are "
          "the instances', the database's are in the PostgreSQL table). Server receives / sends: "
          "quorvane-service's calls on its connections per request (a getEvents is two "
          "exchanges).")
    cases = {}
    failures = []
    for case in document["cases"]:
        cases[(case["event_bytes"], case["pairs"], case["system"])] = case
        if case["failure"]:
            failures.append(f"load {case['system']} K={case['pairs']} "
                            f"{case['event_bytes']} B: {case['failure']}")

    def per_second(case, key):
        return case[key] / case["seconds"] if case["seconds"] else 0.0

    def cpu_per_request(case, key):
        return case[key] / case["requests"] * 1e6 if case["requests"] else 0.0

    header = ["event", "K", "system", "requests/s", "x redis", "x raw-N", "events/s",
              "put p50 / p99 us", "get p50 / p99 us", "server cores", "server CPU/req us",
              "x raw-1", "server receives / sends per req", "client CPU/op us"]
    rows = []
    memory = []
    for (size, pairs, system), case in sorted(cases.items(), key=lambda item: (
            item[0][0], item[0][1], LOAD_SYSTEMS.index(item[0][2]))):
        redis = cases.get((size, pairs, "redis"))
        multi = cases.get((size, pairs, "raw-N"))
        single = cases.get((size, pairs, "raw-1"))
        rate = per_second(case, "requests")

        def ratio(other, value, of):
            base = of(other) if other else 0.0
            return f"{value / base:.2f}x" if base else "-"

        server_cpu = cpu_per_request(case, "server_cpu_seconds")
        rows.append([
            f"{size} B", str(pairs), system, f"{rate:,.0f}",
            ratio(redis, rate, lambda c: per_second(c, "requests")),
            ratio(multi, rate, lambda c: per_second(c, "requests")),
            f"{per_second(case, 'events'):,.0f}",
            f"{case['put_p50_us']:.0f} / {case['put_p99_us']:.0f}",
            f"{case['get_p50_us']:.0f} / {case['get_p99_us']:.0f}",
            f"{case['server_cpu_seconds'] / case['seconds']:.2f}" if case["seconds"] else "-",
            f"{server_cpu:.1f}",
            ratio(single, server_cpu, lambda c: cpu_per_request(c, "server_cpu_seconds")),
            (f"{case['server_receives'] / case['requests']:.2f} / "
             f"{case['server_sends'] / case['requests']:.2f}")
            if case.get("server_receives") and case["requests"] else "-",
            f"{cpu_per_request(case, 'client_cpu_seconds'):.1f}",
        ])
        if system == "quorvane":
            growth = max(0, case["server_rss_peak"] - case["server_rss_start"])
            bound = case["peak_queued_bytes"] + 2 * pairs * CONNECTION_BOUND
            memory.append([f"{size} B", str(pairs), f"{growth / 2**20:.2f}",
                           f"{case['peak_queued_bytes'] / 2**20:.2f}", f"{bound / 2**20:.2f}",
                           "yes" if growth <= bound else "NO"])
    print_table(header, rows)
    print()
    print("quorvane-service memory: peak resident memory over that once every client had "
          "connected and registered, next to the most bytes it held queued and that plus "
          "64 KiB per connection.")
    print_table(["event", "K", "RSS growth MiB", "peak queued MiB", "bound MiB", "within"],
                memory)

    tls = []
    for (size, pairs, system), case in sorted(cases.items()):
        plain = cases.get((size, pairs, "quorvane-tcp"))
        if system not in TLS_SYSTEMS or not plain or not per_second(plain, "requests"):
            continue
        ratio = per_second(case, "requests") / per_second(plain, "requests")
        goal = pairs == 16
        tls.append([f"{size} B", str(pairs), system, f"{per_second(plain, 'requests'):,.0f}",
                    f"{per_second(case, 'requests'):,.0f}", f"{ratio:.2f}x",
                    f">= {TLS_GOAL:g}x" if goal else "-",
                    ("yes" if ratio >= TLS_GOAL else "NO") if goal else "-"])
    if tls:
        print()
        print("quorvane-service over TLS next to plain loopback TCP (tls-cert: with client "
              "certificates): requests per second.")
        print_table(["event", "K", "system", "tcp: requests/s", "requests/s", "x tcp:", "goal",
                     "met"], tls)

    durable = []
    for (size, pairs, system), case in sorted(cases.items(), key=lambda item: (
            item[0][0], item[0][1], LOAD_SYSTEMS.index(item[0][2]))):
        peer = cases.get((size, pairs, DURABLE_PEER))
        if system not in DURABLE_SYSTEMS or not peer or not per_second(peer, "requests"):
            continue
        ratio = per_second(case, "requests") / per_second(peer, "requests")
        events = per_second(peer, "events")
        goal = pairs == 16
        durable.append([
            f"{size} B", str(pairs), system, f"{per_second(peer, 'requests'):,.0f}",
            f"{per_second(case, 'requests'):,.0f}", f"{ratio:.2f}x",
            f"{per_second(case, 'events') / events:.2f}x" if events else "-",
            f"{case['put_p50_us']:.0f} / {case['put_p99_us']:.0f}",
            f"{peer['put_p50_us']:.0f} / {peer['put_p99_us']:.0f}",
            f">= {DURABLE_GOAL:g}x" if goal else "-",
            ("yes" if ratio >= DURABLE_GOAL else "NO") if goal else "-"])
    if durable:
        print()
        print(f"Durable stores next to {DURABLE_PEER} (redis-server, appendonly yes, appendfsync "
              "always), same run: requests and events per second over the peer's, put latency "
              "of each.")
        print_table(["event", "K", "system", "peer requests/s", "requests/s", "x peer",
                     "events x peer", "put p50 / p99 us", "peer put p50 / p99 us", "goal",
                     "met"], durable)

    instances = []
    for (size, pairs, system), case in sorted(cases.items(), key=lambda item: (
            item[0][0], item[0][1], LOAD_SYSTEMS.index(item[0][2]))):
        if system not in POSTGRES_SYSTEMS:
            continue
        one = cases.get((size, pairs, POSTGRES_SYSTEMS[0]))
        seconds = case["seconds"]
        transactions = case["database_transactions"]
        syncs = case["database_wal_syncs"]
        instances.append([
            f"{size} B", str(pairs), str(case["instances"]),
            f"{per_second(case, 'requests'):,.0f}",
            f"{per_second(case, 'requests') / per_second(one, 'requests'):.2f}x"
            if one and per_second(one, "requests") else "-",
            f"{case['server_cpu_seconds'] / seconds:.2f}" if seconds else "-",
            f"{case['database_cpu_seconds'] / seconds:.2f}" if seconds else "-",
            f"{transactions / seconds:,.0f}" if seconds else "-",
            f"{case['database_cpu_seconds'] / transactions * 1e6:.0f}" if transactions else "-",
            f"{syncs / seconds:,.0f}" if seconds else "-",
            f"{transactions / syncs:.1f}" if syncs else "-"])
    if instances:
        print()
        print("quorvane-service instances on one PostgreSQL database, clients spread over them: "
              "requests per second (x 1: over one instance's), the instances' cores busy, the "
              "database's (all its processes), its write transactions per second (one per "
              "request, and one per acknowledgement) with the CPU of each, its WAL syncs per "
              "second and the transactions that each sync committed together.")
        print_table(["event", "K", "instances", "requests/s", "x 1", "service cores",
                     "database cores", "transactions/s", "database CPU/transaction us",
                     "WAL syncs/s", "transactions/sync"], instances)
    return failures


def main(arguments):
    regimes = []
    load_file = None
    for argument in arguments:
        regime, _, directory = argument.partition("=")
        if regime == "load":
            load_file = directory
        else:
            regimes.append((regime, load(directory)))
    if not regimes and load_file is None:
        print(__doc__.strip(), file=sys.stderr)
        return 2

    header = ["path", "goal"]
    for regime, _ in regimes:
        header += [f"{regime}: median", "floor", "ratio", "met"]
    rows = []
    failures = []
    for path, executable, name, floor, goal, *measure in TIME_ROWS:
        key = measure[0] if measure else None
        row = [path, f"<= {goal:g}x"]
        for _, results in regimes:
            try:
                value = nanoseconds(entry(results, executable, name), key)
                base = nanoseconds(entry(results, executable, floor), key)
                ratio = value / base
                row += [shown(value), shown(base), f"{ratio:.2f}x", "yes" if ratio <= goal else "NO"]
            except Missing as missing:
                failures.append(str(missing))
                row += ["-", "-", "-", "missing"]
        rows.append(row)
    for path, executable, name, counter, unit, goal in COUNTER_ROWS:
        row = [path, f"<= {goal:g} {unit}"]
        for _, results in regimes:
            try:
                value = entry(results, executable, name)[counter]
                row += [f"{value:.2f} {unit}", "-", "-", "yes" if value <= goal else "NO"]
            except (Missing, KeyError) as missing:
                failures.append(str(missing))
                row += ["-", "-", "-", "missing"]
        rows.append(row)

    if regimes:
        print_table(header, rows)
    if load_file is not None:
        failures += load_report(load_file)
    for failure in failures:
        print(f"error: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
