"""The agent reading emulated USB UPSes on hidraw (ups_emulator, umockdev) end to end with the cloud
emulator over TLS: both descriptor shapes declared with their USB identity and sending telemetry, a
mouse and a malformed descriptor ignored, a UPS losing utility power becoming the "on battery"
event, an unplugged UPS sending nothing until it is replugged, signed commands written as feature
reports (and refused for a control the UPS lacks), and `check` listing the UPSes with their values
and the node it could not use."""
import json
import os
import subprocess
import threading

import pytest

from agent_support import BIN, SOURCE_DIR, clean_env, enrolled, log_lines, wait_for

EMULATOR = os.environ.get("AMPVIGIL_UPS_EMULATOR", str(SOURCE_DIR / "build/release/ups_emulator"))
LI_UID = "usb-fff0:0001-BB-1"
NC_UID = "usb-fff1:0601-port-1-2"
UPSES = ["--ups", "line-interactive,serial=BB-1,port=1", "--ups", "nested,port=2",
         "--ups", "mouse,port=3", "--ups", "malformed,port=4"]


class Emulated:
    """The agent under ups_emulator; commands to the emulator go to its standard input."""

    def __init__(self, agent, cloud, *agent_args):
        # A sanitizer build loads after umockdev's preload library, whose glib allocations live
        # as long as the process.
        env = clean_env(SSL_CERT_FILE=cloud.ca_file, ASAN_OPTIONS="verify_asan_link_order=0",
                        LSAN_OPTIONS="suppressions=%s" % (SOURCE_DIR / "tests/usb/lsan.supp"))
        argv = [EMULATOR, *UPSES, "--", BIN, "--config", str(agent.config_path), *agent_args]
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lock = threading.Lock()
        self.stderr = []
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()

    def send(self, line):
        with self.lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            answer = self.proc.stdout.readline().strip()
        assert not answer.startswith("error"), (line, answer)
        return answer

    def wait(self):
        code = self.proc.wait(timeout=120)
        return code, "".join(self.stderr)

    def stop(self):
        self.proc.send_signal(2)
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        code = self.proc.wait(timeout=60)
        return code, "".join(self.stderr)


@pytest.fixture
def emulated():
    started = []

    def make(agent, cloud, *args):
        e = Emulated(agent, cloud, *args)
        started.append(e)
        return e
    yield make
    for e in started:
        if e.proc.poll() is None:
            e.proc.kill()
            e.proc.wait(timeout=10)


def devices(cloud):
    return cloud.summary()["devices"]


def samples(cloud, uid):
    return devices(cloud).get(uid, {}).get("samples", 0)


def test_usb_upses_declared_polled_and_their_changes_reported(agent, cloud, emulated):
    enrolled(agent, cloud, source="usb")
    ups = emulated(agent, cloud, "run")
    wait_for(lambda: samples(cloud, LI_UID) >= 2 and samples(cloud, NC_UID) >= 2, timeout=60,
             what="samples from both UPSes")
    seen = devices(cloud)
    assert sorted(seen) == [LI_UID, NC_UID]  # the mouse and the malformed descriptor are not UPSes
    li = seen[LI_UID]["declaration"]
    assert (li["source"], li["identity_method"], li["vid_pid"], li["port_path"], li["serial_raw"],
            li["vendor"], li["model"]) == (3, 2, "fff0:0001", "1-1", "BB-1", "Northwind Power", "LI 1500")
    assert "capabilities" not in li  # commands are not enabled
    nc = seen[NC_UID]["declaration"]
    assert (nc["identity_method"], nc["port_path"]) == (4, "1-2") and "serial_raw" not in nc
    assert seen[LI_UID]["last_metrics"] == {
        "battery_charge": 100.0, "battery_runtime_s": 2400, "battery_voltage": 13.65, "input_frequency": 50.0,
        "input_voltage": 230.0, "load_pct": 30.0, "output_frequency": 50.0, "output_voltage": 230.0,
        "status_flags": 1, "temperature": pytest.approx(25.05)}
    assert seen[NC_UID]["last_metrics"]["input_voltage"] == 120.0
    assert not seen[LI_UID]["events"]

    for line in ("set 0 ac_present 0", "set 0 charging 0", "set 0 discharging 1", "set 0 charge 61"):
        ups.send(line)
    wait_for(lambda: [e["name"] for e in devices(cloud)[LI_UID]["events"]] == ["on battery"], timeout=60,
             what="the on-battery event")
    wait_for(lambda: devices(cloud)[LI_UID]["last_metrics"]["battery_charge"] == 61.0, timeout=30,
             what="the new charge")
    assert not devices(cloud)[NC_UID]["events"]

    # Unplugged: no samples while it is away; replugged: samples again, under the same uid.
    ups.send("unplug 1")
    wait_for(lambda: any("USB UPS unplugged or unreadable" in l for l in log_lines(agent)), timeout=30,
             what="the unplug noticed")
    away, li_now = samples(cloud, NC_UID), samples(cloud, LI_UID)
    wait_for(lambda: samples(cloud, LI_UID) >= li_now + 2, timeout=30, what="two more cycles")
    assert samples(cloud, NC_UID) == away
    ups.send("replug 1")
    wait_for(lambda: samples(cloud, NC_UID) > away, timeout=60, what="samples after the replug")
    assert any("USB UPS back" in l for l in log_lines(agent))

    code, stderr = ups.stop()
    assert code == 0, stderr
    assert not [l for l in log_lines(agent) if "falling back to mock" in l]


def test_usb_commands_become_feature_reports(agent, cloud, emulated):
    enrolled(agent, cloud, source="usb", usb={"commands": True},
             command_signing_public_key=cloud.signing_public_key)
    cloud.queue_command(LI_UID, 3, command_id="c-mute")
    cloud.queue_command(LI_UID, 4, command_id="c-quick")
    cloud.queue_command(NC_UID, 3, command_id="c-no-beeper")
    ups = emulated(agent, cloud, "run")
    wait_for(lambda: len(cloud.acks()) >= 3, timeout=60, what="three acknowledgements")
    assert ups.send("feature 0 audible_alarm") == "3"
    assert ups.send("feature 0 test") == "1"
    assert ups.send("writes 1") == "0"
    code, stderr = ups.stop()
    assert code == 0, stderr

    results = {}
    for a in cloud.acks():
        body = json.loads(a["body"]) if isinstance(a["body"], str) else a["body"]
        results[a["command_id"]] = (body["status"], body["result"])
    assert results == {
        "c-mute": (3, {"executed": "beeper.mute"}),
        "c-quick": (3, {"executed": "test.battery.start.quick"}),
        "c-no-beeper": (4, {"reason": "device does not support 'beeper.mute'"}),
    }
    caps = devices(cloud)[NC_UID]["declaration"]["capabilities"]
    assert caps == ["test.battery.start.quick", "test.battery.start.deep", "test.battery.stop"]


def test_check_lists_usb_upses_with_values_and_the_node_it_cannot_use(agent, cloud, emulated):
    enrolled(agent, cloud, source="usb")
    ups = emulated(agent, cloud, "check", "--json")
    code, out = ups.wait()  # the emulator passes the program's standard output to its standard error
    assert code == 1, out  # the malformed node did not answer
    report = json.loads(out[out.index("{"):out.rindex("}") + 1])
    rows = report["devices"]
    assert [r["answered"] for r in rows] == [True, True, False]
    assert rows[0]["device_uid"] == LI_UID and rows[0]["input_voltage"] == 230.0 and rows[0]["status"] == "online"
    assert rows[1]["device_uid"] == NC_UID
    assert "malformed report descriptor" in rows[2]["problem"]
