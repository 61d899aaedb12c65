#!/usr/bin/python3
"""What serving the dashboard costs the streaming consumers: `vcam serve --http` with two
pattern feeders and four consumers, measured for a spell with nobody watching and a spell with
four viewers, each asking what the page asks (the status twice a second, every slot's preview
as fast as frames come). Prints a table of both spells, measured in the same run.

    bench/dashboard_viewers.py build/release/tools/vcam/vcam [SECONDS]
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

VCAM = sys.argv[1] if len(sys.argv) > 1 else "build/release/tools/vcam/vcam"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 20
VIEWERS = 4
ROUNDS = 2
CONSUMERS = ["rgb24:640x480@30,ch=0", "i420:640x480@30,ch=0", "rgb24:320x240@30,ch=1",
             "i420:352x288@15,ch=1"]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status(url):
    with urllib.request.urlopen(url + "api/status", timeout=10) as answer:
        return json.load(answer)


def viewer(url, stop, counts):
    """The page's traffic: the status every 500 ms, and each slot's next preview picture."""
    def previews(slot):
        after = 0
        while not stop.is_set():
            with urllib.request.urlopen("%sapi/preview/%d.jpg?after=%d" % (url, slot, after),
                                        timeout=10) as answer:
                answer.read()
                after = int(answer.headers.get("X-Frame", after))
            counts["pictures"] += 1

    threads = [threading.Thread(target=previews, args=(slot,)) for slot in range(4)]
    for t in threads:
        t.start()
    while not stop.wait(0.5):
        status(url)
        counts["status"] += 1
    for t in threads:
        t.join()


def spell(url, pid, viewers):
    stop = threading.Event()
    counts = {"pictures": 0, "status": 0}
    # The spell includes the viewers' arrival: the previews' consumers open inside it.
    before, cpu_before, start = status(url), cpu_seconds(pid), time.monotonic()
    threads = [threading.Thread(target=viewer, args=(url, stop, counts)) for _ in range(viewers)]
    for t in threads:
        t.start()
    time.sleep(SECONDS)
    after, cpu_after, end = status(url), cpu_seconds(pid), time.monotonic()
    pictures = counts["pictures"]
    stop.set()
    for t in threads:
        t.join()
    rows = []
    # Counts and the server's uptime come from the same snapshot.
    elapsed = after["server"]["uptime"] - before["server"]["uptime"]
    old = {c["pin"]: c for c in before["consumers"]}
    for c in after["consumers"]:
        o = old.get(c["pin"])
        if not o:
            continue
        rows.append((c["format"] + " %dx%d@%d ch%d" % (c["width"], c["height"], c["rate_asked"],
                                                       c["channel"]),
                     (c["delivered"] - o["delivered"]) / elapsed, c["dropped"] - o["dropped"]))
    return rows, (cpu_after - cpu_before) / (end - start), pictures / (end - start)


def main():
    folder = tempfile.mkdtemp(prefix="vcam-dashboard-bench-")
    socket = os.path.join(folder, "device")
    server = subprocess.Popen([VCAM, "serve", "--socket", socket, "--quiet", "--http", "0"],
                              stderr=subprocess.PIPE, text=True)
    url = None
    for line in server.stderr:
        found = re.search(r"dashboard at (http://\S+/)", line)
        if found:
            url = found.group(1)
            break
    threading.Thread(target=lambda: [None for _ in server.stderr], daemon=True).start()
    clients = [subprocess.Popen([VCAM, "feed", "pattern,name=Feed %d" % n, "--connect", socket,
                                 "--quiet"]) for n in range(2)]
    # Frames go to standard output, which goes nowhere: the disk plays no part.
    for spec in CONSUMERS:
        clients.append(subprocess.Popen([VCAM, "capture", spec + "=-", "--connect", socket,
                                         "--quiet"], stdout=subprocess.DEVNULL))
    try:
        time.sleep(5)  # every consumer running, its first frames past
        print("machine: %d processors, load %s" % (os.cpu_count(), open("/proc/loadavg").read().split()[:3]))
        print("%d s a spell, viewers arriving at its start; consumers' frames per second and frames dropped in the spell" % SECONDS)
        # Spells alternate, so that the machine's other load falls on both alike.
        results = []
        for _ in range(ROUNDS):
            results.append((0, spell(url, server.pid, 0)))
            results.append((VIEWERS, spell(url, server.pid, VIEWERS)))
        print()
        print("| spell | viewers | consumer | fps | dropped | server CPU | previews served/s |")
        print("|---|---|---|---|---|---|---|")
        for number, (viewers, (rows, cpu, pictures)) in enumerate(results, 1):
            for name, fps, dropped in sorted(rows):
                print("| %d | %d | %s | %.2f | %d | %.0f%% | %.1f |" % (
                    number, viewers, name, fps, dropped, cpu * 100, pictures))
    finally:
        for c in clients:
            c.send_signal(signal.SIGINT)
        for c in clients:
            c.wait(20)
        server.send_signal(signal.SIGINT)
        server.wait(30)
        subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
