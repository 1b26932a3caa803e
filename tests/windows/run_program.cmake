# Runs the client under Wine, where no WebView2 runtime exists, and checks
# how it ends: the setup step fails after the tray icon, at the meeting
# window, with one "Failed to setup app: " line naming WebView2, and the
# process aborts (status 3 on Windows).
#   cmake -DPROGRAM=k7m-voice.exe -P run_program.cmake
execute_process(
  COMMAND timeout 120 wine "${PROGRAM}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
message(STATUS "exit status: ${status}")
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
# The tray icon came first; its failure would have ended the setup earlier.
if(err MATCHES "bundle icon|tray")
  message(FATAL_ERROR "the setup step stopped at the tray: '${err}'")
endif()
