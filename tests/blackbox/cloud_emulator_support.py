"""The cloud emulator for black-box tests: `from cloud_emulator_support import CloudEmulator, cloud`.

The emulator lives in tools/cloud-emulator/; this module puts it on the import path and offers a
pytest fixture that starts one over TLS per test. CloudRelay is a cuttable link in front of it.
"""

import os
import sys

import pytest

_TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "cloud-emulator")
sys.path.insert(0, os.path.normpath(_TOOLS))

from canonical import canonical_bytes, canonical_value, format_double  # noqa: E402,F401
from cloud_emulator_control import CloudEmulator  # noqa: E402,F401
from cloud_relay import CloudRelay  # noqa: E402,F401


@pytest.fixture
def cloud(tmp_path):
    """A running emulator over HTTPS with one enrollment code "CODE-1" and one enrolled agent
    (agent-1 / client-1 / secret-1)."""
    emulator = CloudEmulator(tmp_path / "cloud", enrollment_codes=["CODE-1"],
                             agents=[("agent-1", "client-1", "secret-1")])
    with emulator:
        yield emulator
