# Builds one template database: the schema, then VACUUM, so that even a
# schema without statements gives a valid database file.
# Arguments: -DSQLITE3=cli -DSCHEMA=file.sql -DOUT=file.db
set(tmp "${OUT}.tmp")
file(REMOVE "${tmp}")
# The schema's own output (a journal-mode pragma answers "wal") is kept out
# of the build's output unless the run fails.
execute_process(COMMAND "${SQLITE3}" -bail "${tmp}" INPUT_FILE "${SCHEMA}" RESULT_VARIABLE rc OUTPUT_VARIABLE said)
if(NOT rc EQUAL 0)
  file(REMOVE "${tmp}")
  message(FATAL_ERROR "${SCHEMA}: sqlite3 failed (${rc}): ${said}")
endif()
execute_process(COMMAND "${SQLITE3}" -bail "${tmp}" "VACUUM;" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${tmp}")
  message(FATAL_ERROR "${OUT}: VACUUM failed (${rc})")
endif()
file(RENAME "${tmp}" "${OUT}")
