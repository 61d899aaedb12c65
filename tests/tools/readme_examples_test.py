#!/usr/bin/python3
"""Runs every fenced `sh` command of the README's "Using vcam" section, as written.

Each command runs in a fresh folder of its own holding the inputs the examples name (made once
with ffmpeg, see INPUTS, and copied), with the built vcam first on PATH, so that no example
depends on what an earlier one wrote. Blocks whose commands talk to a server
(vcam feed, capture, list) get a `vcam serve` in the background unless they start one
themselves; a `vcam serve` command is started, checked to be up, and stopped at the end of its
block (or before the next one). Commands that need a display (ffplay, a browser) or a kernel
module are skipped and named. A command that fails stops the test with the command, its exit
status and its output.

Usage: readme_examples_test.py --readme README.md --vcam build/release/tools/vcam/vcam
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Inputs the examples may name: file name -> shell command that makes it in the current folder.
# Only the inputs some command names are made. Add a row when an example names a new input.
FFMPEG = "ffmpeg -v error -y -f lavfi -i"
INPUTS = {
    "photo.png": f"{FFMPEG} testsrc=size=640x480 -frames:v 1 photo.png",
    "photo.jpg": f"{FFMPEG} testsrc=size=640x480 -frames:v 1 photo.jpg",
    "logo.bmp": f"{FFMPEG} testsrc=size=200x100 -frames:v 1 -pix_fmt bgr24 logo.bmp",
    "circle.png": f"{FFMPEG} color=white:size=1000x500 -frames:v 1 circle.png",
    "in.mp4": f"{FFMPEG} testsrc=size=640x480:rate=25 -t 2 -pix_fmt yuv420p in.mp4",
    "movie.mp4": f"{FFMPEG} testsrc=size=640x480:rate=25 -t 2 -pix_fmt yuv420p movie.mp4",
    "clip.mp4": f"{FFMPEG} testsrc=size=640x480:rate=25 -t 2 -pix_fmt yuv420p clip.mp4",
    "clip.y4m": f"{FFMPEG} testsrc=size=320x240:rate=25 -t 2 -pix_fmt yuv420p clip.y4m",
    "clip.raw": f"{FFMPEG} testsrc=size=320x240:rate=30 -t 1 -f rawvideo -pix_fmt bgr24 clip.raw",
    # The custom idle picture: \DosDevices\D:\RazAzi\pelquin.bmp with `--drive D=./pictures`.
    "pictures": "mkdir -p pictures/RazAzi && "
                f"{FFMPEG} testsrc=size=160x120 -frames:v 1 -pix_fmt bgr24 pictures/RazAzi/pelquin.bmp",
    # settings.reg is the README's own example (its first ```reg block) when it has one.
    "settings.reg": "printf 'Windows Registry Editor Version 5.00\\r\\n\\r\\n"
                    "[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Corvalen\\\\Tavirel]\\r\\n"
                    "\"1280x720\"=dword:00000002\\r\\n\"PATH\"=\"D:\"\\r\\n' > settings.reg",
}

# Commands left out, and why: each needs something this machine does not have.
SKIPS = [
    (re.compile(r"\bffplay\b"), "needs a display (ffplay)"),
    (re.compile(r"\b(chromium|firefox|xdg-open)\b"), "needs a browser"),
    (re.compile(r"\bmodprobe\b|/dev/video"), "needs the v4l2loopback kernel module"),
]
SERVER_CLIENT = re.compile(r"(^|[|;&]\s*)vcam (feed|capture|list)\b")
SERVE = re.compile(r"^vcam serve\b")
TIMEOUT = 300


def section(readme, title):
    """The text of the level-2 section named title, up to the next level-2 heading."""
    start = readme.index("\n## " + title + "\n")
    end = readme.find("\n## ", start + 1)
    return readme[start:end if end != -1 else len(readme)]


def fenced_blocks(text, language):
    return [m.group(1) for m in re.finditer(r"^```" + language + r"\n(.*?)^```", text, re.M | re.S)]


def commands(block):
    """The block's commands: a line ending in \\ or | (before a comment) joins the next one."""
    result, current = [], []
    for line in block.splitlines():
        if not current and (not line.strip() or line.lstrip().startswith("#")):
            continue
        current.append(line)
        code = re.sub(r"\s+#.*$", "", line).rstrip()
        if not (code.endswith("\\") or code.endswith("|")):
            result.append("\n".join(current))
            current = []
    if current:
        result.append("\n".join(current))
    return result


def skip_reason(command):
    for pattern, reason in SKIPS:
        if pattern.search(command):
            return reason
    return None


class Failure(Exception):
    pass


def describe(command, status, out, err):
    def tail(text):
        text = text.decode(errors="replace") if isinstance(text, bytes) else text
        return text[-3000:]
    return (f"README command failed (exit status {status}):\n{command}\n"
            f"--- standard output (end) ---\n{tail(out)}\n--- standard error (end) ---\n{tail(err)}")


class Background:
    """A command left running: a server, or a command the README ends with &."""

    def __init__(self, command, folder, env, server):
        self.command = command
        self.server = server
        self.out = open(os.path.join(folder, f".bg-{id(self)}.out"), "w+b")
        self.err = open(os.path.join(folder, f".bg-{id(self)}.err"), "w+b")
        self.process = subprocess.Popen(["bash", "-c", command], cwd=folder, env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.out,
                                        stderr=self.err, start_new_session=True)

    def output(self):
        self.out.seek(0)
        self.err.seek(0)
        return self.out.read(), self.err.read()

    def check_running(self):
        status = self.process.poll()
        if status is not None:
            raise Failure(describe(self.command, status, *self.output()))

    def stop(self):
        """Ends it as Ctrl-C does; a server must end cleanly."""
        self.check_running()
        os.killpg(self.process.pid, signal.SIGINT)
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise Failure(describe(self.command + "  (did not end within 30 s of SIGINT)",
                                   None, *self.output()))
        if self.server and status not in (0, 130):
            raise Failure(describe(self.command + "  (at its Ctrl-C)", status, *self.output()))

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def wait_for_server(server, socket_path):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        server.check_running()
        if os.path.exists(socket_path):
            return
        time.sleep(0.05)
    raise Failure(describe(server.command + "  (no socket after 20 s)", None, *server.output()))


def fresh_folder(inputs):
    """A new folder beside inputs with a copy of everything in it."""
    fresh_folder.count += 1
    folder = os.path.join(os.path.dirname(inputs), f"command-{fresh_folder.count:03d}")
    shutil.copytree(inputs, folder, symlinks=True)
    return folder


fresh_folder.count = 0


def run_block(block, inputs, env, socket_path, log):
    cmds = commands(block)
    running = []  # Background objects of this block
    server = None
    try:
        if any(SERVER_CLIENT.search(c) for c in cmds) and not any(SERVE.match(c) for c in cmds):
            server = Background("vcam serve --quiet", fresh_folder(inputs), env, True)
            running.append(server)
            wait_for_server(server, socket_path)
        for command in cmds:
            reason = skip_reason(command)
            if reason:
                log.append(f"skipped ({reason}): {command}")
                continue
            if SERVE.match(command):
                if server:
                    server.stop()
                    running.remove(server)
                server = Background(command, fresh_folder(inputs), env, True)
                running.append(server)
                wait_for_server(server, socket_path)
                time.sleep(0.5)  # its start-up lines (the dashboard's address) are printed
                server.check_running()
                log.append(f"ran (in the background): {command}")
                continue
            stripped = re.sub(r"\s+#.*$", "", command).rstrip()
            if stripped.endswith("&") and not stripped.endswith("&&"):
                running.append(Background(stripped[:-1], fresh_folder(inputs), env, False))
                time.sleep(1)  # a feeder claims its slot
                running[-1].check_running()
                log.append(f"ran (in the background): {command}")
                continue
            started = time.monotonic()
            try:
                result = subprocess.run(["bash", "-o", "pipefail", "-c", command],
                                        cwd=fresh_folder(inputs),
                                        env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=TIMEOUT)
            except subprocess.TimeoutExpired as expired:
                raise Failure(describe(command + f"  (still running after {TIMEOUT} s)", None,
                                       expired.stdout or b"", expired.stderr or b""))
            if result.returncode != 0:
                raise Failure(describe(command, result.returncode, result.stdout, result.stderr))
            # An example that draws a warning (a settings file with a slip) is no example.
            if b"vcam: warning:" in result.stderr:
                raise Failure(describe(command + "  (warned)", 0, result.stdout, result.stderr))
            log.append(f"ran ({time.monotonic() - started:.1f} s): {command}")
        # Background feeders must still be running at the block's end; then the server is
        # stopped (which ends them: they lose their device).
        for item in running:
            if not item.server:
                item.check_running()
        for item in running:
            if item.server:
                item.stop()
    finally:
        for item in running:
            item.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--vcam", required=True)
    args = parser.parse_args()
    with open(args.readme, encoding="utf-8") as f:
        text = section(f.read(), "Using vcam")
    blocks = fenced_blocks(text, "sh")
    if not blocks:
        print("no sh blocks in the README's Using vcam section")
        return 1
    all_commands = [c for b in blocks for c in commands(b)]
    log = []
    with tempfile.TemporaryDirectory(prefix="vcam-readme-") as top:
        tools = os.path.join(top, "bin")
        runtime = os.path.join(top, "run")
        folder = os.path.join(top, "inputs")
        os.makedirs(folder)
        os.makedirs(tools)
        os.makedirs(runtime, mode=0o700)
        os.symlink(os.path.abspath(args.vcam), os.path.join(tools, "vcam"))
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ.get("PATH", ""),
                   XDG_RUNTIME_DIR=runtime)
        # The server's default socket is private to this run.
        socket_path = os.path.join(runtime, "vcam", "device")
        reg_blocks = fenced_blocks(text, "reg")
        for name, make in INPUTS.items():
            if not any(re.search(r"(?<![\w./-])(\./)?" + re.escape(name) + r"(?![\w-])", c)
                       for c in all_commands):
                continue
            if name == "settings.reg" and reg_blocks:
                with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                    f.write(reg_blocks[0])
                continue
            subprocess.run(["bash", "-c", make], cwd=folder, check=True)
        try:
            for block in blocks:
                run_block(block, folder, env, socket_path, log)
        except Failure as failure:
            print("\n".join(log))
            print(failure)
            return 1
    print("\n".join(log))
    skipped = sum(1 for line in log if line.startswith("skipped"))
    print(f"{len(log) - skipped} README commands ran, {skipped} skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
