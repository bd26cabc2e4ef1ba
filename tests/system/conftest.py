"""Shared fixtures of the system tests.

`sandbox`: a fresh Sandbox (see sandbox.py) with its devserver for one test, torn down at
the end of the test. Arguments for the DevServer come from a marker:

    @pytest.mark.devserver(agent_api_token="api-token", intermediate=True)
    def test_something(sandbox): ...
"""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from sandbox import Sandbox  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "devserver(**kwargs): arguments of the sandbox's DevServer")


@pytest.fixture
def sandbox(tmp_path, request):
    if os.geteuid() != 0:
        pytest.skip("the sandbox needs root (namespaces and mounts)")
    marker = request.node.get_closest_marker("devserver")
    kwargs = dict(marker.kwargs) if marker else {}
    with Sandbox(tmp_path / "sandbox", **kwargs) as sb:
        yield sb
