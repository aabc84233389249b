#!/usr/bin/env bash
# A Debian unstable root with CPython 3.14 and a C++ toolchain, for testing
# the module on a real 3.14 interpreter. It is built once and kept in the
# user's cache, outside any clone, so later runs reuse it in seconds.
#
#   scripts/debian_root.sh ensure        build the root if it is missing
#   scripts/debian_root.sh path          print the root's folder
#   scripts/debian_root.sh run SRC CMD   run CMD in the root, SRC bound at /src
set -euo pipefail

cache_dir=${QUORLEN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorlen}
# 3.13 and 3.15 are there to show that they refuse the 3.14 build; ccache
# keeps the module's objects from one run to the next inside the root.
packages=python3.14-dev,python3.14-venv,python3.13-minimal,python3.15-minimal,g++,cmake,ninja-build,ccache,ca-certificates
# The root is named after its package list: a changed list makes a new
# root, and work trees with different lists never share one.
root=$cache_dir/debian-unstable-py314-$(printf '%s' "$packages" | sha256sum | cut -c1-12)

log() { printf '[debian-root] %s\n' "$*" >&2; }

# shellcheck source=scripts/debian_archive.sh
. "$(dirname "$0")/debian_archive.sh"

ensure_root() {
    [ -e "$root/.complete" ] && return 0
    mkdir -p "$cache_dir"
    # One maker at a time; whoever waited finds the root made.
    exec 9>"$cache_dir/.lock"
    flock 9
    [ -e "$root/.complete" ] && return 0
    command -v mmdebstrap >/dev/null || { log "mmdebstrap is not installed"; exit 1; }
    local archive
    archive=$(archive_address)
    [ -n "$archive" ] || { log "no Debian archive found in this machine's apt configuration"; exit 1; }
    log "building $root from $archive (unstable); this takes about a minute"
    rm -rf "$root.partial"
    # A stored copy of the archive may serve a Release file whose Valid-Until
    # date has passed; its signature is still checked, only the date is not.
    mmdebstrap --variant=apt --include="$packages" \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        unstable "$root.partial" "$archive" >&2
    touch "$root.partial/.complete"
    mv "$root.partial" "$root"
    # Roots of other package lists that no command has entered for a week
    # belong to no work tree any more (run_in_root marks each use).
    find "$cache_dir" -mindepth 1 -maxdepth 1 -name 'debian-unstable-py314-*' ! -name "$(basename "$root")" \
        ! -name '*.partial' -mtime +7 -exec rm -rf {} +
}

# The certificate bundle this machine's pip trusts, so that pip inside the
# root reaches the same package index the same way.
host_ca_bundle() {
    local bundle=${PIP_CERT:-}
    [ -n "$bundle" ] || bundle=$(pip config get global.cert 2>/dev/null || true)
    [ -n "$bundle" ] || bundle=/etc/ssl/certs/ca-certificates.crt
    printf '%s' "$bundle"
}

# Copy FILE to DEST through a temporary file beside it and a rename, so
# that commands entering the root at the same time each find a whole file,
# and none fails on a file another has just made.
put_file() {
    local temp
    temp=$(mktemp "$2.XXXXXX")
    cp -L "$1" "$temp"
    chmod 644 "$temp"
    mv -f "$temp" "$2"
}

run_in_root() {
    local src=$1
    shift
    ensure_root
    touch "$root"
    mkdir -p "$root/src" "$root/etc/quorlen"
    put_file /etc/resolv.conf "$root/etc/resolv.conf"
    put_file "$(host_ca_bundle)" "$root/etc/quorlen/host-ca.crt"
    # A private mount namespace: the bind mounts vanish with the command.
    # Builds inside go through ccache. Paths are hashed relative to where
    # each is compiled: /src is always the same, and pip's temporary build
    # folders have the same shape under a new name each time.
    # The inner script expands its own arguments.
    # shellcheck disable=SC2016
    unshare --mount --propagation private -- /bin/sh -c '
        set -e
        root=$1; src=$2; shift 2
        mount --bind /proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount --bind "$src" "$root/src"
        exec chroot "$root" /usr/bin/env -i \
            HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
            PIP_CERT=/etc/quorlen/host-ca.crt SSL_CERT_FILE=/etc/quorlen/host-ca.crt \
            PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=180 \
            CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=/ CCACHE_NOHASHDIR=true \
            "$@"
    ' sh "$root" "$(cd "$src" && pwd)" "$@"
}

case "${1:-}" in
ensure) ensure_root ;;
path) printf '%s\n' "$root" ;;
run) shift; run_in_root "$@" ;;
*) echo "usage: $0 ensure | path | run SRC CMD..." >&2; exit 2 ;;
esac
