"""The nut source against a real upsd (Debian's nut-server) serving dummy-ups dump files: values
and flags in several drivers' formats, a status sequence as events through `run`, a driver and
the server going away and coming back, the `ups` filter, two servers with UPSes of one name, and
`check` and `scan --nut --write`."""
import json
import shutil

import pytest

from agent_support import enrolled, start, stop, wait_for
from nut_support import DUMMY_UPS, UPSD, Upsd

pytestmark = pytest.mark.skipif(not (shutil.which(UPSD) or shutil.which(DUMMY_UPS)),
                                reason="needs nut-server (upsd, dummy-ups)")


@pytest.fixture
def upsd(tmp_path):
    started = []

    def make(upses, name="upsd"):
        server = Upsd(tmp_path / name, upses).start()
        started.append(server)
        return server
    yield make
    for server in started:
        server.stop()


def nut_config(*servers, **extra):
    return {"servers": [dict({"host": "127.0.0.1", "port": s.port}, **extra) for s in servers]}


def check_rows(agent, source="nut"):
    out = agent.run("--source", source, "check", "--json")
    return {row["target"]: row for row in json.loads(out.stdout)["devices"]}, out


def test_values_and_flags_in_each_drivers_format(agent, upsd):
    server = upsd({"plain": ("plain.dev", "integers"), "decimals": ("decimals.dev", "two decimals"),
                   "odd": ("odd.dev", "implausible values")})
    agent.write_config(nut=nut_config(server))
    rows, out = check_rows(agent)
    at = "@127.0.0.1:%d" % server.port
    plain, decimals, odd = rows["plain" + at], rows["decimals" + at], rows["odd" + at]
    assert plain["device_uid"] == "nut:plain" + at
    assert (plain["vendor"], plain["model"], plain["serial"]) == ("Plainmaker", "PM-1500", "PM00042")
    assert (plain["status"], plain["battery_charge"], plain["battery_runtime_s"]) == ("online", 100, 1715)
    assert (plain["input_voltage"], plain["output_voltage"], plain["load_pct"]) == (231, 230, 18)
    assert decimals["status"] == "online, replace battery"
    assert (decimals["battery_charge"], decimals["battery_runtime_s"]) == (87.5, 2400)
    assert (decimals["input_voltage"], decimals["output_voltage"], decimals["load_pct"]) == (230.0, 229.5, 42.0)
    # Implausible or unreadable values are left out, never defaulted; unknown tokens are ignored.
    assert odd["status"] == "online"
    assert (odd["battery_charge"], odd["battery_runtime_s"], odd["input_voltage"], odd["load_pct"]) == \
        (None, None, None, None)
    assert odd["output_voltage"] == 231.5
    assert out.returncode == 1  # not enrolled, but every UPS answered
    assert json.loads(out.stdout)["devices_ok"] is True


def test_outage_sequence_gives_three_events_in_order_through_run(agent, cloud, upsd):
    server = upsd({"seq": ("outage.seq", "an outage")})
    enrolled(agent, cloud, source="nut", nut=nut_config(server))
    proc = start(agent, cloud)
    uid = "nut:seq@127.0.0.1:%d" % server.port

    def events():
        return [e["name"] for e in cloud.summary()["devices"].get(uid, {}).get("events", [])]
    def after_first_outage():
        # The sequence starts wherever dummy-ups is in its loop when the agent first reads it.
        names = events()
        return "on battery" in names and len(names) - names.index("on battery") >= 3
    wait_for(after_first_outage, timeout=60, what="an outage's three events")
    code, _, _ = stop(proc)
    assert code == 0
    names = events()
    first = names.index("on battery")
    assert names[first:first + 3] == ["on battery", "low battery", "on utility power"]
    decl = cloud.summary()["devices"][uid]["declaration"]
    assert (decl["source"], decl["identity_method"], decl["name"], decl["description"]) == (4, 7, "seq", "an outage")


def test_driver_and_server_restarts_give_no_false_event_and_reconnect(agent, cloud, upsd):
    server = upsd({"plain": ("plain.dev", "steady")})
    enrolled(agent, cloud, source="nut", nut=nut_config(server))
    proc = start(agent, cloud)
    uid = "nut:plain@127.0.0.1:%d" % server.port

    def samples():
        return cloud.summary()["devices"].get(uid, {}).get("samples", 0)
    wait_for(lambda: samples() >= 2, timeout=30, what="samples")
    server.stop_driver("plain")
    wait_for(lambda: any("cannot be read" in line for line in agent_lines(agent)), timeout=30,
             what="the missing driver noticed")
    server.start_driver("plain")
    before = samples()
    wait_for(lambda: samples() >= before + 2, timeout=40, what="samples after the driver came back")
    server.stop_server()
    server.start_server()
    before = samples()
    wait_for(lambda: samples() >= before + 2, timeout=40, what="samples after upsd restarted")
    code, _, _ = stop(proc)
    assert code == 0
    assert cloud.summary()["devices"][uid]["events"] == []
    decl = cloud.summary()["devices"][uid]["declaration"]
    assert {k: decl.get(k) for k in ("vendor", "model", "serial_raw", "firmware", "ip", "name", "description")} == {
        "vendor": "Plainmaker", "model": "PM-1500", "serial_raw": "PM00042", "firmware": "3.1", "ip": "127.0.0.1",
        "name": "plain", "description": "steady"}
    warns = [line for line in agent_lines(agent) if "cannot be read" in line]
    assert len(warns) == 1 and "DRIVER-NOT-CONNECTED" in warns[0]


def agent_lines(agent):
    lines = []
    for f in agent.log_files():
        lines += f.read_text().splitlines()
    return lines


def test_ups_filter_and_two_servers_with_the_same_names(agent, upsd):
    first = upsd({"ups": ("plain.dev", "first rack"), "spare": ("decimals.dev", "spare")}, name="a")
    second = upsd({"ups": ("decimals.dev", "second rack")}, name="b")
    agent.write_config(nut={"servers": [{"host": "127.0.0.1", "port": first.port, "ups": ["ups"]},
                                        {"host": "127.0.0.1", "port": second.port}]})
    rows, _ = check_rows(agent)
    assert sorted(rows) == sorted(["ups@127.0.0.1:%d" % first.port, "ups@127.0.0.1:%d" % second.port])
    uids = {row["device_uid"] for row in rows.values()}
    assert len(uids) == 2
    assert rows["ups@127.0.0.1:%d" % second.port]["status"] == "online, replace battery"


def test_check_says_why_for_a_server_that_is_not_there(agent, upsd):
    server = upsd({"plain": ("plain.dev", "here")})
    gone = Upsd.__new__(Upsd)
    from nut_support import free_port
    gone.port = free_port()
    agent.write_config(nut=nut_config(server, gone))
    rows, out = check_rows(agent)
    assert rows["plain@127.0.0.1:%d" % server.port]["answered"] is True
    missing = rows["127.0.0.1:%d" % gone.port]
    assert missing["answered"] is False and "refused" in missing["problem"].lower()
    assert json.loads(out.stdout)["devices_ok"] is False


def test_scan_lists_the_upses_and_write_adds_the_server(agent, upsd):
    server = upsd({"plain": ("plain.dev", "one"), "decimals": ("decimals.dev", "two")})
    agent.write_config(source="usb")
    out = agent.run("scan", "--nut", "127.0.0.1:%d" % server.port, "--json")
    assert out.returncode == 0, out.stderr
    found = json.loads(out.stdout)["nut"]
    assert sorted(r["device_uid"] for r in found) == ["nut:decimals@127.0.0.1:%d" % server.port,
                                                       "nut:plain@127.0.0.1:%d" % server.port]
    out = agent.run("scan", "--nut", "127.0.0.1:%d" % server.port, "--write")
    assert out.returncode == 0, out.stderr
    doc = json.loads(agent.config_path.read_text())
    assert doc["source"] == "usb,nut"
    assert doc["nut"]["servers"] == [{"host": "127.0.0.1", "port": server.port}]
    again = agent.run("scan", "--nut", "127.0.0.1:%d" % server.port, "--write")
    assert again.returncode == 0
    assert json.loads(agent.config_path.read_text())["nut"]["servers"] == doc["nut"]["servers"]
    rows, _ = check_rows(agent, source="nut")
    assert len(rows) == 2 and all(r["answered"] for r in rows.values())


def test_usb_finding_nothing_points_at_a_local_upsd(agent, upsd):
    server = upsd({"plain": ("plain.dev", "held by upsd")})
    agent.write_config(source="usb", nut=nut_config(server))
    out = agent.run("check", "--json")
    hints = json.loads(out.stdout).get("hints", [])
    served = [h for h in hints if "127.0.0.1:%d" % server.port in h]
    assert len(served) == 1 and "plain" in served[0] and '"source": "nut"' in served[0]
    scan = agent.run("scan", "--usb", "--json")
    assert any("127.0.0.1:%d" % server.port in h for h in json.loads(scan.stdout)["usb_hints"])
    # No upsd answering: no hint about one.
    server.stop_server()
    out = agent.run("check", "--json")
    assert not any("upsd" in h for h in json.loads(out.stdout).get("hints", []))


def test_scan_nut_without_a_server_asks_the_local_default(agent):
    out = agent.run("scan", "--nut", "--json")
    assert out.returncode in (0, 1), out.stderr
    rows = json.loads(out.stdout)["nut"]
    assert rows and all(r["target"].endswith("127.0.0.1:3493") for r in rows)
    bad = agent.run("scan", "--nut", "127.0.0.1:99999")
    assert bad.returncode == 2 and "port" in bad.stderr
