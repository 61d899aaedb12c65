#!/usr/bin/python3
"""Takes the README's picture of the dashboard: `vcam serve --http` with two pattern feeders and
four consumers, the page loaded in headless Chromium for a few seconds, then a screenshot.

    scripts/dashboard_screenshot.py [VCAM] [OUT.png]
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

VCAM = sys.argv[1] if len(sys.argv) > 1 else "build/release/tools/vcam/vcam"
OUT = sys.argv[2] if len(sys.argv) > 2 else "docs/dashboard.png"

folder = tempfile.mkdtemp(prefix="vcam-shot-")
socket = os.path.join(folder, "device")
server = subprocess.Popen([VCAM, "serve", "--socket", socket, "--quiet", "--http", "0",
                           "--http-control"], stderr=subprocess.PIPE, text=True)
url = None
for line in server.stderr:
    found = re.search(r"dashboard at (http://\S+/)", line)
    if found:
        url = found.group(1)
        break
# The browser starts and loads the page first: its own start-up, heavy on a small machine, is
# over before the consumers run.
profile = tempfile.mkdtemp(prefix="vcam-chromium-")
options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--hide-scrollbars", "--window-size=1450,1500", "--user-data-dir=" + profile]:
    options.add_argument(flag)
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
driver.get(url)
time.sleep(2)
clients = []
for args in [["feed", "pattern,name=Studio A"], ["feed", "pattern,name=Studio B,slot=2"],
             ["capture", "rgb24:640x480@30=-"], ["capture", "i420:640x480@30=-"],
             ["capture", "rgb24:320x240@15,ch=2=-"], ["capture", "i420:176x144@10,ch=1=-"]]:
    clients.append(subprocess.Popen([VCAM, *args, "--connect", socket, "--quiet"],
                                    stdout=subprocess.DEVNULL))
try:
    time.sleep(12)  # a few seconds of sparkline, and rates settled
    driver.save_screenshot(OUT)
    print("wrote", OUT)
finally:
    driver.quit()
    for c in clients:
        c.send_signal(signal.SIGINT)
    for c in clients:
        c.wait(20)
    server.send_signal(signal.SIGINT)
    server.wait(30)
    shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(profile, ignore_errors=True)
