#!/usr/bin/env bash
# Builds the Debian package as a release would (the `release` preset: an
# optimised build with warnings as errors, stripped by CPack) and checks it:
# lintian with no error and no warning, the AppStream metadata, a manual page
# for every program that documents every option its --help names, icons from
# 16 to 256 pixels, and the changelog at the package's version.
#   scripts/check-package.sh [BUILD_DIR]     default: build-release
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=${1:-build-release}
echo "=== package: configure and build (${build})"
cmake --preset release -B "$build" >/dev/null
cmake --build "$build"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$PWD/packages" >/dev/null)
deb=$(echo "$build"/packages/*.deb)
[ -f "$deb" ] || { echo "no .deb in $build/packages"; exit 1; }
echo "=== package: checking $(basename "$deb")"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

lintian --fail-on error,warning --display-info "$deb" || fail "lintian"

root=$(mktemp -d /tmp/vantrel-deb.XXXXXX)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
if [ -f "${metainfo[0]}" ]; then
  appstreamcli validate --no-net "${metainfo[@]}" || fail "AppStream metadata"
else
  fail "no AppStream metadata under /usr/share/metainfo"
fi

# A file manager opens firmware files with the window: the entry takes a file
# of the type the package defines.
desktop="$root/usr/share/applications/vantrel-updater.desktop"
grep -qx 'Exec=vantrel-updater %f' "$desktop" || fail "the desktop entry takes no file"
grep -qx 'MimeType=application/x-vantrel-firmware;' "$desktop" || fail "the desktop entry names no firmware type"
grep -q 'type="application/x-vantrel-firmware"' "$root/usr/share/mime/packages/vantrel-updater.xml" ||
  fail "no MIME type for firmware files under /usr/share/mime/packages"

for size in 16 22 24 32 48 64 128 256; do
  icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/vantrel-updater.png"
  # A PNG's width and height are the big-endian words at bytes 16 and 20.
  if [ ! -f "$icon" ] || [ "$(od -An -tx1 -j16 -N8 "$icon" | tr -d ' \n')" != "$(printf '%08x%08x' "$size" "$size")" ]; then
    fail "no ${size}x${size} icon"
  fi
done

# Every option a program's help names is in its manual page: a new option
# without a line in the page fails here rather than going out undocumented.
for program in "$root"/usr/bin/*; do
  name=$(basename "$program")
  page="$root/usr/share/man/man1/$name.1.gz"
  if [ ! -f "$page" ]; then fail "no manual page for $name"; continue; fi
  text=$(zcat "$page" | sed 's/\\-/-/g')
  help=""
  for command in "" list info update; do  # pack's options are in vantrel-pack(1)
    # shellcheck disable=SC2086  # no command: plain --help
    if out=$(timeout 10 "$program" $command --help 2>/dev/null </dev/null); then help+="$out"$'\n'; fi
  done
  options=$(grep -oE '(^|[[:space:][,])--?[A-Za-z][A-Za-z-]*' <<<"$help" | grep -oE -- '--?[A-Za-z][A-Za-z-]*' | sort -u || true)
  for option in $options; do
    grep -qE -- "(^|[^A-Za-z-])${option}([^A-Za-z-]|$)" <<<"$text" || fail "$name: the manual page lacks $option"
  done
done

version=$(dpkg-deb -f "$deb" Version)
zcat "$root/usr/share/doc/vantrel-updater/changelog.gz" >"$root/changelog"
changelog_version=$(dpkg-parsechangelog -l "$root/changelog" -S Version)
[ "$version" = "$changelog_version" ] ||
  fail "the package is version $version, its changelog's latest entry $changelog_version (add an entry)"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
twice=$(tr ',' '\n' <<<"$depends" | sed -E 's/^ *([^ (]+).*/\1/' | sort | uniq -d)
[ -z "$twice" ] || fail "Depends lists $twice more than once"

if ((failures)); then
  echo "=== package: $failures check(s) failed"
  exit 1
fi
echo "=== package: $(basename "$deb") passed"
