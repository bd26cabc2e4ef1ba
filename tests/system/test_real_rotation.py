"""Real rotation under a real init: rsyslog writes /var/log/auth.log from `logger` while
logrotate rotates it, and the agent follows the file at a 5 s interval: with `create` (the
old file renamed, then compressed at once and removed) every 2.5 s, so that most cycles see
two rotations and the file between them is gone before the next pass; with `copytruncate`
(copied, cut in place) every six seconds, at most once per cycle, the copy compressed one
rotation later or at once. Every line in the files reaches the server, once for `create`,
and at most one in a thousand twice for `copytruncate`. The longer run of every mode is
bench/real_host.py rotation."""

import os
import pathlib

import pytest

from real_init import Machine, build_deb, machine_skip_reason
from real_rotation import ROTATION_UNITS, rotation_run

BUILD = pathlib.Path(os.environ["QUILLMERE_BUILD_DIR"])
RATE = 200
SECONDS = 30

pytestmark = pytest.mark.skipif(machine_skip_reason() is not None,
                                reason=str(machine_skip_reason()))


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    return build_deb(BUILD, tmp_path_factory.mktemp("cpack"))


@pytest.mark.parametrize("mode, every, most_duplicated", [
    ("create+compress", 2.5, 0),
    ("copytruncate+compress+delaycompress", 6, RATE * SECONDS // 1000),
    ("copytruncate+compress", 6, RATE * SECONDS // 1000),
])
def test_every_line_reaches_the_server_through_logrotate(tmp_path, deb, mode, every,
                                                         most_duplicated):
    with Machine(tmp_path / "machine", keep_units=ROTATION_UNITS) as m:
        def start():
            m.install_agent(deb)
            m.enroll()
            m.start_agent()
        r = rotation_run(m, start, mode, RATE, SECONDS, every)
    print(f"{mode}: {r['rotations']} rotations, {r['sent']} lines sent, {r['in_files']} in "
          f"the files, {r['shipped_unique']} shipped, lost {r['lost']}, duplicated "
          f"{r['duplicated']}")
    assert r["rotations"] >= SECONDS // every - 1
    assert r["in_files"] > 0.99 * r["sent"], r
    assert r["lost"] == 0, r
    assert r["duplicated"] <= most_duplicated, r
