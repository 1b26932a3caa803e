# Microsoft's WebView2 SDK, the NuGet package Microsoft.Web.WebView2 at one
# pinned version: WebView2.h for the Windows backend and its test engine,
# and the x64 WebView2Loader.dll that ships beside the program. Nothing of it
# is kept in the repository; the configure step restores it with the
# standard NuGet client (`dotnet restore` of a tiny project) and checks it.
#
# Sets K7M_WEBVIEW2_INCLUDE_DIR (WebView2.h), K7M_WEBVIEW2_LOADER (the DLL),
# K7M_WEBVIEW2_LICENSE (the licence text that goes with it) and
# K7M_WEBVIEW2_TARGET_VERSION (the WebView2 Runtime version this SDK targets).

set(K7M_WEBVIEW2_VERSION "1.0.3719.77")
# SHA-512 of the package file itself (what NuGet records beside it, in hex),
# and of the two files taken from it, so that a package given by hand is
# checked as well as a restored one.
set(_k7m_wv2_nupkg_sha512
    "0a9abb1068228e208dd258354654d9b99711933ca8fd4494f5c1093123e1e851b83cb8e64c4a49e4d2ae26a434e8e36755501109c4cb7f7d488e3845254ac0a7")
set(_k7m_wv2_header_sha512
    "568552e1fe09cec12defa86ddb82d88982e605948aee253def99d8e21253d39c39c8ff1aec30fd9179147133e8031a31de5987ccfeb3bc663e0fa8443a4c5ef1")
set(_k7m_wv2_options_header_sha512
    "b5f4631a8b90a7ab8f8e67569a8220c7ee3f8135cb4ea7cf1df4218ab2066f9c8b0964fc02605220a549358168b134a3e7f307bec8ea6fc74ed57041d4283172")
set(_k7m_wv2_loader_sha512
    "a3fca3f610a652b63326d021ed1a8551d3fde7780371955a7232b239833e120de9046138f58df64fd07ef3a9c4762ed2d768640e1ee674ee2c0d143784c71386")

set(K7M_WEBVIEW2_SDK_DIR "" CACHE PATH
    "An unpacked Microsoft.Web.WebView2 ${K7M_WEBVIEW2_VERSION} package (the folder holding build/native); empty: restore it with dotnet")

function(_k7m_wv2_fail what)
  message(FATAL_ERROR "WebView2 SDK: ${what}")
endfunction()

function(_k7m_wv2_check file expected)
  if(NOT EXISTS "${file}")
    _k7m_wv2_fail("${file} is missing")
  endif()
  file(SHA512 "${file}" _actual)
  if(NOT _actual STREQUAL expected)
    _k7m_wv2_fail("${file} is not the file of Microsoft.Web.WebView2 ${K7M_WEBVIEW2_VERSION} (SHA-512 ${_actual})")
  endif()
endfunction()

set(_k7m_wv2_root "${CMAKE_BINARY_DIR}/webview2-sdk")
if(K7M_WEBVIEW2_SDK_DIR)
  set(_k7m_wv2_package "${K7M_WEBVIEW2_SDK_DIR}")
else()
  set(_k7m_wv2_package "${_k7m_wv2_root}/packages/microsoft.web.webview2/${K7M_WEBVIEW2_VERSION}")
  set(_k7m_wv2_nupkg "${_k7m_wv2_package}/microsoft.web.webview2.${K7M_WEBVIEW2_VERSION}.nupkg")
  if(NOT EXISTS "${_k7m_wv2_nupkg}")
    find_program(K7M_DOTNET dotnet)
    if(NOT K7M_DOTNET)
      _k7m_wv2_fail("no dotnet command to restore Microsoft.Web.WebView2 ${K7M_WEBVIEW2_VERSION}; install the .NET SDK or set K7M_WEBVIEW2_SDK_DIR to an unpacked package")
    endif()
    # A project that only references the package: restoring it downloads
    # and unpacks exactly that version into a folder of the build tree.
    file(MAKE_DIRECTORY "${_k7m_wv2_root}/restore")
    file(WRITE "${_k7m_wv2_root}/restore/restore.csproj"
"<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include=\"Microsoft.Web.WebView2\" Version=\"[${K7M_WEBVIEW2_VERSION}]\" />
  </ItemGroup>
</Project>
")
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
              DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
              "${K7M_DOTNET}" restore "${_k7m_wv2_root}/restore/restore.csproj"
              --packages "${_k7m_wv2_root}/packages" --nologo
      RESULT_VARIABLE _k7m_wv2_result
      OUTPUT_VARIABLE _k7m_wv2_output
      ERROR_VARIABLE _k7m_wv2_output)
    if(NOT _k7m_wv2_result EQUAL 0 OR NOT EXISTS "${_k7m_wv2_nupkg}")
      # dotnet's first error line says what went wrong (no source, no such version).
      string(REGEX MATCH "error [^\n]*" _k7m_wv2_reason "${_k7m_wv2_output}")
      if(NOT _k7m_wv2_reason)
        string(STRIP "${_k7m_wv2_output}" _k7m_wv2_reason)
        string(REGEX REPLACE "^.*\n" "" _k7m_wv2_reason "${_k7m_wv2_reason}")
        set(_k7m_wv2_reason "dotnet restore exited with ${_k7m_wv2_result}: ${_k7m_wv2_reason}")
      endif()
      _k7m_wv2_fail("cannot restore Microsoft.Web.WebView2 ${K7M_WEBVIEW2_VERSION} from NuGet: ${_k7m_wv2_reason}")
    endif()
  endif()
  _k7m_wv2_check("${_k7m_wv2_nupkg}" "${_k7m_wv2_nupkg_sha512}")
endif()

# What the build needs, copied out of the package into the build tree.
_k7m_wv2_check("${_k7m_wv2_package}/build/native/include/WebView2.h" "${_k7m_wv2_header_sha512}")
_k7m_wv2_check("${_k7m_wv2_package}/build/native/x64/WebView2Loader.dll" "${_k7m_wv2_loader_sha512}")
file(COPY "${_k7m_wv2_package}/build/native/include/WebView2.h"
     DESTINATION "${_k7m_wv2_root}/include")
# The Runtime version the SDK targets is the documented default of an
# environment options object's TargetCompatibleBrowserVersion; the SDK says it
# only in WebView2EnvironmentOptions.h, a WRL header the C binding cannot
# include, so the value is taken out of it here.
# https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2environmentoptions#get_targetcompatiblebrowserversion
set(_k7m_wv2_options_header "${_k7m_wv2_package}/build/native/include/WebView2EnvironmentOptions.h")
_k7m_wv2_check("${_k7m_wv2_options_header}" "${_k7m_wv2_options_header_sha512}")
file(STRINGS "${_k7m_wv2_options_header}" _k7m_wv2_target_line
     REGEX "^#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION L\"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+" K7M_WEBVIEW2_TARGET_VERSION "${_k7m_wv2_target_line}")
if(NOT K7M_WEBVIEW2_TARGET_VERSION)
  _k7m_wv2_fail("no CORE_WEBVIEW_TARGET_PRODUCT_VERSION in ${_k7m_wv2_options_header}")
endif()
file(COPY "${_k7m_wv2_package}/build/native/x64/WebView2Loader.dll"
     DESTINATION "${_k7m_wv2_root}/x64")
file(COPY "${_k7m_wv2_package}/LICENSE.txt" DESTINATION "${_k7m_wv2_root}")

set(K7M_WEBVIEW2_INCLUDE_DIR "${_k7m_wv2_root}/include")
set(K7M_WEBVIEW2_LOADER "${_k7m_wv2_root}/x64/WebView2Loader.dll")
set(K7M_WEBVIEW2_LICENSE "${_k7m_wv2_root}/LICENSE.txt")
message(STATUS "WebView2 SDK: Microsoft.Web.WebView2 ${K7M_WEBVIEW2_VERSION} from ${_k7m_wv2_package} (targets the Runtime ${K7M_WEBVIEW2_TARGET_VERSION})")
