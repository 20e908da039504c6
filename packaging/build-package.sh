#!/usr/bin/env bash
# Builds the Debian packages (orvane, liborvane0, liborvane-dev) from this
# checkout with dpkg-buildpackage, in a copy of the tree under OUT_DIR, so that
# the checkout stays clean and the .deb files land in OUT_DIR, not beside it.
# The copy holds the files git knows and the new ones it does not ignore (or,
# outside a git checkout, everything but the build directories).
#
# Usage: packaging/build-package.sh [OUT_DIR]   (default: build-package)
# ORVANE_PACKAGE_VERSION=V builds the same tree as version V (a changelog
# entry for V is put on top of the copy's debian/changelog), as the next
# version that packaging/systemd-check.sh upgrades to.
# Then:  lintian OUT_DIR/*.changes; apt-get install ./OUT_DIR/orvane_*.deb
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$top/build-package}" && cd "${1:-$top/build-package}" && pwd)
version=${ORVANE_PACKAGE_VERSION:-$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)}
src=$out/orvane-$version

rm -rf "$src" "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$src"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$top" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 -I{} sh -c '[ -e "$1" ] && printf "%s\0" "$1"' _ {} |
        tar --null -T - -cf -) | tar -C "$src" -xf -
else
    # The output directory may lie inside the tree; it is not copied.
    rel=${out#"$top"/}
    tar -C "$top" --exclude='./build*' --exclude=./.git --exclude="./$rel" -cf - . | tar -C "$src" -xf -
fi

if [ -n "${ORVANE_PACKAGE_VERSION:-}" ]; then
    maint=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Maintainer)
    {
        printf 'orvane (%s) unstable; urgency=medium\n\n' "$version"
        printf '  * The tree of %s rebuilt as %s.\n\n' \
            "$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)" "$version"
        printf ' -- %s  %s\n\n' "$maint" "$(date -R)"
        cat "$top/debian/changelog"
    } >"$src/debian/changelog"
fi
jobs=$(nproc)
echo "building orvane $version in $src ($jobs jobs)"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -uc -us) >"$out/build.log" 2>&1 || {
    tail -n 60 "$out/build.log" >&2
    echo "build-package.sh: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
}
rm -rf "$src"
ls "$out"/*.deb
