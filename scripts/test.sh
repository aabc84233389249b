#!/usr/bin/env bash
# Runs every test of the project, from a fresh machine or a warm one. The
# work is split into legs, each with its own log; legs whose inputs are ready
# run at the same time, as many as there are cores to run them:
#   venv              the module built for this machine's python3 into .venv
#   root-venv         a cached Debian unstable root with CPython 3.14, and the
#                     module built for it (scripts/debian_root.sh)
#   lint              ruff, clang-format and shellcheck (scripts/lint.sh)
#   engine            the C++ engine tests (GoogleTest, through ctest)
#   o1                a second build of the module at -O1
#   host              the Python suite on python3; it compares this build's
#                     outputs byte for byte with the -O1 build, and loads the
#                     3.14 build by path, which must be refused with the
#                     version-mismatch ImportError
#   root              the Python suite on CPython 3.14, which loads the host's
#                     build the same way
#   free-threaded     a free-threaded CPython 3.13, built once from Debian's
#                     source package and cached (scripts/free_threaded_python.sh),
#                     the module built for it, and the Python suite on it
#   sanitizer-engine  the engine and the C++ tests built with ASan and UBSan
#   sanitizer-module  the module built the same way
#   sanitizer-cpp     those C++ tests, with leak detection
#   sanitizer-python  the part of the python3 suite that drives the compiled
#                     code, against that module
# (the sanitizer legs are the steps of scripts/sanitizer_leg.sh), and the
# packaging legs:
#   wheels            the sdist and both interpreters' wheels built, repaired,
#                     checked and installed (scripts/build_wheels.sh)
#   numpy-floor       the package's tests on the oldest NumPy with a wheel for
#                     python3 (scripts/numpy_floor_leg.sh)
#   docs              the documentation site, its links and the docstrings'
#                     examples (scripts/docs.sh)
#
#   scripts/test.sh           every leg
#   scripts/test.sh --quick   venv, engine and host alone: the host suite then
#                             skips the tests that need the -O1 and 3.14 builds
#
# Compilations go through ccache when it is installed, so that a fresh clone
# on a machine that built the project before recompiles nothing that did not
# change. The exit status is non-zero when any leg failed or could not run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

logs=$here/build/test-logs
# Each work tree may keep its own environment inside the shared root.
root_venv=${QUORLEN_ROOT_VENV:-/opt/quorlen-venv}
cores=$(nproc)
build_jobs=$cores
[ "$build_jobs" -le 8 ] || build_jobs=8
export CMAKE_BUILD_PARALLEL_LEVEL=$build_jobs

# --- the legs -----------------------------------------------------------------

in_root() { scripts/debian_root.sh run "$here" "$@"; }

# pytest's exit status 5 means that it collected no test: a leg that ran
# nothing has not passed.
pytest_status() {
    local status=$1
    if [ "$status" -eq 5 ]; then
        echo "pytest collected no tests" >&2
        return 1
    fi
    return "$status"
}

leg_venv() {
    echo "building for $(python3 --version) in .venv"
    # The docs group too: the docs leg then finds it installed, and does not
    # change the environment while other legs run from it.
    QUORLEN_MODULE_BUILD_DIR="build/test/venv/{wheel_tag}" \
        scripts/setup_venv.sh python3 .venv test audio dask plot lint docs
}

leg_root_venv() {
    scripts/debian_root.sh ensure
    echo "building for CPython 3.14 in the Debian unstable root, into $root_venv"
    in_root env QUORLEN_MODULE_BUILD_DIR="build/test/root-venv/{wheel_tag}" \
        bash /src/scripts/setup_venv.sh python3.14 "$root_venv" test audio dask plot
}

leg_lint() { scripts/lint.sh; }

leg_engine() {
    cmake -S . -B build/engine-tests -DQUORLEN_BUILD_MODULE=OFF -DQUORLEN_BUILD_TESTS=ON \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build/engine-tests
    ctest --test-dir build/engine-tests --output-on-failure --parallel "$cores"
}

leg_o1() {
    echo "building the module at -O1 into build/o1 (compared byte for byte with the -O3 build)"
    scripts/build_module_variant.sh build/o1 -O1
}

leg_host() {
    local status=0
    if [ "$quick" = yes ]; then
        .venv/bin/python -m pytest -p no:cacheprovider || status=$?
    else
        local root root_module
        root=$(scripts/debian_root.sh path)
        root_module=$root$(in_root "$root_venv"/bin/python -c 'import _quorlen_core; print(_quorlen_core.__file__)')
        QUORLEN_OTHER_BUILD=$root_module QUORLEN_OTHER_OPT_BUILD=$here/build/o1 \
            .venv/bin/python -m pytest -p no:cacheprovider || status=$?
    fi
    pytest_status "$status"
}

leg_root() {
    local host_module status=0
    host_module=$(.venv/bin/python -c 'import _quorlen_core; print(_quorlen_core.__file__)')
    # The inner shell expands its own arguments.
    # shellcheck disable=SC2016
    in_root sh -c 'cd /src && QUORLEN_OTHER_BUILD="$1" QUORLEN_OTHER_PYTHONS="/usr/bin/python3.13 /usr/bin/python3.15" \
        "$2"/bin/python -m pytest -p no:cacheprovider' sh "/src/${host_module#"$here"/}" "$root_venv" || status=$?
    pytest_status "$status"
}

leg_free_threaded() {
    local python venv=build/free-threaded/venv status=0
    python=$(scripts/free_threaded_python.sh ensure)
    echo "building for $("$python" -VV) into $venv"
    QUORLEN_MODULE_BUILD_DIR="build/test/free-threaded/{wheel_tag}" \
        scripts/setup_venv.sh "$python" "$venv" test audio dask plot
    # Importing the module turns the GIL on, with a RuntimeWarning in every
    # process that imports it: what a module must do that has not declared
    # it can run without the GIL. test_module.py asserts that warning; here
    # it would only repeat itself in every pytest summary.
    "$venv/bin/python" -m pytest -p no:cacheprovider -W "ignore:The global interpreter lock:RuntimeWarning" ||
        status=$?
    pytest_status "$status"
}

# pip builds the wheels from the sdist in a temporary folder of a new name
# each time; hashing paths relative to the temporary folders lets ccache
# find the engine's objects all the same.
leg_wheels() { CCACHE_BASEDIR=${TMPDIR:-/tmp} scripts/build_wheels.sh; }
leg_numpy_floor() { scripts/numpy_floor_leg.sh; }
leg_docs() { scripts/docs.sh; }

leg_sanitizer_engine() { scripts/sanitizer_leg.sh engine; }
leg_sanitizer_module() { scripts/sanitizer_leg.sh module; }
leg_sanitizer_cpp() { scripts/sanitizer_leg.sh cpp; }
leg_sanitizer_python() { scripts/sanitizer_leg.sh python; }

# --- running them -------------------------------------------------------------

# Each leg runs as `scripts/test.sh --leg NAME`, in a session of its own, so
# that an interrupted run can stop it with everything it started.
if [ "${1:-}" = --leg ]; then
    quick=${QUORLEN_TEST_QUICK:-no}
    "leg_${2//-/_}"
    exit
fi

quick=no
case "${1:-}" in
"") ;;
--quick) quick=yes ;;
*) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Debian packages this script needs on the machine itself.
ensure_debian_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    printf '==> installing Debian packages: %s\n' "${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

ensure_debian_packages libgtest-dev mmdebstrap g++ cmake ccache shellcheck
# What CPython's build needs for the free-threaded interpreter: the
# libraries behind ssl (pip), ctypes, zlib, bz2, lzma, sqlite3 and uuid.
ensure_debian_packages make xz-utils debian-archive-keyring libssl-dev zlib1g-dev libffi-dev libbz2-dev \
    liblzma-dev libsqlite3-dev uuid-dev
if command -v ccache >/dev/null; then
    # Read by CMake when it configures a build folder for the first time.
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
    # Paths inside the clone are hashed relative to it, and the sanitized
    # build's debug information does not tie an object to the folder it was
    # compiled in, so that another clone of the same sources hits the cache.
    export CCACHE_BASEDIR=$here CCACHE_NOHASHDIR=true
fi

# Legs in the order they are started when several are ready: the longest
# chain first, which is the sanitized build (the slowest compilation by far)
# and the runs against it. Each leg's prerequisites must have passed before
# it starts.
declare -A needs
if [ "$quick" = yes ]; then
    order=(venv engine host)
    needs=([venv]="" [engine]="" [host]="venv")
else
    order=(sanitizer-engine root-venv venv sanitizer-cpp sanitizer-module sanitizer-python free-threaded wheels
        numpy-floor engine o1 root host docs lint)
    needs=([sanitizer-engine]="" [venv]="" [sanitizer-cpp]="sanitizer-engine" [free-threaded]=""
        [sanitizer-module]="venv sanitizer-engine" [sanitizer-python]="sanitizer-module" [root-venv]=""
        [engine]="" [o1]="venv" [root]="venv root-venv" [host]="venv o1 root-venv"
        [wheels]="" [numpy-floor]="" [docs]="venv" [lint]="venv")
fi
export QUORLEN_TEST_QUICK=$quick

rm -rf "$logs"
mkdir -p "$logs"
printf '==> %d cores: up to %d legs at a time, builds with %d jobs; logs in %s\n' \
    "$cores" "$cores" "$build_jobs" "${logs#"$here"/}"

declare -A state started took pid_of
for leg in "${order[@]}"; do state[$leg]=waiting; done
running=()

stop_running() {
    local pid
    for pid in "${running[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
}
trap 'stop_running; exit 130' INT
trap 'stop_running; exit 143' TERM

start_ready_legs() {
    local leg dep ready
    for leg in "${order[@]}"; do
        [ "${state[$leg]}" = waiting ] || continue
        ready=yes
        for dep in ${needs[$leg]}; do
            case "${state[$dep]}" in
            passed) ;;
            failed | "not run") state[$leg]="not run"; ready=no; break ;;
            *) ready=no ;;
            esac
        done
        [ "$ready" = yes ] || continue
        [ ${#running[@]} -lt "$cores" ] || return 0
        # A command started with & ignores SIGINT and SIGQUIT, and one under
        # nohup SIGHUP; the legs get them back, for the tests that send them.
        setsid env --default-signal=HUP,INT,QUIT bash "$here/scripts/test.sh" --leg "$leg" \
            </dev/null >"$logs/$leg.log" 2>&1 &
        pid_of[$!]=$leg
        running+=("$!")
        state[$leg]=running
        started[$leg]=$SECONDS
        printf '==> started %s\n' "$leg"
    done
}

minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

finish_one_leg() {
    local pid status=0 leg kept=() p
    wait -n -p pid "${running[@]}" || status=$?
    leg=${pid_of[$pid]}
    for p in "${running[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
    running=("${kept[@]}")
    took[$leg]=$((SECONDS - started[$leg]))
    if [ "$status" -eq 0 ]; then state[$leg]=passed; else state[$leg]=failed; fi
    printf '\n==> %s %s after %s (exit status %d); its log:\n' "$leg" "${state[$leg]}" "$(minutes "${took[$leg]}")" "$status"
    cat "$logs/$leg.log"
    printf '<== end of %s\n' "$leg"
}

while :; do
    start_ready_legs
    [ ${#running[@]} -gt 0 ] || break
    finish_one_leg
done

printf '\n==> summary (%s in all)\n' "$(minutes "$SECONDS")"
bad=()
for leg in "${order[@]}"; do
    case "${state[$leg]}" in
    passed | failed) printf '  %-17s %-8s %s\n' "$leg" "${state[$leg]}" "$(minutes "${took[$leg]}")" ;;
    *) printf '  %-17s %s\n' "$leg" "not run: a leg it needs failed" ;;
    esac
    [ "${state[$leg]}" = passed ] || bad+=("$leg")
done
if [ ${#bad[@]} -gt 0 ]; then
    printf 'failed or not run: %s\n' "${bad[*]}"
    exit 1
fi
printf 'all %d legs passed\n' "${#order[@]}"
