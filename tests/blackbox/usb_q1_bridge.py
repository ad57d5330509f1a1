"""A Q1 unit behind a 0665:5161 USB-serial bridge, emulated on hidraw (ups_emulator, umockdev),
beside a HID UPS: `scan --usb` finds it with the maker and model it answers to I, and `run`
declares it under its ids and port and sends its telemetry, with its on-battery event."""
import json
import os
import subprocess

import pytest

from agent_support import BIN, SOURCE_DIR, clean_env, enrolled, wait_for

EMULATOR = os.environ.get("AMPVIGIL_UPS_EMULATOR", str(SOURCE_DIR / "build/release/ups_emulator"))
BRIDGE_UID = "usb-0665:5161-port-1-3"
UPSES = ["--ups", "q1-bridge,port=3", "--ups", "line-interactive,serial=BB-1,port=1"]


def emulator_env():
    return clean_env(ASAN_OPTIONS="verify_asan_link_order=0",
                     LSAN_OPTIONS="suppressions=%s" % (SOURCE_DIR / "tests/usb/lsan.supp"))


def test_scan_finds_the_bridged_unit(agent):
    agent.write_config()
    out = subprocess.run([EMULATOR, *UPSES, "--", BIN, "--config", str(agent.config_path), "scan", "--usb", "--json"],
                         capture_output=True, text=True, timeout=120, env=emulator_env(), stdin=subprocess.DEVNULL)
    assert out.returncode == 0, out.stderr
    text = out.stderr  # the emulator passes the program's standard output to its standard error
    report = json.loads(text[text.index("{"):text.rindex("}") + 1])
    rows = {r["device_uid"]: r for r in report["usb"] if r["ups"]}
    assert sorted(rows) == [BRIDGE_UID, "usb-fff0:0001-BB-1"]
    bridge = rows[BRIDGE_UID]
    assert (bridge["vid_pid"], bridge["vendor"], bridge["model"], bridge["port"]) == \
        ("0665:5161", "BRIDGED POWER", "BP-800", "1-3")
    assert bridge["problem"] is None


def test_run_sends_the_bridged_units_telemetry_and_events(agent, cloud):
    enrolled(agent, cloud, source="usb")
    env = emulator_env()
    env["SSL_CERT_FILE"] = cloud.ca_file
    proc = subprocess.Popen([EMULATOR, *UPSES, "--", BIN, "--config", str(agent.config_path), "run"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            bufsize=1)
    try:
        devices = lambda: cloud.summary()["devices"]  # noqa: E731
        wait_for(lambda: devices().get(BRIDGE_UID, {}).get("samples", 0) >= 2, timeout=60, what="bridge samples")
        assert devices()[BRIDGE_UID]["last_metrics"] == {
            "input_voltage": 229.4, "output_voltage": 229.4, "load_pct": 13.0, "input_frequency": 49.9,
            "battery_voltage": 13.1, "temperature": 25.0, "status_flags": 1, "status_raw": "00001001"}
        decl = devices()[BRIDGE_UID]["declaration"]
        assert (decl["source"], decl["identity_method"], decl["vid_pid"], decl["port_path"]) == (3, 4, "0665:5161", "1-3")
        proc.stdin.write("q1 0 Q1 (000.0 000.0 229.0 050 50.1 12.2 30.0 10001001\n")
        proc.stdin.flush()
        assert proc.stdout.readline().strip() == "ok"
        wait_for(lambda: [e["name"] for e in devices()[BRIDGE_UID]["events"]] == ["on battery"], timeout=60,
                 what="the on-battery event")
        assert not devices()["usb-fff0:0001-BB-1"]["events"]
    finally:
        proc.send_signal(2)
        proc.stdin.close()
        proc.wait(timeout=60)
