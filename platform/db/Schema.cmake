# The SQLite schema is compiled into the library, so a new database needs no file
# beside the program. Re-run when the script changes.
set(_kesta_schema ${CMAKE_SOURCE_DIR}/db/schema-sqlite.sql)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kesta_schema})
file(READ ${_kesta_schema} KESTA_SQLITE_SCHEMA)
string(FIND "${KESTA_SQLITE_SCHEMA}" ")kesta_schema\"" _kesta_bad)
if(NOT _kesta_bad EQUAL -1)
  message(FATAL_ERROR "db/schema-sqlite.sql must not contain the text )kesta_schema\"")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/kesta_sqlite_schema.h
     CONTENT "#pragma once\n// Generated from db/schema-sqlite.sql: do not edit.\nnamespace db {\ninline constexpr char kSqliteSchema[] = R\"kesta_schema(@KESTA_SQLITE_SCHEMA@)kesta_schema\";\n}\n"
     @ONLY)
