#!/usr/bin/python3
"""A local cloud for ampvigil: every endpoint the agent calls, over HTTPS with a throwaway CA.

Run with Debian's interpreter (/usr/bin/python3; it sees python3-nacl):

    /usr/bin/python3 tools/cloud-emulator/cloud_emulator.py --state-dir /tmp/cloud \
        --enrollment-code DEMO-CODE --heartbeat-interval-s 5

Once listening it writes STATE_DIR/emulator.json (url, port, ca_file, signing_public_key, ...).
Point the agent at the CA with SSL_CERT_FILE=STATE_DIR/ca.pem. The control interface lives
under /_control/ on the same server (JSON in and out); see cloud_emulator_control.py.
"""

import argparse
import base64
import datetime
import http.server
import json
import logging
import os
import secrets
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from canonical import canonical_bytes  # noqa: E402

try:
    import nacl.signing
except ImportError:  # commands cannot be signed, everything else works
    nacl = None

log = logging.getLogger("cloud-emulator")

EVENT_NAMES = {
    1: "on battery", 2: "on utility power", 3: "low battery", 4: "fault",
    5: "replace battery", 9: "overload", 10: "overload cleared",
}


def utc_now_text(offset_s=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_s)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


class HttpError(Exception):
    def __init__(self, status, error, detail=""):
        super().__init__(error)
        self.status = status
        self.body = {"error": error}
        if detail:
            self.body["detail"] = detail


# ---- certificates ------------------------------------------------------------------------------

def make_certificates(state_dir, alt_names="DNS:localhost,IP:127.0.0.1,IP:::1"):
    """A throwaway CA and a server certificate for `alt_names` (localhost, 127.0.0.1 and ::1)."""
    ca_key = os.path.join(state_dir, "ca.key")
    ca_pem = os.path.join(state_dir, "ca.pem")
    key = os.path.join(state_dir, "server.key")
    csr = os.path.join(state_dir, "server.csr")
    pem = os.path.join(state_dir, "server.pem")
    ext = os.path.join(state_dir, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(args):
        subprocess.run(["openssl"] + args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    run(["req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca_pem, "-days", "7",
                                 "-subj", "/CN=ampvigil cloud emulator throwaway CA",
                                 "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=localhost"])
    with open(ext, "w") as f:
        f.write("subjectAltName=" + alt_names + "\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    run(["x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-out", pem, "-days", "7",
         "-set_serial", str(secrets.randbits(63)), "-extfile", ext])
    os.chmod(ca_key, 0o600)
    os.chmod(key, 0o600)
    return ca_pem, pem, key


# ---- state -------------------------------------------------------------------------------------

class CloudState:
    """Everything the cloud knows, behind one lock."""

    def __init__(self, args):
        self.lock = threading.Condition()
        self.enrollment_codes = set(args.enrollment_code or [])
        self.agents = {}          # agent_id -> {agent_id, client_id, client_secret, info}
        self.clients = {}         # client_id -> agent_id
        self.tokens = {}          # token -> (agent_id, monotonic expiry)
        self.token_lifetime = args.token_lifetime
        self.path_prefix = args.path_prefix.rstrip("/")
        self.config = {
            "config_version": args.config_version,
            "heartbeat_interval_s": args.heartbeat_interval_s,
            "grace_s": args.grace_s,
            "sampling": None,
            "devices": [{"device_uid": uid, "enabled": False} for uid in (args.disabled_device or [])],
        }
        self.devices = {}         # agent_id -> {uid: declaration}
        self.mapping_ids = {}     # uid -> cloud device id
        self.telemetry = []       # {agent_id, batch_id, item, status, reason}
        self.held_keys = set()    # (agent_id, idempotency_key)
        self.heartbeats = []      # {agent_id, body}
        self.commands = {}        # agent_id -> [command dict], in queue order
        self.acks = []            # {agent_id, command_id, body}
        self.requests = []        # every API request: method, path, headers, body
        self.faults = []
        self.stats = {"connections": 0, "handshakes": 0, "sessions_reused": 0, "requests": 0,
                      "api_connections": 0, "api_handshakes": 0}
        self.next_id = 1
        self.signing_key = None
        if nacl is not None:
            seed = bytes.fromhex(args.signing_seed) if args.signing_seed else secrets.token_bytes(32)
            self.signing_key = nacl.signing.SigningKey(seed)
        for entry in args.agent or []:
            agent_id, client_id, client_secret = entry.split(":", 2)
            self.add_agent(agent_id, client_id, client_secret, None)

    def public_key_b64(self):
        if self.signing_key is None:
            return None
        return base64.b64encode(bytes(self.signing_key.verify_key)).decode()

    def new_id(self, prefix):
        n = self.next_id
        self.next_id += 1
        return "%s-%04d" % (prefix, n)

    def add_agent(self, agent_id, client_id, client_secret, info):
        self.agents[agent_id] = {"agent_id": agent_id, "client_id": client_id,
                                 "client_secret": client_secret, "info": info}
        self.clients[client_id] = agent_id
        self.devices.setdefault(agent_id, {})
        self.commands.setdefault(agent_id, [])

    def pending_commands(self, agent_id):
        return [c for c in self.commands.get(agent_id, []) if not c["acked"]]

    def take_fault(self, method, path):
        for fault in self.faults:
            if fault.get("method") not in (None, method):
                continue
            if fault.get("path") not in (None, "*", path):
                continue
            if fault.get("times") is not None:
                fault["times"] -= 1
                if fault["times"] <= 0:
                    self.faults.remove(fault)
            return dict(fault)
        return None


# ---- request handling --------------------------------------------------------------------------

def require_keys(body, keys, what):
    if not isinstance(body, dict):
        raise HttpError(422, "invalid_body", "%s must be a JSON object" % what)
    missing = [k for k in keys if k not in body]
    if missing:
        raise HttpError(422, "invalid_body", "%s lacks %s" % (what, ", ".join(missing)))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so the agent's connection reuse is real
    server_version = "ampvigil-cloud-emulator/0.1"
    sys_version = ""
    timeout = 120  # idle keep-alive connections are closed after this

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        log.info("%s %s", self.client_address[0], fmt % args)

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    # -- plumbing --

    @property
    def state(self):
        return self.server.state

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            raise HttpError(411, "length_required")
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":")).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if body or status not in (204, 304):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def dispatch(self, method):
        split = urllib.parse.urlsplit(self.path)
        try:
            raw = self.read_body()
        except (ValueError, HttpError):
            self.send(411, {"error": "length_required"})
            self.close_connection = True
            return
        try:
            if split.path.startswith("/_control/"):
                status, body, ctype = self.server.control.handle(method, split, raw)
                self.send(status, body, ctype)
                return
            self.api(method, split, raw)
        except HttpError as e:
            self.send(e.status, e.body)
        except Exception as e:  # a bug here must not kill the connection silently
            log.exception("handler failed")
            self.send(500, {"error": "emulator_bug", "detail": str(e)})

    def api(self, method, split, raw):
        st = self.state
        with st.lock:
            st.stats["requests"] += 1
            conn = self.server.connection_info(self.connection)
            if conn is not None and not conn["api"]:
                conn["api"] = True
                st.stats["api_connections"] += 1
                if conn["tls"]:
                    st.stats["api_handshakes"] += 1
            st.requests.append({
                "method": method,
                # As sent: http.server folds a leading "//" of self.path into "/".
                "target": self.requestline.split(" ")[1] if self.requestline.count(" ") == 2 else self.path,
                "path": split.path,
                "query": split.query,
                "http_version": self.request_version,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": raw.decode("utf-8", "replace"),
                "connection": conn["id"] if conn else None,
                # Which listener took it: the main one, or the second origin (see Control).
                "origin": self.server.base_url,
            })
            path = split.path
            if st.path_prefix:
                if not path.startswith(st.path_prefix + "/"):
                    raise HttpError(404, "not_found", "outside the path prefix")
                path = path[len(st.path_prefix):]
            fault = st.take_fault(method, path)
        if fault is not None and self.apply_fault(fault):
            return
        status, body = self.route(method, path, split.query, raw, fault)
        self.send(status, body)

    def apply_fault(self, fault):
        """Plays an injected failure; True when the reply has been dealt with."""
        if fault.get("delay_s"):
            time.sleep(float(fault["delay_s"]))
        if fault.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        if fault.get("hang"):
            self.close_connection = True
            self.wait_for_peer_to_leave()
            return True
        if "status" in fault or "body" in fault or fault.get("empty"):
            status = int(fault.get("status", 200))
            body = b"" if fault.get("empty") else fault.get("body", {"error": "injected"})
            self.send(status, body, fault.get("content_type", "application/json"), fault.get("headers"))
            return True
        return False  # a delay or a verdict override only

    def wait_for_peer_to_leave(self):
        sock = self.connection
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline and not self.server.stopping.is_set():
            readable, _, _ = select.select([sock], [], [], 0.2)
            if readable:
                try:
                    if not sock.recv(1):
                        return
                except (OSError, ssl.SSLError):
                    return

    # -- the cloud API --

    def route(self, method, path, query, raw, fault):
        if (method, path) == ("POST", "/oauth/token"):
            return self.token(raw)
        if (method, path) == ("POST", "/v1/enroll"):
            return self.enroll(self.json_body(raw))
        agent_id = self.authorise()
        if (method, path) == ("GET", "/v1/config"):
            with self.state.lock:
                return 200, dict(self.state.config)
        if (method, path) == ("POST", "/v1/heartbeat"):
            return self.heartbeat(agent_id, self.json_body(raw))
        if (method, path) == ("POST", "/v1/ingest"):
            return self.ingest(agent_id, self.json_body(raw), fault)
        if (method, path) == ("PUT", "/v1/devices"):
            return self.put_devices(agent_id, self.json_body(raw))
        if (method, path) == ("GET", "/v1/commands"):
            return self.get_commands(agent_id, query)
        parts = path.split("/")
        if method == "POST" and len(parts) == 5 and parts[1:3] == ["v1", "commands"] and parts[4] == "ack":
            return self.ack(agent_id, urllib.parse.unquote(parts[3]), self.json_body(raw))
        raise HttpError(404, "not_found", "%s %s" % (method, path))

    def json_body(self, raw):
        ctype = self.headers.get("Content-Type", "")
        if ctype.split(";")[0].strip().lower() != "application/json":
            raise HttpError(415, "unsupported_media_type", "expected application/json, got %r" % ctype)
        try:
            return json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise HttpError(400, "invalid_json", str(e))

    def authorise(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            raise HttpError(401, "missing_token")
        token = header[len("Bearer "):]
        with self.state.lock:
            entry = self.state.tokens.get(token)
            if entry is None:
                raise HttpError(401, "invalid_token")
            agent_id, expiry = entry
            if time.monotonic() >= expiry:
                raise HttpError(401, "expired_token")
            return agent_id

    def token(self, raw):
        ctype = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if ctype != "application/x-www-form-urlencoded":
            raise HttpError(400, "invalid_request", "form body expected")
        form = urllib.parse.parse_qs(raw.decode("utf-8", "replace"), keep_blank_values=True)
        if form.get("grant_type") != ["client_credentials"]:
            raise HttpError(400, "unsupported_grant_type")
        client_id = (form.get("client_id") or [""])[0]
        client_secret = (form.get("client_secret") or [""])[0]
        st = self.state
        with st.lock:
            agent_id = st.clients.get(client_id)
            if agent_id is None or not secrets.compare_digest(
                    st.agents[agent_id]["client_secret"].encode(), client_secret.encode()):
                raise HttpError(401, "invalid_client")
            token = "tok-" + secrets.token_urlsafe(24)
            st.tokens[token] = (agent_id, time.monotonic() + st.token_lifetime)
            return 200, {"access_token": token, "token_type": "Bearer", "expires_in": st.token_lifetime}

    def enroll(self, body):
        require_keys(body, ["enrollment_code", "agent"], "enroll request")
        require_keys(body["agent"], ["hostname", "platform", "arch", "version"], "agent")
        st = self.state
        with st.lock:
            code = body["enrollment_code"]
            if code not in st.enrollment_codes:
                raise HttpError(403, "invalid_enrollment_code")
            st.enrollment_codes.discard(code)  # one-time
            agent_id = st.new_id("agent")
            client_id = "client-" + secrets.token_hex(8)
            secret = secrets.token_urlsafe(32)
            st.add_agent(agent_id, client_id, secret, body["agent"])
            base = self.server.base_url + st.path_prefix
            return 200, {"agent_id": agent_id, "client_id": client_id, "client_secret": secret,
                         "token_url": base + "/oauth/token",
                         "config_version": st.config["config_version"]}

    def heartbeat(self, agent_id, body):
        require_keys(body, ["seq", "ts_device", "agent"], "heartbeat")
        require_keys(body["agent"], ["version", "buffer_depth", "last_error"], "heartbeat agent")
        st = self.state
        with st.lock:
            st.heartbeats.append({"agent_id": agent_id, "body": body})
            return 200, {"server_time": utc_now_text(),
                         "commands_pending": bool(st.pending_commands(agent_id)),
                         "config_version": st.config["config_version"]}

    def ingest(self, agent_id, body, fault):
        require_keys(body, ["batch_id", "ts_device", "seq", "items"], "ingest batch")
        if not isinstance(body["items"], list):
            raise HttpError(422, "invalid_body", "items must be an array")
        verdict = (fault or {}).get("verdict")
        st = self.state
        results = []
        with st.lock:
            known = st.devices.get(agent_id, {})
            for item in body["items"]:
                key = item.get("idempotency_key") if isinstance(item, dict) else None
                if not isinstance(item, dict) or any(
                        k not in item for k in ("kind", "idempotency_key", "device_uid", "ts_device")):
                    status, reason = 3, "invalid_item"
                elif verdict is not None:
                    status, reason = int(verdict.get("status", 1)), verdict.get("reason")
                elif item["device_uid"] not in known:
                    status, reason = 3, "unknown_device"
                elif (agent_id, key) in st.held_keys:
                    status, reason = 2, None
                else:
                    status, reason = 1, None
                if status in (1, 2) and (agent_id, key) not in st.held_keys:
                    st.held_keys.add((agent_id, key))
                    st.telemetry.append({"agent_id": agent_id, "batch_id": body["batch_id"], "item": item})
                result = {"idempotency_key": key if isinstance(key, str) else "", "status": status}
                if reason is not None:
                    result["reason"] = reason
                results.append(result)
            return 200, {"server_time": utc_now_text(), "results": results,
                         "commands_pending": bool(st.pending_commands(agent_id)),
                         "config_version": st.config["config_version"]}

    def put_devices(self, agent_id, body):
        require_keys(body, ["devices"], "device sync")
        if not isinstance(body["devices"], list):
            raise HttpError(422, "invalid_body", "devices must be an array")
        for decl in body["devices"]:
            require_keys(decl, ["device_uid", "source", "identity_method"], "device declaration")
        st = self.state
        with st.lock:
            st.devices[agent_id] = {d["device_uid"]: d for d in body["devices"]}
            mapping = {}
            for d in body["devices"]:
                uid = d["device_uid"]
                if uid not in st.mapping_ids:
                    st.mapping_ids[uid] = st.new_id("dev")
                mapping[uid] = st.mapping_ids[uid]
            return 200, {"mapping": mapping}

    def get_commands(self, agent_id, query):
        params = urllib.parse.parse_qs(query)
        try:
            wait = min(int((params.get("wait") or ["0"])[0]), 30)
        except ValueError:
            raise HttpError(400, "invalid_wait")
        st = self.state
        deadline = time.monotonic() + wait
        with st.lock:
            while not st.pending_commands(agent_id) and time.monotonic() < deadline:
                st.lock.wait(deadline - time.monotonic())
            commands = [c["wire"] for c in st.pending_commands(agent_id)]
            for c in st.pending_commands(agent_id):
                c["deliveries"] += 1
            return 200, {"commands": commands}

    def ack(self, agent_id, command_id, body):
        require_keys(body, ["status", "ts_device"], "acknowledgement")
        st = self.state
        with st.lock:
            for c in st.commands.get(agent_id, []):
                if c["wire"]["command_id"] == command_id:
                    c["acked"] = True
                    st.acks.append({"agent_id": agent_id, "command_id": command_id, "body": body})
                    return 204, b""
            raise HttpError(404, "unknown_command", command_id)


# ---- control interface -------------------------------------------------------------------------

class Control:
    """/_control/...: what tests and the demo use to steer and inspect the cloud."""

    def __init__(self, server):
        self.server = server

    @property
    def state(self):
        return self.server.state

    def handle(self, method, split, raw):
        name = split.path[len("/_control/"):]
        body = json.loads(raw.decode()) if raw else {}
        st = self.state
        with st.lock:
            if (method, name) == ("GET", "info"):
                return 200, self.server.info(), "application/json"
            if (method, name) == ("GET", "stats"):
                return 200, dict(st.stats), "application/json"
            if (method, name) == ("GET", "requests"):
                return 200, st.requests, "application/json"
            if (method, name) == ("DELETE", "requests"):
                st.requests.clear()
                return 200, {}, "application/json"
            if (method, name) == ("POST", "reset-stats"):
                for k in st.stats:
                    st.stats[k] = 0
                return 200, {}, "application/json"
            if (method, name) == ("POST", "faults"):
                fault = dict(body)
                fault.setdefault("times", 1)
                st.faults.append(fault)
                return 200, fault, "application/json"
            if (method, name) == ("DELETE", "faults"):
                st.faults.clear()
                return 200, {}, "application/json"
            if (method, name) == ("POST", "second-origin"):
                return 200, {"url": self.second_origin() + st.path_prefix}, "application/json"
            if (method, name) == ("POST", "config"):
                return 200, self.set_config(body), "application/json"
            if (method, name) == ("POST", "enrollment-codes"):
                st.enrollment_codes.add(body["code"])
                return 200, {}, "application/json"
            if (method, name) == ("POST", "agents"):
                st.add_agent(body["agent_id"], body["client_id"], body["client_secret"], None)
                return 200, {}, "application/json"
            if (method, name) == ("POST", "revoke"):
                # The agent's credentials stop working at once: no new token, none still valid.
                agent = st.agents.get(body["agent_id"])
                if agent is None:
                    return 404, {"error": "unknown agent"}, "application/json"
                st.clients.pop(agent["client_id"], None)
                st.tokens = {t: v for t, v in st.tokens.items() if v[0] != body["agent_id"]}
                return 200, {}, "application/json"
            if (method, name) == ("GET", "agents"):
                return 200, [{"agent_id": a["agent_id"], "client_id": a["client_id"], "info": a["info"]}
                             for a in st.agents.values()], "application/json"
            if (method, name) == ("POST", "token-lifetime"):
                st.token_lifetime = int(body["expires_in"])
                return 200, {}, "application/json"
            if (method, name) == ("POST", "expire-tokens"):
                st.tokens = {t: (a, 0.0) for t, (a, _) in st.tokens.items()}
                return 200, {}, "application/json"
            if (method, name) == ("GET", "tokens"):
                now = time.monotonic()
                return 200, [{"agent_id": a, "valid": now < exp} for a, exp in st.tokens.values()], \
                    "application/json"
            if (method, name) == ("POST", "path-prefix"):
                st.path_prefix = body.get("prefix", "").rstrip("/")
                return 200, {}, "application/json"
            if (method, name) == ("POST", "commands"):
                return 200, self.queue_command(body), "application/json"
            if (method, name) == ("GET", "commands"):
                return 200, [{"agent_id": a, **c} for a, cs in st.commands.items() for c in cs], \
                    "application/json"
            if (method, name) == ("GET", "telemetry"):
                return 200, st.telemetry, "application/json"
            if (method, name) == ("GET", "heartbeats"):
                return 200, st.heartbeats, "application/json"
            if (method, name) == ("GET", "devices"):
                return 200, st.devices, "application/json"
            if (method, name) == ("GET", "acks"):
                return 200, st.acks, "application/json"
            if (method, name) == ("GET", "summary"):
                return 200, self.summary(), "application/json"
            if (method, name) == ("GET", "summary.txt"):
                return 200, self.summary_text(), "text/plain; charset=utf-8"
        return 404, {"error": "unknown control request", "detail": "%s %s" % (method, split.path)}, \
            "application/json"

    def second_origin(self):
        """Starts (once) a second listener on another port of the same host: another origin
        serving the same API and state, so tests can see what a redirect there carries."""
        main = self.server
        if main.second is None:
            host = main.server_address[0]
            second = CloudServer((host, 0), self.state, main.tls_context, main.address_family)
            second.ca_file = main.ca_file
            shown = "[%s]" % host if ":" in host else host
            second.base_url = "%s://%s:%d" % ("https" if main.tls_context else "http", shown,
                                              second.server_address[1])
            threading.Thread(target=second.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True,
                             name="second-origin").start()
            main.second = second
            log.info("second origin listening on %s", second.base_url)
        return main.second.base_url

    def set_config(self, body):
        st = self.state
        cfg = st.config
        for key in ("heartbeat_interval_s", "grace_s", "sampling", "devices"):
            if key in body:
                cfg[key] = body[key]
        if "disabled_devices" in body:
            cfg["devices"] = [{"device_uid": uid, "enabled": False} for uid in body["disabled_devices"]]
        cfg["config_version"] = body.get("config_version", cfg["config_version"] + 1)
        return dict(cfg)

    def queue_command(self, body):
        st = self.state
        agent_id = body.get("agent_id")
        if agent_id is None:
            if len(st.agents) != 1:
                raise HttpError(400, "agent_id required", "%d agents known" % len(st.agents))
            agent_id = next(iter(st.agents))
        if agent_id not in st.agents:
            raise HttpError(404, "unknown agent", agent_id)
        wire = {
            "command_id": body.get("command_id") or st.new_id("cmd"),
            "device_uid": body["device_uid"],
            "type": body["type"],
        }
        if "params" in body:
            wire["params"] = body["params"]
        wire["not_after"] = body.get("not_after") or utc_now_text(int(body.get("ttl_s", 600)))
        if "signature" in body:
            wire["signature"] = body["signature"]
        else:
            if st.signing_key is None:
                raise HttpError(500, "python3-nacl is missing; cannot sign commands")
            signed_for = body.get("sign_for_agent", agent_id)
            sig = st.signing_key.sign(canonical_bytes(wire, signed_for)).signature
            wire["signature"] = base64.b64encode(sig).decode()
        wire["issued_at"] = body.get("issued_at") or utc_now_text()
        st.commands[agent_id].append({"wire": wire, "acked": False, "deliveries": 0})
        st.lock.notify_all()
        return wire

    def summary(self):
        st = self.state
        devices = {}
        for agent_id, decls in st.devices.items():
            for uid, decl in decls.items():
                devices[uid] = {"agent_id": agent_id, "declaration": decl, "last_metrics": None,
                                "last_ts": None, "samples": 0, "events": []}
        for entry in st.telemetry:
            item = entry["item"]
            dev = devices.setdefault(item["device_uid"], {
                "agent_id": entry["agent_id"], "declaration": None, "last_metrics": None,
                "last_ts": None, "samples": 0, "events": []})
            if item.get("kind") == 1:
                dev["samples"] += 1
                dev["last_metrics"] = item.get("metrics")
                dev["last_ts"] = item.get("ts_device")
            elif item.get("kind") == 2:
                dev["events"].append({"ts": item.get("ts_device"), "type": item.get("type"),
                                      "name": EVENT_NAMES.get(item.get("type"), "event"),
                                      "severity": item.get("severity"), "payload": item.get("payload")})
        return {"agents": len(st.agents), "heartbeats": len(st.heartbeats),
                "items": len(st.telemetry), "acks": len(st.acks), "devices": devices}

    def summary_text(self):
        s = self.summary()
        lines = ["cloud emulator: %d agent(s), %d heartbeat(s), %d item(s) held, %d ack(s)"
                 % (s["agents"], s["heartbeats"], s["items"], s["acks"])]
        for uid, dev in sorted(s["devices"].items()):
            lines.append("device %s: %d sample(s), last at %s" % (uid, dev["samples"], dev["last_ts"] or "-"))
            for name, value in sorted((dev["last_metrics"] or {}).items()):
                lines.append("    %-28s %s" % (name, json.dumps(value)))
            for ev in dev["events"]:
                lines.append("    event %s: %s (type %s, severity %s) %s"
                             % (ev["ts"], ev["name"], ev["type"], ev["severity"], json.dumps(ev["payload"])))
        return "\n".join(lines) + "\n"


# ---- server ------------------------------------------------------------------------------------

class CloudServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, state, tls_context, address_family):
        self.address_family = address_family
        super().__init__(address, Handler)
        self.state = state
        self.tls_context = tls_context
        self.control = Control(self)
        self.stopping = threading.Event()
        self.base_url = ""
        self.second = None  # the second origin's listener, once a test asked for it
        self.conn_lock = threading.Lock()
        self.conns = {}  # id(socket) -> connection info
        self.next_conn = 1

    def connection_info(self, sock):
        with self.conn_lock:
            return self.conns.get(id(sock))

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a client that
        # connects and never speaks cannot stall the accept loop.
        with self.state.lock:
            self.state.stats["connections"] += 1
        # Headers and body leave in separate writes: without this, Nagle's algorithm holds the
        # body back until the peer's delayed ACK (40 ms on Linux).
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock = request
        info = {"id": 0, "tls": self.tls_context is not None, "api": False}
        if self.tls_context is not None:
            request.settimeout(30)
            try:
                sock = self.tls_context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError) as e:
                log.info("TLS handshake with %s failed: %s", client_address[0], e)
                request.close()
                return
            sock.settimeout(None)
            with self.state.lock:
                self.state.stats["handshakes"] += 1
                if sock.session_reused:
                    self.state.stats["sessions_reused"] += 1
        with self.conn_lock:
            info["id"] = self.next_conn
            self.next_conn += 1
            self.conns[id(sock)] = info
        try:
            self.RequestHandlerClass(sock, client_address, self)
        finally:
            with self.conn_lock:
                self.conns.pop(id(sock), None)
            try:
                sock.close()
            except OSError:
                pass

    def info(self):
        return {"url": self.base_url, "port": self.server_address[1], "pid": os.getpid(),
                "scheme": "https" if self.tls_context else "http",
                "ca_file": getattr(self, "ca_file", None),
                "signing_public_key": self.state.public_key_b64(),
                "path_prefix": self.state.path_prefix}


def write_json_atomically(path, data):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".emulator-")
    with os.fdopen(fd, "w") as f:
        json.dump(data, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def parse_args(argv):
    p = argparse.ArgumentParser(description="Local emulator of the ampvigil cloud API.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (default)")
    p.add_argument("--state-dir", required=True,
                   help="directory for ca.pem, the certificates, emulator.json and emulator.log")
    p.add_argument("--plain-http", action="store_true", help="serve plain HTTP instead of HTTPS")
    p.add_argument("--enrollment-code", action="append", help="a one-time enrollment code (repeatable)")
    p.add_argument("--agent", action="append", metavar="AGENT_ID:CLIENT_ID:SECRET",
                   help="an already enrolled agent (repeatable)")
    p.add_argument("--heartbeat-interval-s", type=int, default=30)
    p.add_argument("--grace-s", type=int, default=90)
    p.add_argument("--config-version", type=int, default=1)
    p.add_argument("--disabled-device", action="append", help="a device uid the cloud switched off")
    p.add_argument("--token-lifetime", type=int, default=3600, help="expires_in of new tokens, seconds")
    p.add_argument("--path-prefix", default="", help="serve the API under this path, e.g. /tenant-a")
    p.add_argument("--signing-seed", help="hex seed (32 bytes) of the command-signing key; random if absent")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    os.makedirs(args.state_dir, exist_ok=True)
    logging.basicConfig(filename=os.path.join(args.state_dir, "emulator.log"), level=logging.INFO,
                        format="%(asctime)s %(threadName)s %(message)s")
    state = CloudState(args)
    tls_context = None
    ca_file = None
    if not args.plain_http:
        ca_file, cert, key = make_certificates(args.state_dir)
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.minimum_version = ssl.TLSVersion.TLSv1_2
        tls_context.load_cert_chain(cert, key)
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server = CloudServer((args.host, args.port), state, tls_context, family)
    server.ca_file = ca_file
    host = "[%s]" % args.host if ":" in args.host else args.host
    server.base_url = "%s://%s:%d" % ("https" if tls_context else "http", host, server.server_address[1])

    def stop(signum, frame):
        server.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    info = server.info()
    info["url"] = server.base_url + state.path_prefix
    info["log_file"] = os.path.join(args.state_dir, "emulator.log")
    write_json_atomically(os.path.join(args.state_dir, "emulator.json"), info)
    log.info("listening on %s", server.base_url)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.stopping.set()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
