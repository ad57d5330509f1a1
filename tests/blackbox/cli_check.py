"""`ampvigil check`: commissioning a site without starting the service. Against snmpsim (a UPS that
answers, an SNMP agent that is not a UPS, a community it does not know and a port that never
answers) and the cloud emulator (a good identity, a revoked one, an untrusted CA, no identity):
the device table with each silent target's reason, one line per cloud step, the exit status,
the JSON form, colour only on a terminal without NO_COLOR, and that nothing is written or sent
beyond the token request."""
import json
import os
import pty
import subprocess

import pytest

from agent_support import BIN, clean_env, enrolled


def check(agent, cloud, *args, trust=True, env=None):
    extra = {"SSL_CERT_FILE": cloud.ca_file} if trust else {}
    extra.update(env or {})
    return agent.run("check", *args, env=extra, timeout=120)


def snapshot_of_files(root):
    """The agent's files under `root` (the emulator keeps its own state in root/cloud)."""
    return {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*")
            if p.is_file() and p.relative_to(root).parts[0] != "cloud"}


def test_snmp_targets_each_get_a_row_with_the_reason(agent, cloud, snmp_fixture_targets, tmp_path):
    target = snmp_fixture_targets
    targets = [target("ups-online", name="rack 1"), target("not-ups"), target(None, name="silent"),
               target("no-such-community")]
    enrolled(agent, cloud, source="snmp", snmp={"targets": targets})
    before = snapshot_of_files(agent.root)
    cloud.clear_requests()

    r = check(agent, cloud, "--json")
    assert r.returncode == 1, r.stderr  # not every device answered
    report = json.loads(r.stdout)
    assert report["ok"] is False and report["devices_ok"] is False
    assert report["source"] == "snmp"
    rows = report["devices"]
    assert len(rows) == 4

    ups = rows[0]
    assert ups["answered"] is True and ups["problem"] is None
    assert ups["device_uid"] == "snmp:sysname:ups-rack-1" and ups["model"] == "SmartUPS 3000" and ups["name"] == "rack 1"
    assert ups["status"] == "online"
    assert (ups["battery_charge"], ups["battery_runtime_s"], ups["input_voltage"], ups["output_voltage"],
            ups["load_pct"]) == (100, 720, 230, 229, 38)

    assert rows[1]["answered"] is False and rows[1]["problem"].startswith("not a UPS")
    for silent in rows[2:]:
        assert silent["answered"] is False
        assert silent["problem"].startswith("timeout"), silent["problem"]
        assert "wrong community" in silent["problem"]
    assert rows[2]["name"] == "silent"

    # The cloud accepted the identity; only the device part failed.
    assert report["cloud"]["ok"] is True and report["cloud"]["enrolled"] is True
    steps = {s["step"]: s for s in report["cloud"]["steps"]}
    assert [s["step"] for s in report["cloud"]["steps"]] == ["resolve", "connect", "tls", "identity", "token"]
    assert all(s["outcome"] == "ok" for s in steps.values())
    assert cloud.ca_file in steps["tls"]["detail"] and "SSL_CERT_FILE" in steps["tls"]["detail"]

    # Nothing written, nothing sent but the token request.
    assert snapshot_of_files(agent.root) == before
    assert not agent.buffer_path.exists() and not agent.log_dir.exists()
    assert [(q["method"], q["path"]) for q in cloud.requests()] == [("POST", "/oauth/token")]

    text = check(agent, cloud)
    assert text.returncode == 1
    lines = text.stdout.splitlines()
    header = next(i for i, line in enumerate(lines) if "DEVICE UID" in line)
    for word in ("MODEL", "NAME", "STATUS", "CHARGE", "RUNTIME", "INPUT", "OUTPUT", "LOAD"):
        assert word in lines[header]
    table = lines[header + 1:header + 5]
    assert "snmp:sysname:ups-rack-1" in table[0] and "SmartUPS 3000" in table[0] and "online" in table[0]
    assert "100 %" in table[0] and "12 min" in table[0] and "230 V" in table[0] and "38 %" in table[0]
    assert "not a UPS" in table[1]
    assert "timeout" in table[2] and "silent" in table[2]
    assert "1/4 devices answered" in text.stdout and "Not ready." in text.stdout
    assert "\x1b[" not in text.stdout  # not a terminal


def test_all_well_exits_0(agent, cloud, snmp_fixture_targets):
    enrolled(agent, cloud, source="snmp", snmp={"targets": [snmp_fixture_targets("ups-online")]})
    r = check(agent, cloud)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "1/1 devices answered; the cloud accepted the identity. Ready." in r.stdout
    for step in ("resolve", "connect", "tls", "identity", "token"):
        assert any(line.split()[:2] == [step, "ok"] for line in r.stdout.splitlines()), step


@pytest.mark.parametrize("variable, tls, origin", [
    (None, "ok", "(ca_file)"),
    ("/etc/ssl/certs/ca-certificates.crt", "failed", "(SSL_CERT_FILE)"),
], ids=["ca-file-alone", "ssl-cert-file-overrides-it"])
def test_ca_bundle_comes_from_the_configuration_unless_ssl_cert_file_is_set(agent, cloud, variable, tls, origin):
    enrolled(agent, cloud, ca_file=cloud.ca_file)
    r = check(agent, cloud, "--json", trust=False, env={"SSL_CERT_FILE": variable} if variable else None)
    report = json.loads(r.stdout)
    steps = {s["step"]: s for s in report["cloud"]["steps"]}
    assert steps["tls"]["outcome"] == tls, steps["tls"]
    assert origin in steps["tls"]["detail"] + " ".join(steps["tls"]["causes"]), steps["tls"]
    assert steps["token"]["outcome"] == ("ok" if tls == "ok" else "skipped")


def untrusted(agent, cloud):
    enrolled(agent, cloud)
    return check(agent, cloud, "--json", trust=False)


def revoked(agent, cloud):
    enrolled(agent, cloud)
    cloud.revoke("agent-1")
    return check(agent, cloud, "--json")


def not_enrolled(agent, cloud):
    agent.write_config(cloud_url=cloud.url)
    return check(agent, cloud, "--json")


@pytest.mark.parametrize("case, failing, skipped, words", [
    (untrusted, "tls", ["token"], ["certificate", "ca-certificates.crt"]),
    (revoked, "token", [], ["401"]),
    (not_enrolled, "identity", ["token"], ["not enrolled", "ampvigil enroll"]),
], ids=["untrusted-ca", "revoked-identity", "not-enrolled"])
def test_cloud_failures_name_the_step_and_its_causes(agent, cloud, case, failing, skipped, words):
    r = case(agent, cloud)
    assert r.returncode == 1, r.stdout + r.stderr
    report = json.loads(r.stdout)
    # The mock's devices still answer: a cloud problem does not fail the device part.
    assert report["devices_ok"] is True and len(report["devices"]) == 2
    assert report["cloud"]["ok"] is False and report["ok"] is False
    steps = {s["step"]: s for s in report["cloud"]["steps"]}
    assert steps[failing]["outcome"] == "failed"
    assert [name for name, s in steps.items() if s["outcome"] == "skipped"] == skipped
    assert all(s["outcome"] == "ok" for name, s in steps.items() if name != failing and name not in skipped)
    said = " ".join([steps[failing]["detail"], *steps[failing]["causes"]])
    for word in words:
        assert word in said, said
    assert report["cloud"]["enrolled"] is (case is not not_enrolled)
    assert not agent.buffer_path.exists() and not agent.log_dir.exists()
    assert all(q["path"] == "/oauth/token" for q in cloud.requests())


def test_text_report_shows_the_failed_steps_causes(agent, cloud):
    enrolled(agent, cloud)
    cloud.revoke("agent-1")
    r = check(agent, cloud)
    assert r.returncode == 1
    token = [line for line in r.stdout.splitlines() if line.split()[:2] == ["token", "failed"]]
    assert len(token) == 1
    causes = [line.strip() for line in r.stdout.splitlines() if line.strip().startswith("caused by:")]
    assert causes and any("401" in c for c in causes)
    assert "the cloud did not accept the identity" in r.stdout


def run_on_terminal(agent, cloud, env):
    """Runs check with standard output on a pseudo-terminal; returns what it printed."""
    primary, secondary = pty.openpty()
    try:
        proc = subprocess.Popen([BIN, "--config", str(agent.config_path), "check"], stdout=secondary,
                                stderr=subprocess.PIPE, env=clean_env(SSL_CERT_FILE=cloud.ca_file, **env))
        os.close(secondary)
        out = b""
        while True:
            try:
                chunk = os.read(primary, 4096)
            except OSError:  # the terminal closed with the process
                break
            if not chunk:
                break
            out += chunk
        proc.wait(timeout=60)
        return out.decode()
    finally:
        os.close(primary)


@pytest.mark.parametrize("env, coloured", [({}, True), ({"NO_COLOR": "1"}, False)])
def test_colour_only_on_a_terminal_without_no_color(agent, cloud, env, coloured):
    enrolled(agent, cloud)
    out = run_on_terminal(agent, cloud, env)
    assert "Ready." in out
    assert ("\x1b[" in out) is coloured


def test_table_keeps_one_row_per_target_with_hostile_device_texts(agent, cloud, snmp_fixture_targets):
    """A model of NUL bytes and a line break, a sysDescr of 190 characters standing in for a
    model, and two failing targets on one host and port: one line per target, each named by its
    position and address, texts escaped and capped; the JSON keeps the whole texts."""
    target = snmp_fixture_targets
    targets = [target("rec-powerwalker-vfi20k"), target("rec-apc-smart1500"), target("not-ups"), target("not-ups")]
    enrolled(agent, cloud, source="snmp", snmp={"targets": targets})
    port = targets[0]["port"]

    report = json.loads(check(agent, cloud, "--json").stdout)
    rows = report["devices"]
    assert [r["position"] for r in rows] == [0, 1, 2, 3]
    assert [r["mib"] for r in rows] == ["ups-mib", "apc", None, None]
    assert rows[0]["model"] == "\0" * 16 + "\n" + " ".join(["00"] * 16)
    assert rows[1]["model"].startswith("APC Web/SNMP Management Card") and len(rows[1]["model"]) > 150
    assert rows[1]["vendor"] == "APC"
    # Both report the anonymised sysName "<private>": each keeps a uid of its own.
    assert rows[0]["device_uid"] == "snmp:sysname:<private>@127.0.0.1:%d#0" % port
    assert rows[1]["device_uid"] == "snmp:sysname:<private>@127.0.0.1:%d#1" % port

    out = check(agent, cloud).stdout
    assert "\0" not in out
    lines = out.splitlines()
    header = next(i for i, line in enumerate(lines) if "DEVICE UID" in line)
    assert "TARGET" in lines[header] and "MIB" in lines[header]
    table = lines[header + 1:]
    table = table[:table.index("")]
    assert len(table) == 4, table
    assert table[0].split()[:2] == ["#0", "127.0.0.1:%d" % port]
    assert "\\x00\\x00" in table[0] and "\u2026" in table[0]  # escaped, then cut
    assert "APC Web/SNMP" in table[1] and rows[1]["model"] not in table[1] and "\u2026" in table[1]
    assert table[2].split()[:2] == ["#2", "127.0.0.1:%d" % port] and "not a UPS" in table[2]
    assert table[3].split()[:2] == ["#3", "127.0.0.1:%d" % port] and "not a UPS" in table[3]
    assert all(len(line) < 400 for line in table)
