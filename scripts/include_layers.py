#!/usr/bin/env python3
"""Checks that the project's own includes under src/ follow its layers.

Each folder may include the folders listed for it below and nothing else:

- core/ includes no subsystem; discovery/ and lyra/ include core/ alone;
- protocol/ includes core/, and the media pipeline only in media_launcher.h, its one seam to it
  (the playback gate, the session token, the stream keys);
- media/ subfolders come in one order, format/, audio/, clock/, session/, output/, stream/,
  rtsp/: each includes core/ and the ones before it, and the media root includes them all;
- the receiver root (src/*.cpp, src/*.h) wires the subsystems; bin/relvox/ includes core/ and
  the root; corvath/ shares nothing with the receiver.

Exit status 0 when every include keeps to its folder's list; 1 otherwise, with one line per
include that does not (file:line, the include, the including folder).

    include_layers.py [--root DIR]
"""

import argparse
import os
import re
import sys

MEDIA_ORDER = ["format", "audio", "clock", "session", "output", "stream", "rtsp"]

# Headers of the media pipeline that the control protocol hands over an open command with.
MEDIA_HANDOFF = {
    "media/session/playback_gate.h",
    "media/session/session_token.h",
    "media/format/stream_keys.h",
}
PROTOCOL_SEAM = "protocol/media_launcher.h"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    """The layer a path under src/ belongs to: "core", "media/stream", "root", ..."""
    parts = path.split("/")
    if len(parts) == 1:
        return "root"
    if parts[0] == "media":
        return "media" if len(parts) == 2 else "media/" + parts[1]
    if parts[0] == "bin":
        return "bin"
    return parts[0]


def allowed(including, included_path):
    """True when the file at `including` (a path under src/) may include `included_path`."""
    src = folder_of(including)
    dst = folder_of(included_path)
    if src == dst:
        return True
    if src == "corvath":
        return False
    if dst == "core":
        return True
    if src in ("core", "discovery", "lyra"):
        return False
    if src == "protocol":
        return including == PROTOCOL_SEAM and included_path in MEDIA_HANDOFF
    if src.startswith("media/"):
        if not dst.startswith("media/"):
            return False
        return MEDIA_ORDER.index(dst[len("media/"):]) < MEDIA_ORDER.index(src[len("media/"):])
    if src == "media":
        return dst.startswith("media/")
    if src == "bin":
        return dst == "root"
    if src == "root":
        return dst not in ("bin", "corvath")
    return False


def violations(root):
    src_dir = os.path.join(root, "src")
    found = []
    for dirpath, _, names in os.walk(src_dir):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, src_dir).replace(os.sep, "/")
            with open(full, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    # Includes of the project's own tree only: a bare name is the folder's own
                    # header or a library's.
                    if not os.path.exists(os.path.join(src_dir, target)):
                        continue
                    if not allowed(rel, target):
                        found.append(f"src/{rel}:{number}: includes {target} ({folder_of(rel)})")
    return sorted(found)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    args = parser.parse_args()
    found = violations(args.root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
