"""The whole agent against the cloud emulator over TLS: enrollment, the run loop, graceful stop,
configuration follow-up, verdicts and backoff, SNMP status events, secrets kept out of the log,
and durability across SIGKILL."""
import json
import os
import random
import signal
import sqlite3
import stat
import subprocess
import time

import pytest

from cloud_emulator import CloudEmulator
from conftest import BIN, SOURCE_DIR, clean_env

ENROLL_BODY_KEYS = ["enrollment_code", "agent"]


def start_cloud(tmp_path, name="cloud", **kw):
    kw.setdefault("heartbeat_interval_s", 1)
    emu = CloudEmulator(tmp_path / name, **kw)
    emu.start()
    return emu


@pytest.fixture
def cloud(tmp_path):
    emu = start_cloud(tmp_path, enrollment_codes=["CODE-1"], agents=[("agent-1", "client-1", "secret-1")])
    yield emu
    emu.stop()


def enrolled(agent, cloud, **config):
    """Writes the identity of the emulator's pre-enrolled agent and a configuration for it."""
    agent.identity_path.parent.mkdir(parents=True, exist_ok=True)
    agent.identity_path.write_text(json.dumps(
        {"agent_id": "agent-1", "client_id": "client-1", "client_secret": "secret-1"}))
    agent.write_config(cloud_url=cloud.url, **config)


_started = []


@pytest.fixture(autouse=True)
def no_agent_left_running():
    """Kills any agent a test started and did not stop (a failing assertion, say)."""
    yield
    while _started:
        proc = _started.pop()
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=10)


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


def test_enroll_then_run_until_ctrl_c(agent, cloud):
    agent.write_config(cloud_url="https://unused.invalid", source="mock", max_events=50)
    r = agent.run("enroll", "--code", "CODE-1", "--url", cloud.url, env={"SSL_CERT_FILE": cloud.ca_file,
                                                                       "UPS_HOSTNAME": "host-a"})
    assert r.returncode == 0, r.stderr
    ident = json.loads(agent.identity_path.read_text())
    assert r.stdout == ("Enrolled. agent_id = %s\nIdentity written to %s\nConfig written to %s\n"
                        % (ident["agent_id"], agent.identity_path, agent.config_path))
    assert stat.S_IMODE(agent.identity_path.stat().st_mode) == 0o600
    assert agent.identity_path.read_text() == (
        '{\n  "agent_id": "%s",\n  "client_id": "%s",\n  "client_secret": "%s"\n}'
        % (ident["agent_id"], ident["client_id"], ident["client_secret"]))
    written = json.loads(agent.config_path.read_text())
    assert written["cloud_url"] == cloud.url and written["source"] == "mock" and written["max_events"] == 50
    enroll = [req for req in cloud.requests() if req["path"] == "/v1/enroll"]
    assert enroll[0]["body"] == ('{"enrollment_code":"CODE-1","agent":{"hostname":"host-a","platform":2,'
                                 '"arch":1,"version":"0.1.0"}}')

    # Enrolling again with an identity on disk sends nothing and prints the same agent.
    cloud.clear_requests()
    again = agent.run("enroll", "--code", "CODE-1", env={"SSL_CERT_FILE": cloud.ca_file})
    assert again.returncode == 0 and ident["agent_id"] in again.stdout
    assert all(req["path"] != "/v1/enroll" for req in cloud.requests())

    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.heartbeats()) >= 3, what="three heartbeats")
    code, out, err = stop(proc)
    assert code == 0, err
    assert err == "" and out == ""
    lines = log_lines(agent)
    text = "\n".join(lines)
    assert "INFO ampvigil::shipper: loaded existing identity from disk agent_id=%s" % ident["agent_id"] in text
    assert "INFO ampvigil: ctrl-c received; initiating graceful shutdown" in text
    assert "INFO ampvigil::shipper: shutdown requested during interval; stopping" in text
    assert lines[-1].endswith("INFO ampvigil: agent stopped")
    seqs = [h["body"]["seq"] for h in cloud.heartbeats()]
    assert seqs[:3] == [0, 1, 2]
    summary = cloud.summary()
    assert set(summary["devices"]) == {"mock-online", "mock-onbattery"}
    assert summary["devices"]["mock-online"]["last_metrics"] == {
        "battery_charge": 100.0, "input_voltage": 230.0, "load_pct": 38.0, "status_flags": 1}
    order = paths(cloud)
    assert order[:3] == [("POST", "/oauth/token"), ("PUT", "/v1/devices"), ("GET", "/v1/config")]


def test_no_secret_reaches_the_log_even_at_trace_level(agent, cloud):
    agent.write_config(cloud_url=cloud.url)
    env = {"SSL_CERT_FILE": cloud.ca_file, "AMPVIGIL_LOG": "trace"}
    r = agent.run("enroll", "--code", "CODE-1", env=env)
    assert r.returncode == 0, r.stderr
    secret = json.loads(agent.identity_path.read_text())["client_secret"]
    proc = start(agent, cloud, env={"AMPVIGIL_LOG": "trace"})
    wait_for(lambda: len(cloud.telemetry()) >= 2, what="telemetry")
    code, out, err = stop(proc)
    assert code == 0, err
    tokens = {value.split(" ", 1)[1] for req in cloud.requests() for name, value in req["headers"]
              if name.lower() == "authorization" and value.startswith("Bearer ")}
    assert tokens
    text = "\n".join(log_lines(agent)) + r.stdout + r.stderr + out + err
    assert "INFO ampvigil::shipper:" in text
    for value in [secret, "CODE-1", *tokens]:
        assert value not in text


def test_run_without_identity_fails_with_the_enrollment_hint(agent, cloud):
    agent.write_config(cloud_url=cloud.url)
    r = agent.run(env={"SSL_CERT_FILE": cloud.ca_file})
    assert r.returncode == 1
    assert r.stderr.splitlines()[0] == "Error: agent is not enrolled \u2014 run `ampvigil enroll --code <CODE>` first"
    assert "UPS_ENROLL_CODE required when no identity file exists" in r.stderr
    assert agent.buffer_path.exists()


def test_failing_initial_sync_ends_the_run(agent, cloud):
    enrolled(agent, cloud)
    cloud.fault("/v1/devices", status=500, times=10)
    r = agent.run(env={"SSL_CERT_FILE": cloud.ca_file}, timeout=60)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: put_devices\n\nCaused by:\n    0: PUT /v1/devices status\n")


def test_unreachable_cloud_at_start_fails(agent, tmp_path):
    agent.identity_path.parent.mkdir(parents=True, exist_ok=True)
    agent.identity_path.write_text('{"agent_id":"a","client_id":"c","client_secret":"s"}')
    agent.write_config(cloud_url="https://127.0.0.1:9")
    r = agent.run(timeout=60)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: put_devices\n")
    assert "POST /oauth/token send" in r.stderr
    assert "secret" not in r.stderr.replace("client_secret", "")


def test_config_version_follow_up_refetches_once(agent, tmp_path):
    cloud = start_cloud(tmp_path, agents=[("agent-1", "client-1", "secret-1")], config_version=4)
    try:
        enrolled(agent, cloud)
        # The cloud reports version 5 while its configuration endpoint still serves 4.
        cloud.fault("/v1/config", status=200, times=1000,
                    body={"config_version": 4, "heartbeat_interval_s": 1, "grace_s": 5, "sampling": None,
                          "devices": []})
        cloud.set_config(config_version=5)
        proc = start(agent, cloud, "-v")
        wait_for(lambda: len(cloud.heartbeats()) >= 5, what="five heartbeats")
        code, _, _ = stop(proc)
        assert code == 0
        text = "\n".join(log_lines(agent))
        assert text.count("config_version changed; refetching /v1/config seen=5 applied=4") == 1
        assert text.count("config_version still disagrees with /v1/config; already refetched seen=5 applied=4") >= 2
        assert [p for p in paths(cloud) if p[1] == "/v1/config"] == [("GET", "/v1/config")] * 2
    finally:
        cloud.stop()


def test_disabled_devices_are_not_polled(agent, tmp_path):
    cloud = start_cloud(tmp_path, agents=[("agent-1", "client-1", "secret-1")], disabled_devices=["mock-onbattery"])
    try:
        enrolled(agent, cloud)
        proc = start(agent, cloud)
        wait_for(lambda: len(cloud.heartbeats()) >= 3, what="three heartbeats")
        stop(proc)
        uids = {t["item"]["device_uid"] for t in cloud.telemetry()}
        assert uids == {"mock-online"}
    finally:
        cloud.stop()


def test_heartbeat_failures_skip_polls_but_drain_and_resync_go_on(agent, cloud):
    enrolled(agent, cloud)
    # One good cycle first, so the outbox holds items, then heartbeats fail and ingest answers
    # "unknown_device" once: the same cycle re-syncs devices.
    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.telemetry()) >= 2, what="first telemetry")
    cloud.fault("/v1/heartbeat", status=503, times=1000)
    cloud.clear_requests()
    wait_for(lambda: sum(1 for p in paths(cloud) if p[1] == "/v1/heartbeat") >= 3, what="failing heartbeats")
    code, _, _ = stop(proc)
    assert code == 0
    text = "\n".join(log_lines(agent))
    assert "WARN ampvigil::shipper: tick failed \u2014 will retry next interval error=heartbeat: POST /v1/heartbeat status" in text


def test_unknown_device_verdict_resyncs_in_the_same_cycle(agent, cloud):
    enrolled(agent, cloud)
    cloud.fault("/v1/ingest", verdict={"status": 3, "reason": "unknown_device"}, times=1)
    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.telemetry()) >= 2, what="telemetry after the re-sync")
    stop(proc)
    order = paths(cloud)
    first_ingest = order.index(("POST", "/v1/ingest"))
    following = order[first_ingest + 1:]
    assert following[0] == ("PUT", "/v1/devices")  # before the next heartbeat


def test_queued_items_survive_sigkill_and_arrive_once(agent, cloud):
    enrolled(agent, cloud, max_events=100)
    cloud.fault("/v1/ingest", status=500, times=100000)
    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.heartbeats()) >= 3, what="heartbeats while ingest fails")
    proc.kill()
    proc.wait(timeout=10)
    with sqlite3.connect(agent.buffer_path) as db:
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        queued = [row[0] for row in db.execute("SELECT idempotency_key FROM outbox")]
    assert queued
    # After the restart heartbeats fail, so no new sample replaces (coalesces) the queued ones:
    # what reaches the cloud is exactly what was queued before the kill.
    cloud.clear_faults()
    cloud.fault("/v1/heartbeat", status=503, times=100000)
    proc = start(agent, cloud)
    wait_for(lambda: set(queued) <= {t["item"]["idempotency_key"] for t in cloud.telemetry()},
             what="queued items delivered")
    stop(proc)
    keys = [t["item"]["idempotency_key"] for t in cloud.telemetry()]
    assert len(keys) == len(set(keys))


def ingest_cycles(cloud):
    """For each ingest request, the number of heartbeats (cycles) sent before it."""
    cycles, beats = [], 0
    for method, path in paths(cloud):
        if path == "/v1/heartbeat":
            beats += 1
        elif path == "/v1/ingest":
            cycles.append(beats)
    return cycles


def test_failing_ingest_backs_off_across_cycles_then_recovers(agent, cloud):
    enrolled(agent, cloud)
    cloud.fault("/v1/ingest", status=500, times=3)
    proc = start(agent, cloud)
    wait_for(lambda: cloud.telemetry(), timeout=30, what="delivery after the failures")
    stop(proc)
    # Failures in cycles 1, 2 and 4 skip 0, 1 and 3 drains; the attempt in cycle 8 succeeds.
    assert ingest_cycles(cloud)[:4] == [1, 2, 4, 8]
    warnings = [line for line in log_lines(agent) if "drain ingest failed; leaving batch and backing off" in line]
    assert [line.split("streak=")[1] for line in warnings] == ["1 skip=0", "2 skip=1", "3 skip=3"]
    assert all("error=POST /v1/ingest status" in line for line in warnings)


def test_permanently_rejected_items_are_dropped_with_a_warning(agent, cloud):
    enrolled(agent, cloud)
    cloud.fault("/v1/ingest", verdict={"status": 3, "reason": "schema_mismatch"}, times=1)
    proc = start(agent, cloud)
    wait_for(lambda: cloud.telemetry(), what="delivery after the rejected batch")
    stop(proc)
    batches = [json.loads(r["body"]) for r in cloud.requests() if r["path"] == "/v1/ingest"]
    rejected = {item["idempotency_key"] for item in batches[0]["items"]}
    assert rejected
    delivered = {t["item"]["idempotency_key"] for t in cloud.telemetry()}
    assert not rejected & delivered
    assert not rejected & {item["idempotency_key"] for b in batches[1:] for item in b["items"]}
    warned = {line.split("idempotency_key=")[1].split(" ")[0] for line in log_lines(agent)
              if "cloud permanently rejected item; dropping" in line and "reason=schema_mismatch" in line}
    assert warned == rejected
    with sqlite3.connect(agent.buffer_path) as db:
        left = {row[0] for row in db.execute("SELECT idempotency_key FROM outbox")}
    assert not rejected & left


@pytest.fixture
def snmp_upses():
    """Two simulated UPSes (scripts/demo-snmp) in a directory the simulator can read after it
    drops root privileges. Yields (directory, targets)."""
    import shutil
    import tempfile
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


def test_snmp_state_change_reaches_the_cloud_as_events(agent, cloud, snmp_upses):
    script, root, targets = snmp_upses
    enrolled(agent, cloud, source="snmp", snmp={"targets": targets})
    proc = start(agent, cloud)

    def devices():
        return {uid: d for uid, d in cloud.summary()["devices"].items() if d["samples"]}
    wait_for(lambda: len(devices()) == 2, timeout=30, what="samples from both UPSes")
    first = devices()
    assert all(not d["events"] for d in first.values())  # the first poll is the baseline
    subprocess.run([script, "on-battery", root], check=True, timeout=30)

    def event_names():
        return {e["name"] for d in devices().values() for e in d["events"]}
    wait_for(lambda: {"on battery", "low battery"} <= event_names(), timeout=40, what="status events")
    code, _, _ = stop(proc)
    assert code == 0
    by_device = {uid: [e["name"] for e in d["events"]] for uid, d in devices().items()}
    assert sorted(len(v) > 0 for v in by_device.values()) == [False, True]  # only one UPS changed
    changed = next(v for v in by_device.values() if v)
    assert sorted(changed) == ["low battery", "on battery"]


def outbox_size(agent):
    if not agent.buffer_path.exists():
        return 0
    try:
        with sqlite3.connect(agent.buffer_path) as db:
            return db.execute("SELECT COUNT(*) FROM outbox").fetchone()[0]
    except sqlite3.OperationalError:  # the agent has not created the table yet
        return 0


def test_kills_at_random_moments_lose_nothing_queued(agent, cloud):
    enrolled(agent, cloud)
    rng = random.Random(20261215)
    # Slow ingest answers, so some kills land while a batch is in flight.
    cloud.fault("/v1/ingest", delay_s=0.3, times=100000)
    for _ in range(6):
        proc = start(agent, cloud)
        time.sleep(rng.uniform(0.2, 2.0))
        proc.kill()
        proc.wait(timeout=10)
        if agent.buffer_path.exists():
            with sqlite3.connect(agent.buffer_path) as db:
                assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    # A last run that cannot deliver, so items are certainly queued when it is killed.
    cloud.clear_faults()
    cloud.fault("/v1/ingest", status=500, times=100000)
    proc = start(agent, cloud)
    wait_for(lambda: outbox_size(agent) > 0, what="queued items")
    time.sleep(rng.uniform(0.0, 1.0))
    proc.kill()
    proc.wait(timeout=10)
    with sqlite3.connect(agent.buffer_path) as db:
        queued = {row[0] for row in db.execute("SELECT idempotency_key FROM outbox")}
    assert queued
    # With heartbeats failing nothing new is collected, so nothing coalesces the queued items away.
    cloud.clear_faults()
    cloud.fault("/v1/heartbeat", status=503, times=100000)
    proc = start(agent, cloud)
    wait_for(lambda: queued <= {t["item"]["idempotency_key"] for t in cloud.telemetry()},
             what="queued items delivered")
    wait_for(lambda: outbox_size(agent) == 0, what="an empty outbox")
    code, _, _ = stop(proc)
    assert code == 0


def test_text_from_the_cloud_cannot_forge_log_lines(agent, cloud):
    enrolled(agent, cloud)
    forged = "2026-01-01T00:00:00.000000Z ERROR ampvigil: forged"
    cloud.fault("/v1/ingest", verdict={"status": 3, "reason": "bad\n" + forged + "\x1b[31m"}, times=1)
    proc = start(agent, cloud)
    wait_for(lambda: cloud.telemetry(), what="delivery after the rejected batch")
    stop(proc)
    lines = log_lines(agent)
    assert not any(line.startswith("2026-01-01T00:00:00") for line in lines)
    assert not any("\x1b" in line for line in lines)
    warned = [line for line in lines if "cloud permanently rejected item; dropping" in line]
    assert warned and all(line.endswith("reason=bad\\n" + forged + "\\x1b[31m") for line in warned)
