#!/usr/bin/env python3
"""Instruction counts per operation of the reading stage and its floor, under callgrind: repeatable
on any machine, where the times of the benchmark table move with the load.

Usage: callgrind.py <build-dir>
Runs each case of vmqrv_bench_parse once under valgrind --tool=callgrind for half a second of
benchmark time, counting only inside the benchmark function, subtracts the set-up (building the
answer text) and divides by the number of parses: the calls of the reader's parse, which
callgrind counts over all of Google Benchmark's rounds (the iterations that it reports are
those of its last round only). Over hundreds of parses the first parse's one-off work (resolving
symbols, the first allocations) is spread thin; the large answers parse once.
"""
import os
import re
import subprocess
import sys
import tempfile

CASES = [(ids, prefixed) for ids in (10, 1000, 100000) for prefixed in (1, 0)]
SETUP = "answerText"


PARSE = "xercesc_3_2::SAX2XMLReaderImpl::parse(xercesc_3_2::InputSource const&)"


def parses(out):
    """The calls of the reader's parse recorded in the callgrind file @p out."""
    # A function's number is given its name where it first appears, in an fn= or a cfn= line.
    ids = set()
    count = 0
    called = False
    with open(out) as file:
        for line in file:
            match = re.match(r"(c?)fn=\((\d+)\)( (.*))?$", line.rstrip("\n"))
            if match:
                if match.group(4) == PARSE:
                    ids.add(match.group(2))
                called = match.group(1) == "c" and match.group(2) in ids
                continue
            if called and line.startswith("calls="):
                count += int(line.split()[0][len("calls="):])
                called = False
    return count


def run(executable, function, ids, prefixed, directory):
    name = f"{function}/ids:{ids}/prefixed:{prefixed}"
    out = os.path.join(directory, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                    f"--toggle-collect=*{function}*", executable, f"--benchmark_filter=^{name}$",
                    "--benchmark_min_time=0.5"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                               check=True, capture_output=True, text=True).stdout
    total = setup = 0
    for line in annotated.splitlines():
        match = re.match(r"\s*([\d,]+) .*PROGRAM TOTALS", line)
        if match:
            total = int(match.group(1).replace(",", ""))
        match = re.match(r"\s*([\d,]+) \(.*\)\s+\S*:\(anonymous namespace\)::answerText", line)
        if match:
            setup = int(match.group(1).replace(",", ""))
    return (total - setup) / parses(out)


def main(arguments):
    if len(arguments) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    executable = os.path.join(arguments[0], "bench", "vmqrv_bench_parse")
    print("| answer | instructions per parse | floor | ratio |")
    print("|---|---|---|---|")
    with tempfile.TemporaryDirectory() as directory:
        for ids, prefixed in CASES:
            value = run(executable, "parseSharedClients", ids, prefixed, directory)
            floor = run(executable, "xercesFloor", ids, prefixed, directory)
            form = "prefixed" if prefixed else "default namespace"
            print(f"| {ids:,} IDs, {form} | {value:,.0f} | {floor:,.0f} | {value / floor:.2f}x |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
