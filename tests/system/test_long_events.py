"""Very long log events cannot blind the agent: each is cut to its bound (and says how long it
was), sent, never dropped, while the agent stays alive within a bounded memory and the line
written after them reaches the server. The real binary in a sandbox against the devserver
(see long_events.py for the two cases)."""

import json

import pytest

import long_events as le

MEMORY_GOAL_KIB = 64 * 1024


@pytest.mark.skipif(not le.Path("/lib/systemd/systemd-journal-remote").exists(),
                    reason="systemd-journal-remote writes the test's journal")
def test_journal_entries_of_a_megabyte_of_random_bytes(sandbox, tmp_path):
    figures, requests = le.run_journal_case(sandbox, tmp_path / "agent.log")
    assert figures["alive"] and figures["exit"] == 0
    assert figures["vm_hwm_kib"] <= MEMORY_GOAL_KIB, figures
    messages = le.journal_messages()
    # Each message known by the text its first bytes decode to.
    heads = {json.loads(le.quoted(le.cut(m, 32))): m for m in messages}
    delivered = []
    for r in requests:
        assert len(r.body) <= 8 * le.MIB or len(json.loads(r.body)) == 1
        for e in json.loads(r.body):
            if e["message"].endswith(le.AFTER):
                continue
            (message,) = [m for head, m in heads.items() if e["raw"].startswith(head)]
            delivered.append(message)
            assert e["fields"]["truncated"] == str(le.MIB)
            assert e["message"].startswith("probe[77]: x")
            # The raw text is the message cut at the bound, byte for byte as the agent
            # writes it, in the body as sent.
            assert b'"raw":' + le.quoted(le.cut(message, le.MAX_EVENT_BYTES)) + b',"fields"' in r.body
    # Every entry once: the batches the byte budget closed go on from the last one shipped.
    assert sorted(delivered) == sorted(messages)


def test_a_file_of_megabyte_lines(sandbox, tmp_path):
    figures, requests = le.run_file_case(sandbox, tmp_path / "agent.log")
    assert figures["alive"] and figures["exit"] == 0
    assert figures["vm_hwm_kib"] <= MEMORY_GOAL_KIB, figures
    events = le.events_of(requests)
    long_ones = [e for e in events if e["raw"] != le.AFTER]
    # Every long line once, cut, in the order of the file across the batches (each lists
    # its own newest first).
    offsets = [int(e["fields"]["file_offset"]) for e in long_ones]
    assert sorted(offsets) == [5 + i * (le.MIB + 1) for i in range(le.FILE_LINES)]
    cut = "<" * le.MAX_EVENT_BYTES
    want = ('"message":"' + "\\u003c" * le.MAX_EVENT_BYTES + '","raw":"'
            + "\\u003c" * le.MAX_EVENT_BYTES + '"').encode()
    for e in long_ones:
        assert e["raw"] == cut and e["message"] == cut
        assert e["fields"]["truncated"] == str(le.MIB)
    for r in requests:
        assert r.body.count(want) == sum(1 for e in json.loads(r.body) if e["raw"] == cut)
        assert len(r.body) <= 8 * le.MIB
    assert [e["raw"] for e in events].count(le.AFTER) == 1
