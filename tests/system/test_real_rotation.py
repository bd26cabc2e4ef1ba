"""Real rotation under a real init: rsyslog writes /var/log/auth.log from `logger` while
logrotate rotates it every six seconds, at most once per cycle of the agent, which follows
the file at a 5 s interval (the file between two rotations within one cycle is not known to
it): with `create` (the old file renamed, then compressed at once and removed) and with
`copytruncate` (copied, cut in place, the copy compressed one rotation later). Every line in
the files reaches the server, once for `create`, and at most one in a thousand twice for
`copytruncate`. The longer run of every mode is bench/real_host.py rotation."""

import os
import pathlib

import pytest

from real_init import Machine, build_deb, machine_skip_reason
from real_rotation import ROTATION_UNITS, rotation_run

BUILD = pathlib.Path(os.environ["QUILLMERE_BUILD_DIR"])
RATE = 200
SECONDS = 30
EVERY = 6

pytestmark = pytest.mark.skipif(machine_skip_reason() is not None,
                                reason=str(machine_skip_reason()))


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    return build_deb(BUILD, tmp_path_factory.mktemp("cpack"))


@pytest.mark.parametrize("mode, most_duplicated", [
    ("create+compress", 0),
    ("copytruncate+compress+delaycompress", RATE * SECONDS // 1000),
])
def test_every_line_reaches_the_server_through_logrotate(tmp_path, deb, mode, most_duplicated):
    with Machine(tmp_path / "machine", keep_units=ROTATION_UNITS) as m:
        def start():
            m.install_agent(deb)
            m.enroll()
            m.start_agent()
        r = rotation_run(m, start, mode, RATE, SECONDS, EVERY)
    print(f"{mode}: {r['rotations']} rotations, {r['sent']} lines sent, {r['in_files']} in "
          f"the files, {r['shipped_unique']} shipped, lost {r['lost']}, duplicated "
          f"{r['duplicated']}")
    assert r["rotations"] >= SECONDS // EVERY - 1
    assert r["in_files"] > 0.99 * r["sent"], r
    assert r["lost"] == 0, r
    assert r["duplicated"] <= most_duplicated, r
