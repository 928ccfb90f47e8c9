# Lower layers never include higher ones: core, records and platform know nothing of the
# subsystems, the commands or the shell; the subsystems nothing of the commands or the shell; the
# commands (app) nothing of the shell; and only the program's entry (main) brings them together.
# Run with -DSOURCE_DIR=<repository>.
set(rules
  "core:account|app|shell|main"
  "records:account|app|shell|main"
  "platform:account|app|shell|main"
  "account:app|shell|main"
  "markdown:app|shell|main"
  "capture:app|shell|main"
  "ssh:app|shell|main"
  "database:app|shell|main"
  "api:app|shell|main"
  "app:shell|main"
  "shell:main")
set(faults "")
foreach(rule ${rules})
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 layer)
  list(GET parts 1 above)
  file(GLOB_RECURSE files "${SOURCE_DIR}/src/${layer}/*.cpp" "${SOURCE_DIR}/src/${layer}/*.hpp")
  foreach(f ${files})
    file(STRINGS "${f}" hits REGEX "^[ \t]*#[ \t]*include[ \t]+\"(${above})/")
    foreach(h ${hits})
      file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
      string(APPEND faults "${rel}: ${h}\n")
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "includes that reach a higher layer:\n${faults}")
endif()
