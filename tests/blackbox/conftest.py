"""Fixtures for black-box tests of the built agent binary: an agent in a temporary directory, a
cloud emulator over TLS, simulated SNMP UPSes, and a guard that kills agents a test left running."""
import json
import os
import signal
import shutil
import subprocess
import tempfile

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

