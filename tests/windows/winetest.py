"""Shared helpers of the tests that run veldmark.exe under Wine."""
import csv
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
WRAPPER = os.path.join(HERE, "wine_run.sh")
CORPUS = os.path.join(SOURCE, "tests", "corpus")
PREFIX = os.environ.get("WINEPREFIX", os.path.join(SOURCE, "build-win", "wineprefix"))
TEMP = os.path.join(PREFIX, "drive_c", "temp")
REPORT = os.path.join(TEMP, "veldmarkmetadata.txt")
REPORT_WIN = "C:\\temp\\veldmarkmetadata.txt"


def _build_version():
    """The version of the build under test: the header CMake wrote beside veldmark.exe, which
    every script importing this module takes as its first argument."""
    exe = sys.argv[1] if len(sys.argv) > 1 else ""
    header = os.path.join(os.path.dirname(os.path.abspath(exe)), "generated", "app", "version.h")
    try:
        with open(header, encoding="utf-8") as f:
            for line in f:
                if line.startswith('#define VELDMARK_VERSION "'):
                    return line.split('"')[1]
    except OSError:
        pass
    sys.exit("winetest.py: no version in %s" % header)


VERSION = _build_version()
# The first console line, written out here rather than taken from the code (but for the
# build's version), so that a changed banner fails these tests as it fails the native ones.
BANNER = ("Veldmark v%s - Copyright (c) 2026 Orterra. Licensed under the MIT License.\n"
          % VERSION)
with open(os.path.join(SOURCE, "app", "driver.h"), encoding="utf-8") as f:
    _driver = f.read()
MAKER = _driver.split('makerName[] = "', 1)[1].split('"', 1)[0]


# Wine gives up in its loader, now and then, in a few hundredths of a second; veldmark.exe
# itself needs a tenth of a second before it writes its banner. A failed run with no output
# that ended sooner than this never started the program.
LOADER_FAILURE_SECONDS = 0.1

# Slow storage for the in-flight variants (tests/slowfs, built for the host): Wine's file calls
# are the host's, so with the library preloaded into Wine every open and status query under
# the slow folder waits as on a network share, and the program reads files ahead.
_slow = None


def use_slow_files(library, folder, log):
    """From now on veldmark.exe runs with `library` preloaded, `folder` slow, and the
    library's lines in `log`."""
    global _slow
    folder = os.path.abspath(folder)
    # Wine reaches Z:\\ through the prefix's link to the root, and names the files so.
    seen_by_wine = os.path.join(PREFIX, "dosdevices", "z:") + folder
    _slow = {"LD_PRELOAD": os.path.abspath(library), "SLOWFS_DIR": folder + "\n" + seen_by_wine,
             "SLOWFS_DELAY_US": "400", "SLOWFS_LOG": os.path.abspath(log)}
    if os.path.exists(log):
        os.remove(log)


def slow_files():
    return _slow is not None


def program_env(env=None):
    """The environment of a run of veldmark.exe: `env` (else this process's), with the slow
    storage when a variant asked for it."""
    env = dict(os.environ if env is None else env)
    if _slow:
        env.update(_slow)
    return env


def take_in_flight():
    """What the slow-storage log shows of the runs since the last call, then starts it afresh:
    (runs of veldmark.exe, runs that had worker threads, worker threads in all, most slow
    calls at once). Lines of other processes (Wine's own, the shell) do not count."""
    runs = {}
    log = _slow["SLOWFS_LOG"]
    if os.path.exists(log):
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                fields = dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)
                if not fields.get("comm", "").startswith("veldmark"):
                    continue
                workers, most = runs.get(fields["pid"], (0, 0))
                runs[fields["pid"]] = (max(workers, int(fields["workers"])),
                                       max(most, int(fields["most"])))
        os.remove(log)
    ahead = sum(1 for w, _ in runs.values() if w > 0)
    return (len(runs), ahead, sum(w for w, _ in runs.values()),
            max((m for _, m in runs.values()), default=0))


def windows_path(path):
    """The Windows name of a file of this machine: Wine maps drive Z: to the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(exe, args, cwd=None, timeout=60, env=None):
    """Runs veldmark.exe under Wine; returns (status, stdout bytes, stderr bytes)."""
    for attempt in range(2):
        start = time.monotonic()
        p = subprocess.run([WRAPPER, exe] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout, env=program_env(env))
        took = time.monotonic() - start
        # The program writes its banner before it does anything else: a failed run with no
        # byte on standard output that also ended within the time of Wine's loader failure
        # never got that far, touched nothing, and is run once more. Any other failure stands.
        if attempt or p.returncode == 0 or p.stdout or took >= LOADER_FAILURE_SECONDS:
            break
        print("\n  (Wine ended the program after %.3f s, before its first output; running again)"
              % took, file=sys.stderr)
    return p.returncode, p.stdout, p.stderr


def corpus_row(name):
    with open(os.path.join(CORPUS, "expected.tsv"), encoding="utf-8", newline="") as f:
        for row in csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE):
            if row["file"] == "images/" + name:
                return row
    raise KeyError(name)


def expected_values(name):
    """(tie point, pixel scale, width, height) that the report shows for a corpus file."""
    row = corpus_row(name)
    return row["tiepoint"], row["pixelscale"], row["width"], row["height"]


def block(path, values, err=""):
    labels = ["Model Tie Point", "Pixel Scale", "Image Width", "Image Height"]
    text = path + "\n"
    for label, value in zip(labels, values):
        text += "%-30s: %s\n" % (label, value)
    if err:
        text += "%-30s: %s\n" % ("Error", err)
    return text


def not_found(path):
    return path + "\n? File not found\n"


def report_bytes(text):
    """The report's bytes for UTF-8 text: code page 1253, CR LF."""
    return text.replace("\n", "\r\n").encode("cp1253")


def reset_temp():
    """Leaves C:\\temp absent, so that a run has to create it."""
    if os.path.isdir(TEMP) and not os.path.islink(TEMP):
        shutil.rmtree(TEMP)
    elif os.path.lexists(TEMP):
        os.remove(TEMP)


def read_report():
    with open(REPORT, "rb") as f:
        return f.read()
