"""The agent polling simulated SNMP UPSes (snmpsim, through scripts/demo-snmp): a UPS that goes on
battery reaches the cloud as exactly the "on battery" and "low battery" events."""
import subprocess

from agent_support import enrolled, start, wait_for, stop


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

