"""The measuring side of bench/live_logs.sh (run there, inside its namespaces)."""
import http.client
import json
import os
import selectors
import socket
import subprocess
import sys
import time

pid, log, followers, rate, seconds = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                      int(sys.argv[4]), int(sys.argv[5]))
TICK = os.sysconf("SC_CLK_TCK")


def cpu(p):
    fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def kib(p, field):
    for line in open(f"/proc/{p}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def post(path, body=None, token=None):
    c = http.client.HTTPConnection("127.0.0.1", 80)
    headers = {"Authorization": "Bearer " + token} if token else {}
    c.request("POST", path, body=body, headers=headers)
    r = c.getresponse()
    return json.loads(r.read())["message"]


token = post("/api/v2/system/login", json.dumps({"username": "admin", "password": "bench-admin-pw"}))
if isinstance(token, dict):
    token = token.get("token", token)

sel = selectors.DefaultSelector()
socks = []
for _ in range(followers):
    ticket = post("/api/v2/services/logs/ticket", token=token)
    s = socket.create_connection(("127.0.0.1", 80))
    s.sendall(f"GET /api/v2/services/amqp/logs/live?lines=0&ticket={ticket} HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n\r\n".encode())
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    socks.append(s)

received = [0]


def drain(until):
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return
        for key, _ in sel.select(left):
            try:
                data = key.fileobj.recv(1 << 16)
            except BlockingIOError:
                continue
            received[0] += data.count(b"data: ")


def run(label, watched):
    """Writes `rate` lines a second for `seconds`; CPU and memory of `watched`."""
    received[0] = 0
    for p in watched:
        open(f"/proc/{p}/clear_refs", "w").write("5")
    before = sum(cpu(p) for p in watched)
    rss0 = sum(kib(p, "VmRSS") for p in watched)
    start = time.monotonic()
    with open(log, "a", buffering=1) as out:
        for i in range(rate * seconds):
            due = start + i / rate
            drain(due)
            out.write(f"{time.time():.6f} line {i} of the bench, as long as a real log line tends to be\n")
    drain(time.monotonic() + 1)
    used = sum(cpu(p) for p in watched) - before
    rss1 = sum(kib(p, "VmRSS") for p in watched)
    hwm = sum(kib(p, "VmHWM") for p in watched)
    print(f"{label}: CPU {used / seconds * 100:.1f}% of a core, RSS {rss0 / 1024:.1f} -> "
          f"{rss1 / 1024:.1f} MiB (peak {hwm / 1024:.1f} MiB), events received {received[0]} "
          f"of {rate * seconds * followers if label == 'service' else '-'}")
    return used


drain(time.monotonic() + 1)
service = run("service", [pid])
for s in socks:
    s.close()
tails = [subprocess.Popen(["tail", "-F", "-n", "0", log], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL) for _ in range(followers)]
time.sleep(1)
peer = run("tail -F x200", [t.pid for t in tails])
print(f"service / tail -F: {service / peer:.2f} of its CPU time" if peer > 0 else "tail -F used no CPU")
for t in tails:
    t.kill()
