#!/usr/bin/env python3
"""The file-open dialog of veldmark.exe under Wine and Xvfb, driven with xdotool.

Usage: dialog_test.py <veldmark.exe> <work folder> [<slow-storage library>]
(DISPLAY names the Xvfb server.) With the library (tests/slowfs built for the host), the
files in the work folder are slow, and the run given two files must read them ahead.
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

import winetest as wt

EXE = None
WORK = None
TITLE = "Select one or more image files"
# Where the item dialog is registered; without it the program falls back to the older dialog.
ITEM_DIALOG_SERVER = "HKCR\\CLSID\\{DC1C5A9C-E88A-4DDE-A5A1-60F82A20AEF7}\\InprocServer32"
GEOTIFF = "lgt_byte.tif"
PNG = "aci_28569-4.png"


def xdotool(*args):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=30)


def find_dialog(timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        found = xdotool("search", "--onlyvisible", "--name", "^%s$" % TITLE).stdout.split()
        if found:
            return found[0]
        time.sleep(0.1)
    return None


def temp_state():
    """What C:\\temp holds: None when it is absent, else each file's path and bytes."""
    if not os.path.lexists(wt.TEMP):
        return None
    if not os.path.isdir(wt.TEMP):
        with open(wt.TEMP, "rb") as f:
            return f.read()
    state = {}
    for folder, dirs, files in os.walk(wt.TEMP):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, wt.TEMP)
            if os.path.isdir(path):
                state[rel] = None
            else:
                with open(path, "rb") as f:
                    state[rel] = f.read()
    return state


def program_output(out_path, err_path):
    with open(out_path, "rb") as f:
        out = f.read()
    with open(err_path, "rb") as f:
        # Wine's own loader notes (the older dialog asks every drive for its label) are not
        # the program's output.
        err = b"".join(line for line in f if not line.startswith(b"wine: "))
    return out, err


def attempt(args, steps, out_path, err_path):
    """One run from the state the caller prepared: the exit status, or None when the run
    provably never got past the dialog and may be tried again (see run_dialog). Fails at
    once on anything else."""
    before = temp_state()
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen([wt.WRAPPER, EXE] + list(args), cwd=WORK,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=wt.program_env())
    try:
        window = find_dialog()
        if window is None and proc.poll() is not None:
            raise AssertionError("the program ended with status %d and no dialog"
                                 % proc.returncode)
        if window is not None:
            # The dialog is mapped before it has set itself up; keys sent then are lost.
            # Without a window manager nothing gives the new window the keyboard either.
            time.sleep(1.0)
            xdotool("windowfocus", "--sync", window)
            time.sleep(0.3)
            for kind, value in steps:
                if kind == "type":
                    xdotool("type", "--delay", "15", value)
                else:
                    xdotool("key", value)
                time.sleep(0.3)
            try:
                return proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                pass
        # Still running. Only a program still in its dialog (none shown yet, or the same one
        # still on screen) that has written nothing past its banner has done nothing yet;
        # a program still running after its dialog closed has hung.
        still_up = window is None or window in xdotool(
            "search", "--onlyvisible", "--name", "^%s$" % TITLE).stdout.split()
        proc.kill()
        proc.wait()
        out, err = program_output(out_path, err_path)
        written = out not in (b"", wt.BANNER.encode()) or err or temp_state() != before
        if not still_up:
            raise AssertionError("the program still ran 15 s after its dialog closed "
                                 "(stdout %r, stderr %r)" % (out, err))
        if written:
            raise AssertionError("the program, still in its dialog, had written: stdout %r, "
                                 "stderr %r, C:\\temp changed: %s" % (out, err,
                                                                   temp_state() != before))
        print("\n  (%s; running again)" % ("no dialog in 30 s" if window is None
                                           else "the dialog took no keys"), file=sys.stderr)
        return None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def run_dialog(args, steps, prepare=None):
    """Starts veldmark.exe, waits for its dialog, focuses it and performs the steps, each a
    ("type", text) or ("key", name). Returns (status, stdout bytes, stderr bytes).

    A run is tried again, up to 3 runs in all, only when it provably never got past the
    dialog: still running with no dialog shown after 30 s, or with its dialog still on screen
    15 s after the keys, and nothing written but the banner, C:\\temp unchanged. Before each
    run C:\\temp is removed and `prepare` (if any) sets up the test's state again."""
    out_path, err_path = os.path.join(WORK, "stdout"), os.path.join(WORK, "stderr")
    for _ in range(3):
        wt.reset_temp()
        if prepare:
            prepare()
        status = attempt(args, steps, out_path, err_path)
        if status is not None:
            break
    else:
        raise AssertionError("in 3 runs the dialog never appeared or never took the keys")
    out, err = program_output(out_path, err_path)
    return status, out, err


def summary(n):
    return "\n\u2705 Metadata for %d image(s) written to %s\n" % (n, wt.REPORT_WIN)


class DialogCases:
    """The same cases for whichever dialog the program manages to show."""

    def test_escape_cancels_and_touches_nothing(self):
        def earlier_report():
            os.makedirs(wt.TEMP)
            with open(wt.REPORT, "wb") as f:
                f.write(b"earlier report\r\n")
        status, out, err = run_dialog([], [("key", "Escape")], earlier_report)
        self.assertEqual((status, out, err), (0, wt.BANNER.encode(), b""))
        self.assertEqual(wt.read_report(), b"earlier report\r\n")
        if wt.slow_files():
            # The control for the count below: the dialog alone, which reads no file, must
            # show no worker thread, so that those seen there are the program's.
            runs, ahead, threads, _ = wt.take_in_flight()
            self.assertEqual(threads, 0, "the dialog alone made slow calls on other threads")

    def test_escape_creates_no_report_folder(self):
        status, out, err = run_dialog(["-a"], [("key", "Escape")])
        self.assertEqual((status, out, err), (0, wt.BANNER.encode(), b""))
        self.assertFalse(os.path.lexists(wt.TEMP))

    def test_typed_full_path_is_processed(self):
        path = wt.windows_path(self.geotiff)
        status, out, err = run_dialog(["-a"], [("type", path), ("key", "Return")])
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out.decode("utf-8"),
                         wt.BANNER + "[1/1] Processed n38w077 Ortho.TIF\n" + summary(1))
        self.assertEqual(wt.read_report(),
                         wt.report_bytes(wt.block(path, wt.expected_values(GEOTIFF))))

    def test_several_files_in_the_dialogs_order(self):
        folder = wt.windows_path(self.folder)
        status, out, err = run_dialog([], [("type", folder), ("key", "Return"),
                                           ("type", '"map.png" "n38w077 Ortho.TIF"'),
                                           ("key", "Return")])
        if wt.slow_files():
            runs, ahead, threads, most = wt.take_in_flight()
            print("\n  in flight (two files picked): %d of %d runs read files ahead, %d reading"
                  " threads, at most %d slow calls at once" % (ahead, runs, threads, most),
                  file=sys.stderr)
            self.assertGreater(ahead, 0, "the run given two files read neither ahead")
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out.decode("utf-8"), wt.BANNER + "[1/2] Processed map.png\n"
                         "[2/2] Processed n38w077 Ortho.TIF\n" + summary(2))
        self.assertEqual(wt.read_report(), wt.report_bytes(
            wt.block(folder + "\\map.png", wt.expected_values(PNG)) +
            wt.block(folder + "\\n38w077 Ortho.TIF", wt.expected_values(GEOTIFF))))

    @classmethod
    def prepare(cls):
        cls.folder = os.path.join(WORK, "pick")
        shutil.rmtree(cls.folder, ignore_errors=True)
        os.makedirs(cls.folder)
        cls.geotiff = os.path.join(cls.folder, "n38w077 Ortho.TIF")
        shutil.copy(os.path.join(wt.CORPUS, "images", GEOTIFF), cls.geotiff)
        shutil.copy(os.path.join(wt.CORPUS, "images", PNG), os.path.join(cls.folder, "map.png"))

    def setUp(self):
        wt.reset_temp()
        if wt.slow_files():
            wt.take_in_flight()  # what earlier tests left in the log is theirs

    def tearDown(self):
        wt.reset_temp()


class ItemDialog(DialogCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prepare()


class OlderDialogWhereTheItemDialogCannotBeCreated(DialogCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prepare()
        subprocess.run([wt.WRAPPER, "reg", "delete", ITEM_DIALOG_SERVER, "/f"], check=True,
                       capture_output=True, stdin=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        system32 = "C:\\windows\\system32\\comdlg32.dll"
        for value in (["/ve", "/d", system32], ["/v", "ThreadingModel", "/d", "Apartment"]):
            subprocess.run([wt.WRAPPER, "reg", "add", ITEM_DIALOG_SERVER] + value + ["/f"],
                           check=True, capture_output=True, stdin=subprocess.DEVNULL)


def check_display():
    """Fails the run unless xdotool is there (installed when missing) and DISPLAY names a
    server that answers: the one scripts/test_windows.sh started for this run's programs."""
    if not os.environ.get("DISPLAY"):
        sys.exit("dialog_test.py: DISPLAY must name the X server the dialog opens on")
    install = subprocess.run(["bash", "-c", 'source "$0" && ensure_packages xdotool',
                              os.path.join(wt.SOURCE, "scripts", "ensure_packages.sh")],
                             stdin=subprocess.DEVNULL)
    if install.returncode != 0:
        sys.exit("dialog_test.py: xdotool cannot be installed")
    if xdotool("getdisplaygeometry").returncode != 0:
        sys.exit("dialog_test.py: display %s does not answer" % os.environ["DISPLAY"])


if __name__ == "__main__":
    check_display()
    EXE, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(WORK, exist_ok=True)
    if len(sys.argv) > 3:
        if not os.environ.get("VELDMARK_JOBS"):
            sys.exit("dialog_test.py: slow files without VELDMARK_JOBS would test nothing more")
        wt.use_slow_files(sys.argv[3], WORK, WORK + ".slowfs.log")
    unittest.main(argv=sys.argv[:1], verbosity=2)
