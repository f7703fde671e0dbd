# Values that stored data depend on (scrambled passwords in the agents table and
# in Serverconfig.ini) and the default database login of a new configuration
# file. They are build settings, not code: a deployment may override them with
# -D on the cmake command line, but must then keep them for as long as its data
# lives. See docs/settings.md.
set(NORVEX_SCRAMBLE_TABLE_A "5A,3C,91,E7,0F,B2,64,D8" CACHE STRING
    "Eight bytes (hex, comma separated) that scramble the administrator password")
set(NORVEX_SCRAMBLE_TABLE_B "A7,1E,C3,58,F0,2D,96,4B" CACHE STRING
    "Eight bytes (hex, comma separated) that scramble stored configuration values")
set(NORVEX_DEFAULT_DB_USER "D47F" CACHE STRING
    "Scrambled (table B) database user of a new Serverconfig.ini: two characters")
set(NORVEX_DEFAULT_DB_PASSWORD "CC7BB02C91" CACHE STRING
    "Scrambled (table B) database password of a new Serverconfig.ini: five characters")

function(_norvex_table_bytes out value)
  string(REPLACE "," ";" parts "${value}")
  list(LENGTH parts n)
  if(NOT n EQUAL 8)
    message(FATAL_ERROR "a scramble table needs exactly eight bytes: ${value}")
  endif()
  set(bytes "")
  foreach(p IN LISTS parts)
    string(STRIP "${p}" p)
    list(APPEND bytes "0x${p}")
  endforeach()
  string(REPLACE ";" ", " bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()
_norvex_table_bytes(NORVEX_TABLE_A_BYTES "${NORVEX_SCRAMBLE_TABLE_A}")
_norvex_table_bytes(NORVEX_TABLE_B_BYTES "${NORVEX_SCRAMBLE_TABLE_B}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/norvex_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/norvex_settings.h @ONLY)
