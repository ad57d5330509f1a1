"""What the SNMP fleet tests share: the simulated fleet and the relay of tools/snmp-fleet/ (put on
the import path here), and the devices each cycle delivered."""
import os
import sys

_TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "snmp-fleet")
sys.path.insert(0, os.path.normpath(_TOOLS))

from snmp_fleet import DelayRelay, free_udp_port, snmpsim_fleet, stop_process  # noqa: E402,F401


def delivered_per_tick(cloud):
    """The device uids of the telemetry each cycle delivered, one set per heartbeat in order:
    cycles are told apart by the tick's time stamp, which every item of the tick carries."""
    devices_by_tick = {}
    for t in cloud.telemetry():
        item = t["item"]
        if item["kind"] == 1:
            devices_by_tick.setdefault(item["ts_device"], set()).add(item["device_uid"])
    return [devices_by_tick.get(b["body"]["ts_device"], set()) for b in cloud.heartbeats()]
