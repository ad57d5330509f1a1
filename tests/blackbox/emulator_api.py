"""The cloud emulator itself: the agent's tests are only as good as this peer."""

import base64
import http.client
import json
import socket
import ssl
import time
import urllib.parse

import nacl.exceptions
import nacl.signing
import pytest

from cloud_emulator_support import CloudEmulator, canonical_bytes, canonical_value, cloud, format_double  # noqa: F401


class Api:
    """A keep-alive client for the emulator's API, as the agent would use it."""

    def __init__(self, emulator):
        parsed = urllib.parse.urlsplit(emulator.url)
        self.prefix = parsed.path
        if parsed.scheme == "https":
            ctx = ssl.create_default_context(cafile=emulator.ca_file)
            self.conn = http.client.HTTPSConnection(parsed.hostname, parsed.port, context=ctx, timeout=10)
        else:
            self.conn = http.client.HTTPConnection(parsed.hostname, parsed.port, timeout=10)
        self.token = None

    def call(self, method, path, body=None, form=None, token=True, content_type="application/json"):
        headers = {}
        data = None
        if form is not None:
            data = urllib.parse.urlencode(form).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        elif body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = content_type
        if token and self.token:
            headers["Authorization"] = "Bearer " + self.token
        self.conn.request(method, self.prefix + path, body=data, headers=headers)
        resp = self.conn.getresponse()
        raw = resp.read()
        try:
            return resp.status, json.loads(raw)
        except ValueError:
            return resp.status, raw

    def login(self, client_id="client-1", secret="secret-1"):
        status, body = self.call("POST", "/oauth/token", form={
            "grant_type": "client_credentials", "client_id": client_id, "client_secret": secret}, token=False)
        assert status == 200, body
        self.token = body["access_token"]
        return body


def heartbeat_body():
    return {"seq": 1, "ts_device": "2026-03-01T10:15:42Z",
            "agent": {"version": "0.1.0", "buffer_depth": 0, "last_error": None}}


def item(key, uid, kind=1):
    it = {"kind": kind, "idempotency_key": key, "device_uid": uid, "ts_device": "2026-03-01T10:15:42Z"}
    if kind == 1:
        it["metrics"] = {"battery.charge": 100.0}
    else:
        it.update({"type": 1, "severity": 2, "payload": {"from": 1, "to": 34}})
    return it


# ---- the signed form ------------------------------------------------------------------------

@pytest.mark.parametrize("value,text", [
    (2.0, "2.0"), (0.00001, "0.00001"), (1e16, "1e+16"), (1.5e-7, "1.5e-7"), (-0.0, "-0.0"), (0.0, "0.0"),
    (123.456, "123.456"), (1e15, "1000000000000000.0"), (0.000001, "1e-6"), (-2.5, "-2.5"),
    (1.7976931348623157e308, "1.7976931348623157e+308"), (5e-324, "5e-324"), (100.0, "100.0"),
    (12345678901234567890.0, "1.2345678901234567e+19"), (1.25e-5, "0.0000125"),
])
def test_number_rule_matches_the_agent(value, text):
    assert format_double(value) == text


def test_canonical_bytes_of_a_quick_battery_test():
    cmd = {"command_id": "c1", "device_uid": "mock-1", "type": 4, "not_after": "2026-03-01T10:20:00Z"}
    assert canonical_bytes(cmd, "agent-7") == (
        b'{"command_id":"c1","agent_id":"agent-7","device_uid":"mock-1","type":4,"params":null,'
        b'"not_after":"2026-03-01T10:20:00Z"}')


def test_canonical_params_and_string_escapes():
    # Parsed from received JSON, so \u00e9 and \/ arrive decoded and are written as themselves.
    params = json.loads('{"b": 2.00, "a": [1, 2e0, 18446744073709551615, 18446744073709551616, -9223372036854775808],'
                        ' "\\u00e9": "x\\/y", "q": "\\"\\\\\\b\\t\\n\\f\\r\\u0001", "z": {"y": true, "x": null}}')
    assert canonical_value(params) == (
        '{"a":[1,2.0,18446744073709551615,1.8446744073709552e+19,-9223372036854775808],'
        '"b":2.0,"q":"\\"\\\\\\b\\t\\n\\f\\r\\u0001","z":{"x":null,"y":true},"é":"x/y"}')
    cmd = {"command_id": "c\"2", "device_uid": "d/é", "type": 1, "params": {}, "not_after": " 2026-03-01T10:20:00Z"}
    assert canonical_bytes(cmd, "a") == (
        '{"command_id":"c\\"2","agent_id":"a","device_uid":"d/é","type":1,"params":{},'
        '"not_after":" 2026-03-01T10:20:00Z"}').encode()


def test_queued_commands_carry_a_signature_the_agent_can_check(cloud):
    cloud.queue_command("mock-1", 1, command_id="ok", params={"b": 1, "a": 2.5})
    cloud.queue_command("mock-1", 4, command_id="other", sign_for_agent="agent-2")
    api = Api(cloud)
    api.login("client-1", "secret-1")
    status, body = api.call("GET", "/v1/commands?wait=0")
    assert status == 200
    by_id = {c["command_id"]: c for c in body["commands"]}
    assert list(by_id["ok"]) == ["command_id", "device_uid", "type", "params", "not_after", "signature", "issued_at"]
    assert "params" not in by_id["other"]
    key = nacl.signing.VerifyKey(base64.b64decode(cloud.signing_public_key))
    # Verified the way the agent does: over the canonical form of the received command.
    received = json.loads(json.dumps(by_id["ok"]))
    key.verify(canonical_bytes(received, "agent-1"), base64.b64decode(received["signature"]))
    with pytest.raises(nacl.exceptions.BadSignatureError):
        key.verify(canonical_bytes(by_id["other"], "agent-1"), base64.b64decode(by_id["other"]["signature"]))


# ---- the API ------------------------------------------------------------------------------

def test_enrollment_tokens_and_every_endpoint(cloud):
    api = Api(cloud)
    agent = {"hostname": "h", "platform": 2, "arch": 1, "version": "0.1.0"}
    status, enrolled = api.call("POST", "/v1/enroll", {"enrollment_code": "CODE-1", "agent": agent}, token=False)
    assert status == 200
    assert list(enrolled) == ["agent_id", "client_id", "client_secret", "token_url", "config_version"]
    assert enrolled["token_url"] == cloud.url + "/oauth/token"
    # A code works once.
    assert api.call("POST", "/v1/enroll", {"enrollment_code": "CODE-1", "agent": agent}, token=False)[0] == 403

    assert api.call("GET", "/v1/config")[0] == 401  # no token yet
    assert api.call("POST", "/oauth/token", form={"grant_type": "client_credentials", "client_id": enrolled["client_id"],
                                                  "client_secret": "wrong"}, token=False)[0] == 401
    token = api.login(enrolled["client_id"], enrolled["client_secret"])
    assert token["token_type"] == "Bearer" and token["expires_in"] == 3600

    status, cfg = api.call("GET", "/v1/config")
    assert status == 200
    assert list(cfg) == ["config_version", "heartbeat_interval_s", "grace_s", "sampling", "devices"]

    status, mapping = api.call("PUT", "/v1/devices", {"devices": [
        {"device_uid": "mock-1", "source": 1, "identity_method": 1}]})
    assert status == 200 and list(mapping["mapping"]) == ["mock-1"]

    batch = {"batch_id": "B1", "ts_device": "2026-03-01T10:15:42Z", "seq": 1,
             "items": [item("K1", "mock-1"), item("K2", "ghost"), item("K3", "mock-1", kind=2), {"kind": 1}]}
    status, verdicts = api.call("POST", "/v1/ingest", batch)
    assert status == 200
    assert verdicts["results"] == [
        {"idempotency_key": "K1", "status": 1},
        {"idempotency_key": "K2", "status": 3, "reason": "unknown_device"},
        {"idempotency_key": "K3", "status": 1},
        {"idempotency_key": "", "status": 3, "reason": "invalid_item"},
    ]
    # Sent again: the cloud already holds it.
    status, again = api.call("POST", "/v1/ingest", dict(batch, items=[item("K1", "mock-1")]))
    assert again["results"] == [{"idempotency_key": "K1", "status": 2}]
    assert [t["item"]["idempotency_key"] for t in cloud.telemetry()] == ["K1", "K3"]

    status, beat = api.call("POST", "/v1/heartbeat", heartbeat_body())
    assert status == 200 and beat["commands_pending"] is False
    cmd = cloud.queue_command("mock-1", 1, agent_id=enrolled["agent_id"], command_id="x/y")
    assert api.call("POST", "/v1/heartbeat", heartbeat_body())[1]["commands_pending"] is True
    assert [c["command_id"] for c in api.call("GET", "/v1/commands?wait=0")[1]["commands"]] == ["x/y"]
    ack = {"status": 3, "result": {"executed": "beeper.enable"}, "ts_device": "2026-03-01T10:15:45Z"}
    status, _ = api.call("POST", "/v1/commands/x%2Fy/ack", ack)
    assert status == 204
    assert cloud.acks()[0]["command_id"] == cmd["command_id"]
    assert api.call("GET", "/v1/commands?wait=0")[1] == {"commands": []}
    assert api.call("POST", "/v1/commands/nope/ack", ack)[0] == 404

    # Requests that a real cloud would refuse.
    assert api.call("POST", "/v1/heartbeat", heartbeat_body(), content_type="text/plain")[0] == 415
    assert api.call("POST", "/v1/heartbeat", {"seq": 1})[0] == 422
    cloud.expire_tokens()
    assert api.call("GET", "/v1/config") == (401, {"error": "expired_token"})

    summary = cloud.summary_text()
    assert "device mock-1: 1 sample(s)" in summary
    assert "on battery (type 1, severity 2)" in summary
    # Everything above went over one kept-alive TLS connection.
    assert cloud.stats()["api_handshakes"] == 1


def test_config_changes_bump_the_version(cloud):
    before = cloud.set_config()["config_version"]
    cfg = cloud.set_config(heartbeat_interval_s=5, disabled_devices=["mock-2"])
    assert cfg["config_version"] == before + 1
    api = Api(cloud)
    api.login()
    assert api.call("GET", "/v1/config")[1]["devices"] == [{"device_uid": "mock-2", "enabled": False}]
    assert api.call("POST", "/v1/heartbeat", heartbeat_body())[1]["config_version"] == before + 1


def test_faults(cloud):
    api = Api(cloud)
    api.login()
    cloud.fault("/v1/config", status=503, body="down")
    assert api.call("GET", "/v1/config") == (503, b"down")
    assert api.call("GET", "/v1/config")[0] == 200  # once only
    cloud.fault("/v1/config", status=200, empty=True, times=2)
    assert api.call("GET", "/v1/config") == (200, b"")
    assert api.call("GET", "/v1/config") == (200, b"")
    cloud.fault("/v1/ingest", verdict={"status": 0})
    batch = {"batch_id": "B", "ts_device": "t", "seq": 0, "items": [item("K9", "whatever")]}
    assert api.call("POST", "/v1/ingest", batch)[1]["results"] == [{"idempotency_key": "K9", "status": 0}]

    cloud.fault("*", delay_s=0.5)
    started = time.monotonic()
    assert api.call("GET", "/v1/config")[0] == 200
    assert time.monotonic() - started >= 0.5

    cloud.fault("/v1/config", drop=True)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
        api.call("GET", "/v1/config")

    # A hung reply is abandoned once the client gives up, and the emulator keeps serving.
    cloud.fault("/v1/config", hang=True)
    hung = Api(cloud)
    hung.conn.timeout = 1
    hung.token = api.token
    with pytest.raises((socket.timeout, TimeoutError)):
        hung.call("GET", "/v1/config")
    hung.conn.close()
    fresh = Api(cloud)
    fresh.token = api.token
    assert fresh.call("GET", "/v1/config")[0] == 200
    assert [r["path"] for r in cloud.requests()][-3:] == ["/v1/config"] * 3


def test_path_prefix_and_plain_http(tmp_path):
    with CloudEmulator(tmp_path / "c", plain_http=True, path_prefix="/tenant-a",
                       agents=[("a", "c", "s")]) as plain:
        assert plain.url.startswith("http://") and plain.url.endswith("/tenant-a")
        assert plain.ca_file is None
        api = Api(plain)
        api.login("c", "s")
        assert api.call("GET", "/v1/config")[0] == 200
        api.prefix = ""
        assert api.call("GET", "/v1/config")[0] == 404
