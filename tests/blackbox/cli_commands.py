"""The command line, exit statuses, the error report and the service hint."""
import os
import re
import stat
import subprocess

import pytest

from agent_support import BIN, clean_env

HINT = ("On Linux, manage the agent with systemd (see packaging/ampvigil.service): "
        "`sudo systemctl enable --now ampvigil`.\n")


def run(*args, **kw):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=30, env=clean_env(), **kw)


def test_version_and_help_exit_zero_on_stdout():
    v = run("--version")
    assert (v.returncode, v.stdout, v.stderr) == (0, "ampvigil 0.1.0\n", "")
    h = run("--help")
    assert h.returncode == 0 and h.stderr == ""
    for text in ["ampvigil \u2014 headless UPS monitoring agent", "--config PATH", "--source SOURCE",
                 "-v,--verbose", "Override the telemetry source (mock|usb|snmp|nut|apcupsd|serial)",
                 "Hardware-free mock (default; for tests / dry runs)",
                 "USB UPSes (HID Power Devices) read through the kernel's hidraw nodes",
                 "UPSes over SNMP v2c or v3 through the standard UPS-MIB, APC PowerNet-MIB or",
                 "Eaton XUPS-MIB (targets from the config)",
                 "apcupsd: the UPS each apcupsd serves through its network information server",
                 "serial: UPSes on serial ports speaking the Q1 protocol (ports from the config:",
                 "Run the service loop (this is the default when no subcommand is given)",
                 "One-time enrollment: exchange a code for an identity, write it, and exit",
                 "Manage the OS service (Windows SCM; on Linux use systemd)"]:
        assert text in h.stdout
    e = run("enroll", "--help")
    assert e.returncode == 0
    assert "The one-time enrollment code from the cloud" in e.stdout
    assert "Override the cloud base URL for this enrollment" in e.stdout


@pytest.mark.parametrize("args", [
    ["--bogus"], ["frobnicate"], ["enroll"], ["enroll", "--url", "https://x"], ["--source", "SNMP"],
    ["--source", "modbus"], ["--source"], ["--config"], ["service", "restart"], ["run", "extra"],
    ["enroll", "--code"], ["--source", "usb,usb"], ["--source", "usb,"], ["--source", "usb;snmp"],
])
def test_parse_errors_exit_two_before_anything_else(args, tmp_path):
    r = run(*args, cwd=tmp_path)
    assert r.returncode == 2, r
    assert r.stdout == ""
    assert r.stderr != ""
    assert list(tmp_path.iterdir()) == []


def test_service_without_action_prints_its_help_on_stderr():
    r = run("service")
    assert r.returncode == 2
    assert r.stdout == ""
    for action in ["install", "uninstall", "start", "stop", "run"]:
        assert action in r.stderr
    assert "Register the service (auto-start) \u2014 Windows; needs admin at runtime" in r.stderr


@pytest.mark.parametrize("action", ["install", "uninstall", "start", "stop"])
def test_service_actions_print_only_the_systemd_hint(agent, action):
    r = agent.run("service", action, "-v", "--source", "usb")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", HINT)
    assert not agent.identity_path.exists()
    assert not agent.buffer_path.exists()


def test_global_options_before_or_after_subcommands(agent):
    for args in (["-v", "service", "stop"], ["service", "-v", "stop"], ["service", "stop", "-vvv"],
                 ["--source", "snmp", "service", "stop"]):
        r = agent.run(*args)
        assert (r.returncode, r.stderr) == (0, HINT), args


def report(outer, causes):
    text = f"Error: {outer}\n"
    if causes:
        text += "\nCaused by:\n"
        if len(causes) == 1:
            text += f"    {causes[0]}\n"
        else:
            text += "".join(f"{i:>5}: {c}\n" for i, c in enumerate(causes))
    return text


@pytest.mark.parametrize("command", [[], ["run"], ["service", "stop"], ["enroll", "--code", "X"]])
def test_malformed_config_ends_every_command_before_logging(agent, command):
    agent.config_path.parent.mkdir(parents=True)
    agent.config_path.write_text('{"log_dir": "%s", "max_events": "many"}' % agent.log_dir)
    r = agent.run(*command)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == report(f"parsing config file {agent.config_path} as JSON",
                              ["invalid type: string \"many\", expected u64 at line 1 column %d"
                               % (len('{"log_dir": "%s", "max_events": ' % agent.log_dir) + 1)])
    assert not agent.log_dir.exists()


def test_unreadable_config_is_a_read_error(agent):
    agent.config_path.mkdir(parents=True)
    r = agent.run("service", "stop")
    assert r.returncode == 1
    assert r.stderr == report(f"reading config file {agent.config_path}", ["Is a directory (os error 21)"])


def test_missing_config_file_is_not_an_error(tmp_path):
    r = subprocess.run([BIN, "--config", str(tmp_path / "nope.json"), "service", "stop"], capture_output=True,
                       text=True, env=clean_env(UPS_LOG_DIR=str(tmp_path / "log")), timeout=30)
    assert (r.returncode, r.stderr) == (0, HINT)


@pytest.mark.parametrize("targets,cause", [
    ([], "source=snmp but snmp.targets is empty \u2014 configure at least one SNMP target"),
    ([{"host": "a"}, {"host": " "}], "snmp.targets[1]: host is empty"),
    ([{"host": "a", "version": "3"}], "snmp.targets[0]: version 3 requires a `v3` block"),
    ([{"host": "a", "version": "v3", "v3": {"user": "u", "security_level": "authpriv",
                                             "auth_proto": "sha", "auth_key": "k"}}],
     "snmp.targets[0].v3: authpriv requires priv_proto + priv_key"),
])
def test_invalid_snmp_section_stops_run_before_the_outbox(agent, targets, cause):
    agent.write_config(source="snmp", snmp={"targets": targets})
    for args in (["run"], ["service", "run"], []):
        r = agent.run(*args)
        assert r.returncode == 1
        assert r.stderr == report("invalid SNMP config", [cause])
        assert not agent.buffer_path.exists()


def test_source_option_selects_snmp_validation(agent):
    agent.write_config(source="mock")
    r = agent.run("--source", "snmp")
    assert r.stderr.startswith("Error: invalid SNMP config\n")
    r = agent.run(env={"UPS_SOURCE": " SNMP "})
    assert r.stderr.startswith("Error: invalid SNMP config\n")
    # Among several sources, snmp is validated as well.
    r = agent.run("--source", "mock,snmp")
    assert r.stderr.startswith("Error: invalid SNMP config\n")
    r = agent.run(env={"UPS_SOURCE": "Usb , snmp"})
    assert r.stderr.startswith("Error: invalid SNMP config\n")


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "usb-units")


@pytest.mark.parametrize("name, descriptor, status", [
    ("ups opening on the power device page", "eaton-3s-700-0463_ffff.hex", 0),
    ("ups opening on another page", "legrand-keor-dk-3k-0665_5161.hex", 0),
    ("keyboard", "05 01 09 06 a1 01 05 07 19 e0 29 e7 15 00 25 01 75 01 95 08 81 02 c0", 1),
    ("malformed", "05 84 09 04 a1 01 09", 1),
    ("missing file", None, 2),
])
def test_is_ups_answers_by_exit_status_reading_nothing_else(tmp_path, name, descriptor, status):
    """The udev rule's question: no configuration read (a broken one is fine), nothing written,
    nothing on standard output."""
    (tmp_path / "config.json").write_text("{ not json")
    path = tmp_path / "report_descriptor"
    if descriptor is not None:
        text = open(os.path.join(FIXTURES, descriptor)).read() if descriptor.endswith(".hex") else descriptor
        path.write_bytes(bytes(int(b, 16) for b in text.split()))
    before = sorted(tmp_path.iterdir())
    r = run("--config", str(tmp_path / "config.json"), "is-ups", str(path), cwd=tmp_path)
    assert (r.returncode, r.stdout) == (status, ""), (name, r.stderr)
    assert (r.stderr != "") == (status == 2), r.stderr
    assert sorted(tmp_path.iterdir()) == before
