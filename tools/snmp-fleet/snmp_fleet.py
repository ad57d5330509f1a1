"""Simulated SNMP fleets on loopback, shared by the black-box tests and the benches: one snmpsim
process serving many UPSes on one port (told apart by community, each with its own sysName), a
relay that puts UPSes behind a slower path on another loopback address and can make them fall
silent, and the stop of a child process with a grace period."""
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

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROFILE = ROOT / "tests" / "fixtures" / "snmp" / "ups-online.snmprec"
SYSNAME_OID = "1.3.6.1.2.1.1.5.0"


def stop_process(proc, sig=signal.SIGTERM, grace=10, group=False):
    """Asks `proc` to stop with `sig`, and kills it when it has not stopped within `grace` seconds.
    `group`: the signals go to its whole process group (one started with start_new_session), so
    that a program run under a wrapper (a profiler) stops with it."""
    send = (lambda s: os.killpg(proc.pid, s)) if group else proc.send_signal
    send(sig)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        send(signal.SIGKILL)
        proc.wait()
    if group:
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # whatever the wrapper left behind
        except ProcessLookupError:
            pass


def free_udp_port(host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


@contextlib.contextmanager
def snmpsim_fleet(count, name_format, profile=PROFILE, timeout=120):
    """Serves `count` copies of `profile`, UPS i under community "ups-%03d" % i and with sysName
    name_format % i (or name_format itself when it has no place for i, as cards that keep their
    factory name). Yields (port, communities) once the last UPS answers."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="ampvigil-fleet-"))
    os.chmod(root, 0o755)
    data, cache = root / "data", root / "cache"
    data.mkdir()
    cache.mkdir()
    records = [line for line in profile.read_text().splitlines() if not line.startswith(SYSNAME_OID + "|")]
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
        deadline = time.monotonic() + timeout
        while True:
            probe = subprocess.run(["snmpget", "-v2c", "-c", communities[-1], "-t", "1", "-r", "0", "-Oqv",
                                    "127.0.0.1:%d" % port, SYSNAME_OID], capture_output=True, text=True)
            if probe.returncode == 0 and name_of(count - 1) in probe.stdout:
                break
            if sim.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("snmpsim did not answer within %d s (exit status %s)" % (timeout, sim.poll()))
            time.sleep(0.1)
        yield port, communities
    finally:
        stop_process(sim)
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
