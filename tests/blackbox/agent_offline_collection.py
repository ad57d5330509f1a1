"""Collection while the cloud is out of reach (`offline_collection`): the cloud cut off behind a
relay (connections refused, or taken and never answered) while a simulated SNMP UPS goes on
battery and back. With the key on, the agent keeps polling and queueing and the changes reach
the cloud in order with the times they were seen; with it off, nothing is polled until the cloud
answers. A heartbeat that hangs for 30 s while the UPS goes on battery and back: with the key on
the UPS is still read every interval, and both changes reach the cloud once it answers, stamped
within seconds of when they happened. A start while the cloud is away: on, the agent runs, reports ready and buffers, and
declares its devices before it sends anything; off, it exits with status 1. A SIGKILL while
offline loses nothing queued."""
import json
import os
import sqlite3
import subprocess
import time
from datetime import datetime, timedelta, timezone

import pytest

from agent_service_notify import Manager
from agent_support import enrolled, log_lines, outbox_size, start, stop, wait_for
from cloud_emulator_support import CloudRelay


@pytest.fixture
def link(cloud):
    with CloudRelay(cloud.port) as relay:
        yield relay


def utc_now():
    return datetime.now(timezone.utc).replace(microsecond=0)


def parse_ts(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)


def queued(agent):
    """The outbox rows in queue order: (key, kind, device, ts, payload)."""
    if not agent.buffer_path.exists():
        return []
    try:
        with sqlite3.connect(agent.buffer_path) as db:
            rows = db.execute("SELECT idempotency_key, kind, device_uid, ts_device, payload FROM outbox"
                              " ORDER BY seq").fetchall()
    except sqlite3.OperationalError:
        return []
    return [(k, kind, dev, ts, json.loads(p)) for k, kind, dev, ts, p in rows]


def queued_event_types(agent):
    return [row[4].get("type") for row in queued(agent) if row[1] == 2]


def write_later(path, text):
    """Rewrites a simulator data file so that snmpsim re-reads it (as scripts/demo-snmp does):
    its whole-second modification time moves at least two seconds on."""
    before = int(os.stat(path).st_mtime)
    with open(path, "w") as f:
        f.write(text)
    stamp = max(before + 2, int(time.time()) + 1)
    os.utime(path, (stamp, stamp))


def failed_ticks(agent):
    return sum(1 for line in log_lines(agent) if "tick failed" in line)


def events_by_device(cloud):
    return {uid: d["events"] for uid, d in cloud.summary()["devices"].items() if d["samples"] or d["events"]}


def start_on_upses(agent, cloud, link, targets, offline):
    """Starts the agent on the simulated UPSes through the link; returns once both reached the cloud."""
    enrolled(agent, cloud)
    agent.write_config(cloud_url=link.url, source="snmp", snmp={"targets": targets}, offline_collection=offline)
    proc = start(agent, cloud)
    wait_for(lambda: len([d for d in cloud.summary()["devices"].values() if d["samples"]]) == 2,
             timeout=40, what="samples from both UPSes")
    return proc


CUT_CASES = [
    # (key, how the cloud is cut off, events expected from the outage)
    pytest.param(True, "refuse", ["on battery", "low battery", "on utility power"], id="on-refused"),
    pytest.param(True, "swallow", ["on battery", "low battery", "on utility power"], id="on-silent"),
    pytest.param(False, "refuse", [], id="off-refused"),
]


@pytest.mark.parametrize("offline, cut, expected", CUT_CASES)
def test_ups_changes_during_an_outage(agent, cloud, link, snmp_upses, offline, cut, expected):
    script, root, targets = snmp_upses
    proc = start_on_upses(agent, cloud, link, targets, offline)
    data_file = os.path.join(root, "data", "ups-a.snmprec")
    with open(data_file) as f:
        online_records = f.read()

    cut_at = utc_now()
    getattr(link, cut)()
    subprocess.run([script, "on-battery", root], check=True, timeout=30)
    if offline:
        # A silent cut holds a kept-alive request for its whole 60-s limit, later ones for the
        # 10-s connect limit: a cycle can take well over a minute.
        wait_for(lambda: {1, 3} <= set(queued_event_types(agent)), timeout=180, what="on-battery events queued")
    else:
        ticks = failed_ticks(agent)
        wait_for(lambda: failed_ticks(agent) >= ticks + 3, timeout=60, what="three failed ticks")
    write_later(data_file, online_records)
    if offline:
        wait_for(lambda: 2 in queued_event_types(agent), timeout=180, what="back-on-utility event queued")
    else:
        ticks = failed_ticks(agent)
        wait_for(lambda: failed_ticks(agent) >= ticks + 3, timeout=60, what="three more failed ticks")
    back_at = utc_now()
    link.restore()

    # Once back, a tick polls the (again online) UPS and its sample arrives, after any outage items.
    beats_before = len(cloud.heartbeats())
    wait_for(lambda: len(cloud.heartbeats()) >= beats_before + 2, timeout=60, what="heartbeats once back")
    wait_for(lambda: outbox_size(agent) == 0, timeout=60, what="an empty outbox")
    code, _, err = stop(proc)
    assert code == 0, err

    changed = {uid: evs for uid, evs in events_by_device(cloud).items() if evs}
    if not expected:
        assert changed == {}, "nothing was polled while the cloud was away"
        return
    assert len(changed) == 1, changed  # only the first UPS changed
    events = next(iter(changed.values()))
    assert [e["name"] for e in events] == expected
    times = [parse_ts(e["ts"]) for e in events]
    # The times the changes were seen, within the outage, not the time of delivery.
    assert all(cut_at - timedelta(seconds=1) <= t <= back_at for t in times), (cut_at, times, back_at)
    assert times[0] == times[1] < times[2]
    assert events[0]["payload"]["to"] == events[2]["payload"]["from"]
    # The latest sample of the UPS is the online one, taken after the outage.
    uid = next(iter(changed))
    last = cloud.summary()["devices"][uid]
    assert parse_ts(last["last_ts"]) >= back_at - timedelta(seconds=1)
    assert last["last_metrics"]["status_flags"] & 0x2 == 0
    # The heartbeat sequence counts heartbeats that got through: the ticks of the outage leave no
    # gap. (A number repeats only when a heartbeat reached the cloud but its answer was lost.)
    seqs = [h["body"]["seq"] for h in cloud.heartbeats()]
    assert seqs[0] == 0 and all(b - a in (0, 1) for a, b in zip(seqs, seqs[1:])), seqs


def test_hanging_heartbeat_delays_neither_polls_nor_their_times(agent, cloud, snmp_upses):
    script, root, targets = snmp_upses
    enrolled(agent, cloud)
    cloud.set_config(heartbeat_interval_s=2)
    agent.write_config(cloud_url=cloud.url, source="snmp", snmp={"targets": targets}, offline_collection=True)
    proc = start(agent, cloud)
    wait_for(lambda: len([d for d in cloud.summary()["devices"].values() if d["samples"]]) == 2,
             timeout=40, what="samples from both UPSes")
    data_file = os.path.join(root, "data", "ups-a.snmprec")
    with open(data_file) as f:
        online_records = f.read()

    def heartbeats_received():
        return sum(1 for r in cloud.requests() if r["path"] == "/v1/heartbeat")
    before = heartbeats_received()
    # The heartbeat that hangs arrives after the fault is set, so nothing can come back before
    # 30 s from here; hang_began below is a little later (the wait polls every 0.1 s).
    fault_set = time.monotonic()
    cloud.fault("/v1/heartbeat", delay_s=30)
    wait_for(lambda: heartbeats_received() > before, timeout=10, what="the heartbeat that hangs")
    hang_began = time.monotonic()

    time.sleep(8)
    on_battery_at = utc_now()
    subprocess.run([script, "on-battery", root], check=True, timeout=30)
    time.sleep(hang_began + 14 - time.monotonic())
    # Read and queued while the heartbeat still hangs.
    assert {1, 3} <= set(queued_event_types(agent)), queued_event_types(agent)
    on_utility_at = utc_now()
    write_later(data_file, online_records)
    wait_for(lambda: 2 in queued_event_types(agent), timeout=hang_began + 27 - time.monotonic(),
             what="the back-on-utility event queued while the heartbeat hangs")
    assert not any(events_by_device(cloud).values()), "nothing is sent while the heartbeat hangs"

    wait_for(lambda: sum(len(evs) for evs in events_by_device(cloud).values()) >= 3, timeout=60,
             what="the events once the cloud answers")
    wait_for(lambda: outbox_size(agent) == 0, timeout=30, what="an empty outbox")
    code, _, err = stop(proc)
    assert code == 0, err
    assert time.monotonic() - fault_set >= 30
    changed = {uid: evs for uid, evs in events_by_device(cloud).items() if evs}
    assert len(changed) == 1, changed
    events = next(iter(changed.values()))
    assert [e["name"] for e in events] == ["on battery", "low battery", "on utility power"]
    times = [parse_ts(e["ts"]) for e in events]
    # Each stamped when the change was read: within an interval, a poll and a re-read of the
    # simulator's data of the change, not when the heartbeat's cycle began.
    assert on_battery_at - timedelta(seconds=1) <= times[0] == times[1] <= on_battery_at + timedelta(seconds=5), \
        (on_battery_at, times)
    assert on_utility_at - timedelta(seconds=1) <= times[2] <= on_utility_at + timedelta(seconds=5), \
        (on_utility_at, times)


START_CASES = [pytest.param(True, id="on"), pytest.param(False, id="off")]


@pytest.mark.parametrize("offline", START_CASES)
def test_start_while_the_cloud_refuses(agent, cloud, link, tmp_path, offline):
    enrolled(agent, cloud)
    agent.write_config(cloud_url=link.url, offline_collection=offline)
    link.refuse()
    if not offline:
        r = agent.run("run", env={"SSL_CERT_FILE": cloud.ca_file}, timeout=60)
        assert r.returncode == 1
        assert "put_devices" in r.stderr, r.stderr
        assert outbox_size(agent) == 0
        return

    manager = Manager(str(tmp_path / "notify.sock"))
    try:
        proc = start(agent, cloud, env={"NOTIFY_SOCKET": str(tmp_path / "notify.sock")})
        wait_for(lambda: manager.values("READY"), timeout=30, what="READY=1")
        wait_for(lambda: manager.values("STATUS"), timeout=30, what="a status line")
        status = manager.values("STATUS")[-1]
        assert status.startswith("2/2 UPS answering \u00b7 cloud unreachable since "), status
        rows = wait_for(lambda: queued(agent), timeout=30, what="items buffered offline")
        assert {row[2] for row in rows} == {"mock-online", "mock-onbattery"}
        warnings = [line for line in log_lines(agent) if "cloud unreachable at start" in line]
        assert len(warnings) == 1, warnings
        assert cloud.requests() == []  # nothing got through

        link.restore()
        # Without the cloud's configuration the interval is the default 30 s.
        wait_for(lambda: any(r["path"] == "/v1/ingest" for r in cloud.requests()), timeout=60,
                 what="the first ingest once back")
        wait_for(lambda: outbox_size(agent) == 0, timeout=30, what="an empty outbox")
        code, _, err = stop(proc)
        assert code == 0, err
    finally:
        manager.close()
    order = [(r["method"], r["path"]) for r in cloud.requests() if r["path"] != "/oauth/token"]
    first_ingest = order.index(("POST", "/v1/ingest"))
    assert order[:2] == [("POST", "/v1/heartbeat"), ("PUT", "/v1/devices")], order
    assert ("PUT", "/v1/devices") in order[:first_ingest]
    assert set(cloud.devices()["agent-1"]) == {"mock-online", "mock-onbattery"}


def test_sigkill_while_offline_loses_nothing_queued(agent, cloud, link, snmp_upses):
    script, root, targets = snmp_upses
    proc = start_on_upses(agent, cloud, link, targets, True)
    link.refuse()
    subprocess.run([script, "on-battery", root], check=True, timeout=30)
    wait_for(lambda: {1, 3} <= set(queued_event_types(agent)), timeout=60, what="events queued offline")
    proc.kill()
    proc.wait(timeout=10)
    keys = {row[0] for row in queued(agent)}
    assert len(keys) >= 4  # two samples and two events at least

    # Back with heartbeats failing and the key off: nothing new is collected, so nothing coalesces
    # the queued samples away and exactly what was queued must arrive.
    link.restore()
    cloud.fault("/v1/heartbeat", status=503, times=100000)
    agent.write_config(cloud_url=link.url, source="snmp", snmp={"targets": targets})
    proc = start(agent, cloud)
    wait_for(lambda: keys <= {t["item"]["idempotency_key"] for t in cloud.telemetry()}, timeout=60,
             what="every queued item delivered")
    code, _, err = stop(proc)
    assert code == 0, err
    delivered = [t["item"]["idempotency_key"] for t in cloud.telemetry()]
    assert len(delivered) == len(set(delivered))
