#!/usr/bin/env bash
# Runs an end-to-end test program in private namespaces with a second network
# namespace for the VPN server's host (see scripts/isolate.sh):
#
#   tests/e2e/run-in-netns.sh PROGRAM [ARGS...]
#
# Exit status: the program's, or 77 (skipped) where namespaces cannot be made.
exec "$(dirname "$0")/../../scripts/isolate.sh" --server-netns "$@"
