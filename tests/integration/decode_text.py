#!/usr/bin/python3
"""Decodes the texts of received messages with Python's email package: an independent reader.

    decode_text.py MESSAGE...

Prints one JSON object per message, one a line: the decoded "subject", the display names and
addresses of From and To ("from_name", "from_address", "to_name", "to_address"), the body as
text ("body"), its "charset" and "transfer_encoding", and the "defects" the parser found. The
header block is read as UTF-8 (RFC 6532 allows it under SMTPUTF8; ASCII is UTF-8 too).
"""

import email
import email.policy
import json
import sys


def defects_of(message):
    found = [type(d).__name__ for d in message.defects]
    for name in ("Subject", "From", "To"):
        header = message[name]
        if header is not None:
            found += [f"{name}:{type(d).__name__}" for d in header.defects]
    return found


def address_of(header):
    if header is None or not header.addresses:
        return "", ""
    address = header.addresses[0]
    return address.display_name, address.addr_spec


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        header_bytes = data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
        headers = email.message_from_string(header_bytes.decode("utf-8"), policy=email.policy.default)
        message = email.message_from_bytes(data, policy=email.policy.default)
        from_name, from_address = address_of(headers["From"])
        to_name, to_address = address_of(headers["To"])
        print(json.dumps({
            "subject": str(headers["Subject"] or ""),
            "from_name": from_name,
            "from_address": from_address,
            "to_name": to_name,
            "to_address": to_address,
            "body": message.get_content().replace("\r\n", "\n"),
            "charset": message.get_content_charset() or "",
            "transfer_encoding": str(message["Content-Transfer-Encoding"] or ""),
            "defects": defects_of(headers) + [type(d).__name__ for d in message.defects],
        }))


if __name__ == "__main__":
    main()
