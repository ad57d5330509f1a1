#!/usr/bin/python3
"""A HID device made real through the kernel's /dev/uhid: the kernel makes a hidraw node for it
and udev applies its rules, as for a device on the USB bus. It has a recorded unit's report
descriptor and answers GET_REPORT with the unit's recorded reports (an id read several times
gives its recordings in turn, then the last again); an id never recorded, and every SET_REPORT,
is refused with EIO, as a unit that does not have it would.

    uhid_ups.py NAME DESCRIPTOR.hex [REPORTS] [--vid-pid 0463:ffff]

Prints "started" once the kernel has started the device; runs until SIGTERM, then destroys it.
The event layout is the kernel's struct uhid_event (linux/uhid.h): a u32 type, then the
request, packed, 4380 bytes in all."""

import argparse
import errno
import os
import signal
import struct
import sys

UHID_DESTROY, UHID_START, UHID_STOP, UHID_OPEN, UHID_CLOSE, UHID_OUTPUT = 1, 2, 3, 4, 5, 6
UHID_GET_REPORT, UHID_GET_REPORT_REPLY, UHID_CREATE2, UHID_SET_REPORT, UHID_SET_REPORT_REPLY = 9, 10, 11, 13, 14
EVENT_SIZE = 4380
DATA_MAX = 4096
BUS_USB = 0x03


def hex_bytes(text):
    return bytes(int(b, 16) for b in text.split())


def event(kind, payload=b""):
    return (struct.pack("<I", kind) + payload).ljust(EVENT_SIZE, b"\0")


def create2(name, descriptor, vendor, product):
    # name[128] phys[64] uniq[64] rd_size u16 bus u16 vendor u32 product u32 version u32 country u32 rd_data[4096]
    payload = (name.encode()[:127].ljust(128, b"\0") + b"uhid-ups".ljust(64, b"\0") + b"".ljust(64, b"\0") +
               struct.pack("<HHIIII", len(descriptor), BUS_USB, vendor, product, 1, 0) +
               descriptor.ljust(DATA_MAX, b"\0"))
    return event(UHID_CREATE2, payload)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("name")
    p.add_argument("descriptor")
    p.add_argument("reports", nargs="?")
    p.add_argument("--vid-pid", default="0000:0000")
    args = p.parse_args()
    descriptor = hex_bytes(open(args.descriptor).read())
    recorded = {}
    if args.reports:
        for line in open(args.reports):
            data = hex_bytes(line)
            if data:
                recorded.setdefault(data[0], []).append(data)
    served = {}
    vendor, product = (int(x, 16) for x in args.vid_pid.split(":"))

    fd = os.open("/dev/uhid", os.O_RDWR | os.O_CLOEXEC)
    os.write(fd, create2(args.name, descriptor, vendor, product))
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    try:
        while not stopping:
            try:
                buf = os.read(fd, EVENT_SIZE)
            except InterruptedError:
                continue
            except OSError as e:
                if e.errno == errno.EINTR:
                    continue
                raise
            if len(buf) < 4:
                continue
            kind = struct.unpack_from("<I", buf)[0]
            if kind == UHID_START:
                print("started", flush=True)
            elif kind == UHID_GET_REPORT:
                request_id, rnum, _rtype = struct.unpack_from("<IBB", buf, 4)
                readings = recorded.get(rnum)
                if readings:
                    n = served.get(rnum, 0)
                    data = readings[min(n, len(readings) - 1)]
                    served[rnum] = n + 1
                    reply = struct.pack("<IHH", request_id, 0, len(data)) + data
                else:
                    reply = struct.pack("<IHH", request_id, errno.EIO, 0)
                os.write(fd, event(UHID_GET_REPORT_REPLY, reply))
            elif kind == UHID_SET_REPORT:
                request_id = struct.unpack_from("<I", buf, 4)[0]
                os.write(fd, event(UHID_SET_REPORT_REPLY, struct.pack("<IH", request_id, errno.EIO)))
    finally:
        try:
            os.write(fd, event(UHID_DESTROY))
        finally:
            os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
