"""A private upsd (Network UPS Tools) for the tests: dummy-ups drivers serving dump files from
tests/fixtures/nut, and upsd on a free loopback port, all in a temporary folder, unprivileged."""
import os
import pathlib
import pwd
import shutil
import signal
import socket
import subprocess
import time

from agent_support import SOURCE_DIR

UPSD = "/lib/nut/upsd"
DUMMY_UPS = "/lib/nut/dummy-ups"
FIXTURES = SOURCE_DIR / "tests" / "fixtures" / "nut"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ask(port, lines, host="127.0.0.1", timeout=5):
    """Sends the request lines to an upsd and returns every reply line up to each request's end."""
    out = []
    with socket.create_connection((host, port), timeout=timeout) as s:
        f = s.makefile("rwb")
        for line in lines:
            f.write((line + "\n").encode())
            f.flush()
            first = f.readline().decode().rstrip("\n")
            out.append(first)
            if first.startswith("BEGIN "):
                while True:
                    more = f.readline().decode().rstrip("\n")
                    out.append(more)
                    if more.startswith("END "):
                        break
    return out


class Upsd:
    """upsd with one dummy-ups per UPS: `upses` maps a UPS name to (fixture file, description)."""

    def __init__(self, root, upses, port=None):
        self.root = pathlib.Path(root)
        self.upses = upses
        self.port = port or free_port()
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.etc, self.state = self.root / "etc", self.root / "state"
        for d in (self.root, self.etc, self.state):
            d.mkdir(parents=True, exist_ok=True)
            os.chmod(d, 0o755)
        conf = []
        for name, (fixture, desc) in upses.items():
            dump = self.root / pathlib.Path(fixture).name
            shutil.copy(FIXTURES / fixture, dump)
            conf += ["[%s]" % name, "  driver = dummy-ups", "  port = %s" % dump, '  desc = "%s"' % desc]
        (self.etc / "ups.conf").write_text("\n".join(conf) + "\n")
        (self.etc / "upsd.conf").write_text("LISTEN 127.0.0.1 %d\nSTATEPATH %s\n" % (self.port, self.state))
        (self.etc / "upsd.users").write_text("[admin]\n  password = adminpass\n  instcmds = ALL\n")
        (self.etc / "nut.conf").write_text("MODE=standalone\n")
        for f in self.etc.iterdir():
            os.chmod(f, 0o640)
        self.env = dict(os.environ, NUT_CONFPATH=str(self.etc), NUT_STATEPATH=str(self.state),
                        NUT_ALTPIDPATH=str(self.state))

    def _run(self, argv):
        subprocess.run(argv, env=self.env, check=True, timeout=30, capture_output=True)

    def start_driver(self, name):
        self._run([DUMMY_UPS, "-a", name, "-u", self.user])

    def start_server(self):
        self._run([UPSD, "-u", self.user])
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                replies = ask(self.port, ["GET VAR %s ups.status" % n for n in self.upses])
                if all(r.startswith("VAR ") and '"WAIT"' not in r for r in replies):
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise AssertionError("upsd did not serve every UPS in time")

    def start(self):
        for name in self.upses:
            self.start_driver(name)
        self.start_server()
        return self

    def _kill(self, pidfile):
        path = self.state / pidfile
        if not path.exists():
            return
        try:
            pid = int(path.read_text().strip())
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                os.kill(pid, 0)
                time.sleep(0.05)
        except (ProcessLookupError, ValueError):
            pass
        path.unlink(missing_ok=True)

    def stop_driver(self, name):
        self._kill("dummy-ups-%s.pid" % name)

    def stop_server(self):
        self._kill("upsd.pid")

    def stop(self):
        self.stop_server()
        for name in self.upses:
            self.stop_driver(name)


def own_address():
    """An address of this host that is not a loopback address, or None: a peer there counts as
    another host for the agent's password rule."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.254", 9))
            address = s.getsockname()[0]
    except OSError:
        return None
    return None if address.startswith("127.") else address


class FakeUpsd:
    """A small upsd of the tests' own that records every line it receives. `behaviour` picks how
    it answers LIST VAR: "normal", "long-line", "endless", "garbage" or "silent"; `refuse` maps an
    instant command to the ERR code it answers; `tls` is (certificate, key) to offer STARTTLS."""

    UPS = "fake"
    VARS = {"ups.status": "OB DISCHRG", "battery.charge": "55", "ups.mfr": "Fakemaker", "ups.model": "F-1"}
    COMMANDS = ["beeper.enable", "beeper.disable", "test.battery.start.quick", "load.off"]

    def __init__(self, host="127.0.0.1", behaviour="normal", refuse=None, tls=None):
        import ssl
        import threading
        self.received = []
        self.behaviour = behaviour
        self.refuse = refuse or {}
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(*tls)
        self.listener = socket.create_server((host, 0))
        self.host, self.port = host, self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def lines(self):
        with self.lock:
            return list(self.received)

    def stop(self):
        self.stopping = True
        self.listener.close()

    def _accept(self):
        import threading
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        f = conn.makefile("rwb")
        try:
            while True:
                raw = f.readline()
                if not raw:
                    return
                line = raw.decode(errors="replace").rstrip("\r\n")
                with self.lock:
                    self.received.append(line)
                if line == "STARTTLS" and self.context:
                    f.write(b"OK STARTTLS\n")
                    f.flush()
                    conn = self.context.wrap_socket(conn, server_side=True)
                    f = conn.makefile("rwb")
                    continue
                reply = self._answer(line)
                if reply is None:  # silent: hold the connection and say nothing
                    time.sleep(60)
                    return
                f.write(reply)
                f.flush()
        except (OSError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _answer(self, line):
        words = line.split(" ")
        ups = self.UPS
        if line == "STARTTLS":
            return b"ERR FEATURE-NOT-CONFIGURED\n"
        if line == "LIST UPS":
            return ('BEGIN LIST UPS\nUPS %s "a fake UPS"\nEND LIST UPS\n' % ups).encode()
        if line == "LIST VAR " + ups:
            if self.behaviour == "silent":
                return None
            if self.behaviour == "long-line":
                return b"BEGIN LIST VAR " + ups.encode() + b"\nVAR " + b"x" * (1 << 20) + b"\n"
            if self.behaviour == "endless":
                body = "".join('VAR %s v.%d "%d"\n' % (ups, i, i) for i in range(20000))
                return ("BEGIN LIST VAR %s\n%s" % (ups, body)).encode()
            if self.behaviour == "garbage":
                return bytes(range(1, 256)) * 8 + b"\n"
            body = "".join('VAR %s %s "%s"\n' % (ups, k, v) for k, v in self.VARS.items())
            return ("BEGIN LIST VAR %s\n%sEND LIST VAR %s\n" % (ups, body, ups)).encode()
        if line == "LIST CMD " + ups:
            body = "".join("CMD %s %s\n" % (ups, c) for c in self.COMMANDS)
            return ("BEGIN LIST CMD %s\n%sEND LIST CMD %s\n" % (ups, body, ups)).encode()
        if words[0] in ("USERNAME", "PASSWORD"):
            return b"OK\n"
        if words[0] == "INSTCMD" and len(words) == 3:
            if words[2] in self.refuse:
                return ("ERR %s\n" % self.refuse[words[2]]).encode()
            return b"OK\n"
        if line == "LOGOUT":
            return b"OK Goodbye\n"
        return b"ERR UNKNOWN-COMMAND\n"
