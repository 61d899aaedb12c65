"""The dashboard of `vcam serve --http`: a real server process with real feeders and consumers,
its HTTP answers, and its page in headless Chromium."""
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

import pytest

VCAM = os.environ.get("VCAM_BINARY", "vcam")
# The pattern's colour bars, left to right (red, green, blue), at 75% level.
BARS = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0),
        (191, 0, 191), (191, 0, 0), (0, 0, 191)]


class Served:
    """`vcam serve --http` in a folder of its own, with feeders and consumers as processes."""

    def __init__(self, control=False):
        self.folder = tempfile.mkdtemp(prefix="vcam-dashboard-test-")
        self.socket = os.path.join(self.folder, "device")
        args = [VCAM, "serve", "--socket", self.socket, "--quiet", "--http", "127.0.0.1:0"]
        if control:
            args.append("--http-control")
        self.server = subprocess.Popen(args, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.url = None
        self.token = None
        ready = threading.Event()

        def read():
            for line in self.server.stderr:
                self.lines.append(line)
                found = re.search(r"dashboard at (http://\S+/)", line)
                if found:
                    self.url = found.group(1)
                    if not control:
                        ready.set()
                found = re.search(r"dashboard token ([0-9a-f]+)", line)
                if found:
                    self.token = found.group(1)
                    ready.set()
            ready.set()

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(30) or not self.url:
            self.close()
            raise AssertionError("vcam serve did not start its dashboard: " + "".join(self.lines))
        self.clients = []

    def start(self, *args):
        process = subprocess.Popen([VCAM, *args, "--connect", self.socket, "--quiet"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.clients.append(process)
        return process

    def run(self, *args):
        return subprocess.run([VCAM, *args, "--connect", self.socket, "--quiet"],
                              capture_output=True, text=True, timeout=60)

    def path(self, name):
        return os.path.join(self.folder, name)

    def status(self):
        with urllib.request.urlopen(self.url + "api/status", timeout=10) as answer:
            return json.load(answer)

    def wait_for(self, what, check, seconds=20):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            value = check()
            if value:
                return value
            time.sleep(0.2)
        raise AssertionError("timed out waiting for " + what)

    def close(self):
        for process in getattr(self, "clients", []):
            process.send_signal(signal.SIGINT)
        for process in getattr(self, "clients", []):
            process.wait(20)
        self.server.send_signal(signal.SIGINT)
        code = self.server.wait(30)
        shutil.rmtree(self.folder, ignore_errors=True)
        assert code == 0, "vcam serve exited with %d: %s" % (code, "".join(self.lines))
        assert "unloaded cleanly" in "".join(self.lines)


def request(url, method="GET", body=None, headers=None):
    """(status, body text) of one request; errors are answers too."""
    data = body if isinstance(body, (bytes, type(None))) else body.encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=15) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def bmp(width=160, height=120, bits=24, compression=0, magic=b"BM", pixels=None):
    """A picture file with the given header fields and enough pixel bytes for 160x120x3."""
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, 0, 0, 0, 0, 0)
    data = pixels if pixels is not None else bytes([40, 200, 90]) * (160 * 120)
    return magic + struct.pack("<IHHI", 14 + 40 + len(data), 0, 0, 54) + info + data


@pytest.fixture
def read_only():
    served = Served()
    yield served
    served.close()


@pytest.fixture
def control():
    served = Served(control=True)
    yield served
    served.close()


def test_read_only_server_answers_and_refuses(read_only):
    url = read_only.url
    port = url.rsplit(":", 1)[1].strip("/")
    cases = [
        # (method, path, headers, body, expected status, text in the body)
        ("GET", "", {}, None, 200, b"<title>vcam dashboard</title>"),
        ("GET", "dashboard.js", {}, None, 200, b"previewLoop"),
        ("GET", "api/status", {}, None, 200, b'"slots"'),
        ("GET", "no/such/page", {}, None, 404, b"no such page"),
        ("GET", "api/preview/4.jpg", {}, None, 404, b"slots are 0 to 3"),
        ("GET", "api/preview/0.jpg?after=x", {}, None, 400, b"frame number"),
        ("POST", "api/settings", {}, '{"sizes": {"1280x720": 2}}', 403, b"read-only"),
        # A page of another name that resolves here (DNS rebinding) gets nothing.
        ("GET", "api/status", {"Host": "attacker.example:" + port}, None, 421, b"host"),
    ]
    for method, path, headers, body, expected, text in cases:
        status, answer = request(url + path, method, body, headers)
        assert status == expected, (method, path, status, answer)
        assert text in answer, (method, path, answer)
    status = read_only.status()
    assert [s["slot"] for s in status["slots"]] == [0, 1, 2, 3]
    assert status["control"] is False
    # A new filter's list, the preferred size first, as the default settings decide.
    first = status["offered"][0]
    assert (first["format"], first["width"], first["height"]) == ("RGB24", 320, 240)
    assert {s["name"]: s["value"] for s in status["settings"]}["1280x720"] == 0


def test_changes_need_token_and_own_origin_and_checked_bodies(control):
    url, token = control.url, control.token
    own = {"X-Vcam-Token": token, "Content-Type": "application/json"}
    good = '{"sizes": {"640x360": 1}}'
    cases = [
        ({"Content-Type": "application/json"}, good, 403, b"token"),
        ({**own, "X-Vcam-Token": "0" * len(token)}, good, 403, b"token"),
        ({**own, "Origin": "http://evil.example"}, good, 403, b"own page"),
        (own, "{not json", 400, b"expected JSON"),
        (own, '{"sizes": {"999x1": 1}}', 400, b"no size"),
        (own, '{"sizes": {"640x360": 7, "160x120": 0}}', 400, b"0 (off)"),
        (own, "x" * (70 * 1024), 413, b""),
    ]
    for headers, body, expected, text in cases:
        status, answer = request(url + "api/settings", "POST", body, headers)
        assert status == expected, (headers, body[:40], status, answer)
        assert text in answer, answer
    # Nothing refused changed anything.
    settings = {s["name"]: s for s in control.status()["settings"]}
    assert not settings["640x360"]["set"] and not settings["160x120"]["set"]

    pictures = [
        (bmp(magic=b"PK"), 400, b"not a BMP"),
        (bmp(width=161), 400, b"160x120"),
        (bmp(height=-120), 400, b"bottom-up"),
        (bmp(bits=32), 400, b"bits"),
        (bmp(compression=3), 400, b"compressed"),
        (bmp()[:-1], 400, b"bytes or more"),
        (bmp(), 200, b"accepted"),
    ]
    for body, expected, text in pictures:
        status, answer = request(url + "api/idle-picture", "POST", body,
                                 {"X-Vcam-Token": token, "Content-Type": "application/octet-stream"})
        assert status == expected, (status, answer)
        assert text in answer, answer
    # The accepted picture is what a consumer of a free channel now sees: a pin created after
    # the upload loads it (the idle picture fills the frame, centred).
    out = control.path("idle.bmp")
    done = control.run("capture", "rgb24:160x120@10,ch=3=" + out, "--frames", "1")
    assert done.returncode == 0, done.stderr
    with open(out, "rb") as picture:
        data = picture.read()
    offset = struct.unpack_from("<I", data, 10)[0]
    middle = offset + (60 * 160 + 80) * 3
    assert abs(data[middle] - 40) <= 2 and abs(data[middle + 1] - 200) <= 2 \
        and abs(data[middle + 2] - 90) <= 2, data[middle:middle + 3]


# ---- The page in Chromium ------------------------------------------------------------------------

def chromium(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1500,1300",
                 "--user-data-dir=" + profile]:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


@pytest.fixture
def browser():
    if not (os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/chromedriver")):
        pytest.fail("chromium and chromium-driver are not installed (scripts/setup.sh installs them)")
    profile = tempfile.mkdtemp(prefix="vcam-chromium-")
    driver = chromium(profile)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def canvas_pixels(driver, slot, points):
    return driver.execute_script(
        "const c = document.getElementById('preview-' + arguments[0]).getContext('2d');"
        "return arguments[1].map(([x, y]) => Array.from(c.getImageData(x, y, 1, 1).data));",
        slot, points)


def delivered(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#consumers tbody tr'))"
        ".map(r => Number(r.querySelector('.delivered').textContent));")


def test_page_shows_slots_preview_consumers_and_takes_settings(control, browser):
    control.start("feed", "pattern,name=Bars")
    control.start("capture", "rgb24:640x480@30=" + control.path("a.bmp"))
    control.start("capture", "i420:176x144@15,ch=0=" + control.path("b.y4m"))
    control.wait_for("two consumers", lambda: len(control.status()["consumers"]) == 2)

    browser.get(control.url + "#token=" + control.token)
    name = lambda: browser.execute_script(
        "return document.querySelector('#slot-0 [data-field=name]').textContent;")
    control.wait_for("the feeder's name on the page", lambda: name() == "Bars")

    # Pictures come at 5 a second or more, and show the pattern's bars at their centres (the
    # sweeping white bar covers at most one of them at a time).
    frames = lambda: browser.execute_script("return window.vcamPreviewFrames[0];")
    control.wait_for("a first preview", lambda: frames() > 2)
    first, start = frames(), time.monotonic()
    time.sleep(3)
    rate = (frames() - first) / (time.monotonic() - start)
    assert rate >= 5, rate
    points = [[int(320 * (bar + 0.5) / 7), 120] for bar in range(7)]
    for attempt in range(3):
        seen = canvas_pixels(browser, 0, points)
        matching = sum(all(abs(p[i] - want[i]) <= 40 for i in range(3))
                       for p, want in zip(seen, BARS))
        if matching >= 6:
            break
        time.sleep(0.5)
    assert matching >= 6, seen

    # The consumers' counts rise.
    control.wait_for("two consumer rows", lambda: len(delivered(browser)) == 2)
    before = delivered(browser)
    control.wait_for("rising counts",
                     lambda: all(a > b for a, b in zip(delivered(browser), before)))

    # A change without the token is refused, from the page itself.
    refused = browser.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/api/settings', {method: 'POST', headers: {'Content-Type': 'application/json'},"
        " body: JSON.stringify({sizes: {'1280x720': 2}})}).then(r => done(r.status));")
    assert refused == 403
    assert control.run("capture", "rgb24:1280x720=" + control.path("hd.bmp"),
                       "--frames", "1").returncode == 2

    # Through the page's own controls with the token: the next filter offers 1280x720 first.
    from selenium.webdriver.support.ui import Select
    control.wait_for("the settings' controls",
                     lambda: browser.find_elements("css selector", "select[data-size='1280x720']"))
    Select(browser.find_element("css selector", "select[data-size='1280x720']")).select_by_value("2")
    browser.find_element("id", "apply").click()
    control.wait_for("the change's answer", lambda: browser.find_element(
        "id", "control-result").text == "done")
    first_offered = lambda: browser.execute_script(
        "const r = document.querySelector('#offered tbody tr');"
        "return r ? r.children[1].textContent + ' ' + r.children[2].textContent : '';")
    control.wait_for("1280x720 offered first", lambda: first_offered() == "RGB24 1280x720")
    done = control.run("capture", "rgb24:1280x720=" + control.path("hd.bmp"), "--frames", "1")
    assert done.returncode == 0, done.stderr
