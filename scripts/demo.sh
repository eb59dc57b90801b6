#!/usr/bin/env bash
# The program's main job on its local default: send one message through a local SMTP server
# and show what the server received. The program itself is not built yet.
echo "The quillpost program and its local demo arrive with the command-line issue; only the test suite runs for now (scripts/test.sh)."
