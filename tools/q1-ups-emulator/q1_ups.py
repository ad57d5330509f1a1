"""An emulated Q1 UPS on a pseudo-terminal: a real tty whose slave path the agent opens, answered
from a state the test (or a person) changes while it runs.

    ups = Q1Ups(); ups.start()      # ups.path is the tty to configure
    ups.state["bits"] = "10001000"  # on battery
    ups.faults.append("noise")      # the next status reply comes after line noise
    ups.received                    # every command the UPS received, as bytes

It answers only while the line is set as a UPS expects (the configured baud, 8 data bits, no
parity, one stop bit, raw: no echo, no line editing, no CR/LF translation); otherwise it sends
what a unit at another rate looks like: bytes that are not text. Run as a program it prints the
slave path and serves until interrupted.
"""
import os
import select
import termios
import threading
import time

_SPEEDS = {1200: termios.B1200, 2400: termios.B2400, 4800: termios.B4800, 9600: termios.B9600,
           19200: termios.B19200, 38400: termios.B38400}


def status_line(s):
    return "({:05.1f} {:05.1f} {:05.1f} {:03d} {:04.1f} {} {:04.1f} {}".format(
        s["input_voltage"], s["fault_voltage"], s["output_voltage"], s["load"], s["frequency"],
        s["battery_voltage"], s["temperature"], s["bits"])


class Q1Ups:
    """Faults, taken one per status request (Q1) from `faults`:
    noise    stray bytes, an echo of the request and a line longer than a reply, then the reply
    partial  half a reply and nothing more (the agent must ask again)
    babble   a stream without end for this request: text with no carriage return
    silent   no answer to this request
    `silent = True` makes it answer nothing at all."""

    def __init__(self, baud=2400):
        self.baud = baud
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.state = {"input_voltage": 229.4, "fault_voltage": 229.4, "output_voltage": 229.4, "load": 13,
                      "frequency": 49.9, "battery_voltage": "13.1", "temperature": 25.0, "bits": "00001001"}
        self.identity = ("ACME POWER", "LI-650", "V2.3")
        self.ratings = "#230.0 003 012.0 50.0"
        self.faults = []
        self.silent = False
        self.ignored = set()  # commands taken and recorded, and then not carried out
        self.received = []
        self.lock = threading.Lock()
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        """Ends the emulation and closes the pseudo-terminal: as a cable pulled out, the agent's
        reads fail and the path is gone. Again: nothing."""
        if self._stop:
            return
        self._stop = True
        if self._thread.is_alive():
            self._thread.join(timeout=5)
        os.close(self.master)
        os.close(self.slave)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def commands(self):
        with self.lock:
            return list(self.received)

    def line_is_set(self):
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(self.slave)
        want = _SPEEDS[self.baud]
        return (ispeed == want and ospeed == want and cflag & termios.CSIZE == termios.CS8
                and not cflag & (termios.PARENB | termios.CSTOPB)
                and not lflag & (termios.ICANON | termios.ECHO | termios.ISIG)
                and not iflag & (termios.ICRNL | termios.INLCR | termios.IXON)
                and not oflag & termios.OPOST)

    def _send(self, data):
        os.write(self.master, data.encode("latin-1") if isinstance(data, str) else data)

    def _answer(self, command):
        with self.lock:
            self.received.append(command)
            if self.silent:
                return
            if not self.line_is_set():
                self._send(b"\xfe\x80\x9f\xe0\xff\x86\r")
                return
            text = command.decode("latin-1")
            if text in self.ignored:
                return
            if text == "Q1":
                fault = self.faults.pop(0) if self.faults else None
                line = status_line(self.state) + "\r"
                if fault == "silent":
                    return
                if fault == "partial":
                    self._send(line[:20])
                    return
                if fault == "babble":
                    self._send(b"(")
                    self._babble = True
                    return
                if fault == "noise":
                    self._send(b"\x00\x13Q1\r" + b"\x7f" * 3 + b"(" + b"9" * 200 + b"\r" + b"(229.4 22")
                self._send(line)
            elif text == "F":
                self._send(self.ratings + "\r")
            elif text == "I":
                maker, model, version = self.identity
                self._send("#{:<15} {:<10} {:<10}\r".format(maker, model, version))
            elif text in ("T", "TL"):
                self.state["bits"] = self.state["bits"][:5] + "1" + self.state["bits"][6:]
            elif text == "CT":
                self.state["bits"] = self.state["bits"][:5] + "0" + self.state["bits"][6:]
            elif text == "Q":
                bits = self.state["bits"]
                self.state["bits"] = bits[:7] + ("0" if bits[7] == "1" else "1")
            else:
                self._send(command + b"\r")  # a command the unit does not know comes back

    def _serve(self):
        pending = b""
        self._babble = False
        while not self._stop:
            ready, _, _ = select.select([self.master], [], [], 0.02)
            if self._babble:  # until the next request
                try:
                    self._send(b"229.4 229.4 " * 4)
                except OSError:
                    pass
            if not ready:
                continue
            try:
                pending += os.read(self.master, 256)
            except OSError:
                time.sleep(0.05)
                continue
            while b"\r" in pending:
                command, pending = pending.split(b"\r", 1)
                self._babble = False
                self._answer(command)


if __name__ == "__main__":
    ups = Q1Ups().start()
    print(ups.path, flush=True)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        ups.stop()
