"""scripts/include_layers.py: which includes of a small tree it lets through and which it reports."""

import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import include_layers as layers  # noqa: E402

HEADERS = [
    "core/bytes.h", "protocol/media_launcher.h", "protocol/control_session.h",
    "media/format/rtp.h", "media/format/stream_keys.h", "media/clock/presentation_clock.h",
    "media/session/session_context.h", "media/session/playback_gate.h",
    "media/output/pcm_queue.h", "media/stream/reader_loop.h", "media/rtsp/wfd_sink.h",
    "media/media_session.h", "lyra/frames.h", "discovery/identity.h", "receiver.h",
    "bin/relvox/main.h", "corvath/bridge.h",
]

CASES = [
    # (including file, included header, allowed)
    ("core/net.cpp", "core/bytes.h", True),
    ("core/net.cpp", "lyra/frames.h", False),
    ("lyra/replies.cpp", "discovery/identity.h", False),
    ("protocol/media_launcher.h", "media/session/playback_gate.h", True),
    ("protocol/media_launcher.h", "media/session/session_context.h", False),
    ("protocol/control_session.h", "media/session/playback_gate.h", False),
    ("media/format/adts.cpp", "media/clock/presentation_clock.h", False),
    ("media/session/session_context.h", "media/clock/presentation_clock.h", True),
    ("media/session/session_context.h", "media/output/pcm_queue.h", False),
    ("media/stream/reader_loop.h", "media/output/pcm_queue.h", True),
    ("media/output/pcm_queue.h", "media/stream/reader_loop.h", False),
    ("media/rtsp/wfd_sink.h", "media/media_session.h", False),
    ("media/media_session.cpp", "media/rtsp/wfd_sink.h", True),
    ("media/media_session.cpp", "protocol/control_session.h", False),
    ("receiver.cpp", "protocol/control_session.h", True),
    ("receiver.cpp", "bin/relvox/main.h", False),
    ("bin/relvox/main.cpp", "receiver.h", True),
    ("bin/relvox/main.cpp", "media/media_session.h", False),
    ("corvath/module.cpp", "core/bytes.h", False),
]


@pytest.mark.parametrize("including,included,ok", CASES,
                         ids=[f"{a}->{b}" for a, b, _ in CASES])
def test_reports_exactly_the_includes_against_the_layers(tmp_path, including, included, ok):
    for header in HEADERS:
        path = tmp_path / "src" / header
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#pragma once\n")
    source = tmp_path / "src" / including
    source.parent.mkdir(parents=True, exist_ok=True)
    source.write_text(f'#pragma once\n#include <vector>\n  #include "{included}"  // why\n')
    found = layers.violations(str(tmp_path))
    expected = [] if ok else [
        f"src/{including}:3: includes {included} ({layers.folder_of(including)})"]
    assert [v for v in found if v.startswith(f"src/{including}:")] == expected


def test_this_tree_keeps_its_layers():
    assert layers.violations(ROOT) == []
