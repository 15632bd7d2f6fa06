# Writes the version script of libvyx.so from vyx.h: the shared library
# exports exactly the functions and globals the header declares. Internal
# globals shared between the library's sources (the request buffers, say)
# have C names too, and a wildcard would export them.
file(READ ${PROJECT_SOURCE_DIR}/library/vyx.h _vyx_header)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" _vyx_header "${_vyx_header}")

set(_vyx_names)
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*[ \t]*\\(" _vyx_calls "${_vyx_header}")
foreach(_vyx_call IN LISTS _vyx_calls)
  string(REGEX REPLACE "[ \t]*\\($" "" _vyx_name "${_vyx_call}")
  if(_vyx_name MATCHES "^vyx")
    list(APPEND _vyx_names ${_vyx_name})
  endif()
endforeach()
# extern declarations of data, up to their semicolon (left out: it would
# split the CMake list); extern "C" { ends in no name and drops out.
string(REGEX MATCHALL "extern[^;({]*" _vyx_externs "${_vyx_header}")
foreach(_vyx_extern IN LISTS _vyx_externs)
  if(_vyx_extern MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*(\\[[0-9]*\\])?[ \t]*$")
    list(APPEND _vyx_names ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES _vyx_names)
list(SORT _vyx_names)
list(LENGTH _vyx_names _vyx_count)
if(_vyx_count LESS 10)
  message(FATAL_ERROR "vyx.h: found only ${_vyx_count} exported names")
endif()

list(JOIN _vyx_names ";\n    " _vyx_list)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/vyx.map CONTENT
"/* Written by cmake/exports.cmake from vyx.h. */
{
  global:
    ${_vyx_list};
  local:
    *;
};
")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
  CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/library/vyx.h)
set(VYX_EXPORT_MAP ${PROJECT_BINARY_DIR}/vyx.map)
