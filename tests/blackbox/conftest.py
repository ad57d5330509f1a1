"""Fixtures for black-box tests of the built agent binary: an agent in a temporary directory, a
cloud emulator over TLS, simulated SNMP UPSes, and a guard that kills agents a test left running."""
import json
import os
import signal
import socket
import shutil
import subprocess
import tempfile
import time

import pytest

from agent_support import SOURCE_DIR, Agent, _started, start_cloud


@pytest.fixture
def agent(tmp_path):
    return Agent(tmp_path)


@pytest.fixture
def cloud(tmp_path):
    emu = start_cloud(tmp_path, enrollment_codes=["CODE-1"], agents=[("agent-1", "client-1", "secret-1")])
    yield emu
    emu.stop()


@pytest.fixture(autouse=True)
def no_agent_left_running():
    """Kills any agent a test started and did not stop (a failing assertion, say)."""
    yield
    while _started:
        proc = _started.pop()
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=10)


@pytest.fixture
def snmp_upses():
    """Two simulated UPSes (scripts/demo-snmp) in a directory the simulator can read after it
    drops root privileges. Yields (directory, targets)."""
    root = tempfile.mkdtemp(prefix="ampvigil-snmp-")
    os.chmod(root, 0o755)
    script = str(SOURCE_DIR / "scripts" / "demo-snmp")
    out = subprocess.run([script, "start", root], capture_output=True, text=True, timeout=60, check=True)
    with open(os.path.join(root, "pid")) as f:
        pid = int(f.read())
    try:
        yield script, root, json.loads(out.stdout)
    finally:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        shutil.rmtree(root, ignore_errors=True)



@pytest.fixture
def snmp_fixture_targets():
    """One snmpsim process on loopback serving tests/fixtures/snmp/*.snmprec, each under the
    community of its file name, plus a UDP port that never answers. Yields a function that
    builds a target: target("ups-online"), target("not-ups"), target(None) for the silent one."""
    root = tempfile.mkdtemp(prefix="ampvigil-snmpfix-")
    os.chmod(root, 0o755)
    data, cache = os.path.join(root, "data"), os.path.join(root, "cache")
    os.mkdir(data)
    os.mkdir(cache)
    fixtures = SOURCE_DIR / "tests" / "fixtures" / "snmp"
    for f in fixtures.glob("*.snmprec"):
        shutil.copy(f, data)
    for d, _, files in os.walk(root):
        os.chmod(d, 0o777 if d == cache else 0o755)
        for f in files:
            os.chmod(os.path.join(d, f), 0o644)
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    user = ["--process-user=nobody", "--process-group=nogroup"] if os.getuid() == 0 else []
    proc = subprocess.Popen(["/usr/bin/snmpsimd", "--data-dir=" + data, "--cache-dir=" + cache,
                             "--agent-udpv4-endpoint=127.0.0.1:%d" % port, "--logging-method=null", *user],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            r = subprocess.run(["snmpget", "-v2c", "-c", "ups-online", "-t", "0.2", "-r", "0", "-Oqv",
                                "127.0.0.1:%d" % port, "1.3.6.1.2.1.1.5.0"], capture_output=True)
            if r.returncode == 0:
                break
            time.sleep(0.2)
        else:
            raise AssertionError("snmpsim did not start")

        def target(community, name=None):
            t = {"host": "127.0.0.1", "port": port if community else silent.getsockname()[1],
                 "community": community or "public"}
            if name:
                t["name"] = name
            return t
        yield target
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        silent.close()
        shutil.rmtree(root, ignore_errors=True)
