"""The Debian package: what it installs and with which modes, its control data (no conffiles),
its maintainer scripts across install, upgrade (from a version whose service ran as root), remove
and purge with the service's system user and the owners and modes of what the agent keeps, the
packaged agent enrolled and run as root leaving files the service's user can use, lintian, the
installed unit under `systemd-analyze verify` and its `systemd-analyze security` exposure, the man
page (groff warnings, and every command, option, configuration key and environment variable of the
sources documented), and the log retention rule applied by systemd-tmpfiles.

The package is the one AMPVIGIL_DEB names, or is built with scripts/build-deb when that is
unset. Nothing is installed on this machine: the package is unpacked into temporary roots, and
the maintainer scripts run against such a root through DPKG_ROOT, with the systemd helpers they
call replaced by stubs that record their arguments (systemd-sysusers excepted: the real one makes
the service's user in the root's own user database). The agent runs as that user through its
numeric ids (setpriv); this machine's user database never learns of it.
"""

import gzip
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("AMPVIGIL_SOURCE_DIR", Path(__file__).resolve().parents[2]))

# Every file the package ships, with its mode; all are owned by root.
EXPECTED_FILES = {
    "./usr/bin/ampvigil": "-rwxr-xr-x",
    "./lib/systemd/system/ampvigil.service": "-rw-r--r--",
    "./lib/udev/rules.d/60-ampvigil-ups.rules": "-rw-r--r--",
    "./usr/lib/tmpfiles.d/ampvigil.conf": "-rw-r--r--",
    "./usr/lib/sysusers.d/ampvigil.conf": "-rw-r--r--",
    "./usr/lib/modules-load.d/ampvigil.conf": "-rw-r--r--",
    "./usr/share/man/man8/ampvigil.8.gz": "-rw-r--r--",
    "./usr/share/doc/ampvigil/README.md.gz": "-rw-r--r--",
    "./usr/share/doc/ampvigil/config.example.json": "-rw-r--r--",
    "./usr/share/doc/ampvigil/copyright": "-rw-r--r--",
    "./usr/share/doc/ampvigil/changelog.Debian.gz": "-rw-r--r--",
    "./usr/share/lintian/overrides/ampvigil": "-rw-r--r--",
}

SYSTEMD_HELPERS = ("systemctl", "deb-systemd-helper", "deb-systemd-invoke", "systemd-tmpfiles", "udevadm", "modprobe")


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


@pytest.fixture(scope="session")
def deb():
    if os.environ.get("AMPVIGIL_DEB"):
        path = Path(os.environ["AMPVIGIL_DEB"])
    else:
        built = run([str(SOURCE_DIR / "scripts/build-deb")], check=True)
        path = Path(built.stdout.strip().splitlines()[-1])
    assert path.is_file(), path
    return path


@pytest.fixture(scope="session")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    control = tmp_path_factory.mktemp("control")
    run(["dpkg-deb", "-e", str(deb), str(control)], check=True)
    return root, control


def test_files_modes_and_control_data(deb, unpacked):
    listing = run(["dpkg-deb", "-c", str(deb)], check=True).stdout.splitlines()
    files, dirs = {}, set()
    for line in listing:
        mode, owner, _size, _date, _time, name = line.split(None, 5)
        assert owner == "root/root", line
        if mode.startswith("d"):
            dirs.add(name.rstrip("/"))
        else:
            files[name] = mode
    assert files == EXPECTED_FILES
    # The agent's own directories are made by the maintainer scripts and systemd, not shipped:
    # shipped, dpkg would own them and try to remove them with the identity inside.
    assert not any(d.startswith(("./etc", "./var")) for d in dirs), sorted(dirs)

    fields = run(["dpkg-deb", "-f", str(deb), "Package", "Version", "Architecture", "Depends"],
                 check=True).stdout
    assert "Package: ampvigil\n" in fields
    assert "Version: 0.1.0-2\n" in fields
    assert re.search(r"^Depends:.*\blibcurl4\b.*$", fields, re.M), fields
    _root, control = unpacked
    # Enrollment rewrites the configuration, so dpkg must never treat it as a conffile.
    assert not (control / "conffiles").exists()
    for script in ("postinst", "postrm", "prerm"):
        assert stat.S_IMODE((control / script).stat().st_mode) == 0o755, script

    unit = (unpacked[0] / "lib/systemd/system/ampvigil.service").read_text()
    assert re.search(r"^ExecStart=/usr/bin/ampvigil ", unit, re.M), unit
    # The service runs as its own user, with nothing that would hand it root's powers back.
    assert re.findall(r"^(User|Group)=(.*)$", unit, re.M) == [("User", "ampvigil"), ("Group", "ampvigil")]
    assert re.search(r"^CapabilityBoundingSet=$", unit, re.M), unit
    assert not re.search(r"^(AmbientCapabilities|DynamicUser|PermissionsStartOnly)=", unit, re.M)
    # hidraw for USB UPSes; the serial ports' classes and their group for UPSes on serial ports.
    assert re.findall(r"^DeviceAllow=(.*)$", unit, re.M) == [
        "char-hidraw rw", "char-ttyUSB rw", "char-ttyACM rw", "char-ttyS rw"]
    assert re.findall(r"^SupplementaryGroups=(.*)$", unit, re.M) == ["dialout"]
    assert re.search(r"^DevicePolicy=closed$", unit, re.M), unit
    sysusers = (unpacked[0] / "usr/lib/sysusers.d/ampvigil.conf").read_text()
    entries = [line.split() for line in sysusers.splitlines() if line and not line.startswith("#")]
    assert [(e[0], e[1], e[-2], e[-1]) for e in entries] == [("u", "ampvigil", "/", "/usr/sbin/nologin")]


@pytest.fixture
def scripts(deb, unpacked, tmp_path):
    """Runs maintainer scripts against a fresh root with the package's files unpacked in it, as
    dpkg leaves it before postinst; returns (root, runner, calls log). The root is open to
    everyone to traverse, so the agent can run in it as the service's user."""
    _pkgroot, control = unpacked
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    calls = tmp_path / "calls.log"
    for name in SYSTEMD_HELPERS:
        stub = stubs / name
        # As on a machine where the unit was never enabled.
        answer = 'case "$*" in *was-enabled*) exit 1;; esac\n' if name == "deb-systemd-helper" else ""
        stub.write_text(f'#!/bin/sh\necho "{name} $*" >> "{calls}"\n{answer}')
        stub.chmod(0o755)
    root = Path(tempfile.mkdtemp(prefix="ampvigil-pkg-", dir="/tmp"))
    root.chmod(0o755)
    run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    (root / "etc").mkdir()  # as on any system: where the user database goes
    env = dict(os.environ, DPKG_ROOT=str(root), PATH=f"{stubs}:{os.environ['PATH']}",
               DPKG_MAINTSCRIPT_PACKAGE="ampvigil", DPKG_MAINTSCRIPT_NAME="")

    def maintscript(name, *args):
        env["DPKG_MAINTSCRIPT_NAME"] = name
        result = run(["sh", "-e", str(control / name), *args], env=env)
        assert result.returncode == 0, (name, args, result.stderr)

    yield root, maintscript, calls
    shutil.rmtree(root)


def service_ids(root):
    """The uid and gid of the service's user and group in the root's user database."""
    def field(db):
        for line in (root / "etc" / db).read_text().splitlines():
            parts = line.split(":")
            if parts[0] == "ampvigil":
                return parts
        raise AssertionError(f"no ampvigil in {db}")
    user, group = field("passwd"), field("group")
    return int(user[2]), int(group[2])


def owners_and_modes(root, *dirs):
    """uid, gid and permission bits of each directory given and everything below it."""
    out = {}
    for d in dirs:
        for path in [root / d, *sorted((root / d).rglob("*"))]:
            st = path.lstat()
            out[str(path.relative_to(root))] = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
    return out


def snapshot(root):
    """Every path under root with its owner, group, mode and, for files, its content."""
    out = {}
    for path in sorted(root.rglob("*")):
        st = path.lstat()
        out[str(path.relative_to(root))] = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode),
                                            path.read_bytes() if path.is_file() else None)
    return out


def test_install_upgrade_remove_and_purge_keep_and_delete_the_right_things(scripts, unpacked):
    root, maintscript, calls = scripts
    etc = root / "etc/ampvigil"
    state = root / "var/lib/ampvigil"
    logs = root / "var/log/ampvigil"

    # Calls into the running systemd are skipped for a root other than /, so check them here:
    # an upgrade restarts only a running agent, and a removal stops it.
    _pkgroot, control = unpacked
    postinst = (control / "postinst").read_text()
    assert "deb-systemd-invoke try-restart 'ampvigil.service'" in postinst
    assert re.search(r'"\$1" = "?remove"? .*\n\s*deb-systemd-invoke stop \'?ampvigil.service',
                     (control / "prerm").read_text())

    maintscript("postinst", "configure", "")
    # The service's system user and group, without a login shell, in the root's own database.
    uid, gid = service_ids(root)
    assert 0 < uid < 1000 and 0 < gid < 1000, (uid, gid)
    user = next(l for l in (root / "etc/passwd").read_text().splitlines() if l.startswith("ampvigil:"))
    assert user.split(":")[5:] == ["/", "/usr/sbin/nologin"], user
    assert owners_and_modes(root, "etc/ampvigil", "var/log/ampvigil") == {
        "etc/ampvigil": (uid, gid, 0o700), "var/log/ampvigil": (uid, gid, 0o755)}
    log = calls.read_text()
    # A fresh install neither enables nor starts the service: it is not enrolled yet.
    assert "deb-systemd-helper enable" not in log
    assert "deb-systemd-invoke" not in log
    assert "systemd-tmpfiles --root=" in log and "ampvigil.conf" in log
    # The nodes of UPSes are handed to the group, and the HID core loaded, at once on a live
    # system only.
    assert "udevadm" not in log and "modprobe" not in log
    modules = (root / "usr/lib/modules-load.d/ampvigil.conf").read_text()
    assert [l for l in modules.splitlines() if l and not l.startswith("#")] == ["hid"]

    # What the agent keeps, as an enrolled, running agent leaves it.
    (etc / "identity.json").write_text('{"agent_id": "a-1"}')
    (etc / "identity.json").chmod(0o600)
    state.mkdir(mode=0o700, parents=True)  # as systemd makes it (StateDirectory=)
    os.chown(state, uid, gid)
    (state / "buffer.db").write_bytes(b"SQLite format 3\0outbox")
    (etc / "config.json").write_text('{"cloud_url": "https://cloud.example", "source": "snmp"}')
    (logs / "ampvigil.log.2026-12-14").write_text("line\n")
    for path in (etc / "identity.json", state / "buffer.db", etc / "config.json", logs / "ampvigil.log.2026-12-14"):
        os.chown(path, uid, gid)
    (root / "etc/other.conf").write_text("not ours\n")
    kept = snapshot(root)

    # An upgrade from this version to a newer one, as dpkg runs it.
    maintscript("prerm", "upgrade", "0.1.1-1")
    maintscript("postrm", "upgrade", "0.1.1-1")
    maintscript("postinst", "configure", "0.1.0-1")
    assert snapshot(root) == kept

    # An administrator's own mode for the directory survives an upgrade.
    etc.chmod(0o750)
    maintscript("postinst", "configure", "0.1.0-1")
    assert stat.S_IMODE(etc.stat().st_mode) == 0o750
    etc.chmod(0o700)

    maintscript("prerm", "remove")
    maintscript("postrm", "remove")
    assert snapshot(root) == kept

    maintscript("postrm", "purge")
    assert not etc.exists()
    assert not state.exists()
    assert not logs.exists()
    assert (root / "etc/other.conf").read_text() == "not ours\n"
    assert (root / "var/log").is_dir()
    # The user stays, as system users do: files it owned elsewhere keep a known owner.
    assert service_ids(root) == (uid, gid)


OUTBOX_FILES = {"buffer.db": b"SQLite format 3\0outbox", "buffer.db-wal": b"wal frames",
                "buffer.db-shm": b"index", "buffer.db.snmp-uids.json": b'{"uids": []}'}


@pytest.mark.parametrize("case", ["moved", "configured place", "state directory has one"])
def test_upgrade_moves_the_outbox_from_etc_to_the_state_directory(scripts, case):
    """An outbox kept in /etc/ampvigil by earlier versions, with its write-ahead log, shared
    memory and uid memory, ends up in /var/lib/ampvigil byte for byte with owner and mode; a
    configured outbox place, or an outbox already in the state directory, leaves everything."""
    root, maintscript, calls = scripts
    maintscript("postinst", "configure", "")
    uid, gid = service_ids(root)
    etc, state = root / "etc/ampvigil", root / "var/lib/ampvigil"
    config = '{"cloud_url": "https://cloud.example"'
    config += ', "buffer_path": "/etc/ampvigil/buffer.db"}' if case == "configured place" else "}"
    (etc / "config.json").write_text(config)
    (etc / "identity.json").write_text('{"agent_id": "a-1"}')
    for name, data in OUTBOX_FILES.items():
        (etc / name).write_bytes(data)
        (etc / name).chmod(0o600 if name != "buffer.db-shm" else 0o644)
    for path in etc.iterdir():
        os.chown(path, uid, gid)
    if case == "state directory has one":
        state.mkdir(mode=0o700, parents=True)
        (state / "buffer.db").write_bytes(b"SQLite format 3\0newer")
    before = snapshot(root)

    maintscript("postinst", "configure", "0.1.0-1")
    after = snapshot(root)
    if case != "moved":
        assert after == before
        return
    moved = {f"var/lib/ampvigil/{name}": before[f"etc/ampvigil/{name}"] for name in OUTBOX_FILES}
    assert {k: v for k, v in after.items() if k.startswith("var/lib/ampvigil/")} == moved
    assert after["var/lib/ampvigil"][:3] == (uid, gid, 0o700)
    assert not any((etc / name).exists() for name in OUTBOX_FILES)
    # The identity and configuration stay where they were.
    assert {k: after[k] for k in ("etc/ampvigil/identity.json", "etc/ampvigil/config.json")} == \
        {k: before[k] for k in ("etc/ampvigil/identity.json", "etc/ampvigil/config.json")}
    # Under DPKG_ROOT there is no running service to stop and start again.
    assert "deb-systemd-invoke stop" not in calls.read_text()

    # Run again (an interrupted configure done over): nothing left to move, nothing changes.
    maintscript("postinst", "configure", "0.1.0-1")
    assert snapshot(root) == after


sys.path.insert(0, str(SOURCE_DIR / "tools/cloud-emulator"))
from cloud_emulator_control import CloudEmulator  # noqa: E402


class PackagedAgent:
    """The unpacked package's agent working on the files of a root, as root or as the service's
    user (by its ids), against a cloud emulator."""

    def __init__(self, root, cloud):
        self.root, self.cloud = root, cloud
        self.env = {"PATH": os.environ["PATH"], "LANG": "C.UTF-8", "UPS_CLOUD_URL": cloud.url,
                    "UPS_IDENTITY_PATH": str(root / "etc/ampvigil/identity.json"),
                    "UPS_LOG_DIR": str(root / "var/log/ampvigil"), "UPS_SOURCE": "mock"}

    def argv(self, ids, *args):
        as_user = [] if ids is None else ["setpriv", f"--reuid={ids[0]}", f"--regid={ids[1]}", "--clear-groups"]
        return [*as_user, str(self.root / "usr/bin/ampvigil"), "--config",
                str(self.root / "etc/ampvigil/config.json"), *args]

    def enroll(self):
        result = run(self.argv(None, "enroll", "--code", "CODE-1", "--url", self.cloud.url), env=self.env)
        assert result.returncode == 0, result.stderr

    def run_until_heartbeat(self, ids=None):
        """Runs the agent until the cloud has one more heartbeat and the agent has told the
        service manager it is ready and pinged its watchdog, then stops it with Ctrl-C. The
        manager's socket is open to everyone, as systemd's is."""
        before = len(self.cloud.heartbeats())
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        address = self.root / "notify.sock"
        notify.bind(str(address))
        address.chmod(0o777)
        notify.setblocking(False)
        env = dict(self.env, NOTIFY_SOCKET=str(address), WATCHDOG_USEC="1000000")
        # Started by hand as root, the agent keeps its outbox in its configuration directory; as
        # the service, where systemd names its state directory (StateDirectory=).
        if ids is None:
            env["UPS_BUFFER_PATH"] = str(self.root / "etc/ampvigil/buffer.db")
        else:
            env["STATE_DIRECTORY"] = str(self.root / "var/lib/ampvigil")
            (self.root / "var/lib/ampvigil").mkdir(mode=0o700, parents=True, exist_ok=True)
            os.chown(self.root / "var/lib/ampvigil", *ids)
        proc = subprocess.Popen(self.argv(ids, "run"), env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        told = set()
        deadline = time.monotonic() + 30
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                told |= set(notify.recv(4096).decode().splitlines())
            except BlockingIOError:
                time.sleep(0.1)
            if len(self.cloud.heartbeats()) > before and {"READY=1", "WATCHDOG=1"} <= told:
                break
        beat = len(self.cloud.heartbeats()) > before
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        _out, err = proc.communicate(timeout=60)
        notify.close()
        address.unlink()
        assert beat and proc.returncode == 0, (ids, proc.returncode, err)
        assert {"READY=1", "WATCHDOG=1"} <= told, (ids, told)


@pytest.mark.parametrize("history", ["fresh install", "upgrade from a root-owned install"])
def test_files_root_writes_are_usable_by_the_service_user(scripts, tmp_path, history):
    root, maintscript, _calls = scripts
    etc, logs = root / "etc/ampvigil", root / "var/log/ampvigil"
    with CloudEmulator(tmp_path / "cloud", plain_http=True, enrollment_codes=["CODE-1"]) as cloud:
        agent = PackagedAgent(root, cloud)
        if history == "fresh install":
            maintscript("postinst", "configure", "")
            # `sudo ampvigil enroll`, then the agent started by hand as root.
            agent.enroll()
            agent.run_until_heartbeat()
        else:
            # An agent that ran as root, in the directories the previous version made for root.
            etc.mkdir(mode=0o700)
            logs.mkdir(mode=0o755, parents=True)
            agent.enroll()
            agent.run_until_heartbeat()
            (etc / "notes").symlink_to("../other.conf")
            (root / "etc/other.conf").write_text("not ours\n")
            before = owners_and_modes(root, "etc/ampvigil", "var/log/ampvigil")
            assert {owner for owner, _group, _mode in before.values()} == {0}
            maintscript("postinst", "configure", "0.1.0-1")
            assert (root / "etc/other.conf").stat().st_uid == 0  # the link is not followed

        uid, gid = service_ids(root)
        kept = owners_and_modes(root, "etc/ampvigil", "var/log/ampvigil")
        assert {"etc/ampvigil/identity.json", "etc/ampvigil/config.json"} <= kept.keys()
        if history == "fresh install":
            assert "etc/ampvigil/buffer.db" in kept
        else:
            # The outbox the root-run agent kept moved to the service's state directory.
            assert "etc/ampvigil/buffer.db" not in kept
            kept.update(owners_and_modes(root, "var/lib/ampvigil"))
            assert kept["var/lib/ampvigil/buffer.db"][:2] == (uid, gid)
            before = {k.replace("etc/ampvigil/buffer.db", "var/lib/ampvigil/buffer.db"): v for k, v in before.items()}
            before["var/lib/ampvigil"] = kept["var/lib/ampvigil"]
        assert any(name.startswith("var/log/ampvigil/ampvigil.log.") for name in kept)
        assert {(u, g) for u, g, _mode in kept.values()} == {(uid, gid)}, kept
        assert kept["etc/ampvigil"][2] == 0o700 and kept["etc/ampvigil/identity.json"][2] == 0o600
        if history != "fresh install":
            assert {k: v[2] for k, v in kept.items()} == {k: v[2] for k, v in before.items()}

        # The service's user carries on with the same identity (and, after the upgrade, the same
        # outbox, in its state directory), and reaches the service manager's socket.
        agent.run_until_heartbeat(ids=(uid, gid))
        after = owners_and_modes(root, "etc/ampvigil", "var/lib/ampvigil", "var/log/ampvigil")
        assert "var/lib/ampvigil/buffer.db" in after
        assert {(u, g) for u, g, _mode in after.values()} == {(uid, gid)}, after


def hex_fixture(path):
    return bytes(int(b, 16) for b in path.read_text().split())


KEYBOARD = bytes.fromhex("05010906a101050719e029e7150025017501950881 02c0".replace(" ", ""))


def test_udev_rule_gives_the_group_exactly_the_nodes_the_agent_counts_as_upses(unpacked, tmp_path):
    """The rule's own program line, run with the packaged binary on a node of every recorded
    UPS (whatever page its descriptor opens with) and of a keyboard, as udev would run it."""
    root, _control = unpacked
    rules = (root / "lib/udev/rules.d/60-ampvigil-ups.rules").read_text()
    lines = [line for line in rules.splitlines() if line and not line.startswith("#")]
    # One line asks the agent; the others each name a Q1 bridge's ids and nothing else.
    asking = [line for line in lines if "PROGRAM=" in line]
    assert len(asking) == 1, lines
    for line in lines:
        if line in asking:
            continue
        bridge = dict(re.findall(r'([\w{}]+)(?:==|=)"([^"]*)"', line))
        assert set(bridge) == {"SUBSYSTEM", "ACTION", "ATTRS{idVendor}", "ATTRS{idProduct}", "GROUP", "MODE"}, line
        assert (bridge["SUBSYSTEM"], bridge["GROUP"], bridge["MODE"]) == ("hidraw", "ampvigil", "0660"), line
    rule = dict(re.findall(r'(\w+)(?:==|=)"([^"]*)"', asking[0]))
    assert rule["SUBSYSTEM"] == "hidraw" and rule["ACTION"] == "add|change"
    assert (rule["GROUP"], rule["MODE"]) == ("ampvigil", "0660")
    program = rule["PROGRAM"].split()
    assert program[0] == "/usr/bin/ampvigil" and program[1] == "is-ups", program

    nodes = {p.stem: (hex_fixture(p), 0) for p in (SOURCE_DIR / "tests/fixtures/usb-units").glob("*.hex")}
    assert nodes["legrand-keor-dk-3k-0665_5161"][0][:2] == b"\x05\x86"
    nodes["keyboard"] = (KEYBOARD, 1)
    for name, (descriptor, status) in nodes.items():
        # %p is the node's device path; /sys is where sysfs is, here a directory of the test's.
        devpath = f"/devices/virtual/{name}/hidraw/hidraw0"
        (tmp_path / "sys" / devpath.lstrip("/") / "device").mkdir(parents=True)
        (tmp_path / "sys" / devpath.lstrip("/") / "device/report_descriptor").write_bytes(descriptor)
        argv = [str(root / "usr/bin/ampvigil")] + [a.replace("/sys%p", str(tmp_path / "sys") + devpath)
                                                   for a in program[1:]]
        result = run(argv, env={"PATH": "/usr/bin:/bin"})
        assert (result.returncode, result.stdout) == (status, ""), (name, result.stderr)


def test_lintian_is_clean(deb):
    changes = next(deb.parent.glob("ampvigil_*.changes"))
    result = run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", str(changes)])
    tags = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    assert result.returncode == 0 and not tags, result.stdout + result.stderr


def test_installed_unit_verifies(deb, tmp_path):
    root = tmp_path / "root"
    run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    # The units it orders itself against come from this machine's systemd.
    units = root / "usr/lib/systemd/system"
    units.mkdir(parents=True)
    run(["cp", "-r", "/usr/lib/systemd/system/.", str(units)], check=True)
    unit = root / "lib/systemd/system/ampvigil.service"
    # Clean with man-db (man pages looked up in the unpacked tree) and without it (no `man`
    # on the PATH), as on a minimal host: systemd runs man for documentation links to pages.
    env = dict(os.environ, MANPATH=str(root / "usr/share/man"))
    no_man = tmp_path / "no-man-db"
    no_man.mkdir()
    for tool in ("systemd-analyze",):
        (no_man / tool).symlink_to(shutil.which(tool))
    for label, path in (("with man-db", env["PATH"]), ("without man-db", str(no_man))):
        result = run(["systemd-analyze", "verify", f"--root={root}", str(unit)], env=dict(env, PATH=path))
        assert result.returncode == 0 and result.stderr == "", (label, result.stdout + result.stderr)

    # The sandbox's exposure as systemd rates it, and every point left and what it is for.
    result = run(["systemd-analyze", "security", "--offline=true", f"--root={root}", "--no-pager", str(unit)], env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    exposure = re.search(r"Overall exposure level for ampvigil.service: ([0-9.]+)", result.stdout)
    assert exposure and float(exposure.group(1)) <= 1.3, result.stdout
    open_points = set(re.findall(r"^✗ (\S+)", result.stdout, re.M))
    assert open_points == {
        "PrivateNetwork=",  # the cloud and SNMP UPSes are reached over the host's network
        "RestrictAddressFamilies=~AF_(INET|INET6)",  # ... through Internet sockets
        "IPAddressDeny=",  # at addresses only the configuration knows
        "RestrictAddressFamilies=~AF_UNIX",  # systemd's notify socket
        "RestrictAddressFamilies=~AF_NETLINK",  # the resolver's look at the host's addresses
        "PrivateDevices=",  # USB UPSes are hidraw nodes in the host's /dev
        "DeviceAllow=",  # hidraw, the serial ports, and the clock read-only (ProtectClock=)
        "SupplementaryGroups=",  # dialout, the group of the serial ports
        "RootDirectory=/RootImage=",  # the agent is the host's package, not an image
    }, result.stdout

    # The check looks at the installed binary: without it the unit does not verify.
    (root / "usr/bin/ampvigil").unlink()
    result = run(["systemd-analyze", "verify", f"--root={root}", str(unit)], env=env)
    assert "/usr/bin/ampvigil is not executable" in result.stderr


def man_text(root):
    return gzip.decompress((root / "usr/share/man/man8/ampvigil.8.gz").read_bytes()).decode()


def test_man_page_formats_without_warnings(unpacked):
    root, _control = unpacked
    page = root / "usr/share/man/man8/ampvigil.8.gz"
    result = run(["man", "--warnings", "-l", str(page)], env=dict(os.environ, MANWIDTH="80"))
    assert result.returncode == 0, result.stderr
    assert result.stderr == "", result.stderr
    assert "INSTALLATION AND REMOVAL" in result.stdout


def source_names():
    """Commands, options, configuration keys and environment variables, read from the sources."""
    cli = (SOURCE_DIR / "src/app/cli.cpp").read_text()
    names = set(re.findall(r'add_subcommand\("([a-z-]+)"', cli))
    names |= set(re.findall(r'\{"([a-z]+)", "', cli))  # the service actions
    for spec in re.findall(r'add_(?:option|flag)\("([^"]+)"', cli):
        names |= {part for part in spec.split(",") if part.startswith("-")}
    config = (SOURCE_DIR / "src/config/config.cpp").read_text()
    names |= set(re.findall(r'\.field\("([a-z_0-9]+)"', config))
    for path in (SOURCE_DIR / "src").rglob("*.cpp"):
        names |= set(re.findall(r'env\("([A-Z][A-Z0-9_]+)"\)', path.read_text()))
    return names


def test_man_page_documents_every_command_option_key_and_variable(unpacked):
    root, _control = unpacked
    # Plain text of the page: roff escapes for dashes and underscores undone.
    text = man_text(root).replace("\\-", "-").replace("\\_", "_")
    names = source_names()
    # The reading above found what it should (guards against the patterns going stale).
    assert {"run", "enroll", "service", "install", "--config", "-v", "--code", "cloud_url",
            "snmp", "targets", "auth_key", "UPS_SNMP_TARGETS", "AMPVIGIL_LOG"} <= names
    missing = sorted(n for n in names if not re.search(rf"(?<![\w-]){re.escape(n)}(?![\w-])", text))
    assert not missing, f"not in the man page: {missing}"
    for status in ("0", "1", "2"):
        assert re.search(rf"^\.B {status}$", text, re.M), status


def test_log_retention_removes_only_logs_last_written_over_30_days_ago(unpacked, tmp_path):
    pkgroot, _control = unpacked
    root = tmp_path / "root"
    conf = root / "usr/lib/tmpfiles.d"
    conf.mkdir(parents=True)
    (conf / "ampvigil.conf").write_bytes((pkgroot / "usr/lib/tmpfiles.d/ampvigil.conf").read_bytes())
    logs = root / "var/log/ampvigil"
    logs.mkdir(parents=True)
    now = time.time()
    ages = {"ampvigil.log.2026-10-01": 75, "ampvigil.log.2026-11-14": 31,
            "ampvigil.log.2026-11-16": 29, "ampvigil.log.2026-12-15": 0}
    for name, days in ages.items():
        path = logs / name
        path.write_text("line\n")
        written = now - days * 86400
        # Read just now: a log someone looked at is still due once it is old.
        os.utime(path, (now, written))
    result = run(["systemd-tmpfiles", "--clean", f"--root={root}"])
    assert result.returncode == 0, result.stderr
    left = sorted(p.name for p in logs.iterdir())
    assert left == ["ampvigil.log.2026-11-16", "ampvigil.log.2026-12-15"]
