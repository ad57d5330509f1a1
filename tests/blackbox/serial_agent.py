"""The agent reading emulated Q1 UPSes on pseudo-terminals (tools/q1-ups-emulator: a real tty, the
agent configured with its slave path, answering only while the line is set 2400 8N1 raw): values,
flags and identity as `scan --serial` reads them; replies that are not answers (noise, echoes,
cut short, endless, none) costing only their own port's snapshot; ports that cannot be used
(missing, not a tty, busy, refused) named with the fix; the on-battery event and back through
`run`; commands as the bytes the UPS receives, the beeper toggled only when it differs."""
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from agent_support import BIN, SOURCE_DIR, clean_env, enrolled, log_lines, start, stop, wait_for

sys.path.insert(0, str(SOURCE_DIR / "tools" / "q1-ups-emulator"))
from q1_ups import Q1Ups  # noqa: E402

SERVICE_UID, SERVICE_GID = 4242, 4343


@pytest.fixture
def upses():
    started = []

    def make(**kw):
        u = Q1Ups(**kw).start()
        started.append(u)
        return u
    yield make
    for u in started:
        u.stop()


def scan(*paths, timeout=60):
    out = subprocess.run([BIN, "--config", "/nonexistent/config.json", "scan", "--json",
                          *[a for p in paths for a in ("--serial", p)]],
                         capture_output=True, text=True, timeout=timeout, env=clean_env())
    return out.returncode, json.loads(out.stdout), out.stderr


def check(agent, ports, select="file"):
    """`check` of the ports, with the source chosen by the file, --source or UPS_SOURCE."""
    agent.write_config(serial={"ports": ports}, **({"source": "serial"} if select == "file" else {}))
    argv = [BIN, "--config", str(agent.config_path), *(["--source", "serial"] if select == "option" else []),
            "check", "--json"]
    env = clean_env(**({"UPS_SOURCE": " Serial "} if select == "environment" else {}))
    out = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env)
    report = json.loads(out.stdout)
    assert report["source"] == "serial"
    return report["devices"]


def test_scan_reads_values_flags_and_identity(upses, tmp_path):
    ups = upses()
    plain = tmp_path / "not-a-port"
    plain.write_text("")
    code, report, _ = scan(ups.path, str(plain), str(tmp_path / "missing"))
    assert code == 0
    rows = report["serial"]
    assert [r["path"] for r in rows] == [ups.path, str(plain), str(tmp_path / "missing")]
    assert rows[0]["ups"] and rows[0]["device_uid"] == "serial:" + ups.path
    assert (rows[0]["vendor"], rows[0]["model"]) == ("ACME POWER", "LI-650")
    # Everything the protocol carries and nothing it does not: no charge, no runtime.
    assert rows[0]["metrics"] == {"input_voltage": 229.4, "output_voltage": 229.4, "load_pct": 13.0,
                                  "input_frequency": 49.9, "battery_voltage": 13.1, "temperature": 25.0,
                                  "status_flags": 1, "status_raw": "00001001"}
    assert rows[1]["problem"].startswith(str(plain) + ": not a serial port (not a terminal device)")
    assert rows[2]["problem"].startswith(str(tmp_path / "missing") + ": no such port")
    assert report["summary"]["serial_upses"] == 1
    assert ups.commands()[:3] == [b"I", b"F", b"Q1"]

    # On battery and low, a unit fault; the sensors it lacks reported as dashes.
    ups.state.update(bits="11011000", input_voltage=0.0, frequency=0.0, temperature=0.0)
    ups.state["battery_voltage"] = "--.-"
    _, report, _ = scan(ups.path)
    metrics = report["serial"][0]["metrics"]
    assert metrics == {"input_voltage": 0.0, "output_voltage": 229.4, "load_pct": 13.0,
                       "status_flags": 2 | 4 | 0x200, "status_raw": "11011000"}


@pytest.mark.parametrize("faults, answered, problem", [
    (["noise"], True, None),                 # stray bytes, an echo and an endless line, then the reply
    (["partial"], True, None),               # half a reply: asked again
    (["partial", "silent"], False, "no readable reply to Q1 within 1.5 s (one unfinished)"),
    (["babble", "babble"], False, "no readable reply to Q1 within 1.5 s (1 longer than 128 bytes,"),
    (["silent", "silent"], False, "no reply to Q1 within 1.5 s"),
])
def test_replies_that_are_not_answers_cost_only_their_port(upses, faults, answered, problem):
    good, odd = upses(), upses()
    odd.faults[:] = faults
    started = time.monotonic()
    _, report, _ = scan(good.path, odd.path)
    took = time.monotonic() - started
    rows = report["serial"]
    assert rows[0]["ups"] and rows[0]["metrics"]["input_voltage"] == 229.4
    assert rows[1]["ups"] is answered
    if answered:
        assert rows[1]["metrics"]["status_raw"] == "00001001"
    else:
        assert rows[1]["problem"].startswith(problem), rows[1]["problem"]
    # Two attempts of 1.5 s at most, beside the identification's; the ports are read side by side.
    assert took < 8, took


def test_a_port_at_another_rate_reads_nothing(upses, agent):
    ups = upses()
    rows = check(agent, [{"path": ups.path, "baud": 9600}], select="option")
    assert not rows[0]["answered"]
    assert rows[0]["problem"].startswith("no readable reply to Q1"), rows[0]["problem"]
    assert rows[0]["target"] == ups.path and rows[0]["mib"] == "q1"


def test_a_busy_port_is_named_with_the_fix(upses, agent):
    ups = upses()
    holder = os.open(ups.path, os.O_RDWR | os.O_NOCTTY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        rows = check(agent, [{"path": ups.path, "name": "rack 1"}], select="environment")
    finally:
        os.close(holder)
    assert rows[0]["name"] == "rack 1"
    assert rows[0]["problem"].startswith(ups.path + ": busy: another program holds the port"), rows[0]["problem"]
    assert ups.commands() == []


@pytest.mark.skipif(os.geteuid() != 0, reason="gives the port away and drops to another user")
def test_a_refused_port_names_the_group_to_join(upses):
    ups = upses()
    os.chown(ups.path, 0, 0)
    os.chmod(ups.path, 0o600)
    # A configuration the service's user can read, as the package installs it.
    base = tempfile.mkdtemp(prefix="ampvigil-serial-", dir="/tmp")
    try:
        os.chmod(base, 0o755)
        config = os.path.join(base, "config.json")
        with open(config, "w") as f:
            json.dump({"source": "serial", "serial": {"ports": [{"path": ups.path}]}, "log_dir": base}, f)
        os.chmod(config, 0o644)
        out = subprocess.run(["setpriv", f"--reuid={SERVICE_UID}", f"--regid={SERVICE_GID}", "--clear-groups", "--",
                              BIN, "--config", config, "check", "--json"],
                             capture_output=True, text=True, timeout=60, env=clean_env())
    finally:
        shutil.rmtree(base)
    rows = json.loads(out.stdout)["devices"]
    assert rows[0]["problem"] and rows[0]["problem"].startswith(ups.path + ": permission denied: the port's group (usually dialout)"), rows
    assert "SupplementaryGroups=dialout" in rows[0]["problem"]


def devices(cloud):
    return cloud.summary()["devices"]


def test_run_reports_the_on_battery_event_and_back(upses, agent, cloud):
    ups, silent, pulled = upses(), upses(), upses()
    silent.silent = True
    uid = "serial:" + ups.path
    enrolled(agent, cloud, source="serial",
             serial={"ports": [{"path": ups.path}, {"path": silent.path}, {"path": pulled.path}]})
    proc = start(agent, cloud)
    wait_for(lambda: devices(cloud).get(uid, {}).get("samples", 0) >= 2, timeout=60, what="samples")
    seen = devices(cloud)
    decl = seen[uid]["declaration"]
    assert (decl["source"], decl["identity_method"], decl["port_path"], decl["vendor"], decl["model"]) == \
        (6, 10, ups.path, "ACME POWER", "LI-650")
    assert "capabilities" not in decl
    # The silent port is declared under its path and sends nothing.
    assert seen["serial:" + silent.path]["declaration"]["port_path"] == silent.path
    assert seen["serial:" + silent.path].get("samples", 0) == 0

    ups.state.update(bits="10001001", input_voltage=0.0)
    wait_for(lambda: [e["name"] for e in devices(cloud)[uid]["events"]] == ["on battery"], timeout=30,
             what="the on-battery event")
    ups.state.update(bits="00001001", input_voltage=230.1)
    wait_for(lambda: [e["name"] for e in devices(cloud)[uid]["events"]] == ["on battery", "on utility power"],
             timeout=30, what="the back-on-utility event")
    assert devices(cloud)[uid]["last_metrics"]["input_voltage"] == 230.1

    # A cable pulled out: that port's reads fail and its path goes away; the others go on.
    assert devices(cloud)["serial:" + pulled.path].get("samples", 0) > 0
    pulled.stop()
    wait_for(lambda: any("serial UPS cannot be read" in l and pulled.path + ": the port went away" in l
                         for l in log_lines(agent)), timeout=30, what="the pulled cable noticed")
    before = devices(cloud)[uid]["samples"]
    wait_for(lambda: devices(cloud)[uid]["samples"] >= before + 2, timeout=30, what="two more samples")
    code, _, err = stop(proc)
    assert code == 0, err


def test_commands_are_the_bytes_the_ups_receives(upses, agent, cloud):
    ups, deaf, closed = upses(), upses(), upses()  # their beepers are on (b0)
    deaf.ignored = {"Q"}  # takes the toggle and does nothing
    uid = "serial:" + ups.path
    enrolled(agent, cloud, source="serial",
             serial={"ports": [{"path": ups.path, "commands": True}, {"path": deaf.path, "commands": True},
                               {"path": closed.path}]},
             command_signing_public_key=cloud.signing_public_key)
    for kind, cid in [(4, "quick"), (6, "stop"), (5, "deep"), (1, "enable-while-on"), (2, "disable"),
                      (2, "disable-while-off"), (3, "mute")]:
        cloud.queue_command(uid, kind, command_id=cid)
    cloud.queue_command("serial:" + deaf.path, 2, command_id="deaf")
    cloud.queue_command("serial:" + closed.path, 4, command_id="not-enabled")
    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.acks()) >= 9, timeout=60, what="nine acknowledgements")
    stop(proc)
    results = {}
    for a in cloud.acks():
        body = json.loads(a["body"]) if isinstance(a["body"], str) else a["body"]
        results[a["command_id"]] = (body["status"], body["result"])
    assert results["mute"] == (4, {"reason": "device does not support 'beeper.mute'"})
    assert results["not-enabled"] == (4, {"reason": "device does not support 'test.battery.start.quick'"})
    assert closed.commands().count(b"T") == 0
    assert results["deaf"][0] == 4 and "the beeper bit had not changed when read again" in \
        results["deaf"][1]["reason"], results["deaf"]
    assert all(results[c][0] == 3 for c in ("quick", "stop", "deep", "enable-while-on", "disable",
                                            "disable-while-off")), results
    # Reads (Q1, I, F) between them; the commands alone, in order: the beeper toggled once.
    sent = [c for c in ups.commands() if c not in (b"Q1", b"I", b"F")]
    assert sent == [b"T", b"CT", b"TL", b"Q"]
    assert ups.state["bits"][7] == "0"
    caps = devices(cloud)[uid]["declaration"]["capabilities"]
    assert caps == ["beeper.enable", "beeper.disable", "test.battery.start.quick", "test.battery.start.deep",
                    "test.battery.stop"]
