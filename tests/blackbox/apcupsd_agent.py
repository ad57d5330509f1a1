"""The apcupsd source against a real apcupsd (Debian's, unpacked and run unprivileged with its SNMP
driver reading snmpsim): the UPS declared and read with what apcupsd serves, a switch to battery
reaching the cloud as the on-battery event, commands refused with the reason; `check` and
`scan --apcupsd --write`; and servers that fail or misbehave costing only their own UPS."""
import json
import time

import pytest

from agent_support import enrolled, log_lines, start, stop, wait_for
from apcupsd_support import ApcupsdPeer, FakeNis, free_port

UID = "apcupsd:serial:<private>"  # the recording's serial number, as its contributor anonymised it
NO_COMMANDS = "apcupsd's network information server offers no commands: send them through apcupsd itself"


@pytest.fixture
def apcupsd_peer():
    peer = ApcupsdPeer()
    yield peer
    peer.stop()


@pytest.fixture
def fake_nis():
    servers = []

    def make(mode="good"):
        s = FakeNis(mode)
        servers.append(s)
        return s
    yield make
    for s in servers:
        s.close()


def number(record):
    """`232.0 Volts` -> 232.0"""
    return float(record.split()[0])


def expected_metrics(records, flags):
    """The metrics the agent should send for what apcupsd serves now: each record it reports,
    in the snapshot's unit; nothing for one it does not (its charge, for one, comes and goes)."""
    fields = {"LINEV": "input_voltage", "OUTPUTV": "output_voltage", "BATTV": "battery_voltage",
              "LINEFREQ": "input_frequency", "ITEMP": "temperature", "BCHARGE": "battery_charge",
              "LOADPCT": "load_pct"}
    out = {field: number(records[name]) for name, field in fields.items() if name in records}
    if "TIMELEFT" in records:
        out["battery_runtime_s"] = round(number(records["TIMELEFT"]) * 60)
    out["status_flags"] = flags
    out["status_raw"] = records["STATUS"].strip()
    return out


def devices(cloud):
    return cloud.summary()["devices"]


def samples(cloud, uid):
    return devices(cloud).get(uid, {}).get("samples", 0)


def test_apcupsd_ups_is_declared_read_and_its_switch_to_battery_reported(agent, cloud, apcupsd_peer, fake_nis):
    served = apcupsd_peer.records()
    # What this recording makes apcupsd serve, whatever else it may add or drop.
    assert served["STATUS"] == "ONLINE" and served["SERIALNO"] == "<private>"
    assert {"LINEV", "OUTPUTV", "BATTV", "LINEFREQ", "ITEMP", "TIMELEFT"} <= set(served)
    other = fake_nis("good")
    # In a list, so that the command goes through the routing of several sources.
    enrolled(agent, cloud, source="mock,apcupsd", command_signing_public_key=cloud.signing_public_key,
             apcupsd={"servers": [{"host": "127.0.0.1", "port": apcupsd_peer.port, "name": "rack"},
                                  {"host": "127.0.0.1", "port": other.port}]})
    cloud.queue_command(UID, 3, command_id="c-mute")
    proc = start(agent, cloud)
    wait_for(lambda: samples(cloud, UID) >= 1 and samples(cloud, "apcupsd:serial:FAKE0001") >= 1, timeout=60,
             what="samples from both servers")
    seen = devices(cloud)
    decl = seen[UID]["declaration"]
    assert (decl["source"], decl["identity_method"], decl["model"], decl["serial_raw"], decl["sysname"],
            decl["ip"]) == (5, 8, "Smart-UPS X 750", "<private>", "rack-ups", "127.0.0.1")
    assert seen[UID]["last_metrics"] == expected_metrics(apcupsd_peer.records(), 0x1)
    assert not seen[UID]["events"]

    apcupsd_peer.serve("smx750i-on-battery.snmprec")
    on_battery = apcupsd_peer.wait_for_status(lambda s: s.startswith("ONBATT"), what="apcupsd on battery")
    wait_for(lambda: [e["name"] for e in devices(cloud)[UID]["events"]] == ["on battery"], timeout=60,
             what="the on-battery event")
    wait_for(lambda: devices(cloud)[UID]["last_metrics"]["status_flags"] == 0x22, timeout=30,
             what="a sample on battery")
    assert devices(cloud)[UID]["last_metrics"] == expected_metrics(on_battery, 0x22)
    assert not devices(cloud)["apcupsd:serial:FAKE0001"]["events"]

    # apcupsd loses its UPS: the status is unknown and the values it read before are left out;
    # no event either way, and none when it reads the UPS again, still on battery.
    apcupsd_peer.pause_card()
    apcupsd_peer.wait_for_status(lambda s: s.startswith("COMMLOST"), what="apcupsd losing its UPS")
    wait_for(lambda: devices(cloud)[UID]["last_metrics"] == {"status_flags": 0, "status_raw": "COMMLOST"},
             timeout=30, what="a sample while apcupsd lost its UPS")
    apcupsd_peer.pause_card(False)
    apcupsd_peer.wait_for_status(lambda s: s.startswith("ONBATT"), what="apcupsd reading its UPS again")
    wait_for(lambda: devices(cloud)[UID]["last_metrics"]["status_flags"] == 0x22, timeout=30,
             what="a sample on battery again")
    assert [e["name"] for e in devices(cloud)[UID]["events"]] == ["on battery"]
    lines = log_lines(agent)
    assert any("apcupsd has lost contact with its UPS" in l for l in lines)
    assert any("apcupsd reads its UPS again" in l for l in lines)

    wait_for(lambda: cloud.acks(), timeout=60, what="the command's acknowledgement")
    code, _, _ = stop(proc)
    assert code == 0
    ack = cloud.acks()[0]
    body = json.loads(ack["body"]) if isinstance(ack["body"], str) else ack["body"]
    assert (ack["command_id"], body["status"], body["result"]) == ("c-mute", 4, {"reason": NO_COMMANDS})


def test_check_and_scan_write_find_the_ups_with_the_uid_run_declares(agent, apcupsd_peer):
    refused = free_port()
    agent.write_config(source="apcupsd", apcupsd={"servers": [
        {"host": "127.0.0.1", "port": apcupsd_peer.port, "name": "rack"}, {"host": "127.0.0.1", "port": refused}]})
    r = agent.run("check", "--json")
    assert r.returncode == 1, r.stdout + r.stderr  # one server refuses
    rows = json.loads(r.stdout)["devices"]
    assert [(d["target"], d["answered"], d["device_uid"], d["name"]) for d in rows] == [
        ("127.0.0.1:%d" % apcupsd_peer.port, True, UID, "rack"),
        ("127.0.0.1:%d" % refused, False, None, None)]
    assert (rows[0]["model"], rows[0]["serial"], rows[0]["firmware"], rows[0]["status"]) == (
        "Smart-UPS X 750", "<private>", "UPS 09.9 (ID20)", "online")
    assert rows[0]["input_voltage"] == 232.0
    assert rows[1]["problem"] == "apcupsd at 127.0.0.1:%d: connecting: Connection refused" % refused

    agent.write_config(max_events=7)
    r = agent.run("scan", "--apcupsd", "127.0.0.1:%d" % apcupsd_peer.port, "127.0.0.1:%d" % refused, "--write")
    assert r.returncode == 0, r.stdout + r.stderr
    assert UID in r.stdout and "Connection refused" in r.stdout
    assert "1 UPSes found (0 USB, 0 SNMP, 1 apcupsd)" in r.stdout
    doc = json.loads(agent.config_path.read_text())
    assert doc["source"] == "apcupsd" and doc["max_events"] == 7
    assert doc["apcupsd"] == {"servers": [{"host": "127.0.0.1", "port": apcupsd_peer.port}]}
    again = agent.run("scan", "--apcupsd", "127.0.0.1:%d" % apcupsd_peer.port, "--write", "--json")
    assert again.returncode == 0, again.stderr
    assert json.loads(again.stdout)["apcupsd"][0]["device_uid"] == UID
    assert json.loads(agent.config_path.read_text())["apcupsd"]["servers"] == doc["apcupsd"]["servers"]
    assert "Added 0 of 1 apcupsd servers" in again.stderr

    r = agent.run("check", "--json")
    assert [d["device_uid"] for d in json.loads(r.stdout)["devices"]] == [UID]


HOSTILE = [
    # mode, what the check row says
    ("silent", "no answer within 5 s"),
    ("garbage", "a record of 18516 bytes, more than the 512 a status line takes"),  # "HT" of an HTTP page
    ("not_status", "not an apcupsd status answer"),
    ("too_long", "a record of 60000 bytes"),
    ("endless", "more than 256 records without an end record"),
    ("truncated", "the server closed the connection"),
    ("commlost", "apcupsd has lost contact with its UPS (COMMLOST)"),
]


def test_check_says_why_each_misbehaving_server_serves_no_ups_and_reads_the_others(agent, fake_nis):
    good = fake_nis("good")
    hostile = [fake_nis(mode) for mode, _ in HOSTILE]
    agent.write_config(source="apcupsd", apcupsd={"servers": [
        {"host": "127.0.0.1", "port": s.port} for s in [good, *hostile]]})
    started = time.monotonic()
    r = agent.run("check", "--json")
    took = time.monotonic() - started
    assert r.returncode == 1
    rows = json.loads(r.stdout)["devices"]
    assert rows[0]["answered"] and rows[0]["device_uid"] == "apcupsd:serial:FAKE0001"
    assert rows[0]["battery_charge"] == 98.0 and rows[0]["battery_runtime_s"] == 2400
    for row, (mode, says) in zip(rows[1:], HOSTILE):
        assert not row["answered"] and says in row["problem"], (mode, row["problem"])
        assert row["device_uid"] is None, mode  # not even the one that lost a UPS it cannot name
    assert took < 9, took  # asked side by side, the silent one for its deadline only


def test_a_server_that_turns_hostile_costs_its_own_ups_only_with_one_warning_per_streak(agent, cloud, fake_nis):
    steady, turning = fake_nis("good"), fake_nis("good")
    turning_uid = "apcupsd:server:127.0.0.1:%d" % turning.port  # the same serial: known by its address
    enrolled(agent, cloud, source="apcupsd", apcupsd={"servers": [
        {"host": "127.0.0.1", "port": steady.port}, {"host": "127.0.0.1", "port": turning.port}]})
    proc = start(agent, cloud)
    steady_uid = "apcupsd:serial:FAKE0001"
    wait_for(lambda: samples(cloud, steady_uid) >= 1 and samples(cloud, turning_uid) >= 1, timeout=60,
             what="samples from both servers")

    for mode in ("garbage", "silent", "endless"):
        turning.mode = mode
        before = samples(cloud, turning_uid)
        mine = samples(cloud, steady_uid)
        wait_for(lambda: samples(cloud, steady_uid) >= mine + 3, timeout=60, what="three cycles while " + mode)
        assert samples(cloud, turning_uid) <= before + 1  # a poll under way when it turned may still land
    warnings = [l for l in log_lines(agent) if "apcupsd server does not answer" in l]
    assert len(warnings) == 1, warnings  # one streak, however it misbehaves
    turning.mode = "good"
    now = samples(cloud, turning_uid)
    wait_for(lambda: samples(cloud, turning_uid) > now, timeout=60, what="samples once it answers again")
    assert any("apcupsd server answers again" in l for l in log_lines(agent))

    # A value in the wrong unit is left out, said once however often it changes.
    turning.mode = "bad_units"
    wait_for(lambda: "input_voltage" not in devices(cloud)[turning_uid]["last_metrics"], timeout=30,
             what="a sample without the line voltage")
    now = samples(cloud, turning_uid)
    wait_for(lambda: samples(cloud, turning_uid) >= now + 3, timeout=60, what="three more samples")
    assert devices(cloud)[turning_uid]["last_metrics"]["battery_charge"] == 98.0
    left_out = [l for l in log_lines(agent) if "apcupsd records left out" in l]
    assert len(left_out) == 1 and "LINEV" in left_out[0] and "not in Volts" in left_out[0], left_out
    code, _, _ = stop(proc)
    assert code == 0


def test_apcupsd_is_chosen_by_the_command_line_and_the_environment(agent, fake_nis):
    good = fake_nis("good")
    agent.write_config(apcupsd={"servers": [{"host": "127.0.0.1", "port": good.port}]})
    for how in (dict(args=["--source", "apcupsd"]), dict(args=["--source", "mock,apcupsd"]),
                dict(env={"UPS_SOURCE": " ApcUpsd "})):
        r = agent.run(*how.get("args", []), "check", "--json", env=how.get("env"))
        report = json.loads(r.stdout)
        uids = [d["device_uid"] for d in report["devices"]]
        assert "apcupsd:serial:FAKE0001" in uids, (how, uids)
        assert report["source"] in ("apcupsd", "mock,apcupsd"), how
    r = agent.run("--source", "apcupsd,apcupsd", "check")
    assert r.returncode == 2 and "not a source list" in r.stderr
