"""Delivery with more devices than one ingest batch holds: 150 simulated UPSes on one snmpsim
endpoint, told apart by community, each with its own sysName, polled every 2 s against the cloud
emulator. Every device's sample of every cycle must reach the cloud, not only the first hundred."""
import time

import pytest

from agent_support import enrolled, start, start_cloud, stop, wait_for
from snmp_fleet_support import delivered_per_tick, snmpsim_fleet

# Hundreds of simulated UPSes: one such test at a time (see pytest.ini).
pytestmark = pytest.mark.xdist_group("fleets")

UPSES = 150


@pytest.fixture
def many_upses():
    """One snmpsim process serving UPSES data files on one loopback port; yields the targets."""
    with snmpsim_fleet(UPSES, "many-ups-%03d") as (port, communities):
        yield [{"host": "127.0.0.1", "port": port, "community": c} for c in communities]


def test_every_device_is_delivered_in_every_cycle(agent, tmp_path, many_upses):
    cloud = start_cloud(tmp_path, enrollment_codes=[], agents=[("agent-1", "client-1", "secret-1")],
                        heartbeat_interval_s=2)
    try:
        enrolled(agent, cloud, source="snmp", snmp={"targets": many_upses})
        proc = start(agent, cloud)
        # Cycles are told apart by the tick's time stamp, which every item of the tick carries.
        wait_for(lambda: len(cloud.heartbeats()) >= 7, timeout=240, what="seven cycles")
        time.sleep(1)
        code, _, err = stop(proc)
        assert code == 0, err
        expected = {"snmp:sysname:many-ups-%03d" % i for i in range(UPSES)}
        assert set(cloud.devices()["agent-1"]) == expected
        ticks = [b["body"]["ts_device"] for b in cloud.heartbeats()]
        # The last tick may have been stopped before its drain; the first may be one second short
        # of its identification pass. Every tick in between delivered every device.
        delivered = delivered_per_tick(cloud)
        first = next(i for i, d in enumerate(delivered) if d)
        assert first <= 1, [len(d) for d in delivered]
        for ts, devices in list(zip(ticks, delivered))[first + 1:-1]:
            assert devices == expected, "tick %s: %d of %d devices delivered" % (ts, len(devices), UPSES)
        assert len(delivered[first + 1:-1]) >= 4
    finally:
        cloud.stop()
