# Runs the client under Wine, where no WebView2 runtime exists, and checks
# how it ends: the setup step fails after the tray icon, at the meeting
# window. The user sees one message box, in Russian, naming the missing
# runtime and where to get it (program_runner answers it and prints it);
# standard error gets one "Failed to setup app: " line naming WebView2, and
# the process aborts (status 3 on Windows).
#   cmake -DPROGRAM=k7m-voice.exe -DRUNNER=program_runner.exe
#         [-DALONE_IN=folder] [-DLINE_NAMES=text] -P run_program.cmake
# The program finds no runtime by the way it starts WebView2: beside it in
# the build tree is Microsoft's WebView2Loader.dll, which says so itself;
# with ALONE_IN it runs as a copy in that folder without the loader, and its
# fallback reads the registry. LINE_NAMES is a text the last line must hold.
if(DEFINED ALONE_IN)
  file(REMOVE_RECURSE "${ALONE_IN}")
  file(MAKE_DIRECTORY "${ALONE_IN}")
  file(COPY "${PROGRAM}" DESTINATION "${ALONE_IN}")
  get_filename_component(_name "${PROGRAM}" NAME)
  set(PROGRAM "${ALONE_IN}/${_name}")
endif()
# The runner starts the program itself, so it gets the program's Windows path
# (Wine maps the Unix root to Z:).
string(REPLACE "/" "\\" program_windows "Z:${PROGRAM}")
execute_process(
  COMMAND timeout 120 wine "${RUNNER}" "${program_windows}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
message(STATUS "exit status: ${status}")
message(STATUS "message boxes:\n${out}")
message(STATUS "standard error:\n${err}")

string(REPLACE "\r" "" err "${err}")
string(STRIP "${err}" err)
string(REGEX MATCH "[^\n]*$" last_line "${err}")
if(NOT status EQUAL 3)
  message(FATAL_ERROR "expected the abort status 3, got '${status}'")
endif()
if(NOT last_line MATCHES "^Failed to setup app: .*WebView2")
  message(FATAL_ERROR "the last line does not report the missing WebView2: '${last_line}'")
endif()
if(DEFINED LINE_NAMES AND NOT last_line MATCHES "${LINE_NAMES}")
  message(FATAL_ERROR "the last line does not name '${LINE_NAMES}': '${last_line}'")
endif()
# The tray icon came first; its failure would have ended the setup earlier.
if(err MATCHES "bundle icon|tray")
  message(FATAL_ERROR "the setup step stopped at the tray: '${err}'")
endif()

string(REPLACE "\r" "" out "${out}")
string(REGEX MATCHALL "box: [^\n]*" boxes "${out}")
list(LENGTH boxes box_count)
if(NOT box_count EQUAL 1)
  message(FATAL_ERROR "expected one message box, saw ${box_count}: '${out}'")
endif()
foreach(part "Microsoft Edge WebView2" "https://go.microsoft.com/fwlink/p/\\?LinkId=2124703"
             "Скачайте и установите")
  if(NOT boxes MATCHES "${part}")
    message(FATAL_ERROR "the message box does not say '${part}': '${boxes}'")
  endif()
endforeach()
