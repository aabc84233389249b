#!/usr/bin/env bash
# A free-threaded CPython (built with --disable-gil) for the test command's
# free-threaded leg. No free-threaded 3.14 is packaged where this project's
# machines can fetch it, but Debian's stable suite serves CPython 3.13's
# source package: its upstream tarball, whose checksum apt checks against
# the suite's signed index, is built once and kept in the user's cache,
# named after the source's version and this machine's release, so later
# runs reuse it in seconds.
#
#   scripts/free_threaded_python.sh ensure   build it if missing; print the interpreter's path
#
# The build needs the Debian packages that scripts/test.sh installs
# (a compiler and the -dev packages of the libraries CPython links).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache_dir=${QUORLEN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorlen}
source_package=python3.13
suite=stable
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# Shared, so that the tests can preload a library ahead of the interpreter's
# own symbols, as they do on the other interpreters; without CPython's own
# test suite, which would double the folder. The interpreter is named after
# these too: changed options make a new one.
configure_options=(--disable-gil --enable-shared --without-ensurepip --disable-test-modules)

log() { printf '[free-threaded] %s\n' "$*" >&2; }

# shellcheck source=scripts/debian_archive.sh
. "$here/scripts/debian_archive.sh"

# apt with a source list, index and download folder of its own: the
# machine's apt configuration is read, never changed.
apt_dir=$cache_dir/apt-$suite-sources
apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    # A stored copy of the archive may serve a Release file whose Valid-Until
    # date has passed; its signature is still checked, only the date is not.
    -o Acquire::Check-Valid-Until=false
    # The files land in a folder of this user's, which apt's own user cannot write.
    -o APT::Sandbox::User=root
)

# The file name of the source package's description (NAME_VERSION.dsc) that
# the suite serves now.
served_source() {
    local archive
    archive=$(archive_address)
    [ -n "$archive" ] || { log "no Debian archive found in this machine's apt configuration"; return 1; }
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    printf 'deb-src [signed-by=%s] %s %s main\n' "$keyring" "$archive" "$suite" >"$apt_dir/sources.list"
    apt-get "${apt_options[@]}" -qq update >&2
    apt-get "${apt_options[@]}" source --print-uris "$source_package" | awk '$2 ~ /\.dsc$/ { print $2; exit }'
}

work=
trap '[ -z "$work" ] || rm -rf "$work"' EXIT

build() {  # PREFIX
    local prefix=$1 status=0 tarball
    work=$(mktemp -d "$cache_dir/.free-threaded-build.XXXXXX")
    # apt checks each file it fetches against the checksums of the signed index.
    (cd "$work" && apt-get "${apt_options[@]}" -qq source --download-only "$source_package" >&2)
    tarball=$(find "$work" -maxdepth 1 -name "${source_package}_*.orig.tar.*" ! -name '*.asc' | head -n 1)
    tar -xf "$tarball" -C "$work"
    rm -rf "$prefix"
    (
        cd "$work"/Python-*/
        ./configure "${configure_options[@]}" --prefix="$prefix" LDFLAGS="-Wl,-rpath,$prefix/lib" \
            >"$work/build.log" 2>&1
        make -j "$(nproc)" >>"$work/build.log" 2>&1
        make install >>"$work/build.log" 2>&1
    ) || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$work/build.log" >&2
        rm -rf "$prefix"
        log "the build failed (exit status $status)"
        return 1
    fi
    "$prefix/bin/python3.13t" -c 'import sys, sysconfig; sys.exit(sysconfig.get_config_var("Py_GIL_DISABLED") != 1)'
    touch "$prefix/.complete"
}

ensure() {
    local dsc version release prefix
    mkdir -p "$cache_dir"
    # One maker at a time; whoever waited finds the interpreter made.
    exec 9>"$cache_dir/.free-threaded.lock"
    flock 9
    dsc=$(served_source)
    [ -n "$dsc" ] || { log "the $suite suite serves no $source_package source package"; return 1; }
    version=${dsc#"${source_package}"_}
    version=${version%.dsc}
    # shellcheck source=/dev/null
    release=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-unknown}")
    prefix=$cache_dir/python3.13t-$version-$release-$(printf '%s' "${configure_options[*]}" | sha256sum | cut -c1-8)
    if [ ! -e "$prefix/.complete" ]; then
        log "building CPython $version free-threaded into $prefix; this takes a few minutes"
        build "$prefix"
        # Builds of older sources that no run has used for a week are left over.
        find "$cache_dir" -mindepth 1 -maxdepth 1 -name 'python3.13t-*' ! -name "$(basename "$prefix")" \
            -mtime +7 -exec rm -rf {} +
    fi
    touch "$prefix"
    printf '%s\n' "$prefix/bin/python3.13t"
}

case "${1:-}" in
ensure) ensure ;;
*) echo "usage: $0 ensure" >&2; exit 2 ;;
esac
