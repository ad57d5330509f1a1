"""Delivery with more devices than one ingest batch holds: 150 simulated UPSes on one snmpsim
endpoint, told apart by community, each with its own sysName, polled every 2 s against the cloud
emulator. Every device's sample of every cycle must reach the cloud, not only the first hundred."""
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from agent_support import SOURCE_DIR, enrolled, start, start_cloud, stop, wait_for

UPSES = 150
PROFILE = SOURCE_DIR / "tests" / "fixtures" / "snmp" / "ups-online.snmprec"
SYSNAME_OID = "1.3.6.1.2.1.1.5.0"


@pytest.fixture
def many_upses():
    """One snmpsim process serving UPSES data files on one loopback port; yields the targets."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="ampvigil-many-"))
    os.chmod(root, 0o755)
    data, cache = root / "data", root / "cache"
    data.mkdir()
    cache.mkdir()
    records = [line for line in PROFILE.read_text().splitlines() if not line.startswith(SYSNAME_OID + "|")]
    for i in range(UPSES):
        lines = sorted(records + ["%s|4|many-ups-%03d" % (SYSNAME_OID, i)],
                       key=lambda r: [int(p) for p in r.split("|")[0].split(".")])
        (data / ("ups-%03d.snmprec" % i)).write_text("\n".join(lines) + "\n")
    subprocess.run(["chmod", "-R", "a+rX", str(root)], check=True)
    os.chmod(cache, 0o777)
    port = int(subprocess.run(
        ["/usr/bin/python3", "-c", "import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
         "s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"], capture_output=True, text=True, check=True).stdout)
    user = ["--process-user=nobody", "--process-group=nogroup"] if os.getuid() == 0 else []
    sim = subprocess.Popen(["/usr/bin/snmpsimd", "--data-dir=%s" % data, "--cache-dir=%s" % cache,
                            "--agent-udpv4-endpoint=127.0.0.1:%d" % port, "--logging-method=null", *user],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def answers():
            probe = subprocess.run(["snmpget", "-v2c", "-c", "ups-%03d" % (UPSES - 1), "-t", "1", "-r", "0", "-Oqv",
                                    "127.0.0.1:%d" % port, SYSNAME_OID], capture_output=True, text=True)
            return probe.returncode == 0 and "many-ups" in probe.stdout
        wait_for(answers, timeout=120, what="snmpsim to answer")
        yield [{"host": "127.0.0.1", "port": port, "community": "ups-%03d" % i} for i in range(UPSES)]
    finally:
        sim.send_signal(signal.SIGTERM)
        try:
            sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
        shutil.rmtree(root, ignore_errors=True)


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
        devices_by_tick = {}
        for t in cloud.telemetry():
            item = t["item"]
            if item["kind"] == 1:
                devices_by_tick.setdefault(item["ts_device"], set()).add(item["device_uid"])
        ticks = [b["body"]["ts_device"] for b in cloud.heartbeats()]
        # The last tick may have been stopped before its drain; the first may be one second short
        # of its identification pass. Every tick in between delivered every device.
        delivered = [devices_by_tick.get(ts, set()) for ts in ticks]
        first = next(i for i, d in enumerate(delivered) if d)
        assert first <= 1, [len(d) for d in delivered]
        for ts, devices in list(zip(ticks, delivered))[first + 1:-1]:
            assert devices == expected, "tick %s: %d of %d devices delivered" % (ts, len(devices), UPSES)
        assert len(delivered[first + 1:-1]) >= 4
    finally:
        cloud.stop()
