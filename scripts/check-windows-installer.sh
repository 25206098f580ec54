#!/usr/bin/env bash
# Checks that the installer loads no DLL from the folder it is run from (a
# download folder may hold anything): NSIS 3's stub, which sets its own DLL
# search to the system folder before it loads anything, and imports of Known
# DLLs only.
# Installs the Windows installer silently (/S) in a throwaway Wine prefix, as a
# user would with no questions asked, checks what it left (the programs in
# Program Files, one Start menu entry and no uninstall shortcut, the
# command-line tools on the PATH, the uninstall entry with its version, a
# program that runs), then uninstalls silently and checks that it is all gone.
# The installer's own pages are checked in the script it was made from: our
# licence, our pictures.
#   scripts/check-windows-installer.sh build-windows/packages/VantrelUpdater-<version>-win64.exe
# Needs Wine (scripts/install-deps-windows.sh --wine); starts a virtual X
# display when there is none.
set -euo pipefail

installer=$(realpath "$1")
version=$(basename "$installer" | sed -nE 's/^VantrelUpdater-(.*)-win64\.exe$/\1/p')
[ -n "$version" ] || { echo "not an installer's name: $installer"; exit 2; }

if [ -z "${DISPLAY:-}" ] && [ -z "${VANTREL_ON_DISPLAY:-}" ]; then
  exec env VANTREL_ON_DISPLAY=1 xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

prefix_root=$(mktemp -d /tmp/vantrel-wine-setup.XXXXXX)
export WINEPREFIX="$prefix_root/prefix" WINEARCH=win64 WINEDEBUG=-all
# No .NET or HTML engine (Wine would try to download them), and no menu
# entries for the Start menu shortcut in this machine's own desktop menus.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix_root"' EXIT
wineboot -i >/dev/null 2>&1
wineserver -w

drive_c="$WINEPREFIX/drive_c"
folder="$drive_c/Program Files/Vantrel Updater"
bin='C:\Program Files\Vantrel Updater\bin'
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantrel Updater'
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
shortcuts() { find "$drive_c" -name 'Vantrel Updater.lnk' 2>/dev/null; }
on_path() {
  wine reg query "$environment" /v Path 2>/dev/null | tr -d '\r' | grep -qiF "$bin"
}
strings=$(command -v strings || command -v x86_64-w64-mingw32-strings)

# Explorer's properties of the installer: its version information, in UTF-16.
info=$("$strings" -a -el "$installer")
grep -qx 'Vantrel Updater' <<<"$info" || fail "the installer's version information has no product name"
grep -A1 -x 'ProductVersion' <<<"$info" | grep -qx "$version" || fail "the installer's version information lacks $version"

# The DLLs it loads come from the system folder, never from the folder it runs
# from. NSIS 3 guards that itself, first thing: SetDefaultDllDirectories(system
# folder only) where Windows has it, or else the libraries it needs loaded
# from the system folder by full path; the script is NSIS 3's anyway (Target).
# What it imports the usual way, the loader resolves before that: Known DLLs
# only, and comctl32, which its manifest binds to the system's side-by-side copy.
made_by=$(grep -aoE 'Nullsoft Install System v[0-9][^<]*' "$installer" | head -n 1 || true)
if [[ "$made_by" =~ v([0-9]+)\. ]] && ((BASH_REMATCH[1] >= 3)); then :; else
  fail "the installer was made by '$made_by', not by NSIS 3 or later, whose stub keeps DLL loads in the system folder"
fi
# (grep without -q reads to the end: strings is not cut off, which pipefail would count as a failure)
"$strings" -a "$installer" | grep -x 'SetDefaultDllDirectories' >/dev/null ||
  fail "the installer's stub does not set its DLL search to the system folder"
objdump=$(command -v x86_64-w64-mingw32-objdump || command -v objdump)
imports=$("$objdump" -p "$installer" | sed -nE 's/.*DLL Name: (.*)/\1/p' | tr 'A-Z' 'a-z' | tr -d '\r')
[ -n "$imports" ] || fail "cannot read the installer's imports"
for dll in $imports; do
  case $dll in
    kernel32.dll | user32.dll | gdi32.dll | shell32.dll | advapi32.dll | ole32.dll | comctl32.dll) ;;
    *) fail "the installer imports $dll, which Windows would look for beside it first" ;;
  esac
done

# What the pages show, from the script CPack made the installer with.
nsi="$(dirname "$installer")/_CPack_Packages/win64/NSIS/project.nsi"
if [ -f "$nsi" ]; then
  licence=$(sed -nE 's/.*MUI_PAGE_LICENSE "([^"]*)".*/\1/p' "$nsi" | head -n 1)
  grep -q 'All rights reserved' "$licence" 2>/dev/null || fail "the licence page does not show our licence ($licence)"
  grep -q 'MUI_WELCOMEFINISHPAGE_BITMAP.*installer-side.bmp' "$nsi" || fail "the welcome page has the stock picture"
  grep -q 'MUI_HEADERIMAGE_BITMAP.*logo.bmp' "$nsi" || fail "the pages' header has the stock picture"
else
  fail "no installer script at $nsi"
fi

echo "=== installer: $(basename "$installer") /S"
timeout 120 wine "$installer" /S || fail "the installer exited with $?"
timeout 120 wineserver -w
for program in bin/VantrelUpdater.exe bin/vantrel-flash.exe bin/vantrel-pack.exe README.txt Uninstall.exe; do
  [ -f "$folder/$program" ] || fail "no $program in C:\\Program Files\\Vantrel Updater"
done
[ -z "$(find "$drive_c" -iname 'Uninstall.lnk' 2>/dev/null)" ] || fail "the Start menu has an Uninstall shortcut"
on_path || fail "the command-line tools are not on the PATH"
lnk=$(shortcuts | head -n 1)
if [ -z "$lnk" ]; then
  fail "no Start menu entry Vantrel Updater.lnk"
elif ! "$strings" -a -el "$lnk" | grep -qF 'C:\Program Files\Vantrel Updater\bin\VantrelUpdater.exe'; then
  # The link keeps the program and, for its icon, the program again (the icon is in the .exe).
  fail "the Start menu entry does not start VantrelUpdater.exe"
fi
shown=$(wine reg query "$key" /v DisplayVersion 2>/dev/null | tr -d '\r' | awk '$1 == "DisplayVersion" {print $3}')
[ "$shown" = "$version" ] || fail "the uninstall entry shows version '$shown', not $version"
ran=$(timeout 60 wine "$folder/bin/vantrel-flash.exe" --version 2>/dev/null | tr -d '\r' || true)
[[ "$ran" == *"$version"* ]] || fail "the installed vantrel-flash.exe --version printed '$ran'"

echo "=== installer: Uninstall.exe /S"
# The uninstaller copies itself to the temporary folder and runs from there, so
# the wait is for Wine's last process, not for this one.
timeout 120 wine "$folder/Uninstall.exe" /S || fail "the uninstaller exited with $?"
timeout 120 wineserver -w
[ ! -e "$folder" ] || fail "C:\\Program Files\\Vantrel Updater is still there: $(find "$folder" -mindepth 1 -printf '%P ')"
[ -z "$(shortcuts)" ] || fail "the Start menu entry is still there"
if wine reg query "$key" >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi
if on_path; then fail "the command-line tools are still on the PATH"; fi

if ((failures)); then
  echo "=== installer: $failures check(s) failed"
  exit 1
fi
echo "=== installer: installs and uninstalls silently"
