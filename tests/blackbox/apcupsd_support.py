"""Peers for the apcupsd source: Debian's apcupsd (unpacked, never installed: it conflicts with
Network UPS Tools' client) run in a temporary folder with its SNMP driver pointed at snmpsim
serving an APC card recording; a reader of its network information server; and a fake server
that answers the way a broken or hostile one would."""
import fcntl
import glob
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from agent_support import BIN, SOURCE_DIR

FIXTURES = SOURCE_DIR / "tests" / "fixtures" / "apcupsd"
BUILD_DIR = pathlib.Path(os.environ.get("AMPVIGIL_BUILD_DIR", pathlib.Path(BIN).parent))


def apcupsd_binary():
    """The apcupsd program of Debian's package, unpacked once into the build tree."""
    root = BUILD_DIR / "peers" / "apcupsd"
    program = root / "sbin" / "apcupsd"
    if program.exists():
        return program
    root.parent.mkdir(parents=True, exist_ok=True)
    with open(root.parent / "apcupsd.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # xdist workers unpack it once between them
        if not program.exists():
            work = tempfile.mkdtemp(prefix="apcupsd-deb-", dir=root.parent)
            os.chmod(work, 0o755)  # apt's download user writes here
            r = subprocess.run(["apt-get", "download", "apcupsd"], cwd=work, capture_output=True, text=True,
                               timeout=300)
            debs = glob.glob(os.path.join(work, "apcupsd_*.deb"))
            assert debs, "apt-get download apcupsd failed: " + r.stderr
            unpacked = os.path.join(work, "root")
            subprocess.run(["dpkg", "-x", debs[0], unpacked], check=True, timeout=120)
            os.rename(unpacked, root)
            shutil.rmtree(work, ignore_errors=True)
    return program


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def nis_records(port, command=b"status", timeout=5.0):
    """The records a network information server answers, as (name, value) pairs."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(struct.pack(">H", len(command)) + command)
        data = b""
        records = []
        while True:
            while len(data) < 2:
                chunk = s.recv(4096)
                if not chunk:
                    raise ConnectionError("closed before the end record")
                data += chunk
            (length,) = struct.unpack(">H", data[:2])
            if length == 0:
                return records
            while len(data) < 2 + length:
                chunk = s.recv(4096)
                if not chunk:
                    raise ConnectionError("closed inside a record")
                data += chunk
            line = data[2:2 + length].decode().rstrip("\n")
            data = data[2 + length:]
            name, _, value = line.partition(":")
            records.append((name.strip(), value.strip()))


class ApcupsdPeer:
    """snmpsim serving a copy of a fixture recording, and apcupsd reading it over SNMP and
    serving it on a free port of loopback. Unprivileged: when the tests run as root, both run
    as nobody."""

    def __init__(self, recording="smx750i-online.snmprec", upsname="rack-ups"):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="ampvigil-apcupsd-"))
        self.data = self.root / "data"
        self.state = self.root / "state"
        for d in (self.data, self.root / "cache", self.state, self.state / "scripts"):
            d.mkdir(parents=True)
        self.served = self.data / "apc.snmprec"
        shutil.copy(FIXTURES / recording, self.served)
        # apccontrol is what apcupsd runs on every event: here it only logs.
        control = self.state / "scripts" / "apccontrol"
        control.write_text("#!/bin/sh\necho \"$@\" >> %s/apccontrol.log\nexit 0\n" % self.state)
        control.chmod(0o755)
        self.snmp_port = free_port(socket.SOCK_DGRAM)
        self.port = free_port()
        conf = self.state / "apcupsd.conf"
        conf.write_text("\n".join([
            "## apcupsd.conf v1.1 ##",
            "UPSNAME " + upsname,
            "UPSCABLE ether",
            "UPSTYPE snmp",
            "DEVICE 127.0.0.1:%d:APC_NOTRAP:apc" % self.snmp_port,
            "POLLTIME 1",
            "LOCKFILE %s" % self.state,
            "SCRIPTDIR %s" % (self.state / "scripts"),
            "PWRFAILDIR %s" % self.state,
            "NOLOGINDIR %s" % self.state,
            "EVENTSFILE %s" % (self.state / "events"),
            "STATFILE %s" % (self.state / "status"),
            "NETSERVER on",
            "NISIP 127.0.0.1",
            "NISPORT %d" % self.port,
            # Never shut anything down: the battery limits are out of reach.
            "BATTERYLEVEL 0",
            "MINUTES 0",
            "TIMEOUT 0",
            "",
        ]))
        for d, _, files in os.walk(self.root):
            os.chmod(d, 0o777)
            for f in files:
                p = os.path.join(d, f)
                os.chmod(p, 0o755 if f == "apccontrol" else 0o666)
        as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.getuid() == 0 else []
        user = ["--process-user=nobody", "--process-group=nogroup"] if os.getuid() == 0 else []
        self.snmpsim = subprocess.Popen(
            ["/usr/bin/snmpsimd", "--data-dir=%s" % self.data, "--cache-dir=%s" % (self.root / "cache"),
             "--agent-udpv4-endpoint=127.0.0.1:%d" % self.snmp_port, "--logging-method=null", *user],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.apcupsd = None
        try:
            self._wait_for_snmpsim()
            self.apcupsd = subprocess.Popen(
                [*as_nobody, str(apcupsd_binary()), "-b", "-f", str(conf), "-P", str(self.state / "apcupsd.pid")],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.wait_for_status(lambda s: s.startswith("ONLINE") or s.startswith("ONBATT"), what="apcupsd's first status")
        except BaseException:
            self.stop()
            raise

    def _wait_for_snmpsim(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            r = subprocess.run(["snmpget", "-v1", "-c", "apc", "-t", "0.2", "-r", "0", "-Oqv",
                                "127.0.0.1:%d" % self.snmp_port, "1.3.6.1.2.1.1.5.0"], capture_output=True)
            if r.returncode == 0:
                return
            time.sleep(0.2)
        raise AssertionError("snmpsim did not start")

    def records(self):
        return dict(nis_records(self.port))

    def wait_for_status(self, predicate, timeout=30, what="a status"):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if self.apcupsd is not None and self.apcupsd.poll() is not None:
                raise AssertionError("apcupsd exited: " + self.apcupsd.stdout.read())
            try:
                last = self.records()
                if predicate(last.get("STATUS", "")):
                    return last
            except OSError:
                pass
            time.sleep(0.2)
        raise AssertionError("timed out waiting for %s; last answer %r" % (what, last))

    def serve(self, recording):
        """Serves another fixture recording from now on (snmpsim reads the changed file)."""
        tmp = self.data / "next.tmp"
        shutil.copy(FIXTURES / recording, tmp)
        os.chmod(tmp, 0o666)
        os.replace(tmp, self.served)

    def pause_card(self, paused=True):
        """Stops (or resumes) snmpsim, so that apcupsd loses (or finds again) its UPS."""
        os.kill(self.snmpsim.pid, signal.SIGSTOP if paused else signal.SIGCONT)

    def stop(self):
        if self.snmpsim is not None and self.snmpsim.poll() is None:
            os.kill(self.snmpsim.pid, signal.SIGCONT)
        for proc in (self.apcupsd, self.snmpsim):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)


def frame(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack(">H", len(data)) + data


# A status answer as Debian's apcupsd 3.14.14 gave it (the recording in tests/fixtures/apcupsd).
GOOD_LINES = [
    "APC      : 001,019,0456\n", "DATE     : 2026-12-18 08:02:14 +0000  \n", "HOSTNAME : vm\n",
    "VERSION  : 3.14.14 (31 May 2016) debian\n", "UPSNAME  : fake-ups\n", "CABLE    : Ethernet Link\n",
    "DRIVER   : SNMP UPS Driver\n", "MODEL    : Smart-UPS 1500\n", "STATUS   : ONLINE \n",
    "LINEV    : 230.0 Volts\n", "LOADPCT  : 12.0 Percent\n", "BCHARGE  : 98.0 Percent\n",
    "TIMELEFT : 40.0 Minutes\n", "OUTPUTV  : 230.0 Volts\n", "BATTV    : 27.0 Volts\n",
    "LINEFREQ : 50.0 Hz\n", "STATFLAG : 0x05000008\n", "SERIALNO : FAKE0001\n",
    "END APC  : 2026-12-18 08:02:15 +0000  \n",
]


def good_answer():
    return b"".join(frame(l) for l in GOOD_LINES) + b"\x00\x00"


class FakeNis:
    """A network information server on a free port of loopback whose answer to every request is
    chosen by `mode` (changeable while it runs):
      good        a real status answer
      silent      accepts, reads the request, never answers and never closes
      garbage     an HTTP error page, then closes
      not_status  well-formed records that are no status answer (apcupsd's own answer to an
                  unknown command)
      too_long    a record claiming 60000 bytes
      endless     well-formed records forever, never the end record
      truncated   half of a real answer, then closes
      bad_units   a real answer whose LINEV is in Amps, a new value each time
      commlost    apcupsd having lost a UPS whose serial number it never read
      refuse      (not served: the port is closed)"""

    def __init__(self, mode="good"):
        self.mode = mode
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.requests = 0
        self.closed = threading.Event()
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        mode = self.mode
        try:
            conn.settimeout(10)
            request = conn.recv(64)
            self.requests += 1
            if mode == "good":
                conn.sendall(good_answer())
            elif mode == "silent":
                self.held.append(conn)  # kept open, never answered
                return
            elif mode == "garbage":
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            elif mode == "not_status":
                conn.sendall(frame("Invalid command\n\0") + b"\x00\x00")
            elif mode == "too_long":
                conn.sendall(struct.pack(">H", 60000) + b"x" * 100)
            elif mode == "endless":
                line = frame("NUMXFERS : 0\n")
                conn.sendall(frame(GOOD_LINES[0]))
                while not self.closed.is_set():
                    conn.sendall(line * 64)
            elif mode == "bad_units":
                lines = [l if not l.startswith("LINEV") else "LINEV    : %d.0 Amps\n" % self.requests
                         for l in GOOD_LINES]
                conn.sendall(b"".join(frame(l) for l in lines) + b"\x00\x00")
            elif mode == "commlost":
                lines = [l.replace("ONLINE", "COMMLOST") for l in GOOD_LINES if not l.startswith("SERIALNO")]
                conn.sendall(b"".join(frame(l) for l in lines) + b"\x00\x00")
            elif mode == "truncated":
                answer = good_answer()
                conn.sendall(answer[:len(answer) // 2])
            del request
        except OSError:
            pass
        try:
            conn.close()
        except OSError:
            pass

    def close(self):
        self.closed.set()
        self.listener.close()
        for c in self.held:
            try:
                c.close()
            except OSError:
                pass
