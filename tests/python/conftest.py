"""Fixtures of the Python package's tests: the vcam binary and a real `vcam serve` process on a
socket of the test's own."""

import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

import vcam  # noqa: E402


def vcam_binary():
    """VCAM_BINARY, else the release build's vcam."""
    path = os.environ.get("VCAM_BINARY") or str(ROOT / "build/release/tools/vcam/vcam")
    if not os.access(path, os.X_OK):
        pytest.fail("no vcam binary at %s: build it (cmake --build build/release --target vcam) "
                    "or name it in VCAM_BINARY" % path)
    return path


class Server:
    """A `vcam serve` process; stop() ends it as Ctrl-C does and returns its exit status."""

    def __init__(self, socket_path):
        self.socket = str(socket_path)
        self.binary = vcam_binary()
        self.process = subprocess.Popen(
            [self.binary, "serve", "--socket", self.socket, "--quiet"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while True:
            try:
                vcam.list(self.socket, timeout=2)
                return
            except vcam.ServiceUnavailable:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("vcam serve did not come up: %s"
                                       % self.process.stderr.read().decode())
                time.sleep(0.05)

    def run(self, *args, **kwargs):
        """Runs a `vcam` command against this server."""
        return subprocess.run([self.binary, *args, "--connect", self.socket], capture_output=True,
                              timeout=30, check=True, **kwargs)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode


@pytest.fixture
def server(tmp_path):
    """A server of the test's own; at the end it must unload cleanly (exit status 0)."""
    serve = Server(tmp_path / "device")
    yield serve
    status = serve.stop()
    assert status == 0, "vcam serve ended with status %s" % status
