# Installation for freedesktop.org desktops (`cmake --install`, any prefix,
# DESTDIR honoured) and the Debian package built from it (`cpack -G DEB`).
# Everything lands under the prefix:
#   bin/k7m-voice
#   share/applications/<identifier>.desktop
#   share/icons/hicolor/<size>x<size>/apps/<identifier>.png, scalable/apps/<identifier>.svg
#   share/metainfo/<identifier>.metainfo.xml
#   share/doc/k7m-voice/copyright, share/doc/k7m-voice/changelog.gz
#   share/man/man1/k7m-voice.1.gz

include(GNUInstallDirs)

set(K7M_EXECUTABLE_NAME k7m-voice)
# Qt's xcb platform takes both parts of the window's WM_CLASS from the
# executable's name (seen as "k7m-voice", "k7m-voice" with Qt 6.4). X11 docks
# match windows to the entry through StartupWMClass; on Wayland the app_id is
# the desktop file name, which the client sets to the identifier.
set(K7M_WM_CLASS "${K7M_EXECUTABLE_NAME}")

# The Russian name is the one the window title and the tray tooltip show.
set(K7M_RUSSIAN_NAME "${K7M_APP_TITLE}")

set(_k7m_packaging "${PROJECT_SOURCE_DIR}/packaging/linux")
set(_k7m_staging "${CMAKE_CURRENT_BINARY_DIR}/packaging")
set(_k7m_hicolor "${CMAKE_INSTALL_DATADIR}/icons/hicolor")

# The desktop entry is filled in twice: names and identifier now, the
# program's absolute path once the install step knows the prefix. It goes
# first, so that a prefix it cannot name fails the install before any file
# is copied. These two variables carry their own placeholders through the
# first pass.
set(K7M_DESKTOP_EXEC "@K7M_DESKTOP_EXEC@")
set(K7M_DESKTOP_TRY_EXEC "@K7M_DESKTOP_TRY_EXEC@")
set(_k7m_entry_template "${_k7m_staging}/template/${K7M_APP_IDENTIFIER}.desktop.in")
configure_file("${_k7m_packaging}/app.desktop.in" "${_k7m_entry_template}" @ONLY)
install(CODE "
  include([==[${_k7m_packaging}/install-desktop-entry.cmake]==])
  k7m_install_desktop_entry(
    TEMPLATE [==[${_k7m_entry_template}]==]
    PROGRAM [==[${CMAKE_INSTALL_BINDIR}/${K7M_EXECUTABLE_NAME}]==]
    DESTINATION [==[${CMAKE_INSTALL_DATADIR}/applications]==]
    STAGING [==[${_k7m_staging}/entry]==])
")

install(TARGETS k7m-voice RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

# Every committed rendering of icons/icon.svg (tools/make-icons.sh), and the
# SVG itself for the sizes in between; the build never renders anything.
foreach(_size 16 24 32 48 64 128)
  install(FILES "${PROJECT_SOURCE_DIR}/icons/${_size}x${_size}.png"
          DESTINATION "${_k7m_hicolor}/${_size}x${_size}/apps"
          RENAME "${K7M_APP_IDENTIFIER}.png")
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/icons/128x128@2x.png"
        DESTINATION "${_k7m_hicolor}/256x256/apps" RENAME "${K7M_APP_IDENTIFIER}.png")
install(FILES "${PROJECT_SOURCE_DIR}/icons/icon.svg"
        DESTINATION "${_k7m_hicolor}/scalable/apps" RENAME "${K7M_APP_IDENTIFIER}.svg")

# The tray's looks in the theme, named like the application icon with the
# look's name added (src/shell/qt/qt_tray.cpp asks for these names): every
# status size a panel asks for at 100 % and, as @2, at 200 %, and scalable.
# Not in a call, the tray shows the application icon itself.
foreach(_look mic-on mic-off talking)
  foreach(_size 16 22 24 32 48 64)
    install(FILES "${PROJECT_SOURCE_DIR}/icons/tray/${_look}-${_size}.png"
            DESTINATION "${_k7m_hicolor}/${_size}x${_size}/status"
            RENAME "${K7M_APP_IDENTIFIER}-${_look}.png")
  endforeach()
  foreach(_size 16 22 24 32)
    math(EXPR _double "${_size} * 2")
    install(FILES "${PROJECT_SOURCE_DIR}/icons/tray/${_look}-${_double}.png"
            DESTINATION "${_k7m_hicolor}/${_size}x${_size}@2/status"
            RENAME "${K7M_APP_IDENTIFIER}-${_look}.png")
  endforeach()
  install(FILES "${PROJECT_SOURCE_DIR}/icons/tray/${_look}.svg"
          DESTINATION "${_k7m_hicolor}/scalable/status" RENAME "${K7M_APP_IDENTIFIER}-${_look}.svg")
endforeach()

configure_file("${_k7m_packaging}/app.metainfo.xml.in"
               "${_k7m_staging}/${K7M_APP_IDENTIFIER}.metainfo.xml" @ONLY)
install(FILES "${_k7m_staging}/${K7M_APP_IDENTIFIER}.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

# ---- Copyright, changelog, manual page --------------------------------------

set(K7M_PACKAGE_MAINTAINER "${K7M_AUTHORS} <voice@${K7M_SERVICE_HOST}>" CACHE STRING
    "Maintainer field of the Debian package: name <e-mail>")

# Debian keeps a package's documents in a folder named after the package,
# which carries the program's name (GNUInstallDirs' DOCDIR would take the
# CMake project's name instead).
set(_k7m_docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${K7M_EXECUTABLE_NAME}")
set(_k7m_docs "${_k7m_staging}/doc")

# The copyright file takes its license text from LICENSE, so the two cannot
# drift apart; LICENSE must carry the copyright line the program carries.
set(_k7m_license "${PROJECT_SOURCE_DIR}/LICENSE")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_k7m_license}")
file(READ "${_k7m_license}" _k7m_license_text)
string(FIND "${_k7m_license_text}" "\n${K7M_COPYRIGHT}\n" _k7m_at)
if(_k7m_at EQUAL -1)
  message(FATAL_ERROR "${_k7m_license} lacks the line \"${K7M_COPYRIGHT}\" (K7M_COPYRIGHT)")
endif()
string(LENGTH "\n${K7M_COPYRIGHT}\n" _k7m_length)
math(EXPR _k7m_at "${_k7m_at} + ${_k7m_length}")
string(SUBSTRING "${_k7m_license_text}" ${_k7m_at} -1 _k7m_terms)
string(STRIP "${_k7m_terms}" _k7m_terms)
# A license text in the machine-readable format: every line indented by one
# space, and an empty line written as " .".
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" _k7m_terms "${_k7m_terms}")
string(REPLACE "\n" "\n " _k7m_terms "${_k7m_terms}")
set(K7M_LICENSE_TERMS " ${_k7m_terms}")
string(REGEX REPLACE "^Copyright \\([Cc]\\) " "" K7M_COPYRIGHT_HOLDERS "${K7M_COPYRIGHT}")
configure_file("${_k7m_packaging}/copyright.in" "${_k7m_docs}/copyright" @ONLY)

# The changelog names its versions itself, so that a new version cannot ship
# without an entry of its own.
set(_k7m_changelog "${_k7m_packaging}/changelog.in")
file(STRINGS "${_k7m_changelog}" _k7m_first_line LIMIT_COUNT 1)
if(NOT _k7m_first_line MATCHES "^@K7M_EXECUTABLE_NAME@ \\(([^)]+)\\) ")
  message(FATAL_ERROR "${_k7m_changelog}: the first line is not an entry's heading")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${_k7m_changelog}: the latest entry is version ${CMAKE_MATCH_1}, "
                      "the project is ${PROJECT_VERSION}; add an entry for it")
endif()
configure_file("${_k7m_changelog}" "${_k7m_docs}/changelog" @ONLY)
configure_file("${_k7m_packaging}/k7m-voice.1.in" "${_k7m_docs}/${K7M_EXECUTABLE_NAME}.1" @ONLY)

# -n leaves out the name and time stamp, so that the same text gives the same
# bytes; -9 is what Debian's tools use and lintian looks for.
find_program(K7M_GZIP gzip REQUIRED)
set(_k7m_gzipped "")
foreach(_doc changelog "${K7M_EXECUTABLE_NAME}.1")
  add_custom_command(
    OUTPUT "${_k7m_docs}/${_doc}.gz"
    COMMAND "${K7M_GZIP}" -9 -n -k -f "${_k7m_docs}/${_doc}"
    DEPENDS "${_k7m_docs}/${_doc}"
    COMMENT "Compressing ${_doc}"
    VERBATIM)
  list(APPEND _k7m_gzipped "${_k7m_docs}/${_doc}.gz")
endforeach()
add_custom_target(k7m_docs ALL DEPENDS ${_k7m_gzipped})
# Neither `cmake --install` nor cpack builds anything, and scripts build just
# the program before installing it.
add_dependencies(k7m-voice k7m_docs)

install(FILES "${_k7m_docs}/copyright" "${_k7m_docs}/changelog.gz" DESTINATION "${_k7m_docdir}")
# An example of the user's settings file (README, "Hotkeys of your own").
install(FILES "${_k7m_packaging}/settings.example.json"
        DESTINATION "${_k7m_docdir}/examples" RENAME "settings.json")
install(FILES "${_k7m_docs}/${K7M_EXECUTABLE_NAME}.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# ---- Debian package ---------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${K7M_EXECUTABLE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "${K7M_AUTHORS}")
set(CPACK_PACKAGE_CONTACT "${K7M_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${K7M_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A tray-resident client for the voice meetings of ${K7M_SERVICE_HOST}. It shows
the meeting page ${K7M_MEETING_PAGE_URL} in one window and adds system-wide
hotkeys for the microphone (Ctrl+Shift+M, push-to-talk on Ctrl+Shift+Space),
joining a room from an invite link on the clipboard, closing to the tray while
the call goes on, always on top and launch at login.")
# The DEB generator installs with DESTDIR set to its staging folder and this
# as CMAKE_INSTALL_PREFIX, so the desktop entry names /usr/bin/k7m-voice.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${K7M_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${K7M_MEETING_PAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Libraries come from dpkg-shlibdeps (dpkg-dev), read off the binary. What it
# cannot see: Qt loads its xcb platform plugin at run time, which Debian's
# libqt6gui6 only recommends, and the URL opener starts xdg-open.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, xdg-utils")
# A Wayland session runs the window natively with Qt's Wayland platform;
# without it Qt falls back to XWayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
# No maintainer scripts: dpkg triggers of hicolor-icon-theme and
# desktop-file-utils refresh the icon cache and the desktop database.

include(CPack)
