#!/usr/bin/env bash
# Fails when the shared library exports a symbol outside its interface.
set -euo pipefail
lib=$1
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' |
    grep -v -E '^(HAP_|CNTR_|FFE_|PF_|zdcStrip$|StartComm$|CommOnce$|EndComm$|ZDC_SocketServer$|_init$|_fini$)' || true)
if [ -n "$bad" ]; then
    echo "exported outside the interface:"
    echo "$bad"
    exit 1
fi
echo "exports: $(nm -D --defined-only "$lib" | wc -l) symbols, all in the interface"
