"""Signed downlink commands reaching SNMP UPSes end to end: the built agent, the cloud emulator over
TLS and two net-snmp agents (snmpd with the pass_persist script of tests/fixtures/snmp, which records
every SET it receives and runs a simulated battery test). One UPS takes commands through its write
community, the other is configured read-only. Commands queued at the emulator become the right SETs
and are acknowledged executed or refused with the reason; a command for the read-only UPS, an expired
one and a badly signed one never reach a device."""
import os
import shutil
import socket
import subprocess
import time

import pytest

from agent_support import SOURCE_DIR, ack_results, enrolled, log_lines, start, stop, wait_for

FIXTURES = SOURCE_DIR / "tests" / "fixtures" / "snmp"
SNMPD = "/usr/sbin/snmpd"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Snmpd:
    """snmpd on a free loopback port; the UPS-MIB comes from the pass_persist script."""

    def __init__(self, root, sysname, values_fixture, write_community=None):
        self.dir = root / sysname
        (self.dir / "state").mkdir(parents=True)
        self.values = self.dir / "values.txt"
        self.set_log = self.dir / "sets.log"
        shutil.copy(FIXTURES / values_fixture, self.values)
        self.port = free_udp_port()
        conf = self.dir / "snmpd.conf"
        lines = ["agentaddress udp:127.0.0.1:%d" % self.port, "rocommunity public 127.0.0.1",
                 "sysName " + sysname,
                 "pass_persist .1.3.6.1.2.1.33 /usr/bin/python3 %s %s %s"
                 % (FIXTURES / "upsmib_pass.py", self.values, self.set_log)]
        if write_community:
            lines.insert(2, "rwcommunity %s 127.0.0.1" % write_community)
        conf.write_text("\n".join(lines) + "\n")
        env = dict(os.environ, MIBS="", MIBDIRS="", SNMP_PERSISTENT_DIR=str(self.dir / "state"), HOME=str(self.dir))
        self.proc = subprocess.Popen([SNMPD, "-f", "-C", "-Lf", "/dev/null", "-c", str(conf), "-p",
                                      str(self.dir / "pid")], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            probe = subprocess.run(["snmpget", "-v2c", "-c", "public", "-t", "0.3", "-r", "0", "-Oqv",
                                    "127.0.0.1:%d" % self.port, "1.3.6.1.2.1.1.5.0"],
                                   capture_output=True, text=True)
            if probe.returncode == 0:
                return
        self.stop()
        raise RuntimeError("snmpd did not come up")

    def sets(self):
        return self.set_log.read_text().splitlines() if self.set_log.exists() else []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def upses(tmp_path):
    started = []
    try:
        started.append(Snmpd(tmp_path / "snmpd", "cmd-ups", "snmpd-ups-commands.txt", write_community="private"))
        started.append(Snmpd(tmp_path / "snmpd", "plain-ups", "snmpd-ups-commands.txt"))
        yield started
    finally:
        for s in started:
            s.stop()


def test_signed_commands_become_sets_and_acknowledgements(agent, cloud, upses):
    writable, read_only = upses
    # The quick test stays in progress for two polls, so the deep start right after it is refused.
    with open(writable.values, "a") as f:
        f.write("!test-reads 2\n")
    enrolled(agent, cloud, source="snmp", command_signing_public_key=cloud.signing_public_key,
             snmp={"targets": [
                 {"host": "127.0.0.1", "port": writable.port, "community": "public", "write_community": "private"},
                 {"host": "127.0.0.1", "port": read_only.port, "community": "public"}]})
    rw_uid, ro_uid = "snmp:sysname:cmd-ups", "snmp:sysname:plain-ups"
    # Queued before the agent starts: its first heartbeat learns that commands wait, and one fetch
    # returns them all, in this order.
    cloud.queue_command(rw_uid, 3, command_id="c-mute")
    cloud.queue_command(rw_uid, 4, command_id="c-quick")
    cloud.queue_command(rw_uid, 5, command_id="c-deep")
    cloud.queue_command(ro_uid, 3, command_id="c-read-only")
    cloud.queue_command(rw_uid, 1, command_id="c-expired", not_after="2020-01-01T00:00:00Z")
    cloud.queue_command(rw_uid, 2, command_id="c-bad-signature", sign_for_agent="agent-2")
    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.acks()) >= 6, timeout=60, what="six acknowledgements")

    def finished():
        return [l for l in log_lines(agent) if "battery test finished" in l]
    wait_for(finished, timeout=60, what="the battery test outcome in the log")
    code, _, _ = stop(proc)
    assert code == 0

    assert ack_results(cloud) == {
        "c-mute": (3, {"executed": "beeper.mute"}),
        "c-quick": (3, {"executed": "test.battery.start.quick"}),
        "c-deep": (4, {"reason": "battery test already in progress"}),
        "c-read-only": (4, {"reason": "device does not support 'beeper.mute'"}),
        "c-expired": (4, {"reason": "command expired (past not_after)"}),
        "c-bad-signature": (4, {"reason": "signature verification failed"}),
    }
    # Every SET that reached the writable UPS, in order: the spin lock goes with each test start.
    assert writable.sets() == [
        ".1.3.6.1.2.1.33.1.9.8.0 integer 3",
        ".1.3.6.1.2.1.33.1.7.2.0 integer 7",
        '.1.3.6.1.2.1.33.1.7.1.0 objectid ".1.3.6.1.2.1.33.1.7.7.4"',
        ".1.3.6.1.2.1.33.1.7.2.0 integer 8",
        '.1.3.6.1.2.1.33.1.7.1.0 objectid ".1.3.6.1.2.1.33.1.7.7.5"',
    ]
    assert read_only.sets() == []
    lines = finished()
    assert len(lines) == 1
    assert "device_uid=snmp:sysname:cmd-ups" in lines[0] and "outcome=passed" in lines[0]
    assert "quick test passed" in lines[0]
