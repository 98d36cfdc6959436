"""Runs the built brevant program for the tests.

The program is copied into a fresh folder with its own brevant.ini (the
configuration file is the program's path with ".ini") and, when asked, a
demo term database made by brevant-termdb in its data folder. The paths
come from BREVANT_PROGRAM and BREVANT_TERMDB, which CTest sets.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

TERM = "2014-2015学年第2学期"  # the term of "--term 142"


def programs():
    program = os.environ.get("BREVANT_PROGRAM")
    termdb = os.environ.get("BREVANT_TERMDB")
    if not program or not termdb:
        raise unittest.SkipTest("BREVANT_PROGRAM and BREVANT_TERMDB are not set "
                                "(ctest sets them; see clients/python/README.md)")
    return program, termdb


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BrevantServer:
    """brevant on a free loopback port. settings: more lines of [客户端];
    demo_orders: make the demo term database of TERM with that many orders."""

    def __init__(self, settings="", demo_orders=None):
        program, termdb = programs()
        self.folder = tempfile.mkdtemp(prefix="brevant-py-")
        self.process = None
        try:
            shutil.copy(program, os.path.join(self.folder, "brevant"))
            port = free_port()
            with open(os.path.join(self.folder, "brevant.ini"), "w", encoding="utf-8") as f:
                f.write(f"[客户端]\nListenAddress=127.0.0.1\nPort={port}\n{settings}\n")
            if demo_orders is not None:
                subprocess.run([termdb, "--term", "142", "--demo", "--orders", str(demo_orders),
                                "--folder", os.path.join(self.folder, "data")],
                               check=True, stdout=subprocess.DEVNULL, timeout=120)
            self._log_path = os.path.join(self.folder, "stderr.log")
            with open(self._log_path, "wb") as log:
                self.process = subprocess.Popen(
                    [os.path.join(self.folder, "brevant"), "--headless"], cwd=self.folder,
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            self.port = self._wait_listening()
        except BaseException:
            self.stop()
            raise

    def log(self):
        with open(self._log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def _wait_listening(self, seconds=15):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            m = re.search(r"listening on .*, port ([0-9]+)", self.log())
            if m:
                return int(m.group(1))
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError(f"brevant did not start:\n{self.log()}")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
