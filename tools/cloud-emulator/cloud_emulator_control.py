"""Start, stop and steer the cloud emulator from Python (tests, the demo).

    with CloudEmulator(tmp_dir, enrollment_codes=["CODE-1"]) as cloud:
        env = {"SSL_CERT_FILE": cloud.ca_file, "UPS_CLOUD_URL": cloud.url}
        ...
        cloud.fault("/v1/heartbeat", status=503)
        print(cloud.summary_text())
"""

import argparse
import ctypes
import http.client
import json
import os
import signal
import ssl
import sys
import subprocess
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "cloud_emulator.py")
PYTHON = "/usr/bin/python3"  # Debian's interpreter: it sees python3-nacl


def _die_with_parent():
    """Runs in the child: no orphaned emulator when the test process dies."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class CloudEmulator:
    def __init__(self, state_dir, *, plain_http=False, enrollment_codes=(), agents=(),
                 heartbeat_interval_s=None, config_version=None, disabled_devices=(),
                 token_lifetime=None, path_prefix=None, signing_seed=None, extra_args=()):
        self.state_dir = str(state_dir)
        args = [PYTHON, SCRIPT, "--port", "0", "--state-dir", self.state_dir]
        if plain_http:
            args.append("--plain-http")
        for code in enrollment_codes:
            args += ["--enrollment-code", code]
        for agent_id, client_id, secret in agents:
            args += ["--agent", "%s:%s:%s" % (agent_id, client_id, secret)]
        for uid in disabled_devices:
            args += ["--disabled-device", uid]
        for flag, value in (("--heartbeat-interval-s", heartbeat_interval_s),
                            ("--config-version", config_version),
                            ("--token-lifetime", token_lifetime),
                            ("--path-prefix", path_prefix),
                            ("--signing-seed", signing_seed)):
            if value is not None:
                args += [flag, str(value)]
        self.args = args + list(extra_args)
        self.proc = None
        self.info = None

    # -- life cycle --

    def start(self, timeout=30.0):
        os.makedirs(self.state_dir, exist_ok=True)
        info_path = os.path.join(self.state_dir, "emulator.json")
        if os.path.exists(info_path):
            os.remove(info_path)
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + timeout
        while not os.path.exists(info_path):
            if self.proc.poll() is not None:
                raise RuntimeError("cloud emulator exited with %s: %s"
                                   % (self.proc.returncode, self.proc.stderr.read().decode(errors="replace")))
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("cloud emulator did not start within %.0f s" % timeout)
            time.sleep(0.05)
        with open(info_path) as f:
            self.info = json.load(f)
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None and self.proc.stderr:
            self.proc.stderr.close()
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- what the agent needs --

    @property
    def url(self):
        """The base URL the agent is configured with (path prefix included)."""
        return self.info["url"]

    @property
    def ca_file(self):
        """The throwaway CA to trust (SSL_CERT_FILE); None over plain HTTP."""
        return self.info["ca_file"]

    @property
    def port(self):
        return self.info["port"]

    @property
    def signing_public_key(self):
        """Base64 Ed25519 public key of the command-signing key (UPS_COMMAND_PUBKEY)."""
        return self.info["signing_public_key"]

    def agent_env(self):
        env = {"UPS_CLOUD_URL": self.url}
        if self.ca_file:
            env["SSL_CERT_FILE"] = self.ca_file
        return env

    # -- control interface --

    def _connection(self):
        parsed = urllib.parse.urlsplit(self.info["url"])
        if parsed.scheme == "https":
            ctx = ssl.create_default_context(cafile=self.ca_file)
            return http.client.HTTPSConnection(parsed.hostname, parsed.port, context=ctx, timeout=30)
        return http.client.HTTPConnection(parsed.hostname, parsed.port, timeout=30)

    def control(self, method, name, body=None, raw=False):
        conn = self._connection()
        try:
            data = json.dumps(body).encode() if body is not None else None
            headers = {"Content-Type": "application/json"} if data is not None else {}
            conn.request(method, "/_control/" + name, body=data, headers=headers)
            resp = conn.getresponse()
            payload = resp.read()
        finally:
            conn.close()
        if resp.status != 200:
            raise RuntimeError("control %s %s: %s %s" % (method, name, resp.status, payload.decode(errors="replace")))
        return payload.decode() if raw else json.loads(payload)

    def fault(self, path, *, method=None, times=1, **action):
        """Injects a failure into the next `times` requests to `path` (e.g. "/v1/heartbeat",
        "/oauth/token", "*"; None for every request). Actions: status=503, body="text" or {...},
        empty=True, content_type=..., headers={"Location": "/v1/config"}, delay_s=2.5, drop=True, hang=True, verdict={"status": 0}
        (every ingest item gets that verdict). A delay alone or a verdict lets the request go on.
        Note: libcurl resends a request once on a fresh connection when a reused connection
        was dropped before any reply, so a drop meant for a kept-alive client needs times=2."""
        fault = dict(action, path=path, times=times)
        if method:
            fault["method"] = method
        return self.control("POST", "faults", fault)

    def clear_faults(self):
        self.control("DELETE", "faults")

    def requests(self):
        """Every API request received: method, target, path, query, headers, body, connection,
        and origin (the base URL of the listener that took it)."""
        return self.control("GET", "requests")

    def second_origin(self):
        """The base URL of a second listener (same host, another port: another origin) serving the
        same API and state; started on first use. A fault's Location can send the agent there."""
        return self.control("POST", "second-origin")["url"]

    def clear_requests(self):
        self.control("DELETE", "requests")

    def stats(self):
        """Connections, TLS handshakes (api_handshakes: those that carried API requests), requests."""
        return self.control("GET", "stats")

    def reset_stats(self):
        self.control("POST", "reset-stats")

    def set_config(self, **changes):
        """heartbeat_interval_s, grace_s, sampling, devices or disabled_devices; bumps the version
        unless config_version is given. Returns the new configuration."""
        return self.control("POST", "config", changes)

    def add_enrollment_code(self, code):
        self.control("POST", "enrollment-codes", {"code": code})

    def add_agent(self, agent_id, client_id, client_secret):
        self.control("POST", "agents", {"agent_id": agent_id, "client_id": client_id,
                                        "client_secret": client_secret})

    def agents(self):
        return self.control("GET", "agents")

    def revoke(self, agent_id):
        """Revokes an agent's identity: its client credentials get no token any more."""
        self.control("POST", "revoke", {"agent_id": agent_id})

    def set_token_lifetime(self, expires_in):
        self.control("POST", "token-lifetime", {"expires_in": expires_in})

    def expire_tokens(self):
        self.control("POST", "expire-tokens")

    def set_path_prefix(self, prefix):
        self.control("POST", "path-prefix", {"prefix": prefix})

    def queue_command(self, device_uid, type, **fields):
        """Queues a signed command. Optional: agent_id, command_id, params, not_after, ttl_s,
        issued_at, sign_for_agent (sign for another agent id), signature (sent as given)."""
        return self.control("POST", "commands", dict(fields, device_uid=device_uid, type=type))

    def commands(self):
        return self.control("GET", "commands")

    def telemetry(self):
        return self.control("GET", "telemetry")

    def heartbeats(self):
        return self.control("GET", "heartbeats")

    def devices(self):
        return self.control("GET", "devices")

    def acks(self):
        return self.control("GET", "acks")

    def summary(self):
        return self.control("GET", "summary")

    def summary_text(self):
        return self.control("GET", "summary.txt", raw=True)


    @classmethod
    def attach(cls, state_dir):
        """Drives an emulator that is already running with --state-dir `state_dir`."""
        emulator = cls(state_dir)
        with open(os.path.join(str(state_dir), "emulator.json")) as f:
            emulator.info = json.load(f)
        return emulator


def main(argv=None):
    """Command line for scripts: print the summary, or the stats, of a running emulator."""
    p = argparse.ArgumentParser(description="Inspect a running cloud emulator.")
    p.add_argument("--state-dir", required=True)
    p.add_argument("what", choices=["summary", "summary-json", "stats", "requests"])
    args = p.parse_args(argv)
    emulator = CloudEmulator.attach(args.state_dir)
    if args.what == "summary":
        sys.stdout.write(emulator.summary_text())
    else:
        name = {"summary-json": "summary", "stats": "stats", "requests": "requests"}[args.what]
        json.dump(emulator.control("GET", name), sys.stdout, indent=2)
        sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
