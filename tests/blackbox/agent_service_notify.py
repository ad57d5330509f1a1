"""The agent under a service manager: this test plays the manager's side of the notification
socket (a Unix datagram socket named by NOTIFY_SOCKET, a watchdog period in WATCHDOG_USEC) and
checks READY after the first device sync, a STATUS line after every cycle, STOPPING on Ctrl-C,
and watchdog pings at half the advertised period, also while a cycle waits on a slow cloud.
Outside a manager the agent sends nothing and logs nothing about it."""
import os
import re
import socket
import threading
import time

import pytest

from agent_support import enrolled, log_lines, start, stop, wait_for

STATUS_RE = re.compile(
    r"^(\d+/\d+ UPS answering|tick failed, no poll) \u00b7 outbox (\d+) \u00b7 "
    r"(last delivery \d\d:\d\d:\d\dZ (ok|failed)|no delivery yet)$")


class Manager:
    """Receives the agent's notifications and keeps each assignment with its arrival time."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(address)
        self.sock.settimeout(0.2)
        self.messages = []  # (monotonic time, "NAME=value")
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while not self.done.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            now = time.monotonic()
            with self.lock:
                self.messages += [(now, line) for line in data.decode("utf-8").split("\n") if line]

    def close(self):
        self.done.set()
        self.thread.join(timeout=5)
        self.sock.close()

    def times(self, name):
        with self.lock:
            return [t for t, m in self.messages if m.split("=", 1)[0] == name]

    def values(self, name):
        with self.lock:
            return [m.split("=", 1)[1] for _, m in self.messages if m.split("=", 1)[0] == name]


@pytest.fixture
def manager_at(tmp_path):
    managers = []

    def make(kind="path"):
        if kind == "path":
            address = str(tmp_path / "notify.sock")
            env_value = address
        else:  # the abstract namespace, written with a leading "@" in the environment
            name = "ampvigil-test-%d-%d" % (os.getpid(), len(managers))
            address = "\0" + name
            env_value = "@" + name
        m = Manager(address)
        managers.append(m)
        return m, env_value

    yield make
    for m in managers:
        m.close()


def heartbeats(cloud):
    return sum(1 for r in cloud.requests() if r["path"] == "/v1/heartbeat")


@pytest.mark.parametrize("kind", ["path", "abstract"])
def test_ready_status_each_cycle_and_stopping_on_ctrl_c(agent, cloud, manager_at, kind):
    manager, address = manager_at(kind)
    enrolled(agent, cloud)
    proc = start(agent, cloud, env={"NOTIFY_SOCKET": address})

    wait_for(lambda: manager.values("READY"), timeout=30, what="READY=1")
    # Ready only once the devices were declared: the sync request reached the cloud first.
    assert ("PUT", "/v1/devices") in [(r["method"], r["path"]) for r in cloud.requests()]
    assert manager.values("READY") == ["1"]

    wait_for(lambda: len(manager.values("STATUS")) >= 3, timeout=40, what="three status lines")
    statuses = manager.values("STATUS")
    for line in statuses:
        assert STATUS_RE.match(line), line
    # The mock's two devices answer, and the outbox is delivered.
    assert statuses[-1].startswith("2/2 UPS answering")
    wait_for(lambda: any(s.endswith(" ok") and "last delivery" in s for s in manager.values("STATUS")),
             timeout=20, what="a status naming a delivered batch")
    # One status per cycle: each cycle sends one heartbeat, then its status after the drain.
    beats, lines = heartbeats(cloud), len(manager.values("STATUS"))
    assert beats - 1 <= lines <= beats, (beats, lines)
    assert not manager.times("STOPPING")
    assert not manager.times("WATCHDOG"), "no watchdog was asked for"

    rc, _, err = stop(proc)
    assert rc == 0, err
    assert manager.values("STOPPING") == ["1"]
    assert manager.times("STOPPING")[0] > manager.times("READY")[0]


def test_watchdog_pings_at_half_the_period_through_a_slow_cycle(agent, cloud, manager_at):
    manager, address = manager_at()
    enrolled(agent, cloud)
    period_s = 3.0
    proc = start(agent, cloud, env={"NOTIFY_SOCKET": address, "WATCHDOG_USEC": int(period_s * 1e6)})
    wait_for(lambda: manager.values("STATUS"), timeout=30, what="the first cycle")
    # A cycle that waits on the cloud for three periods: the pings must go on meanwhile.
    cloud.fault("/v1/heartbeat", delay_s=3 * period_s)
    time.sleep(4 * period_s)
    rc, _, err = stop(proc)
    assert rc == 0, err

    pings = manager.times("WATCHDOG")
    assert all(v == "1" for v in manager.values("WATCHDOG"))
    assert len(pings) >= 8, pings
    gaps = [b - a for a, b in zip(pings, pings[1:])]
    # Pinged at half the period: never a gap the manager would count as a hang, and not
    # needlessly often either.
    assert max(gaps) < period_s, gaps
    assert sum(gaps) / len(gaps) > period_s / 4, gaps
    # The first ping comes at start-up, before readiness (the watchdog runs from the start).
    assert pings[0] <= manager.times("READY")[0]


def test_watchdog_meant_for_another_process_is_not_fed(agent, cloud, manager_at):
    manager, address = manager_at()
    enrolled(agent, cloud)
    proc = start(agent, cloud, env={"NOTIFY_SOCKET": address, "WATCHDOG_USEC": 1000000, "WATCHDOG_PID": 1})
    wait_for(lambda: len(manager.values("STATUS")) >= 2, timeout=30, what="two cycles")
    rc, _, err = stop(proc)
    assert rc == 0, err
    assert manager.values("READY") == ["1"]
    assert manager.times("WATCHDOG") == []


def test_outside_a_service_manager_nothing_is_said_about_it(agent, cloud):
    enrolled(agent, cloud)
    proc = start(agent, cloud, "-v")
    wait_for(lambda: heartbeats(cloud) >= 2, timeout=30, what="two cycles")
    rc, _, err = stop(proc)
    assert rc == 0, err
    mentions = [line for line in log_lines(agent) + err.splitlines()
                if re.search(r"notif|watchdog|NOTIFY_SOCKET|systemd", line, re.IGNORECASE)]
    assert mentions == []
