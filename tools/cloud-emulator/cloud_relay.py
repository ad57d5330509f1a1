"""A TCP relay in front of the cloud emulator that a test can cut, as a failed uplink would:

    with CloudEmulator(dir) as cloud, CloudRelay(cloud.port) as link:
        env = {"SSL_CERT_FILE": cloud.ca_file, "UPS_CLOUD_URL": link.url}
        link.refuse()     # nothing listens on the port: every connect is refused at once
        link.swallow()    # connections are taken and never answered (a black hole)
        link.restore()    # bytes flow to the emulator again

The emulator's own control interface stays reachable on its own port throughout. Cutting the
link also ends the connections already open, so a kept-alive connection does not outlive it.
The relay forwards bytes only (TLS runs end to end); its certificate names 127.0.0.1, so the
relay's URL is as trusted as the emulator's.
"""

import select
import socket
import struct
import threading

PASS, REFUSE, SWALLOW = "pass", "refuse", "swallow"


def _reset(sock):
    """Closes with a TCP reset rather than an orderly close."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        sock.shutdown(socket.SHUT_RDWR)  # wakes a thread blocked reading it; close alone does not
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


class CloudRelay:
    def __init__(self, upstream_port, upstream_host="127.0.0.1", scheme="https", path_prefix=""):
        self.upstream = (upstream_host, upstream_port)
        self.scheme = scheme
        self.path_prefix = path_prefix
        self.mode = PASS
        self.port = None
        self.lock = threading.Lock()
        self.listener = None
        self.sockets = set()  # every accepted or upstream socket still open
        self.upstreams = set()  # the emulator side of each relayed connection
        self.stopping = threading.Event()
        self.accepted = 0  # connections taken, in any mode

    @property
    def url(self):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, self.path_prefix)

    # -- life cycle --

    def start(self):
        self._listen()
        return self

    def stop(self):
        self.stopping.set()
        with self.lock:
            self._close_listener()
            self._reset_all()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- the outage --

    def refuse(self):
        """Stops listening and resets every open connection: connects fail with ECONNREFUSED."""
        with self.lock:
            self.mode = REFUSE
            self._close_listener()
            self._reset_all()

    def swallow(self):
        """Keeps listening but answers nothing; open connections go silent too (their upstream
        side is closed, what the agent sends is read and dropped)."""
        with self.lock:
            self.mode = SWALLOW
            for sock in list(self.upstreams):
                _reset(sock)
                self.sockets.discard(sock)
            self.upstreams.clear()

    def restore(self):
        """Back to forwarding; connections held silent are reset, as a peer that lost their
        state would."""
        with self.lock:
            previous = self.mode
            self.mode = PASS
            if previous == SWALLOW:
                self._reset_all()
        if previous == REFUSE:
            self._listen()

    # -- plumbing --

    def _listen(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port or 0))
        listener.listen(64)
        self.port = listener.getsockname()[1]
        with self.lock:
            self.listener = listener
        threading.Thread(target=self._accept_loop, args=(listener,), daemon=True, name="relay-accept").start()

    def _close_listener(self):
        if self.listener is not None:
            # Shut down first: a close alone waits for the accept thread's select to let go of
            # the socket, and a connection arriving meanwhile would be taken and then reset.
            for end in (lambda: self.listener.shutdown(socket.SHUT_RDWR), self.listener.close):
                try:
                    end()
                except OSError:
                    pass
            self.listener = None

    def _reset_all(self):
        for sock in list(self.sockets):
            _reset(sock)
        self.sockets.clear()
        self.upstreams.clear()

    def _accept_loop(self, listener):
        while not self.stopping.is_set():
            try:
                readable, _, _ = select.select([listener], [], [], 0.2)
            except (OSError, ValueError):
                return  # the listener was closed
            if not readable:
                continue
            try:
                client, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                mode = self.mode
                self.sockets.add(client)
            if mode == SWALLOW:
                threading.Thread(target=self._sink, args=(client,), daemon=True, name="relay-sink").start()
                continue
            try:
                upstream = socket.create_connection(self.upstream, timeout=10)
            except OSError:
                with self.lock:
                    self.sockets.discard(client)
                _reset(client)
                continue
            with self.lock:
                self.sockets.add(upstream)
                self.upstreams.add(upstream)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True, name="relay-pump").start()

    def _sink(self, sock):
        """Reads and drops what the peer sends until it leaves or the relay resets it."""
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass

    def _pump(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    silent = self.mode == SWALLOW
                if silent:
                    continue  # the agent's bytes vanish; the upstream side is already gone
                dst.sendall(data)
        except OSError:
            pass
        with self.lock:
            silent = self.mode == SWALLOW
        if not silent:  # a black hole sends no close either
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass
