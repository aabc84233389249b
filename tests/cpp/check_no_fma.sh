#!/bin/sh
# Fails when any object of the engine holds a fused multiply-add: every
# product must be rounded before it enters a sum.
#
# It also checks the rule the shared kernel source keeps by discipline
# (engine/kernels/kernel_set.hpp): a vector unit calls no inline function of
# another header. Such a call leaves a weak copy of that function in the
# unit, compiled for the unit's vector width, and the linker may pick that
# copy for code that runs on any CPU. So every weak or unique symbol a
# vector unit defines must lie in its own kernel namespace.
#   check_no_fma.sh OBJDUMP NM VECTOR_WIDTHS OBJECT...
# VECTOR_WIDTHS lists the vector units' names, comma-separated (sse2,avx2):
# the unit kernels/<width>.cpp keeps its code in quorlen::kernels::<width>.
objdump=$1
nm=$2
widths=$3
shift 3
status=0
found=$("$objdump" -d --no-show-raw-insn "$@" | grep -E '\bv?f(n)?m(add|sub|addsub|subadd)[0-9]*[sp][sd]\b' || true)
if [ -n "$found" ]; then
    echo "fused multiply-add instructions in the engine:"
    echo "$found" | head -20
    status=1
fi
units=0
for object in "$@"; do
    name=$(basename "$object")
    width=${name%%.*}
    case ",$widths," in
        *",$width,"*) ;;
        *) continue ;;
    esac
    case "$object" in
        */kernels/*) ;;
        *) continue ;;
    esac
    units=$((units + 1))
    # The personality routine's reference is the same in every unit.
    foreign=$("$nm" -C --defined-only "$object" | awk '$2 ~ /^[WwVvu]$/' |
        grep -v -e "quorlen::kernels::$width::" -e 'DW\.ref\.__gxx_personality_v0' || true)
    if [ -n "$foreign" ]; then
        echo "the $width kernel unit holds copies of functions from outside its namespace:"
        echo "$foreign" | head -20
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "no fused multiply-add in $# objects; $units vector units keep to their namespaces"
exit "$status"
