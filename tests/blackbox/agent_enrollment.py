"""Enrollment and start-up of the whole agent against the cloud emulator over TLS: the enrollment
request and the identity it leaves, a run until Ctrl-C with both shutdown lines, the hint when no
identity exists, and start-up failures (first device sync refused, cloud unreachable); an
identity directory that cannot be written stops enrollment before the one-time code is sent; a
corrupt identity file is named in the causes; an identity open to others is warned about."""
import json
import os
import pathlib
import stat

from agent_support import enrolled, start, wait_for, log_lines, stop, paths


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



def unwritable_identity_path(agent):
    """An identity path in a directory this process cannot create files in; for root, which
    writes anywhere else, one of the kernel's own."""
    if os.geteuid() == 0:
        return pathlib.Path("/proc/identity.json")
    blocked = agent.root / "read-only"
    blocked.mkdir()
    blocked.chmod(0o500)
    return blocked / "identity.json"


def test_enroll_into_an_unwritable_directory_fails_before_the_code_is_spent(agent, cloud):
    blocked = unwritable_identity_path(agent)
    agent.write_config(cloud_url=cloud.url, identity_path=str(blocked))
    r = agent.run("enroll", "--code", "CODE-1", env={"SSL_CERT_FILE": cloud.ca_file})
    assert r.returncode == 1
    assert r.stderr.startswith("Error: enrollment failed\n\nCaused by:\n    0: save identity\n"
                               "    1: writing identity file %s\n" % blocked), r.stderr
    assert [req for req in cloud.requests() if req["path"] == "/v1/enroll"] == []
    # The code is still good for an identity that can be written.
    agent.write_config(cloud_url=cloud.url)
    again = agent.run("enroll", "--code", "CODE-1", env={"SSL_CERT_FILE": cloud.ca_file})
    assert again.returncode == 0, again.stderr
    assert json.loads(agent.identity_path.read_text())["agent_id"]


def test_a_corrupt_identity_counts_as_none_and_the_causes_say_why(agent, cloud):
    agent.write_config(cloud_url=cloud.url)
    agent.identity_path.write_text('{"agent_id": "a", "client_id": "c"')
    agent.identity_path.chmod(0o600)
    r = agent.run(env={"SSL_CERT_FILE": cloud.ca_file})
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert lines[:4] == ["Error: agent is not enrolled \u2014 run `ampvigil enroll --code <CODE>` first", "",
                         "Caused by:", "    0: UPS_ENROLL_CODE required when no identity file exists"]
    assert lines[4] == "    1: identity file %s exists but holds no valid identity" % agent.identity_path
    assert lines[5].startswith("    2: EOF while parsing an object"), r.stderr

    # With a code the agent enrolls again, says why, and replaces the file.
    again = agent.run("enroll", "--code", "CODE-1", env={"SSL_CERT_FILE": cloud.ca_file})
    assert again.returncode == 0, again.stderr
    assert json.loads(agent.identity_path.read_text())["client_secret"]
    text = "\n".join(log_lines(agent))
    assert ("WARN ampvigil::shipper: identity file is not usable; enrolling again error=identity file %s exists but "
            "holds no valid identity: EOF while parsing an object" % agent.identity_path) in text


def test_an_identity_open_to_others_is_warned_about_once(agent, cloud):
    enrolled(agent, cloud)
    agent.identity_path.chmod(0o640)
    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.heartbeats()) >= 2, what="two heartbeats")
    code, out, err = stop(proc)
    assert code == 0, err
    warnings = [line for line in log_lines(agent) if "identity file is open to its group or to others" in line]
    assert len(warnings) == 1, warnings
    assert warnings[0].endswith("WARN ampvigil::identity: identity file is open to its group or to others; restrict "
                                "it to its owner (chmod 600) path=%s mode=0640" % agent.identity_path)
    # An owner-only file gets no such line.
    agent.identity_path.chmod(0o600)
    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.heartbeats()) >= 4, what="two more heartbeats")
    code, out, err = stop(proc)
    assert code == 0, err
    assert len([line for line in log_lines(agent) if "open to its group" in line]) == 1
