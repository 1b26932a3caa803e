#!/usr/bin/env bash
# Runs the end-to-end tests of the Windows program under Wine, once along
# each of the program's two ways to start WebView2:
#   run_e2e.sh TEST_EXE PROGRAM_EXE STANDIN_DLL RECORDER_EXE LOADER_DLL [gtest arguments]
#   * "loader": Microsoft's WebView2Loader.dll (LOADER_DLL, from the SDK)
#     beside the program, as the installer puts it;
#   * "fallback": no loader, so the program calls the runtime itself.
# K7M_E2E_ROUTES (default "loader fallback") picks the ways.
#
# Everything happens in a Wine prefix made for this run and on an X display
# of its own (xvfb-run), and both go away at the end:
#   * C:\k7m-e2e holds the program and url_recorder.exe;
#   * the stand-in engine is installed as the WebView2 Runtime, where and as
#     a per-machine install of the runtime puts itself: the version folder
#     under C:\Program Files (x86)\Microsoft\EdgeWebView\Application with
#     EBWebView\x64\EmbeddedBrowserWebView.dll, and under
#     HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate the client's "pv",
#     "location" and "name" and its ClientState's "EBWebView" (the folder
#     both Microsoft's loader and the fallback read);
#   * http and https open url_recorder.exe, so that no URL the program hands
#     to the shell reaches a real browser on this machine.
# K7M_E2E_KEEP=1 leaves the prefix, with the stand-in's logs under
# drive_c/k7m-e2e/runs, in place for a look afterwards.
set -euo pipefail

if [ "$#" -lt 5 ]; then
    echo "usage: $0 TEST_EXE PROGRAM_EXE STANDIN_DLL RECORDER_EXE LOADER_DLL [gtest arguments]" >&2
    exit 2
fi

if [ -z "${K7M_E2E_DISPLAY:-}" ]; then
    export K7M_E2E_DISPLAY=own
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi

test_exe="$1"
program="$2"
standin="$3"
recorder="$4"
loader="$5"
shift 5
for file in "$test_exe" "$program" "$standin" "$recorder" "$loader"; do
    [ -f "$file" ] || { echo "run_e2e: $file is missing" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/k7m-e2e.XXXXXX")"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# winebrowser.exe is off as well: should the handler below not be taken, a
# URL must fail to open rather than reach the machine's browser.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winebrowser.exe=d"
# No session bus, so Wine starts no bus of its own that would outlive us.
export DBUS_SESSION_BUS_ADDRESS=disabled:
cleanup() {
    # WINEPREFIX selects this run's server only.
    timeout 30 wineserver -k 2>/dev/null || true
    if [ "${K7M_E2E_KEEP:-}" = 1 ]; then
        echo "run_e2e: kept $work"
    else
        rm -rf -- "$work"
    fi
}
trap cleanup EXIT

echo "run_e2e: preparing a Wine prefix in $WINEPREFIX"
timeout 120 wineboot -i >/dev/null 2>&1 || { echo "run_e2e: wineboot failed" >&2; exit 1; }

folder='C:\k7m-e2e'
unix_folder="$WINEPREFIX/drive_c/k7m-e2e"
mkdir -p "$unix_folder"
cp "$program" "$unix_folder/k7m-voice.exe"
cp "$recorder" "$unix_folder/url_recorder.exe"

version=120.0.2210.91
application='C:\Program Files (x86)\Microsoft\EdgeWebView\Application'
runtime="$WINEPREFIX/drive_c/Program Files (x86)/Microsoft/EdgeWebView/Application/$version"
mkdir -p "$runtime/EBWebView/x64"
cp "$standin" "$runtime/EBWebView/x64/EmbeddedBrowserWebView.dll"

reg_add() { timeout 60 wine reg add "$@" /f >/dev/null 2>&1 || { echo "run_e2e: reg add $1 failed" >&2; exit 1; }; }
client='{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
reg_add "HKLM\\Software\\Microsoft\\EdgeUpdate\\Clients\\$client" /v pv /t REG_SZ /d "$version" /reg:32
reg_add "HKLM\\Software\\Microsoft\\EdgeUpdate\\Clients\\$client" /v location /t REG_SZ /d "$application" /reg:32
reg_add "HKLM\\Software\\Microsoft\\EdgeUpdate\\Clients\\$client" /v name /t REG_SZ \
    /d "Microsoft Edge WebView2 Runtime" /reg:32
reg_add "HKLM\\Software\\Microsoft\\EdgeUpdate\\ClientState\\$client" /v EBWebView /t REG_SZ \
    /d "$application\\$version" /reg:32
# (/reg:32: the runtime's keys live in the 32-bit view, WOW6432Node.)
# Wine's shell looks URL handlers up in HKLM's classes only.
for scheme in http https; do
    reg_add "HKLM\\Software\\Classes\\$scheme\\shell\\open\\command" /ve /t REG_SZ \
        /d "\"$folder\\url_recorder.exe\" \"%1\""
done

export K7M_E2E_DIR="$folder"
status=0
for route in ${K7M_E2E_ROUTES:-loader fallback}; do
    case "$route" in
        loader) cp "$loader" "$unix_folder/WebView2Loader.dll" ;;
        fallback) rm -f "$unix_folder/WebView2Loader.dll" ;;
        *) echo "run_e2e: unknown route $route" >&2; exit 2 ;;
    esac
    echo "run_e2e: the program starts WebView2 through the $route"
    export K7M_E2E_ROUTE="$route"
    timeout 300 wine "$test_exe" "$@" || status=$?
done
exit "$status"
