"""What the SNMP fleet tests share: one snmpsim process serving many UPSes on one loopback port
(told apart by community, each with its own sysName), and a relay that puts a UPS behind a slower
path, on another loopback address, and can make it fall silent."""
import contextlib
import heapq
import os
import pathlib
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from agent_support import SOURCE_DIR, wait_for

PROFILE = SOURCE_DIR / "tests" / "fixtures" / "snmp" / "ups-online.snmprec"
SYSNAME_OID = "1.3.6.1.2.1.1.5.0"


def free_udp_port(host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


@contextlib.contextmanager
def snmpsim_fleet(count, name_format):
    """Serves `count` copies of the ups-online profile, UPS i under community "ups-%03d" % i and
    with sysName name_format % i (or name_format itself when it has no place for i, as cards that
    keep their factory name). Yields (port, communities)."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="ampvigil-fleet-"))
    os.chmod(root, 0o755)
    data, cache = root / "data", root / "cache"
    data.mkdir()
    cache.mkdir()
    records = [line for line in PROFILE.read_text().splitlines() if not line.startswith(SYSNAME_OID + "|")]
    communities = ["ups-%03d" % i for i in range(count)]
    name_of = (lambda i: name_format % i) if "%" in name_format else (lambda i: name_format)
    for i, community in enumerate(communities):
        lines = sorted(records + ["%s|4|%s" % (SYSNAME_OID, name_of(i))],
                       key=lambda r: [int(p) for p in r.split("|")[0].split(".")])
        (data / (community + ".snmprec")).write_text("\n".join(lines) + "\n")
    subprocess.run(["chmod", "-R", "a+rX", str(root)], check=True)
    os.chmod(cache, 0o777)
    port = free_udp_port()
    user = ["--process-user=nobody", "--process-group=nogroup"] if os.getuid() == 0 else []
    sim = subprocess.Popen(["/usr/bin/snmpsimd", "--data-dir=%s" % data, "--cache-dir=%s" % cache,
                            "--agent-udpv4-endpoint=127.0.0.1:%d" % port, "--logging-method=null", *user],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def answers():
            probe = subprocess.run(["snmpget", "-v2c", "-c", communities[-1], "-t", "1", "-r", "0", "-Oqv",
                                    "127.0.0.1:%d" % port, SYSNAME_OID], capture_output=True, text=True)
            return probe.returncode == 0 and name_of(count - 1) in probe.stdout
        wait_for(answers, timeout=120, what="snmpsim to answer")
        yield port, communities
    finally:
        sim.send_signal(signal.SIGTERM)
        try:
            sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
        shutil.rmtree(root, ignore_errors=True)


class DelayRelay:
    """Front ports on `host`, each forwarding to one upstream UDP endpoint and back, every datagram
    held for half of `delay` each way, as a distant site behind a VPN. A front made silent drops
    what it receives."""

    def __init__(self, upstream, fronts, delay, host="127.0.0.2"):
        self.upstream = upstream
        self.half = delay / 2
        self.pairs = []
        for _ in range(fronts):
            front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            front.bind((host, 0))
            back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            back.bind(("127.0.0.1", 0))
            self.pairs.append((front, back))
        self.ports = [f.getsockname()[1] for f, _ in self.pairs]
        self.host = host
        self.silent = set()
        self.asker = {}  # front index -> the agent's address
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def silence(self, indices):
        self.silent |= set(indices)

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        for f, b in self.pairs:
            f.close()
            b.close()

    def _run(self):
        owner = {}
        for i, (f, b) in enumerate(self.pairs):
            owner[f.fileno()] = (i, True)
            owner[b.fileno()] = (i, False)
        due, seq = [], 0
        while not self.stopping:
            timeout = 0.05 if not due else max(0.0, min(0.05, due[0][0] - time.monotonic()))
            ready, _, _ = select.select(list(owner), [], [], timeout)
            now = time.monotonic()
            for fd in ready:
                i, is_front = owner[fd]
                f, b = self.pairs[i]
                data, addr = (f if is_front else b).recvfrom(65536)
                if is_front:
                    if i in self.silent:
                        continue
                    self.asker[i] = addr
                    heapq.heappush(due, (now + self.half, seq, b, data, self.upstream))
                elif i in self.asker and i not in self.silent:
                    heapq.heappush(due, (now + self.half, seq, f, data, self.asker[i]))
                seq += 1
            while due and due[0][0] <= time.monotonic():
                _, _, sock, data, to = heapq.heappop(due)
                sock.sendto(data, to)


def delivered_per_tick(cloud):
    """The device uids of the telemetry each cycle delivered, one set per heartbeat in order:
    cycles are told apart by the tick's time stamp, which every item of the tick carries."""
    devices_by_tick = {}
    for t in cloud.telemetry():
        item = t["item"]
        if item["kind"] == 1:
            devices_by_tick.setdefault(item["ts_device"], set()).add(item["device_uid"])
    return [devices_by_tick.get(b["body"]["ts_device"], set()) for b in cloud.heartbeats()]
