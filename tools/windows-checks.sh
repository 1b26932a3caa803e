#!/usr/bin/env bash
# Checks of the built Windows program that look at the whole executable or
# need Wine beyond ctest. Builds nothing: run it after
#   cmake --preset windows && cmake --build --preset windows
#
#   1. tools/check-pe.py: its own self-test on crafted version blocks (they
#      must end in an error, not a hang), then machine, subsystem, imports
#      and every resource of k7m-voice.exe;
#   2. the per-user installer (packaging/windows/installer.nsi) built with
#      makensis, warnings as errors;
#   3. under Wine, in a throw-away WINEPREFIX: a silent install without the
#      WebView2 Runtime ("pv" of 0.0.0.0), which installs and writes its
#      warning to install.log (program, Microsoft's WebView2Loader.dll and its
#      licence, uninstaller, Start-menu shortcut,
#      uninstall entry); a silent uninstall that removes them, the
#      launch-at-login value and Windows' StartupApproved mark of it, but
#      keeps the program's data (window state and settings.json in
#      %APPDATA%\<identifier>, web profile in %LOCALAPPDATA%\<identifier>);
#      then, with a runtime registered, a second install into a folder with
#      Cyrillic letters that writes no warning, and an uninstall with
#      /REMOVEDATA that also removes both data folders.
#
#   BUILD_DIR=...   the windows preset's build folder (default build/windows)
#
# Debian packages: wine, wine64, nsis, python3-pefile, xvfb, xauth. Without a
# DISPLAY the script runs itself again under xvfb-run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/windows}"
exe="$build/k7m-voice.exe"
# Microsoft's loader and its licence, as the configure step unpacked them.
loader="$build/webview2-sdk/x64/WebView2Loader.dll"
loader_license="$build/webview2-sdk/LICENSE.txt"

say() { printf 'windows-checks: %s\n' "$*"; }
die() {
    printf 'windows-checks: FAIL %s\n' "$*" >&2
    exit 1
}

if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$0" "$@"
fi

[ -f "$exe" ] || die "$exe is missing: build the windows preset first"
[ -f "$loader" ] && [ -f "$loader_license" ] ||
    die "$loader or its licence is missing: configure the windows preset first"

# --- 1. the executable -------------------------------------------------------
# A reader that loops on a malformed block would hang here without the limit.
timeout 60 /usr/bin/python3 "$root/tools/check-pe.py" --self-test ||
    die "check-pe.py --self-test failed ($?)"
/usr/bin/python3 "$root/tools/check-pe.py" "$exe"

# --- 2. the installer --------------------------------------------------------
config="$build/generated/build_config.h"
[ -f "$config" ] || die "$config is missing"
value_of() { sed -n "s/^inline constexpr std::string_view $1 = \"\\(.*\\)\";\$/\\1/p" "$config"; }
version="$(value_of kVersion)"
identifier="$(value_of kAppIdentifier)"
copyright="$(sed -n 's/^set(K7M_COPYRIGHT "\(.*\)")$/\1/p' "$root/cmake/ServiceHost.cmake")"
[ -n "$version" ] && [ -n "$identifier" ] && [ -n "$copyright" ] ||
    die "cannot read the version, identifier or copyright line"

mkdir -p "$build/installer"
installer="$build/installer/k7m-voice-$version-x64.exe"
makensis -INPUTCHARSET UTF8 -WX -V2 \
    "-DEXE=$exe" "-DVERSION=$version" "-DIDENTIFIER=$identifier" "-DCOPYRIGHT=$copyright" \
    "-DLOADER=$loader" "-DLOADER_LICENSE=$loader_license" \
    "-DOUTFILE=$installer" "$root/packaging/windows/installer.nsi"
[ -f "$installer" ] || die "makensis made no installer"
say "installer $installer"

# --- 3. install and uninstall under Wine -------------------------------------
work="$(mktemp -d)"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
# No session bus for Wine to start one of its own that would outlive us.
export DBUS_SESSION_BUS_ADDRESS=disabled:
cleanup() {
    # Only this prefix's server: WINEPREFIX selects it.
    timeout 30 wineserver -k 2>/dev/null || true
    rm -rf -- "$work"
}
trap cleanup EXIT

say "preparing a Wine prefix"
timeout 300 wineboot -i >/dev/null 2>&1 || die "wineboot failed"
timeout 120 wineserver -w

# Runs a Windows program and waits for every process it started: the NSIS
# uninstaller copies itself to the temporary folder and ends at once.
run() {
    timeout 180 wine "$@" >/dev/null 2>&1 || die "wine $* failed ($?)"
    timeout 180 wineserver -w || die "Wine did not settle after $1"
}
unix_path() { timeout 60 winepath -u "$1" 2>/dev/null | tr -d '\r'; }
windows_var() { timeout 60 wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
reg_has() { timeout 60 wine reg query "$@" >/dev/null 2>&1; }

local_appdata="$(windows_var LOCALAPPDATA)"
roaming="$(unix_path "$(windows_var APPDATA)")"
default_dir="$local_appdata\\Programs\\K7M Voice"
shortcut="$roaming/Microsoft/Windows/Start Menu/Programs/K7M Voice.lnk"
uninstall_key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$identifier"
run_key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
approved_key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run"
webview2_key="HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
state_dir="$roaming/$identifier"
[ -n "$local_appdata" ] && [ -d "$roaming" ] || die "cannot find the user's folders in Wine"
web_dir="$(unix_path "$local_appdata")/$identifier"
[ "$web_dir" != "/$identifier" ] || die "cannot find the local application data in Wine"

expect_installed() {
    local dir
    dir="$(unix_path "$1")"
    cmp -s "$exe" "$dir/k7m-voice.exe" || die "k7m-voice.exe not installed in $1"
    cmp -s "$loader" "$dir/WebView2Loader.dll" || die "WebView2Loader.dll not installed in $1"
    cmp -s "$loader_license" "$dir/WebView2Loader.LICENSE.txt" ||
        die "the loader's licence not installed in $1"
    [ -f "$dir/uninstall.exe" ] || die "no uninstaller in $1"
    [ -f "$shortcut" ] || die "no Start-menu shortcut"
    # reg query prints in the console's code page; an exported .reg file
    # is UTF-16 and keeps the Cyrillic letters.
    rm -f "$work/uninstall.reg"
    timeout 60 wine reg export "$uninstall_key" 'C:\uninstall.reg' /y >/dev/null 2>&1 ||
        die "no uninstall entry"
    mv "$WINEPREFIX/drive_c/uninstall.reg" "$work/uninstall.reg"
    local entry want
    entry="$(iconv -f UTF-16 -t UTF-8 "$work/uninstall.reg" | tr -d '\r')"
    want="\"UninstallString\"=\"\\\"${1//\\/\\\\}\\\\uninstall.exe\\\"\""
    grep -qxF "$want" <<<"$entry" || die "the uninstall entry does not name $1: $entry"
    grep -q '^"DisplayName"="K7M Voice"$' <<<"$entry" || die "uninstall entry without DisplayName"
}

expect_removed() {
    local dir
    dir="$(unix_path "$1")"
    [ ! -e "$dir" ] || die "$1 is still there: $(ls -A "$dir" | tr '\n' ' ')"
    [ ! -e "$shortcut" ] || die "the Start-menu shortcut is still there"
    ! reg_has "$uninstall_key" || die "the uninstall entry is still there"
    ! reg_has "$run_key" /v "K7M Voice" || die "the launch-at-login value is still there"
    ! reg_has "$approved_key" /v "K7M Voice" || die "the StartupApproved value is still there"
}

# The program's data: kept by a plain uninstall, removed with /REMOVEDATA.
expect_data() {
    [ -f "$state_dir/.window-state.json" ] || die "the window state went without /REMOVEDATA"
    [ -f "$state_dir/settings.json" ] || die "the settings went without /REMOVEDATA"
    [ -f "$web_dir/EBWebView/Default/Cookies" ] || die "the web profile went without /REMOVEDATA"
}
expect_no_data() {
    [ ! -e "$state_dir" ] || die "the window state folder is still there after /REMOVEDATA"
    [ ! -e "$web_dir" ] || die "the web profile folder is still there after /REMOVEDATA"
}

# The installer's warning about a missing WebView2 Runtime, from install.log.
install_log() {
    local file
    file="$(unix_path "$1")/install.log"
    [ -f "$file" ] || return 1
    iconv -f UTF-16 -t UTF-8 "$file" | tr -d '\r'
}
set_webview2_version() {
    timeout 60 wine reg add "$webview2_key" /v pv /t REG_SZ /d "$1" /f >/dev/null 2>&1 ||
        die "cannot register a WebView2 version"
}

# What the program leaves behind when it runs: the login item (turned off in
# Task Manager, which marks it under StartupApproved), the window state and
# the web view's profile.
pretend_used() {
    timeout 60 wine reg add "$run_key" /v "K7M Voice" /t REG_SZ \
        /d "\"$1\\k7m-voice.exe\" --minimized" /f >/dev/null 2>&1 || die "cannot set the Run value"
    timeout 60 wine reg add "$approved_key" /v "K7M Voice" /t REG_BINARY \
        /d 030000000000000000000000 /f >/dev/null 2>&1 || die "cannot set the StartupApproved value"
    mkdir -p "$state_dir" "$web_dir/EBWebView/Default"
    printf '{\n  "main": {}\n}\n' >"$state_dir/.window-state.json"
    printf '{"toggle_mute": "Ctrl+Alt+M"}\n' >"$state_dir/settings.json"
    printf 'session\n' >"$web_dir/EBWebView/Default/Cookies"
}

say "silent install into the default folder, without a WebView2 Runtime"
set_webview2_version 0.0.0.0
run "$installer" /S
expect_installed "$default_dir"
warning="$(install_log "$default_dir")" || die "no install.log after installing without WebView2"
grep -q "WebView2 Runtime не установлен" <<<"$warning" || die "install.log has no warning: $warning"
grep -qF "https://go.microsoft.com/fwlink/p/?LinkId=2124703" <<<"$warning" ||
    die "install.log does not say where to get the runtime: $warning"
pretend_used "$default_dir"
say "silent uninstall"
run "$(unix_path "$default_dir")/uninstall.exe" /S
expect_removed "$default_dir"
expect_data

# Wine quotes an argument with spaces, and NSIS takes /D= only unquoted: the
# default folder already has a space, this one has Cyrillic letters.
custom_dir="$local_appdata\\Программы\\K7M-Voice"
say "silent install into $custom_dir, with a WebView2 Runtime"
set_webview2_version 120.0.2210.91
run "$installer" /S "/D=$custom_dir"
expect_installed "$custom_dir"
! install_log "$custom_dir" >/dev/null || die "install.log warns although a runtime is registered"
pretend_used "$custom_dir"
say "silent uninstall with /REMOVEDATA"
run "$(unix_path "$custom_dir")/uninstall.exe" /S /REMOVEDATA
expect_removed "$custom_dir"
expect_no_data

say "all checks passed"
