# cmake -DCXX=<compiler> -DINCLUDES=<dir|dir|...> -DALLOWED=<header> -DFORBIDDEN=<header>
#       -DWORK=<folder> -P check_layer.cmake
# With a layer's include roots, a header the layer may use must compile and
# one it may not use must not be found: the layering holds in the build.
string(REPLACE "|" ";" _dirs "${INCLUDES}")
set(_flags -std=c++20 -fsyntax-only)
foreach(_dir IN LISTS _dirs)
  list(APPEND _flags "-I${_dir}")
endforeach()
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/allowed.cpp" "#include \"${ALLOWED}\"\n")
file(WRITE "${WORK}/forbidden.cpp" "#include \"${FORBIDDEN}\"\n")
execute_process(COMMAND "${CXX}" ${_flags} "${WORK}/allowed.cpp"
                RESULT_VARIABLE _allowed ERROR_VARIABLE _allowed_err)
if(NOT _allowed EQUAL 0)
  message(FATAL_ERROR "${ALLOWED} should compile with this layer's roots:\n${_allowed_err}")
endif()
execute_process(COMMAND "${CXX}" ${_flags} "${WORK}/forbidden.cpp"
                RESULT_VARIABLE _forbidden ERROR_VARIABLE _forbidden_err)
if(_forbidden EQUAL 0 OR NOT _forbidden_err MATCHES "No such file")
  message(FATAL_ERROR "${FORBIDDEN} must not be reachable from this layer:\n${_forbidden_err}")
endif()
message(STATUS "${ALLOWED} compiles, ${FORBIDDEN} is out of reach")
