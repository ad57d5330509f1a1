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
