"""The agent as the service's unprivileged user among emulated hidraw nodes (ups_emulator,
umockdev) whose owners and modes are as the package's udev rule leaves them: it reads the UPS
whose node its group may open, and names the UPS node it is refused, with the fix, in `check`.
Needs root, to give the nodes away and to drop to the user."""
import json
import os
import subprocess
import shutil
import tempfile

import pytest

from agent_support import BIN, SOURCE_DIR, clean_env

EMULATOR = os.environ.get("AMPVIGIL_UPS_EMULATOR", str(SOURCE_DIR / "build/release/ups_emulator"))
SERVICE_UID, SERVICE_GID = 4242, 4343  # the ampvigil user and group, by number
UPSES = ["--ups", "line-interactive,serial=BB-1,port=1", "--ups", "nested,port=2", "--ups", "mouse,port=3"]

# Runs under the emulator (as root, with the testbed in UMOCKDEV_DIR): leaves the nodes as the
# udev rule would (the first UPS's node given to the service's group; the second UPS's, plugged
# in before the rule was installed, and the mouse's root's alone), then drops to the service's
# user for the command.
NODES_AND_DROP = f"""
set -e
chmod -R a+rX "$UMOCKDEV_DIR"
chmod a+rw "$UMOCKDEV_DIR"/ioctl/dev/*  # the emulator's plumbing; the nodes decide
chown root:{SERVICE_GID} "$UMOCKDEV_DIR/dev/hidraw0"
chmod 0660 "$UMOCKDEV_DIR/dev/hidraw0"
chown root:root "$UMOCKDEV_DIR/dev/hidraw1" "$UMOCKDEV_DIR/dev/hidraw2"
chmod 0600 "$UMOCKDEV_DIR/dev/hidraw1" "$UMOCKDEV_DIR/dev/hidraw2"
exec setpriv --reuid={SERVICE_UID} --regid={SERVICE_GID} --clear-groups -- "$@"
"""

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="gives nodes away and drops to another user")


@pytest.fixture
def service_files():
    """The agent's configuration in a directory the service's user owns and may reach."""
    base = tempfile.mkdtemp(prefix="ampvigil-user-", dir="/tmp")
    os.chmod(base, 0o755)
    etc = os.path.join(base, "etc")
    os.mkdir(etc, 0o700)
    config = os.path.join(etc, "config.json")
    with open(config, "w") as f:
        json.dump({"source": "usb", "cloud_url": "http://127.0.0.1:9",
                   "identity_path": os.path.join(etc, "identity.json"),
                   "buffer_path": os.path.join(etc, "buffer.db"), "log_dir": os.path.join(base, "log")}, f)
    for path in (etc, config):
        os.chown(path, SERVICE_UID, SERVICE_GID)
    yield config
    shutil.rmtree(base)


def under_emulator(*argv):
    env = clean_env(ASAN_OPTIONS="verify_asan_link_order=0",
                    LSAN_OPTIONS="suppressions=%s" % (SOURCE_DIR / "tests/usb/lsan.supp"))
    return subprocess.run([EMULATOR, *UPSES, "--", "sh", "-c", NODES_AND_DROP, "sh", *argv],
                          env=env, capture_output=True, text=True, timeout=120)


def test_service_user_reads_its_ups_and_is_refused_the_other_node_with_the_fix(service_files):
    result = under_emulator(BIN, "--config", service_files, "check", "--json")
    out = result.stdout + result.stderr  # the emulator passes the program's standard output to its standard error
    assert result.returncode == 1, out  # one UPS refused, and no cloud
    report = json.loads(out[out.index("{"):out.rindex("}") + 1])
    rows = report["devices"]
    assert [r["answered"] for r in rows] == [True, False], rows
    assert rows[0]["device_uid"] == "usb-fff0:0001-BB-1" and rows[0]["status"] == "online"
    problem = rows[1]["problem"]
    assert "/dev/hidraw1: permission denied" in problem, problem
    assert "udevadm trigger --subsystem-match=hidraw" in problem and "ampvigil group" in problem, problem

