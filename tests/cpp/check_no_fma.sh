#!/bin/sh
# Fails when any object of the engine holds a fused multiply-add: every
# product must be rounded before it enters a sum.
#   check_no_fma.sh OBJDUMP OBJECT...
objdump=$1
shift
found=$("$objdump" -d --no-show-raw-insn "$@" | grep -E '\bv?f(n)?m(add|sub|addsub|subadd)[0-9]*[sp][sd]\b' || true)
if [ -n "$found" ]; then
    echo "fused multiply-add instructions in the engine:"
    echo "$found" | head -20
    exit 1
fi
echo "no fused multiply-add in $# objects"
