#!/usr/bin/env python3
"""End-to-end runs of veldmark.exe under Wine: console bytes, exit status, the report's bytes.

Usage: wine_e2e.py <veldmark.exe> <work folder> [<slow-storage library>]

With the library (tests/slowfs built for the host) the files in the work folder are slow, as
on a network share, and each batch run below must show that it read files ahead on worker
threads; the in-flight variant runs so, with VELDMARK_JOBS set.
"""
import os
import shutil
import sys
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


if __name__ == "__main__":
    EXE, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if len(sys.argv) > 3:
        if not os.environ.get("VELDMARK_JOBS"):
            sys.exit("wine_e2e.py: slow files without VELDMARK_JOBS would test nothing more")
        wt.use_slow_files(sys.argv[3], WORK, WORK + ".slowfs.log")
    unittest.main(argv=sys.argv[:1], verbosity=2)
