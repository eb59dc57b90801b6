#!/usr/bin/python3
"""Reads a MIME message with Python's email package: an independent reader for the tests.

    mime_parts.py MESSAGE OUT_DIR

Writes the decoded content of every leaf part to OUT_DIR/part-N.bin and prints a JSON summary:
{"content_type", "defects", "parts": [{"content_type", "name", "filename", "file", "defects"}]}.
Names are decoded (RFC 2047 words included) and given as text; the client's names are bytes in
ISO-8859-1, which a reader gets back by encoding the text in that charset.
"""

import email
import email.policy
import json
import sys
from pathlib import Path


def main():
    message_path, out_dir = sys.argv[1], Path(sys.argv[2])
    with open(message_path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    parts = []
    for index, part in enumerate(p for p in message.walk() if not p.is_multipart()):
        target = out_dir / f"part-{index}.bin"
        target.write_bytes(part.get_payload(decode=True) or b"")
        parts.append({
            "content_type": part.get_content_type(),
            "name": part.get_param("name"),
            "filename": part.get_filename(),
            "file": str(target),
            "defects": [type(d).__name__ for d in part.defects],
        })
    json.dump({
        "content_type": message.get_content_type(),
        "defects": [type(d).__name__ for d in message.defects],
        "parts": parts,
    }, sys.stdout)


if __name__ == "__main__":
    main()
