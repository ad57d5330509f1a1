"""The Debian package: what it installs and with which modes, its control data (no conffiles),
its maintainer scripts across install, upgrade, remove and purge, lintian, the installed unit
under `systemd-analyze verify`, the man page (groff warnings, and every command, option,
configuration key and environment variable of the sources documented), and the log retention
rule applied by systemd-tmpfiles.

The package is the one AMPVIGIL_DEB names, or is built with scripts/build-deb when that is
unset. Nothing is installed on this machine: the package is unpacked into temporary roots, and
the maintainer scripts run against such a root through DPKG_ROOT, with the systemd helpers they
call replaced by stubs that record their arguments.
"""

import gzip
import os
import re
import stat
import subprocess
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
    "./usr/share/man/man8/ampvigil.8.gz": "-rw-r--r--",
    "./usr/share/doc/ampvigil/README.md.gz": "-rw-r--r--",
    "./usr/share/doc/ampvigil/config.example.json": "-rw-r--r--",
    "./usr/share/doc/ampvigil/copyright": "-rw-r--r--",
    "./usr/share/doc/ampvigil/changelog.Debian.gz": "-rw-r--r--",
    "./usr/share/lintian/overrides/ampvigil": "-rw-r--r--",
}

SYSTEMD_HELPERS = ("systemctl", "deb-systemd-helper", "deb-systemd-invoke", "systemd-tmpfiles", "systemd-sysusers")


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
    assert "Version: 0.1.0-1\n" in fields
    assert re.search(r"^Depends:.*\blibcurl4\b.*$", fields, re.M), fields
    _root, control = unpacked
    # Enrollment rewrites the configuration, so dpkg must never treat it as a conffile.
    assert not (control / "conffiles").exists()
    for script in ("postinst", "postrm", "prerm"):
        assert stat.S_IMODE((control / script).stat().st_mode) == 0o755, script

    unit = (unpacked[0] / "lib/systemd/system/ampvigil.service").read_text()
    assert re.search(r"^ExecStart=/usr/bin/ampvigil ", unit, re.M), unit


@pytest.fixture
def scripts(unpacked, tmp_path):
    """Runs maintainer scripts against a fresh root; returns (root, runner, calls log)."""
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
    root = tmp_path / "target"
    root.mkdir()
    env = dict(os.environ, DPKG_ROOT=str(root), PATH=f"{stubs}:{os.environ['PATH']}",
               DPKG_MAINTSCRIPT_PACKAGE="ampvigil", DPKG_MAINTSCRIPT_NAME="")

    def maintscript(name, *args):
        env["DPKG_MAINTSCRIPT_NAME"] = name
        result = run(["sh", "-e", str(control / name), *args], env=env)
        assert result.returncode == 0, (name, args, result.stderr)

    return root, maintscript, calls


def snapshot(root):
    """Every path under root with its mode and, for files, its content."""
    out = {}
    for path in sorted(root.rglob("*")):
        st = path.lstat()
        out[str(path.relative_to(root))] = (stat.S_IMODE(st.st_mode),
                                            path.read_bytes() if path.is_file() else None)
    return out


def test_install_upgrade_remove_and_purge_keep_and_delete_the_right_things(scripts, unpacked):
    root, maintscript, calls = scripts
    etc = root / "etc/ampvigil"

    # Calls into the running systemd are skipped for a root other than /, so check them here:
    # an upgrade restarts only a running agent, and a removal stops it.
    _pkgroot, control = unpacked
    postinst = (control / "postinst").read_text()
    assert "deb-systemd-invoke try-restart 'ampvigil.service'" in postinst
    assert re.search(r'"\$1" = "?remove"? .*\n\s*deb-systemd-invoke stop \'?ampvigil.service',
                     (control / "prerm").read_text())

    maintscript("postinst", "configure", "")
    assert etc.is_dir()
    assert stat.S_IMODE(etc.stat().st_mode) == 0o700
    log = calls.read_text()
    # A fresh install neither enables nor starts the service: it is not enrolled yet.
    assert "deb-systemd-helper enable" not in log
    assert "deb-systemd-invoke" not in log
    assert "systemd-tmpfiles --root=" in log and "ampvigil.conf" in log

    # What the agent keeps, as an enrolled, running agent leaves it.
    (etc / "identity.json").write_text('{"agent_id": "a-1"}')
    (etc / "identity.json").chmod(0o600)
    (etc / "buffer.db").write_bytes(b"SQLite format 3\0outbox")
    (etc / "config.json").write_text('{"cloud_url": "https://cloud.example", "source": "snmp"}')
    (root / "var/log/ampvigil").mkdir(parents=True)
    (root / "var/log/ampvigil/ampvigil.log.2026-12-14").write_text("line\n")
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
    assert not (root / "var/log/ampvigil").exists()
    assert (root / "etc/other.conf").read_text() == "not ours\n"
    assert (root / "var/log").is_dir()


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
    # The man page the unit names as its documentation is looked up in the unpacked tree.
    env = dict(os.environ, MANPATH=str(root / "usr/share/man"))
    result = run(["systemd-analyze", "verify", f"--root={root}", str(unit)], env=env)
    assert result.returncode == 0 and result.stderr == "", result.stdout + result.stderr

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
