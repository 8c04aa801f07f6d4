"""Shared helpers of the tests that run veldmark.exe under Wine."""
import csv
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
WRAPPER = os.path.join(HERE, "wine_run.sh")
CORPUS = os.path.join(SOURCE, "tests", "corpus")
PREFIX = os.environ.get("WINEPREFIX", os.path.join(SOURCE, "build-win", "wineprefix"))
TEMP = os.path.join(PREFIX, "drive_c", "temp")
REPORT = os.path.join(TEMP, "veldmarkmetadata.txt")
REPORT_WIN = "C:\\temp\\veldmarkmetadata.txt"

# The first console line, written out here rather than taken from the code, so that a changed
# banner fails these tests as it fails the native ones.
BANNER = "Veldmark v1.0.0 - Copyright (c) 2026 Orterra. Licensed under the MIT License.\n"
with open(os.path.join(SOURCE, "app", "driver.h"), encoding="utf-8") as f:
    _driver = f.read()
MAKER = _driver.split('makerName[] = "', 1)[1].split('"', 1)[0]


def windows_path(path):
    """The Windows name of a file of this machine: Wine maps drive Z: to the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(exe, args, cwd=None, timeout=60, env=None):
    """Runs veldmark.exe under Wine; returns (status, stdout bytes, stderr bytes)."""
    for _ in range(2):
        p = subprocess.run([WRAPPER, exe] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout, env=env)
        # The program writes its banner before it does anything else: a failed run with no
        # byte on standard output never got that far (Wine gave up starting it), touched
        # nothing, and is run once more.
        if p.returncode == 0 or p.stdout:
            break
        print("\n  (Wine ended the program before its first output; running again)",
              file=sys.stderr)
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
