#!/usr/bin/env python3
"""End-to-end runs of veldmark.exe under Wine: console bytes, exit status, the report's bytes.

Usage: wine_e2e.py <veldmark.exe> <work folder> [<slow-storage library>]

With the library (tests/slowfs built for the host) the files in the work folder are slow, as
on a network share, and each batch run below must show that it read files ahead on worker
threads; the in-flight variant runs so, with VELDMARK_JOBS set.
"""
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

import winetest as wt

EXE = None
WORK = None

GEOTIFF = "lgt_byte.tif"
PNG = "aci_28569-4.png"
JPEG = "exifs_Fujifilm_FinePix_E500.jpg"


def summary(n):
    return "\n\u2705 Metadata for %d image(s) written to %s\n" % (n, wt.REPORT_WIN)


class BatchRun(unittest.TestCase):
    def setUp(self):
        if wt.slow_files():
            wt.take_in_flight()  # what earlier tests left in the log is theirs

    def expect_in_flight(self, what):
        """With slow files: the runs since setUp read files ahead on worker threads."""
        if not wt.slow_files():
            return
        runs, ahead, threads, most = wt.take_in_flight()
        print("\n  in flight (%s): %d of %d runs read files ahead, %d reading threads, at most"
              " %d slow calls at once" % (what, ahead, runs, threads, most), file=sys.stderr)
        self.assertGreater(ahead, 0, "no run read a file ahead: it went one file at a time")

    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(os.path.join(WORK, "d.tif"))
        os.makedirs(os.path.join(WORK, "sub"))
        images = os.path.join(wt.CORPUS, "images")
        cls.geotiff = os.path.join(WORK, "n38w077 Ortho.TIF")
        cls.greek = os.path.join(WORK, "\u03a7\u03ac\u03c1\u03c4\u03b7\u03c2 \u0391\u03b8\u03ae\u03bd\u03b1\u03c2.png")
        shutil.copy(os.path.join(images, GEOTIFF), cls.geotiff)
        shutil.copy(os.path.join(images, PNG), cls.greek)
        shutil.copy(os.path.join(images, JPEG), os.path.join(WORK, "sub", "rel.jpg"))
        with open(os.path.join(WORK, "notes.txt"), "w") as f:
            f.write("not an image\n")
        # A folder chain past MAX_PATH, which the program reaches without any opt-in.
        deep = WORK
        while len(wt.windows_path(deep)) < 300:
            deep = os.path.join(deep, "a-folder-with-a-long-name")
        os.makedirs(deep)
        cls.deep = os.path.join(deep, "deep.png")
        shutil.copy(os.path.join(images, PNG), cls.deep)

    def test_mixed_batch(self):
        wt.reset_temp()  # the run creates C:\temp itself
        w = wt.windows_path
        paths = [w(self.geotiff), w(self.greek), w(os.path.join(WORK, "missing.jpg")),
                 w(os.path.join(WORK, "notes.txt")), w(os.path.join(WORK, "d.tif")),
                 "sub/rel.jpg", w(self.deep), ""]
        status, out, err = wt.run(EXE, paths, cwd=WORK)
        self.expect_in_flight("a mixed batch of 8 paths")
        self.assertEqual(status, 0, err)
        self.assertEqual(err, b"")
        expected_out = (wt.BANNER + "[1/8] Processed n38w077 Ortho.TIF\n"
                        "[2/8] Processed %s\n" % os.path.basename(self.greek) +
                        "[4/8] Processed notes.txt\n[5/8] Processed d.tif\n"
                        "[6/8] Processed rel.jpg\n[7/8] Processed deep.png\n" + summary(8))
        self.assertEqual(out.decode("utf-8"), expected_out)
        self.assertEqual(out, expected_out.encode("utf-8"))  # bytes unchanged into a pipe

        na = ("N/A",) * 4
        report = wt.read_report()
        # The folder's error carries Wine's own message; only its form is fixed here.
        dir_error_at = report.index(b"read " + paths[4].encode("cp1253") + b": ")
        line_end = report.index(b"\r\n", dir_error_at)
        message = report[dir_error_at:line_end].split(b": ", 1)[1]
        self.assertTrue(message.strip(), "the read failure names no system message")
        expected = (wt.block(paths[0], wt.expected_values(GEOTIFF)) +
                    wt.block(paths[1], wt.expected_values(PNG)) +
                    wt.not_found(paths[2]) +
                    wt.block(paths[3], na,
                             "Unsupported file type (use .tif/.tiff/.jpg/.jpeg/.png)") +
                    wt.block(paths[4], na, "read %s: %s" % (paths[4], message.decode("cp1253"))) +
                    wt.block(paths[5], wt.expected_values(JPEG)) +
                    wt.block(paths[6], wt.expected_values(PNG)) +
                    wt.not_found(""))
        self.assertEqual(report, wt.report_bytes(expected))
        # The Greek name reaches the report in code page 1253: capital chi is 0xD7.
        self.assertIn(b"\\\xd7\xdc\xf1\xf4\xe7\xf2 \xc1\xe8\xde\xed\xe1\xf2.png\r\n", report)

    def test_second_run_replaces_the_report(self):
        first = [wt.windows_path(self.geotiff)] * 3
        self.assertEqual(wt.run(EXE, first)[0], 0)
        self.expect_in_flight("the same file 3 times")
        status, out, err = wt.run(EXE, ["-a", wt.windows_path(self.greek)])
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out.decode("utf-8"), wt.BANNER + "[1/1] Processed %s\n" %
                         os.path.basename(self.greek) + summary(1))
        self.assertEqual(wt.read_report(), wt.report_bytes(
            wt.block(wt.windows_path(self.greek), wt.expected_values(PNG))))


class RunsThatStopEarly(unittest.TestCase):
    def setUp(self):
        wt.reset_temp()

    def tearDown(self):
        wt.reset_temp()

    def test_b_alone_is_a_usage_error_and_leaves_the_report(self):
        os.makedirs(wt.TEMP)
        with open(wt.REPORT, "wb") as f:
            f.write(b"earlier report\r\n")
        status, out, err = wt.run(EXE, ["-b"])
        self.assertEqual(status, 1)
        self.assertEqual(out, wt.BANNER.encode())
        self.assertEqual(err, b"Usage: veldmark.exe -b <imagefile>\n")
        self.assertEqual(wt.read_report(), b"earlier report\r\n")

    def test_report_name_taken_by_a_folder(self):
        os.makedirs(wt.REPORT)
        status, out, err = wt.run(EXE, ["-b", "a.tif"])
        self.assertEqual(status, 1)
        self.assertEqual(out, wt.BANNER.encode())
        self.assertEqual(err, b"Failed to create output file: open C:\\temp\\veldmarkmetadata.txt:"
                              b" is a directory\n")

    def test_report_folder_taken_by_a_file(self):
        with open(wt.TEMP, "wb") as f:
            f.write(b"x")
        status, out, err = wt.run(EXE, ["a.tif"])
        self.assertEqual(status, 1)
        self.assertEqual(out, wt.BANNER.encode())
        prefix = b"Failed to create output file: open C:\\temp\\veldmarkmetadata.txt: "
        self.assertTrue(err.startswith(prefix) and err.endswith(b"\n"), err)
        self.assertGreater(len(err.strip()), len(prefix.strip()), err)
        self.assertNotIn(b"is a directory", err)
        with open(wt.TEMP, "rb") as f:
            self.assertEqual(f.read(), b"x")


def holds(pid, path):
    """True when process pid (Wine's process for the program) has a descriptor on path."""
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(os.path.join(fds, name)) == path:
                return True
        except OSError:
            pass
    return False


def wait_until(done, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting until " + what)
        time.sleep(0.01)


class Feed:
    """A FIFO that the test feeds when it chooses: a run that reads it waits there."""

    def __init__(self, path):
        if os.path.lexists(path):
            os.remove(path)
        os.mkfifo(path)
        # Held open for writing, so that the run's first read waits for data, not for a writer.
        self.fd = os.open(path, os.O_RDWR)

    def give(self, data):
        """Hands over data, then its end; the run must have the FIFO open by then."""
        if self.fd is not None:
            os.write(self.fd, data)
            os.close(self.fd)
            self.fd = None


class AFifoWaitsForItsTurn(unittest.TestCase):
    """A FIFO on the Unix side is a file like any other to the program, but any open of it,
    even one that only looks, meets its writer: it is opened once, at its turn, when every
    block before it is out. A producer that writes as soon as a reader opens, and closes, then
    hands its image to the run; a look ahead that closed it would throw the image away."""

    def test_producer_meets_the_run_at_its_turn(self):
        wt.reset_temp()
        os.makedirs(WORK, exist_ok=True)
        images = os.path.join(wt.CORPUS, "images")
        with open(os.path.join(images, PNG), "rb") as f:
            png = f.read()
        before = ["before%d.png" % k for k in range(6)]
        for name in before:
            shutil.copy(os.path.join(images, PNG), os.path.join(WORK, name))
        fifo = os.path.join(WORK, "produced.png")
        if os.path.lexists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
        paths = [wt.windows_path(os.path.join(WORK, a)) for a in before + ["produced.png"]]
        met = {}

        def produce():
            fd = os.open(fifo, os.O_WRONLY)  # waits for the run to open the FIFO
            met["report"] = wt.read_report()
            try:
                os.write(fd, png)
            except BrokenPipeError:  # the reader that met it is gone
                met["lost"] = True
            os.close(fd)

        if wt.slow_files():
            wt.take_in_flight()
        producer = threading.Thread(target=produce, daemon=True)
        producer.start()
        try:
            status, out, err = wt.run(EXE, paths, cwd=WORK)
        finally:
            producer.join(timeout=10)
            if producer.is_alive():  # the run never opened it: let the producer go
                os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
                producer.join(timeout=10)
        # With slow files, workers read the files before the FIFO ahead and reach the FIFO.
        if wt.slow_files():
            self.assertGreater(wt.take_in_flight()[1], 0, "no file was read ahead")
        self.assertEqual((status, err), (0, b""))
        self.assertNotIn("lost", met, "the reader that opened the FIFO closed it unread")
        blocks = [wt.block(p, wt.expected_values(PNG)) for p in paths]
        self.assertEqual(met.get("report"), wt.report_bytes("".join(blocks[:-1])),
                         "the FIFO was opened before its turn")
        self.assertEqual(wt.read_report(), wt.report_bytes("".join(blocks)))


class TwoRunsMeet(unittest.TestCase):
    """Two runs started together with the same report (two windows, "Send to" twice): the
    report is always the whole report of the run that got it last, as that run alone would
    have left it. Each run stops at a FIFO until the test feeds it, so the two are certain to
    have the report open at once; one reads the report itself (through a link) first."""

    TRIES = 10

    def start(self, args):
        return subprocess.Popen([wt.WRAPPER, EXE] + [wt.windows_path(os.path.join(WORK, a))
                                                     for a in args],
                                cwd=WORK, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def test_later_run_leaves_its_whole_report(self):
        wt.reset_temp()
        os.makedirs(wt.TEMP)
        os.makedirs(WORK, exist_ok=True)
        with open(os.path.join(WORK, "notes.txt"), "w") as f:
            f.write("not an image\n")
        images = os.path.join(wt.CORPUS, "images")
        with open(os.path.join(images, PNG), "rb") as f:
            png = f.read()
        shutil.copy(os.path.join(images, PNG), os.path.join(WORK, "b.png"))
        link = os.path.join(WORK, "report.tif")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(wt.REPORT, link)
        sets = [{"name": "reads the report",
                 "args": ["notes.txt", "report.tif", "slow1.png", "b.png"],
                 "fifo": os.path.join(WORK, "slow1.png")},
                {"name": "reads images", "args": ["b.png", "slow2.png", "notes.txt"],
                 "fifo": os.path.join(WORK, "slow2.png")}]
        for run_set in sets:
            feed = Feed(run_set["fifo"])
            p = self.start(run_set["args"])
            wait_until(lambda: holds(p.pid, run_set["fifo"]), "a run alone reads its FIFO")
            feed.give(png)
            out, err = p.communicate(timeout=60)
            self.assertEqual((p.returncode, err), (0, b""))
            run_set["out"], run_set["report"] = out, wt.read_report()
            fifo_name = wt.windows_path(run_set["fifo"]).encode()
            fifo_block = run_set["report"].index(fifo_name + b"\r\n")
            run_set["before_fifo"] = run_set["report"][:fifo_block]
        self.assertNotEqual(sets[0]["report"], sets[1]["report"])
        # The report read as an input shows the run's own first block: the hold on the report
        # keeps other runs out, not the run's own reads.
        na = ("N/A",) * 4
        self.assertIn(wt.report_bytes(wt.block(wt.windows_path(link), na, "Not a TIFF")),
                      sets[0]["report"])

        summary = []
        for first, second in ((sets[0], sets[1]), (sets[1], sets[0])):
            wrong = []
            for attempt in range(self.TRIES):
                first_feed, second_feed = Feed(first["fifo"]), Feed(second["fifo"])
                a = self.start(first["args"])
                wait_until(lambda: holds(a.pid, wt.REPORT) and holds(a.pid, first["fifo"]),
                           "the first run stops at its FIFO with the report open")
                b = self.start(second["args"])
                wait_until(lambda: holds(b.pid, wt.REPORT), "the second run opens the report")
                # Time for a second run that does not wait to empty the report or write into it.
                time.sleep(0.3)
                meanwhile = wt.read_report()
                first_feed.give(png)
                out_a, err_a = a.communicate(timeout=60)
                wait_until(lambda: holds(b.pid, second["fifo"]), "the second run reads its FIFO")
                second_feed.give(png)
                out_b, err_b = b.communicate(timeout=60)
                report = wt.read_report()
                # The second run says once why it waits; the first finds the report free.
                waiting = ("Waiting for another run of Veldmark that is using %s...\n" %
                           wt.REPORT_WIN).encode()
                if (meanwhile, a.returncode, out_a, err_a, b.returncode, out_b, err_b, report) != (
                        first["before_fifo"], 0, first["out"], b"", 0, second["out"], waiting,
                        second["report"]):
                    wrong.append("try %d: statuses %d and %d, the report while both ran %r, "
                                 "then %r" % (attempt + 1, a.returncode, b.returncode, meanwhile,
                                              report))
            if wrong:
                summary.append("%s first: %d of %d tries went wrong; the first, %s" %
                               (first["name"], len(wrong), self.TRIES, wrong[0]))
        if summary:
            self.fail("\n".join(summary))


if __name__ == "__main__":
    EXE, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if len(sys.argv) > 3:
        if not os.environ.get("VELDMARK_JOBS"):
            sys.exit("wine_e2e.py: slow files without VELDMARK_JOBS would test nothing more")
        wt.use_slow_files(sys.argv[3], WORK, WORK + ".slowfs.log")
    unittest.main(argv=sys.argv[:1], verbosity=2)
