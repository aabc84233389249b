#!/usr/bin/env bash
# Sourced by the scripts that fetch from Debian's archive (debian_root.sh,
# free_threaded_python.sh): where the archive is, as this machine's own apt
# configuration says, so that no registry address is written into the project.

# Prints the address of the archive that serves this machine's own release.
archive_address() {
    local codename
    # shellcheck source=/dev/null
    codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
    # The $(...) fields are apt's own placeholders, not the shell's.
    # shellcheck disable=SC2016
    apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' 2>/dev/null |
        awk -v want="$codename" '$2 == want { print $1; exit }'
}
