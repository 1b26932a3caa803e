# Writes the application's desktop entry during installation. The entry
# starts the program by its absolute path, and that path is known only now:
# `cmake --install --prefix` and CPack choose the prefix after configuration.
# Included from the generated install script, where CMAKE_INSTALL_PREFIX is
# the final prefix (without DESTDIR) and file(INSTALL) adds DESTDIR and
# records the file in install_manifest.txt.

# The value of a string key: "\\" stands for a backslash (freedesktop.org
# "Desktop Entry Specification", "Possible value types").
function(k7m_desktop_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The value of an Exec key that starts `program` with no arguments: quoted
# when it holds a reserved character, with ", `, $ and \ escaped inside the
# quotes ("Desktop Entry Specification", "The Exec key").
function(k7m_desktop_exec out program)
  set(quoted "${program}")
  # The backslash first, so that the escapes added after it stay single.
  foreach(c "\\" "\"" "`" "$")
    string(REPLACE "${c}" "\\${c}" quoted "${quoted}")
  endforeach()
  set(needs_quotes FALSE)
  foreach(c " " "\t" "\"" "'" "\\" ">" "<" "~" "|" "&" ";" "$" "*" "?" "#" "(" ")" "`")
    string(FIND "${program}" "${c}" at)
    if(NOT at EQUAL -1)
      set(needs_quotes TRUE)
    endif()
  endforeach()
  if(needs_quotes)
    set(program "\"${quoted}\"")
  endif()
  k7m_desktop_string(program "${program}")
  set(${out} "${program}" PARENT_SCOPE)
endfunction()

# TEMPLATE: the entry with every value but @K7M_DESKTOP_EXEC@ and
# @K7M_DESKTOP_TRY_EXEC@ filled in. PROGRAM: the executable, relative to the
# prefix. DESTINATION: the folder, relative to the prefix. STAGING: a folder of
# the build tree for the finished file.
function(k7m_install_desktop_entry)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TEMPLATE;PROGRAM;DESTINATION;STAGING" "")
  if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}")
    message(FATAL_ERROR
      "The install prefix '${CMAKE_INSTALL_PREFIX}' is not absolute; the desktop entry "
      "needs the program's absolute path")
  endif()
  cmake_path(SET program NORMALIZE "${CMAKE_INSTALL_PREFIX}/${arg_PROGRAM}")

  # A line break would end the key early, and other control characters make
  # the file invalid. A "%" would have to become "%%" in Exec, which GLib
  # does not undo before it looks for the program.
  foreach(code RANGE 1 31)
    string(ASCII ${code} c)
    string(FIND "${program}" "${c}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR
        "The install prefix '${CMAKE_INSTALL_PREFIX}' contains a control character, "
        "which a desktop entry cannot carry")
    endif()
  endforeach()
  # CMake's own install steps take a backslash for a folder separator.
  string(ASCII 127 c)
  foreach(c "${c}" "%" "\\")
    string(FIND "${program}" "${c}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR
        "The install prefix '${CMAKE_INSTALL_PREFIX}' contains a character (DEL, % or \\) "
        "that the install or a desktop entry's Exec key cannot carry reliably; "
        "choose another prefix")
    endif()
  endforeach()

  k7m_desktop_exec(K7M_DESKTOP_EXEC "${program}")
  k7m_desktop_string(K7M_DESKTOP_TRY_EXEC "${program}")
  get_filename_component(name "${arg_TEMPLATE}" NAME_WLE)
  configure_file("${arg_TEMPLATE}" "${arg_STAGING}/${name}" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${arg_DESTINATION}" TYPE FILE
       FILES "${arg_STAGING}/${name}")
endfunction()
