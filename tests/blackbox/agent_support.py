"""What the black-box tests share: the binary under test, a clean environment, an agent whose
files lie in a temporary directory, starting the emulator and the agent, waiting, and reading the
log and the emulator's record of requests."""
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import time

from cloud_emulator_support import CloudEmulator

BIN = os.environ.get("AMPVIGIL_BIN", str(pathlib.Path(__file__).resolve().parents[2] / "build/release/ampvigil"))
SOURCE_DIR = pathlib.Path(os.environ.get("AMPVIGIL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


def clean_env(**extra):
    """The process environment without the agent's own variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("UPS_") and k not in ("AMPVIGIL_LOG", "NO_COLOR", "SSL_CERT_FILE")}
    # Every peer of these tests is on loopback: never through a proxy the machine may configure.
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost,::1"
    env.update({k: str(v) for k, v in extra.items()})
    return env


class Agent:
    """Runs the binary with a configuration whose every path lies in a temporary directory."""

    def __init__(self, root: pathlib.Path):
        self.root = root
        self.config_path = root / "etc" / "config.json"
        self.log_dir = root / "log"
        self.identity_path = root / "etc" / "identity.json"
        self.buffer_path = root / "etc" / "buffer.db"

    def write_config(self, **values):
        doc = {
            "log_dir": str(self.log_dir),
            "identity_path": str(self.identity_path),
            "buffer_path": str(self.buffer_path),
        }
        doc.update(values)
        self.config_path.parent.mkdir(parents=True, exist_ok=True)
        self.config_path.write_text(json.dumps(doc))
        return self.config_path

    def run(self, *args, env=None, timeout=60, config=True, **kwargs):
        argv = [BIN]
        if config:
            if not self.config_path.exists():
                self.write_config()
            argv += ["--config", str(self.config_path)]
        argv += list(args)
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                              env=clean_env(**(env or {})), **kwargs)

    def log_files(self):
        return sorted(self.log_dir.glob("ampvigil.log.*")) if self.log_dir.exists() else []


def start_cloud(tmp_path, name="cloud", **kw):
    kw.setdefault("heartbeat_interval_s", 1)
    emu = CloudEmulator(tmp_path / name, **kw)
    emu.start()
    return emu


def enrolled(agent, cloud, **config):
    """Writes the identity of the emulator's pre-enrolled agent and a configuration for it."""
    agent.identity_path.parent.mkdir(parents=True, exist_ok=True)
    agent.identity_path.write_text(json.dumps(
        {"agent_id": "agent-1", "client_id": "client-1", "client_secret": "secret-1"}))
    agent.identity_path.chmod(0o600)  # as the agent writes it
    agent.write_config(cloud_url=cloud.url, **config)


_started = []


def start(agent, cloud, *args, env=None):
    e = clean_env(SSL_CERT_FILE=cloud.ca_file, **(env or {}))
    proc = subprocess.Popen([BIN, "--config", str(agent.config_path), *args, "run"], env=e,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _started.append(proc)
    return proc


def wait_for(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def log_lines(agent):
    lines = []
    for f in agent.log_files():
        lines += f.read_text().splitlines()
    return lines


def stop(proc, sig=signal.SIGINT, timeout=30):
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def paths(cloud):
    return [(r["method"], r["path"]) for r in cloud.requests()]


def ack_results(cloud):
    """Each acknowledged command's id with its status and result."""
    out = {}
    for a in cloud.acks():
        body = json.loads(a["body"]) if isinstance(a["body"], str) else a["body"]
        out[a["command_id"]] = (body["status"], body["result"])
    return out


def ingest_cycles(cloud):
    """For each ingest request, the number of heartbeats (cycles) sent before it."""
    cycles, beats = [], 0
    for method, path in paths(cloud):
        if path == "/v1/heartbeat":
            beats += 1
        elif path == "/v1/ingest":
            cycles.append(beats)
    return cycles


def outbox_size(agent):
    if not agent.buffer_path.exists():
        return 0
    try:
        with sqlite3.connect(agent.buffer_path) as db:
            return db.execute("SELECT COUNT(*) FROM outbox").fetchone()[0]
    except sqlite3.OperationalError:  # the agent has not created the table yet
        return 0

