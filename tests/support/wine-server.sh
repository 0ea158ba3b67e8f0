#!/bin/sh
# Usage: wine-server.sh LOG WINE ARG...
# Runs WINE ARG... (the prefix's creation) with its output in LOG, printed
# only when it fails. Wine starts its server on demand and hands it the
# standard error of the process that started it, which the server keeps open
# until it ends, seconds after its last client. Started by a test, the server
# would hold that test's output pipe, and CTest waits for the pipe: the test
# would last until every other Wine test had ended, or time out. Started here
# on a file, the server serves the tests that follow, which CTest starts at
# once and which so keep it running: none of them starts a server again.
log=$1
shift
if "$@" </dev/null >"$log" 2>&1; then exit 0; fi
status=$?
cat "$log"
exit "$status"
