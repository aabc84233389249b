#!/usr/bin/env bash
# Build the module (and, on request, the C++ engine tests) into a folder of
# its own, with extra compiler flags, for the test legs that need a build
# other than the one installed in .venv.
#
#   scripts/build_module_variant.sh FOLDER "CXX FLAGS" [CMAKE ARG ...]
#
# It uses .venv's interpreter and pybind11 (run scripts/setup_venv.sh first).
# The result is FOLDER/_quorlen_core.*.so, to be loaded through PYTHONPATH;
# nothing is installed. Rebuilds are incremental.
#
# With -DQUORLEN_BUILD_MODULE=OFF (and -DQUORLEN_BUILD_TESTS=ON) only the
# engine and its C++ tests are built, and .venv is not needed yet; a later
# call for the module in the same FOLDER compiles only the bindings.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
folder=$1
flags=$2
shift 2

python=$here/.venv/bin/python
module_args=()
case " $* " in
*" -DQUORLEN_BUILD_MODULE=OFF "*) ;;
*) module_args=(-DPython_EXECUTABLE="$python" -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)") ;;
esac
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
# The build type is Release for its -DNDEBUG; CMAKE_CXX_FLAGS_RELEASE is
# cleared so that FLAGS alone set the optimisation level.
cmake -S "$here" -B "$folder" -DQUORLEN_BUILD_MODULE=ON \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS="$flags" \
    "${module_args[@]}" "$@" >/dev/null
cmake --build "$folder" --parallel "$jobs" >/dev/null
