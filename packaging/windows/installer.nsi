; Per-user installer of K7M Voice for Windows x86-64 (NSIS 3, UTF-8 with BOM).
;
;   makensis -INPUTCHARSET UTF8 -WX -DEXE=<k7m-voice.exe> -DVERSION=1.0.0 \
;            -DIDENTIFIER=<application identifier> -DCOPYRIGHT=<copyright line> \
;            -DLOADER=<WebView2Loader.dll> -DLOADER_LICENSE=<its LICENSE.txt> \
;            [-DOUTFILE=<installer.exe>] installer.nsi
;
; The program is installed with Microsoft's WebView2Loader.dll (x64, from the
; WebView2 SDK the build restored) beside it, where the program loads it from,
; and the SDK's licence, whose terms a binary redistribution must carry, as
; WebView2Loader.LICENSE.txt.
;
; Installs without elevation into %LOCALAPPDATA%\Programs\K7M Voice, adds a
; Start-menu shortcut and an uninstaller registered under HKCU. Without the
; Microsoft Edge WebView2 Runtime, which the program needs to show its
; window, it warns before installing (a message box; with /S only a line in
; $INSTDIR\install.log). The uninstaller also removes the launch-at-login
; value, and, when asked (its components page, or /REMOVEDATA with /S), the
; program's data: the remembered window state and the user's settings
; (settings.json) in the roaming application data (%APPDATA%\<identifier>)
; and the web view's profile, with the service's cookies and session, in the
; local one (%LOCALAPPDATA%\<identifier>).
;
; Silent use: installer.exe /S [/D=<folder>]
;             uninstall.exe /S [/REMOVEDATA]

Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef EXE
  !error "pass -DEXE=<path of k7m-voice.exe>"
!endif
!ifndef VERSION
  !error "pass -DVERSION=<x.y.z>"
!endif
!ifndef IDENTIFIER
  !error "pass -DIDENTIFIER=<application identifier>"
!endif
!ifndef COPYRIGHT
  !error "pass -DCOPYRIGHT=<copyright line>"
!endif
!ifndef LOADER
  !error "pass -DLOADER=<path of Microsoft's x64 WebView2Loader.dll>"
!endif
!ifndef LOADER_LICENSE
  !error "pass -DLOADER_LICENSE=<path of the WebView2 SDK's LICENSE.txt>"
!endif
; The data folders are removed recursively under this name: never the
; application-data folders themselves.
!if "${IDENTIFIER}" == ""
  !error "IDENTIFIER must not be empty"
!endif
; No "setup" in the name: Windows would load compatibility shims into it
; (makensis warning 9000).
!ifndef OUTFILE
  !define OUTFILE "k7m-voice-${VERSION}-x64.exe"
!endif

!define PRODUCT "K7M Voice"
!define COMPANY "k7m"
!define EXE_NAME "k7m-voice.exe"
!define LOADER_NAME "WebView2Loader.dll"
!define LOADER_LICENSE_NAME "WebView2Loader.LICENSE.txt"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
; Where the program registers itself to start at login, under this value name.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "K7M Voice"
; Windows' own on/off switch for that value (Task Manager, Settings), which
; Windows leaves behind when the Run value goes.
!define STARTUP_APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; Where the WebView2 Runtime records its version "pv": per machine in the
; 32-bit view of 64-bit Windows (WOW6432Node) or in a 32-bit Windows' own,
; per user in HKCU. Installed when "pv" is there and neither empty nor
; "0.0.0.0".
; https://learn.microsoft.com/microsoft-edge/webview2/concepts/distribution#detect-if-a-webview2-runtime-is-already-installed
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
; Microsoft's Evergreen Bootstrapper of the runtime.
!define WEBVIEW2_DOWNLOAD "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
!define INSTALL_LOG "install.log"
; The window class of the running program's tray icon
; (src/shell/win32/win32_tray.cpp): a running copy locks its executable.
!define TRAY_WINDOW_CLASS "K7MVoiceTrayIcon"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=0 "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE_NAME}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Russian"

Var WebView2Version

; Sets $WebView2Version to the installed runtime's version, or to "".
Function FindWebView2
  ; The installer is a 64-bit program: the 64-bit view reads WOW6432Node
  ; by its name.
  SetRegView 64
  ReadRegStr $WebView2Version HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $WebView2Version == ""
  ${OrIf} $WebView2Version == "0.0.0.0"
    ReadRegStr $WebView2Version HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $WebView2Version == ""
  ${OrIf} $WebView2Version == "0.0.0.0"
    ReadRegStr $WebView2Version HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $WebView2Version == "0.0.0.0"
    StrCpy $WebView2Version ""
  ${EndIf}
  ClearErrors
FunctionEnd

!macro WAIT_UNTIL_NOT_RUNNING
  ${Do}
    FindWindow $0 "${TRAY_WINDOW_CLASS}"
    ${If} $0 == 0
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} запущен. Выйдите из него (меню значка в области уведомлений → «Выйти из приложения») и нажмите «Повторить»." \
      /SD IDCANCEL IDRETRY +2
    Abort
  ${Loop}
!macroend

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} работает только в 64-разрядной Windows." /SD IDOK
    Abort
  ${EndIf}
  !insertmacro WAIT_UNTIL_NOT_RUNNING
  Call FindWebView2
  ${If} $WebView2Version == ""
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION \
      "Для работы ${PRODUCT} нужна среда выполнения Microsoft Edge WebView2, а на этом компьютере её нет: без неё программа не откроет своё окно.$\r$\n$\r$\nСкачайте и установите её с сайта Microsoft:$\r$\n${WEBVIEW2_DOWNLOAD}$\r$\n$\r$\nПродолжить установку ${PRODUCT}?" \
      /SD IDOK IDOK webview2_warned
    Abort
    webview2_warned:
  ${EndIf}
FunctionEnd

Section "-Program"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "/oname=${EXE_NAME}" "${EXE}"
  File "/oname=${LOADER_NAME}" "${LOADER}"
  File "/oname=${LOADER_LICENSE_NAME}" "${LOADER_LICENSE}"
  ; The warning of .onInit, kept where a silent install can be checked.
  Delete "$INSTDIR\${INSTALL_LOG}"
  ${If} $WebView2Version == ""
    DetailPrint "Microsoft Edge WebView2 Runtime не установлен: ${WEBVIEW2_DOWNLOAD}"
    FileOpen $0 "$INSTDIR\${INSTALL_LOG}" w
    FileWriteUTF16LE /BOM $0 "Microsoft Edge WebView2 Runtime не установлен (нет значения $\"pv$\" в EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}); ${PRODUCT} без него не откроет своё окно. Установите его: ${WEBVIEW2_DOWNLOAD}$\r$\n"
    FileClose $0
  ${EndIf}
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE_NAME}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; --- uninstaller -------------------------------------------------------------

Section "-un.Program"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\${LOADER_NAME}"
  Delete "$INSTDIR\${LOADER_LICENSE_NAME}"
  Delete "$INSTDIR\${UNINSTALLER}"
  Delete "$INSTDIR\${INSTALL_LOG}"
  ; Not /r: a folder the user chose may hold files that are not ours.
  RMDir "$INSTDIR"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegValue HKCU "${STARTUP_APPROVED_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; Off unless chosen on the components page or asked for with /REMOVEDATA:
; the window's size and position and the user's settings.json (roaming; the
; label names the file, since hand-written hotkeys and drawing choices go
; with it) and the web view's data (local: the service's cookies and
; session, so the next install starts signed out).
Section /o "un.Удалить данные программы: размер и положение окна, вход в сервис, настройки (settings.json)" SecRemoveData
  SetShellVarContext current
  RMDir /r "$APPDATA\${IDENTIFIER}"
  RMDir /r "$LOCALAPPDATA\${IDENTIFIER}"
SectionEnd

Function un.onInit
  !insertmacro WAIT_UNTIL_NOT_RUNNING
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecRemoveData}
  ${EndIf}
FunctionEnd
