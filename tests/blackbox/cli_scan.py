"""`ampvigil scan` against simulated agents on loopback addresses (one snmpsim per address serving a
UPS-MIB, a PowerNet and an XUPS recording, a card that is not a UPS, and a silent address): the
table and the JSON name every UPS with its MIB and uid and pass over the silent address within the
timeout; `--write` then `check` answers every target; v3 credentials; the bounds and bad arguments
with their exit statuses. Then USB: `scan --usb` under the UPS emulator, and a USB UPS and an SNMP
UPS watched together by one agent, declared, polled and each sent a command through its own source."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from agent_support import BIN, SOURCE_DIR, clean_env, enrolled, wait_for

EMULATOR = os.environ.get("AMPVIGIL_UPS_EMULATOR", str(SOURCE_DIR / "build/release/ups_emulator"))
FIXTURES = SOURCE_DIR / "tests" / "fixtures" / "snmp"
# The last octet of each simulated agent's loopback address and the recording it serves.
AGENTS = {2: "ups-online", 3: "rec-apc-smart1500", 4: "rec-eaton-xups", 5: "not-ups"}
SILENT = 6
V3 = 7
V3_USER = ["--user", "scanner", "--security-level", "auth_priv", "--auth-proto", "sha", "--auth-key",
           "scan-auth-pass", "--priv-proto", "aes", "--priv-key", "scan-priv-pass", "--context", "ups-online"]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.2", 0))
        return s.getsockname()[1]


def start_snmpsim(root, octet, port, recording, community, extra=()):
    data, cache = os.path.join(root, "data%d" % octet), os.path.join(root, "cache%d" % octet)
    os.mkdir(data)
    os.mkdir(cache)
    shutil.copy(FIXTURES / (recording + ".snmprec"), os.path.join(data, community + ".snmprec"))
    for d in (data, cache):
        os.chmod(d, 0o777 if d == cache else 0o755)
    for f in os.listdir(data):
        os.chmod(os.path.join(data, f), 0o644)
    user = ["--process-user=nobody", "--process-group=nogroup"] if os.getuid() == 0 else []
    # The engine's options come before the data and endpoint they apply to.
    return subprocess.Popen(["/usr/bin/snmpsimd", "--cache-dir=" + cache, "--logging-method=null", *user, *extra,
                             "--data-dir=" + data, "--agent-udpv4-endpoint=127.0.0.%d:%d" % (octet, port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_ready(octet, port, community):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        r = subprocess.run(["snmpget", "-v2c", "-c", community, "-t", "0.2", "-r", "0", "-Oqv",
                            "127.0.0.%d:%d" % (octet, port), "1.3.6.1.2.1.1.5.0"], capture_output=True)
        if r.returncode == 0:
            return
        time.sleep(0.2)
    raise AssertionError("snmpsim on 127.0.0.%d did not start" % octet)


@pytest.fixture(scope="module")
def site():
    """The simulated agents, all on one port; yields the port."""
    root = tempfile.mkdtemp(prefix="ampvigil-scan-")
    os.chmod(root, 0o755)
    port = free_port()
    procs = [start_snmpsim(root, octet, port, rec, "public") for octet, rec in AGENTS.items()]
    # The v3 agent selects its data by context name; it serves v2c only under that name.
    procs.append(start_snmpsim(root, V3, port, "ups-online", "ups-online",
                               ["--v3-engine-id=8000000001020307", "--v3-user=scanner", "--v3-auth-proto=SHA",
                                "--v3-auth-key=scan-auth-pass", "--v3-priv-proto=AES", "--v3-priv-key=scan-priv-pass"]))
    try:
        for octet in AGENTS:
            wait_ready(octet, port, "public")
        wait_ready(V3, port, "ups-online")
        yield port
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


def scan(agent, *args, timeout=60):
    return agent.run("scan", *args, timeout=timeout)


def by_address(report):
    return {row["address"]: row for row in report["snmp"]}


def test_table_and_json_name_every_ups_and_pass_over_the_silent_address(agent, site):
    span = "127.0.0.2-127.0.0.%d" % SILENT
    started = time.monotonic()
    r = scan(agent, "--snmp", span, "--port", str(site), "--timeout", "0.5")
    took = time.monotonic() - started
    assert r.returncode == 0, r.stderr
    # The silent address costs its two tries of half a second, not more.
    assert took < 5, took
    lines = r.stdout.splitlines()
    rows = {line.split()[0]: line for line in lines if line.startswith("  127.0.0.")}
    assert sorted(rows) == ["127.0.0.%d:%d" % (o, site) for o in (2, 3, 4, 5)]
    assert "community 1" in rows["127.0.0.2:%d" % site] and " ups-mib " in rows["127.0.0.2:%d" % site]
    assert "snmp:sysname:ups-rack-1" in rows["127.0.0.2:%d" % site]
    assert " apc " in rows["127.0.0.3:%d" % site] and " xups " in rows["127.0.0.4:%d" % site]
    assert "sysName core-switch" in rows["127.0.0.5:%d" % site] and "not a UPS" in rows["127.0.0.5:%d" % site]
    assert "public" not in r.stdout  # the credential is named by its position, never its text
    assert "5 addresses tried, 4 answered, 3 UPSes found (0 USB, 3 SNMP)" in r.stdout

    j = scan(agent, "--snmp", span, "--port", str(site), "--timeout", "0.5", "--json")
    assert j.returncode == 0, j.stderr
    report = json.loads(j.stdout)
    rows = by_address(report)
    assert "127.0.0.%d:%d" % (SILENT, site) not in rows
    assert {a: (row["ups"], row["mib"]) for a, row in rows.items()} == {
        "127.0.0.2:%d" % site: (True, "ups-mib"), "127.0.0.3:%d" % site: (True, "apc"),
        "127.0.0.4:%d" % site: (True, "xups"), "127.0.0.5:%d" % site: (False, None)}
    # The two recordings share the sysName "<private>": each keeps a uid of its own, by address.
    assert rows["127.0.0.3:%d" % site]["device_uid"] == "snmp:sysname:<private>@127.0.0.3:%d" % site
    assert rows["127.0.0.4:%d" % site]["device_uid"] == "snmp:sysname:<private>@127.0.0.4:%d" % site
    assert report["snmp_targets"] == [{"host": "127.0.0.%d" % o, "port": site, "version": "2c",
                                       "community": "public"} for o in (2, 3, 4)]
    assert report["summary"]["addresses_tried"] == 5 and report["summary"]["ups_found"] == 3


def test_write_adds_the_upses_found_and_check_answers_every_one(agent, site):
    agent.write_config(source="mock", max_events=77, snmp={"targets": [{"host": "127.0.0.2", "port": site}]})
    agent.config_path.chmod(0o640)
    args = ["--snmp", "127.0.0.2-127.0.0.%d" % SILENT, "--port", str(site), "--timeout", "0.5",
            "--community", "wrong", "--community", "public", "--write"]
    r = scan(agent, *args)
    assert r.returncode == 0, r.stderr
    assert "community 2" in r.stdout
    assert "Added 2 of 3 SNMP targets" in r.stderr
    doc = json.loads(agent.config_path.read_text())
    assert doc["source"] == "snmp" and doc["max_events"] == 77
    assert [(t["host"], t.get("community")) for t in doc["snmp"]["targets"]] == [
        ("127.0.0.2", None), ("127.0.0.3", "public"), ("127.0.0.4", "public")]
    assert oct(agent.config_path.stat().st_mode & 0o777) == "0o640"
    # Again: nothing to add.
    again = scan(agent, *args)
    assert again.returncode == 0 and "Added 0 of 3" in again.stderr
    assert len(json.loads(agent.config_path.read_text())["snmp"]["targets"]) == 3

    c = agent.run("check", "--json")
    report = json.loads(c.stdout)
    assert report["source"] == "snmp"
    assert report["devices_ok"], report["devices"]
    assert [d["mib"] for d in report["devices"]] == ["ups-mib", "apc", "xups"]


def test_v3_credentials_are_tried_and_written_back(agent, site):
    where = ["--snmp", "127.0.0.%d" % V3, "--port", str(site), "--timeout", "0.5"]
    r = scan(agent, *where, *V3_USER, "--json", "--write")
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    [row] = report["snmp"]
    assert row["credential"] == "v3 user" and row["mib"] == "ups-mib"
    assert report["snmp_targets"][0]["v3"] == {
        "user": "scanner", "security_level": "auth_priv", "auth_proto": "sha", "auth_key": "scan-auth-pass",
        "priv_proto": "aes", "priv_key": "scan-priv-pass", "context": "ups-online"}
    c = agent.run("check", "--json")
    assert json.loads(c.stdout)["devices_ok"], c.stdout

    wrong = list(V3_USER)
    wrong[wrong.index("--auth-key") + 1] = "not-the-key"
    bad = scan(agent, *where, *wrong, "--json")
    assert bad.returncode == 1, bad.stdout
    [row] = json.loads(bad.stdout)["snmp"]
    # The simulator drops requests it cannot verify rather than reporting them; the row says so.
    assert row["credential"] == "v3 user" and not row["ups"], row
    assert row["problem"].startswith("answered engine-id discovery but none of the requests"), row
    assert "not-the-key" not in bad.stdout


@pytest.mark.parametrize("args, status, words", [
    ([], 2, "give --usb, --snmp TARGET..., --nut"),
    (["--snmp", "10.0.0.0/8"], 2, "more than 1024 addresses"),
    (["--snmp", "10.0.0.0/21", "--max-addresses", "100"], 2, "more than 100 addresses"),
    (["--snmp", "2001:db8::/100"], 2, "at most 256 addresses"),
    (["--snmp", "127.0.0.9-127.0.0.3"], 2, "the range ends before it starts"),
    (["--snmp", "no-such-host.invalid"], 2, "does not resolve"),
    (["--snmp", "127.0.0.1", "--community", ""], 2, "--community is empty"),
    (["--snmp", "127.0.0.1", "--auth-key", "k"], 2, "v3 options"),
    (["--snmp", "127.0.0.1", "--user", "u", "--security-level", "auth_priv", "--auth-proto", "sha",
      "--auth-key", "longenough"], 2, "authpriv requires priv_proto + priv_key"),
    (["--snmp", "127.0.0.1", "--timeout", "0"], 2, "--timeout"),
])
def test_bad_arguments_exit_2_and_say_why(agent, args, status, words):
    r = scan(agent, *args)
    assert r.returncode == status, (r.stdout, r.stderr)
    assert words in r.stderr, r.stderr
    assert r.stdout == ""


def test_nothing_found_exits_1_and_write_changes_nothing(agent, site):
    agent.write_config(source="usb")
    before = agent.config_path.read_text()
    r = scan(agent, "--snmp", "127.0.0.%d" % SILENT, "127.0.0.5", "--port", str(site), "--timeout", "0.3",
             "--write")
    assert r.returncode == 1, r.stderr
    assert "2 addresses tried, 1 answered, 0 UPSes found" in r.stdout
    assert agent.config_path.read_text() == before


# ---- USB, and USB with SNMP -------------------------------------------------------------------

LI_UID = "usb-fff0:0001-BB-1"
NC_UID = "usb-fff1:0601-port-1-2"
UPSES = ["--ups", "line-interactive,serial=BB-1,port=1", "--ups", "nested,port=2", "--ups", "mouse,port=3"]


def under_emulator(agent, *args, env=None):
    """The agent under the UPS emulator; its standard output arrives on the emulator's standard error."""
    e = clean_env(ASAN_OPTIONS="verify_asan_link_order=0",
                  LSAN_OPTIONS="suppressions=%s" % (SOURCE_DIR / "tests/usb/lsan.supp"), **(env or {}))
    argv = [EMULATOR, *UPSES, "--", BIN, "--config", str(agent.config_path), *args]
    return subprocess.Popen(argv, env=e, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def test_scan_usb_lists_each_ups_the_usb_source_reads(agent):
    agent.write_config()
    proc = under_emulator(agent, "scan", "--usb", "--json")
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    report = json.loads(err[err.index("{"):err.rindex("}") + 1])
    ups = {row["device_uid"]: row for row in report["usb"] if row["ups"]}
    assert sorted(ups) == sorted([LI_UID, NC_UID])  # the mouse is no UPS
    assert ups[LI_UID]["vid_pid"] == "fff0:0001" and ups[LI_UID]["serial"] == "BB-1"
    assert ups[NC_UID]["port"] == "1-2"
    assert report["summary"]["usb_upses"] == 2

    # Written back, the USB UPSes are watched: the usb source joins the configuration's.
    agent.write_config(source="mock", max_events=9)
    proc = under_emulator(agent, "scan", "--usb", "--write")
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    doc = json.loads(agent.config_path.read_text())
    assert doc["source"] == "usb" and doc["max_events"] == 9 and "snmp" not in doc


def test_usb_and_snmp_upses_watched_together_commands_reach_each(agent, site, tmp_path):
    from agent_support import start_cloud
    cloud = start_cloud(tmp_path, enrollment_codes=[], agents=[("agent-1", "client-1", "secret-1")])
    try:
        enrolled(agent, cloud, source="usb,snmp", usb={"commands": True},
                 snmp={"targets": [{"host": "127.0.0.2", "port": site, "community": "public"}]},
                 command_signing_public_key=cloud.signing_public_key)
        cloud.queue_command(LI_UID, 3, command_id="c-usb")
        cloud.queue_command("snmp:sysname:ups-rack-1", 3, command_id="c-snmp")
        proc = under_emulator(agent, "run", env={"SSL_CERT_FILE": cloud.ca_file})
        try:
            wait_for(lambda: len(cloud.acks()) >= 2, timeout=60, what="two acknowledgements")
            wait_for(lambda: all(cloud.summary()["devices"].get(u, {}).get("samples", 0) > 0
                                 for u in (LI_UID, NC_UID, "snmp:sysname:ups-rack-1")),
                     timeout=60, what="samples from both sources")
        finally:
            proc.send_signal(2)
            proc.stdin.close()
            proc.wait(timeout=60)
        results = {}
        for a in cloud.acks():
            body = json.loads(a["body"]) if isinstance(a["body"], str) else a["body"]
            results[a["command_id"]] = body["status"]
        # The USB UPS carried its command out; the SNMP target takes none, and says so through its own source.
        assert results == {"c-usb": 3, "c-snmp": 4}
    finally:
        cloud.stop()

    check = under_emulator(agent, "check", "--json")
    _, err = check.communicate(timeout=120)
    report = json.loads(err[err.index("{"):err.rindex("}") + 1])
    assert report["source"] == "usb,snmp"
    assert [d["device_uid"] for d in report["devices"]] == [LI_UID, NC_UID, "snmp:sysname:ups-rack-1"]
    assert all(d["answered"] for d in report["devices"])
