#!/usr/bin/env python3
"""Mutation run: small faults made one at a time in readers/ and app/, each rebuilt and put
to the native suite; a fault that no test notices "survives".

Called by scripts/mutate.sh, which installs what it needs. It works on a copy of the source
tree inside the build folder, so the checkout is never changed, even by a run that is
killed. The sample is drawn with a seed: the same seed on the same sources makes the same
faults, so a run can be repeated after a test is added.
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

FOLDERS = ("readers", "app")

# Each operator: a name and a function from one line of code to the lines it may become.
# Only code is touched: comments, preprocessor lines and string and character literals are
# left alone (see code_spans).

SWAPS = [
    (" < ", [" <= ", " > "]),
    (" <= ", [" < ", " > "]),
    (" > ", [" >= ", " < "]),
    (" >= ", [" > ", " < "]),
    (" == ", [" != "]),
    (" != ", [" == "]),
    (" && ", [" || "]),
    (" || ", [" && "]),
    (" + ", [" - "]),
    (" - ", [" + "]),
    (" += ", [" -= "]),
    (" -= ", [" += "]),
]


def code_spans(line):
    """The stretches of `line` that are code: outside literals and a trailing comment."""
    spans, start, i, quote = [], 0, 0, None
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                i += 2
                continue
            if c == quote:
                quote = None
                start = i + 1
        elif c in "\"'":
            # A digit separator (1'000) is not a literal.
            if c == "'" and i > 0 and line[i - 1].isalnum() and i + 1 < len(line) and line[i + 1].isalnum():
                i += 1
                continue
            spans.append((start, i))
            quote = c
        elif line.startswith("//", i):
            spans.append((start, i))
            return spans
        i += 1
    if not quote:
        spans.append((start, len(line)))
    return spans


def in_code(spans, pos, length):
    return any(a <= pos and pos + length <= b for a, b in spans)


def mutants_of_line(line):
    """(operator, new line) for every fault this line can take."""
    stripped = line.strip()
    if not stripped or stripped.startswith(("//", "#", "*", "/*")):
        return []
    spans = code_spans(line)
    out = []
    for old, news in SWAPS:
        for m in re.finditer(re.escape(old), line):
            if not in_code(spans, m.start(), len(old)):
                continue
            # A template's angle brackets, not a comparison.
            if old.strip() in ("<", ">") and re.search(r"template|std::|<\s*$", line[: m.start()]):
                continue
            # Joining strings: a minus there would not build, and each build costs time.
            if old.strip() in ("+", "+=") and '"' in line[max(0, m.start() - 2): m.end() + 2]:
                continue
            for new in news:
                out.append(("%s -> %s" % (old.strip(), new.strip()),
                            line[: m.start()] + new + line[m.end():]))
    # Drop a "+ 1" or "- 1".
    for m in re.finditer(r" [+-] 1\b", line):
        if in_code(spans, m.start(), len(m.group(0))):
            out.append(("drop%s" % m.group(0), line[: m.start()] + line[m.end():]))
    # Change a constant: a decimal or hex literal other than in an array size or a #line.
    for m in re.finditer(r"(?<![\w.])(0x[0-9A-Fa-f]+|\d+)(?![\w.'])", line):
        if not in_code(spans, m.start(), len(m.group(0))):
            continue
        value = int(m.group(0), 0)
        text = m.group(0)
        new = (hex(value + 1) if text.startswith("0x") else str(value + 1)) if value != 1 else "0"
        out.append(("constant %s -> %s" % (text, new), line[: m.start()] + new + line[m.end():]))
    # Flip a returned boolean.
    for old, new in (("return true;", "return false;"), ("return false;", "return true;")):
        pos = line.find(old)
        if pos >= 0 and in_code(spans, pos, len(old)):
            out.append((old + " -> " + new, line.replace(old, new, 1)))
    # Delete a call or an assignment that is a whole statement on one line.
    if (stripped.endswith(";") and not stripped.startswith(("return", "break", "continue", "case",
                                                             "default", "using", "namespace",
                                                             "}", "static_assert"))
            and stripped.count("(") == stripped.count(")") and "{" not in stripped):
        is_assign = re.match(r"^[\w\.\->\[\]\*:]+(\s*[-+*/|&]?=)\s", stripped) and "==" not in stripped.split("=")[0]
        is_call = re.match(r"^[\w\.\->:\[\]\*]+\(.*\);$", stripped)
        declares = re.match(r"^(const\s+)?[\w:<>,\s\*&]+\s+[\w]+(\s*[=({]|;)", stripped) and not is_assign
        if (is_assign or is_call) and not declares:
            indent = line[: len(line) - len(line.lstrip())]
            out.append(("delete statement", indent + ";\n"))
    return out


def candidates(src):
    """Every fault of every line of every .cpp file in FOLDERS, by file."""
    by_file = {}
    for folder in FOLDERS:
        for name in sorted(os.listdir(os.path.join(src, folder))):
            if not name.endswith((".cpp", ".h")):
                continue
            rel = os.path.join(folder, name)
            with open(os.path.join(src, rel), encoding="utf-8") as f:
                lines = f.readlines()
            found = []
            in_block_comment = False
            for n, line in enumerate(lines):
                if in_block_comment:
                    if "*/" in line:
                        in_block_comment = False
                    continue
                if line.strip().startswith("/*") and "*/" not in line:
                    in_block_comment = True
                    continue
                for op, new in mutants_of_line(line):
                    if new != line:
                        found.append((n, op, new))
            by_file[rel] = (lines, found)
    return by_file


def sample(by_file, count, seed):
    """About `count` faults, spread over the files by their number of lines, at least one each."""
    rng = random.Random(seed)
    total_lines = sum(len(lines) for lines, _ in by_file.values())
    picked = []
    for rel in sorted(by_file):
        lines, found = by_file[rel]
        if not found:
            continue
        share = max(1, round(count * len(lines) / total_lines))
        for n, op, new in rng.sample(found, min(share, len(found))):
            picked.append((rel, n, op, new))
    picked.sort(key=lambda m: (m[0], m[1]))
    return picked


def run(cmd, timeout=None):
    """Runs cmd in a process group of its own, so that a run that times out is ended with
    every test process it started."""
    # A fault in the text code can make a test print bytes that are not UTF-8.
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         errors="replace", start_new_session=True)
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        raise
    return subprocess.CompletedProcess(cmd, p.returncode, out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=120)
    ap.add_argument("--timeout", type=int, default=0,
                    help="seconds for each stage of one suite run (default: 4 x the unchanged "
                         "run's, and 20 s more)")
    ap.add_argument("--exclude", default="", help="ctest -E regex of tests left out")
    ap.add_argument("--only", default="", help="only files whose path contains this")
    ap.add_argument("--list", action="store_true", help="print the sample and stop")
    args = ap.parse_args()

    work = os.path.join(args.build, "src")
    bin_dir = os.path.join(args.build, "bin")
    # A private copy of the sources; refreshed from the checkout on every run.
    if os.path.isdir(work):
        shutil.rmtree(work)
    # Copied with new times, so that no object built from a fault of an earlier run can pass
    # for up to date.
    shutil.copytree(args.src, work, copy_function=shutil.copy, ignore=shutil.ignore_patterns(
        ".git", "build*", "*.o", "bench-*"))
    by_file = candidates(work)
    if args.only:
        by_file = {k: v for k, v in by_file.items() if args.only in k}
    picked = sample(by_file, args.count, args.seed)
    if args.list:
        for rel, n, op, new in picked:
            print("%s:%d\t%s\t%s" % (rel, n + 1, op, new.strip()))
        return 0

    print("== %d faults in %d files (seed %d)" % (len(picked), len({m[0] for m in picked}), args.seed),
          flush=True)
    # Warnings are errors, as in CI: a fault that the compiler flags (an array read past its
    # end in a loop of known length, say) never reaches the tests there, and counts here as
    # one that did not build, not as one that the tests missed.
    cfg = run(["cmake", "-S", work, "-B", bin_dir, "-DCMAKE_BUILD_TYPE=Release",
               "-DVELDMARK_TESTS=ON", "-DVELDMARK_WERROR=ON"])
    if cfg.returncode != 0:
        print(cfg.stdout)
        return 2

    def build():
        return run(["cmake", "--build", bin_dir, "-j2"]).returncode == 0

    ctest = ["ctest", "--test-dir", bin_dir, "-j2", "--stop-on-failure", "--no-tests=error"]
    if args.exclude:
        ctest += ["-E", args.exclude]

    unit = os.path.join(bin_dir, "tests", "veldmark_tests")
    limits = {"unit": args.timeout or 600, "suite": args.timeout or 1800}

    last_output = [""]

    def suite():
        """'pass', 'fail' or 'timeout'. The unit tests first, stopping at the first failure,
        since most faults fall to them within seconds; then the whole suite. The memory test
        runs only there, in a process of its own: after other tests in one process, its data
        limit can miss, since the heap may already hold the space it asks for."""
        try:
            r = run([unit, "--gtest_brief=1", "--gtest_fail_fast",
                     "--gtest_filter=-TruncationSweep.*:ExaminePath.*"], timeout=limits["unit"])
            last_output[0] = r.stdout
            if r.returncode != 0:
                return "fail"
        except subprocess.TimeoutExpired:
            return "timeout"
        try:
            r = run(ctest, timeout=limits["suite"])
            last_output[0] = r.stdout
        except subprocess.TimeoutExpired:
            return "timeout"
        if r.returncode == 0:
            return "pass"
        return "timeout" if "***Timeout" in r.stdout else "fail"

    if not build():
        print("the unchanged sources do not build")
        return 2
    start = time.time()
    if suite() != "pass":
        print(last_output[0][-3000:])
        print("the unchanged sources fail the suite: nothing can be measured")
        return 2
    print("== the unchanged suite passes in %.0f s" % (time.time() - start), flush=True)
    if not args.timeout:
        # A fault that makes a run wait for ever is stopped at a few times the normal length.
        for stage, cmd in (("unit", [unit, "--gtest_brief=1",
                                     "--gtest_filter=-TruncationSweep.*:ExaminePath.*"]),
                           ("suite", ctest)):
            t = time.time()
            run(cmd)
            limits[stage] = int(4 * (time.time() - t)) + 20
        print("== time limits: unit tests %d s, suite %d s" % (limits["unit"], limits["suite"]),
              flush=True)

    results = []
    current = None
    for k, (rel, n, op, new) in enumerate(picked):
        path = os.path.join(work, rel)
        lines = by_file[rel][0]
        if current and current != rel:
            with open(os.path.join(work, current), "w", encoding="utf-8") as f:
                f.writelines(by_file[current][0])
        current = rel
        mutated = lines[:n] + [new] + lines[n + 1:]
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(mutated)
        if not build():
            verdict = "no-build"
        else:
            verdict = {"pass": "survived", "fail": "killed", "timeout": "timeout"}[suite()]
        results.append((rel, n, op, new, verdict))
        # Which test caught it, so that a kill can be checked: a test that fails now and then
        # without any fault would pass off a survivor as caught.
        by = sorted(set(re.findall(r"^\[  FAILED  \] (\S+)|^\s*\d+ - (\S+) \(", last_output[0],
                                   re.M)))
        by = " ".join(a or b for a, b in by[:3]) if verdict == "killed" else ""
        print("[%d/%d] %-9s %s:%d  %s%s" % (k + 1, len(picked), verdict, rel, n + 1, op,
                                            "  (" + by + ")" if by else ""), flush=True)
    if current:
        with open(os.path.join(work, current), "w", encoding="utf-8") as f:
            f.writelines(by_file[current][0])

    print("\n== per file (score: killed and timed out over all that built)")
    print("%-28s %6s %6s %8s %8s %8s %6s" % ("file", "faults", "killed", "timeout", "survived",
                                             "no-build", "score"))
    files = sorted({r[0] for r in results})
    for rel in files + ["all"]:
        rs = [r for r in results if rel == "all" or r[0] == rel]
        c = {v: sum(1 for r in rs if r[4] == v) for v in ("killed", "timeout", "survived", "no-build")}
        built = c["killed"] + c["timeout"] + c["survived"]
        score = "%.0f%%" % (100.0 * (c["killed"] + c["timeout"]) / built) if built else "-"
        print("%-28s %6d %6d %8d %8d %8d %6s" % (rel, len(rs), c["killed"], c["timeout"],
                                                 c["survived"], c["no-build"], score))
    survivors = [r for r in results if r[4] == "survived"]
    if survivors:
        print("\n== survivors")
        for rel, n, op, new, _ in survivors:
            print("%s:%d  %s\n    was: %s\n    now: %s" % (rel, n + 1, op,
                                                          by_file[rel][0][n].strip(), new.strip()))
    with open(os.path.join(args.build, "mutants.tsv"), "w", encoding="utf-8") as f:
        for rel, n, op, new, verdict in results:
            f.write("%s\t%d\t%s\t%s\t%s\n" % (verdict, n + 1, rel, op, new.strip()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
