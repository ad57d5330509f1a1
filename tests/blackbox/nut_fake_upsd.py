"""The nut source against a small upsd of the tests' own that records what it receives: instant
commands after the login, refusals with their reasons, the password rules (never in clear to
another host unless allowed, over TLS with the certificate and the host name checked), and
hostile or silent servers costing only their own UPSes."""
import json
import subprocess
import time

import pytest

from agent_support import BIN, _started, ack_results, clean_env, enrolled, log_lines, start, stop, wait_for
from cloud_emulator_support import _TOOLS  # noqa: F401  (puts the emulator on the import path)
from cloud_emulator import make_certificates
from nut_support import FakeUpsd, own_address

PASSWORD = "s3cret-pw"


@pytest.fixture
def fakes():
    started = []

    def make(**kw):
        fake = FakeUpsd(**kw)
        started.append(fake)
        return fake
    yield make
    for fake in started:
        fake.stop()


def server(fake, **extra):
    return dict({"host": fake.host, "port": fake.port}, **extra)


def uid(fake):
    return "nut:fake@%s:%d" % (fake.host, fake.port)


def test_commands_log_in_then_run_and_refusals_carry_reasons(agent, cloud, fakes):
    fake = fakes(refuse={"test.battery.start.quick": "INSTCMD-FAILED", "beeper.disable": "ACCESS-DENIED"})
    enrolled(agent, cloud, source="nut", command_signing_public_key=cloud.signing_public_key,
             nut={"servers": [server(fake, commands=True, username="admin", password=PASSWORD)]})
    cloud.queue_command(uid(fake), 1, command_id="c-enable")
    cloud.queue_command(uid(fake), 3, command_id="c-mute")
    cloud.queue_command(uid(fake), 4, command_id="c-quick")
    cloud.queue_command(uid(fake), 2, command_id="c-disable")
    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.acks()) >= 4, timeout=60, what="four acknowledgements")
    code, _, _ = stop(proc)
    assert code == 0
    where = "fake@127.0.0.1:%d" % fake.port
    results = ack_results(cloud)
    assert results["c-enable"] == (3, {"executed": "beeper.enable"})
    assert results["c-mute"] == (4, {"reason": "device does not support 'beeper.mute'"})
    assert results["c-quick"][0] == 4 and results["c-quick"][1]["reason"].startswith(
        "%s refused 'test.battery.start.quick': ERR INSTCMD-FAILED" % where)
    assert results["c-disable"][0] == 4 and "ERR ACCESS-DENIED" in results["c-disable"][1]["reason"]
    lines = fake.lines()
    first = lines.index("INSTCMD fake beeper.enable")
    assert lines[first - 2:first + 1] == ['USERNAME "admin"', 'PASSWORD "%s"' % PASSWORD,
                                          "INSTCMD fake beeper.enable"]
    assert "INSTCMD fake beeper.mute" not in lines  # not offered by LIST CMD: never sent
    assert not any(PASSWORD in line for line in log_lines(agent))
    decl = cloud.summary()["devices"][uid(fake)]["declaration"]
    assert decl["capabilities"] == ["beeper.enable", "beeper.disable", "test.battery.start.quick"]


def test_no_password_in_clear_to_another_host_unless_allowed(agent, cloud, fakes):
    address = own_address()
    if address is None:
        pytest.skip("this host has no address besides loopback")
    refused, allowed = fakes(host=address), fakes(host=address)
    enrolled(agent, cloud, source="nut", command_signing_public_key=cloud.signing_public_key,
             nut={"servers": [server(refused, commands=True, username="admin", password=PASSWORD),
                              server(allowed, commands=True, username="admin", password=PASSWORD,
                                     allow_plaintext_login=True)]})
    for n in range(2):
        cloud.queue_command(uid(refused), 1, command_id="refused-%d" % n)
        cloud.queue_command(uid(allowed), 1, command_id="allowed-%d" % n)
    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.acks()) >= 4, timeout=60, what="four acknowledgements")
    code, _, _ = stop(proc)
    assert code == 0
    results = ack_results(cloud)
    for n in range(2):
        status, result = results["refused-%d" % n]
        assert status == 4 and result["reason"].startswith("command 'beeper.enable' not sent")
        assert "not encrypted" in result["reason"] and PASSWORD not in result["reason"]
        assert results["allowed-%d" % n] == (3, {"executed": "beeper.enable"})
    assert not any(line.startswith("PASSWORD") or line.startswith("USERNAME") for line in refused.lines())
    assert refused.lines().count("LIST VAR fake") >= 1  # reading needs no password and goes on
    assert allowed.lines().count('PASSWORD "%s"' % PASSWORD) == 2
    warned = [line for line in log_lines(agent) if "password in clear" in line]
    assert len(warned) == 1 and str(allowed.port) in warned[0]
    assert not any(PASSWORD in line for line in log_lines(agent))


def test_tls_checks_certificate_and_host_name_before_any_password(agent, tmp_path, fakes):
    address = own_address()
    if address is None:
        pytest.skip("this host has no address besides loopback")
    (tmp_path / "good").mkdir()
    (tmp_path / "wrong").mkdir()
    ca, cert, key = make_certificates(str(tmp_path / "good"), alt_names="IP:" + address)
    wrong_ca, wrong_cert, wrong_key = make_certificates(str(tmp_path / "wrong"), alt_names="DNS:elsewhere.invalid")
    with open(tmp_path / "bundle.pem", "w") as f:
        f.write(open(ca).read() + open(wrong_ca).read())
    good = fakes(host=address, tls=(cert, key))
    wrong = fakes(host=address, tls=(wrong_cert, wrong_key))
    plain = fakes(host=address)
    agent.write_config(nut={"servers": [server(good, tls="required"), server(wrong), server(plain, tls="required")]})
    out = agent.run("--source", "nut", "check", "--json", env={"SSL_CERT_FILE": str(tmp_path / "bundle.pem")})
    rows = {r["target"]: r for r in json.loads(out.stdout)["devices"]}
    assert rows["fake@%s:%d" % (address, good.port)]["answered"] is True
    assert good.lines()[0] == "STARTTLS" and "LIST VAR fake" in good.lines()
    bad_name = rows["%s:%d" % (address, wrong.port)]
    assert bad_name["answered"] is False and "TLS handshake" in bad_name["problem"]
    assert wrong.lines() == ["STARTTLS"]  # nothing after a certificate that names another host
    no_tls = rows["%s:%d" % (address, plain.port)]
    assert "offers no TLS" in no_tls["problem"] and "required" in no_tls["problem"]
    assert plain.lines() == ["STARTTLS"]


@pytest.mark.parametrize("behaviour, problem", [
    ("long-line", "longer than"),
    ("endless", "more than"),
    ("garbage", "expected"),
    ("silent", "no answer within"),
])
def test_hostile_or_silent_server_costs_only_its_own_ups(agent, fakes, behaviour, problem):
    good, bad = fakes(), fakes(behaviour=behaviour)
    agent.write_config(nut={"servers": [server(bad), server(good)]})
    started = time.monotonic()
    out = agent.run("--source", "nut", "check", "--json")
    took = time.monotonic() - started
    rows = {r["target"]: r for r in json.loads(out.stdout)["devices"]}
    assert rows["fake@127.0.0.1:%d" % good.port]["answered"] is True
    assert rows["fake@127.0.0.1:%d" % good.port]["status"] == "on battery, discharging"
    hostile = rows["127.0.0.1:%d" % bad.port]
    assert hostile["answered"] is False and problem in hostile["problem"], hostile["problem"]
    assert took < 15, took


def test_password_goes_only_over_verified_tls_to_another_host(agent, cloud, tmp_path, fakes):
    address = own_address()
    if address is None:
        pytest.skip("this host has no address besides loopback")
    (tmp_path / "good").mkdir()
    (tmp_path / "wrong").mkdir()
    ca, cert, key = make_certificates(str(tmp_path / "good"), alt_names="IP:" + address)
    wrong_ca, wrong_cert, wrong_key = make_certificates(str(tmp_path / "wrong"), alt_names="DNS:elsewhere.invalid")
    bundle = tmp_path / "bundle.pem"
    bundle.write_text(open(cloud.ca_file).read() + open(ca).read() + open(wrong_ca).read())
    good = fakes(host=address, tls=(cert, key))
    wrong = fakes(host=address, tls=(wrong_cert, wrong_key))
    login = {"commands": True, "username": "admin", "password": PASSWORD}
    enrolled(agent, cloud, source="nut", command_signing_public_key=cloud.signing_public_key,
             nut={"servers": [server(good, **login), server(wrong, **login)]})
    cloud.queue_command(uid(good), 1, command_id="over-tls")
    cloud.queue_command(uid(wrong), 1, command_id="wrong-name")
    proc = subprocess.Popen([BIN, "--config", str(agent.config_path), "run"], env=clean_env(SSL_CERT_FILE=bundle),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _started.append(proc)
    wait_for(lambda: len(cloud.acks()) >= 2, timeout=60, what="two acknowledgements")
    code, _, _ = stop(proc)
    assert code == 0
    results = ack_results(cloud)
    assert results["over-tls"] == (3, {"executed": "beeper.enable"})
    # The server whose certificate names another host is never read, so its UPS is never declared.
    assert results["wrong-name"][0] == 4
    # Each connection of the good server began with STARTTLS, the password came after it.
    lines = good.lines()
    assert lines.count("STARTTLS") >= 2 and lines.index('PASSWORD "%s"' % PASSWORD) > lines.index("STARTTLS")
    assert set(wrong.lines()) == {"STARTTLS"}
