"""SNMP fleets as sites lay them out, in both poll modes: one UPS answering at once beside 60 behind
a relay that adds 300 ms, and 8 UPSes that fall silent after identification ahead of 100 behind a
relay that adds 100 ms. Every answering UPS is read in every cycle; the silent ones cost only their
own polls."""
import time

import pytest

from agent_support import enrolled, start, start_cloud, stop, wait_for
from snmp_fleet_support import DelayRelay, delivered_per_tick, snmpsim_fleet

# Hundreds of simulated UPSes: one such test at a time (see pytest.ini).
pytestmark = pytest.mark.xdist_group("fleets")

CASES = {
    # name: (UPSes answering at once, UPSes behind the relay, its delay, how many of those first
    # in the configuration fall silent after identification)
    "near-and-far": (1, 60, 0.3, 0),
    "silent-ahead": (0, 108, 0.1, 8),
}


@pytest.mark.parametrize("poll", ["per_object", "packed"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_every_answering_ups_is_read_in_every_cycle(agent, tmp_path, case, poll):
    near, far, delay, falling_silent = CASES[case]
    count = near + far
    with snmpsim_fleet(count, "fleet-ups-%03d") as (port, communities):
        relay = DelayRelay(("127.0.0.1", port), far, delay)
        cloud = start_cloud(tmp_path, enrollment_codes=[], agents=[("agent-1", "client-1", "secret-1")],
                            heartbeat_interval_s=5)
        try:
            targets = [{"host": "127.0.0.1", "port": port, "community": c} for c in communities[:near]]
            targets += [{"host": relay.host, "port": p, "community": c}
                        for p, c in zip(relay.ports, communities[near:])]
            enrolled(agent, cloud, source="snmp", snmp={"targets": targets, "poll": poll})
            proc = start(agent, cloud)
            everyone = {"snmp:sysname:fleet-ups-%03d" % i for i in range(count)}
            wait_for(lambda: delivered_per_tick(cloud) and delivered_per_tick(cloud)[-1] == everyone,
                     timeout=90, what="a cycle delivering every UPS")
            silent = {"snmp:sysname:fleet-ups-%03d" % (near + i) for i in range(falling_silent)}
            relay.silence(range(falling_silent))
            cycles_before = len(cloud.heartbeats())
            wait_for(lambda: len(cloud.heartbeats()) >= cycles_before + 4, timeout=120, what="four more cycles")
            time.sleep(1)
            code, _, err = stop(proc)
            assert code == 0, err
            # The cycle under way when the UPSes fell silent may still have read them, and the last
            # one may have been stopped before its drain; every cycle in between read every UPS
            # that answers, and none that does not.
            answering = everyone - silent
            between = delivered_per_tick(cloud)[cycles_before + 1:-1]
            assert len(between) >= 2
            for i, devices in enumerate(between):
                assert devices == answering, "cycle %d: %d of %d answering UPSes read, missing %s" % (
                    i, len(devices & answering), len(answering), sorted(answering - devices)[:5])
        finally:
            cloud.stop()
            relay.close()
