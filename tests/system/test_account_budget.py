"""A first sync longer than the account step's time budget, end to end: the agent with an
interval of 5 s (a budget of 10 s) and more new users than its tools can make in that time.
The recording tools of bench/first_sync.py stand in for the real ones, which would take an
hour for this list. What is asserted is what happens at the budget, never how fast."""

from __future__ import annotations

import json
import sys
from pathlib import Path

from agent_session import STATE_DIR, AgentRun, wait_for
from test_enroll import enroll_host

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
from converge import access_list  # noqa: E402
from first_sync import install_tools  # noqa: E402

# Each new user is six tool runs: far more than 10 s for these on any machine.
USERS = 20000
BUDGET_SPENT = "account sync stopped for its time budget: "


def test_a_spent_budget_leaves_the_rest_to_the_next_cycle_and_logs_ship(sandbox, tmp_path):
    sb = sandbox
    record = install_tools(sb, tmp_path)
    sb.install_systemctl_reloader()
    enroll_host(sb, sync_interval_seconds=5)
    users = access_list(USERS)
    sb.server.set_accounts(users)

    run = AgentRun(sb, tmp_path / "agent.log")
    wait_for(lambda: run.check_alive() and len(run.requests("/log-config")) >= 2, 120,
             lambda: f"two log shipping steps:\n{run.log()}")
    first = run.requests("/sync-report")[0].json()
    assert run.stop() == 0, run.log()

    # The first cycle stopped between users, said how many are left, reported those it did
    # and went on to ship logs; the state file records exactly what it did.
    done = len(first["accounts"])
    assert 0 < done < USERS
    assert first["message"] == (f"{BUDGET_SPENT}{USERS - done} listed users and 0 "
                                "revocations left for the next sync")
    assert first["accounts"] == [{"user_id": u["user_id"],
                                  "system_username": f"{u['username']}_{u['user_id']}",
                                  "present": True} for u in users[:done]]
    log = run.log()
    assert f"sync accounts error: {first['message']}\n" in log
    reqs = run.requests()
    routes = [r.route.rsplit("/", 1)[-1] for r in reqs]
    assert routes.index("sync-report") < routes.index("log-config")

    # The second cycle took up the rest where the first stopped: no account made twice.
    second = run.requests("/sync-report")[1].json()
    assert len(second["accounts"]) > done
    created = [line.split()[-1] for line in record.read_text().splitlines()
               if line.startswith("useradd ")]
    assert len(created) == len(set(created))
    state = json.loads(sb.read(f"{STATE_DIR}/accounts.json"))
    recorded = sorted(int(k) for k in state["users"])
    assert recorded == sorted(u["user_id"] for u in users[:len(recorded)])
    assert len(recorded) >= len(second["accounts"])
