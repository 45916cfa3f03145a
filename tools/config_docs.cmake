# Compares (MODE=check) or rewrites (MODE=update) the sample configuration and the man page's
# settings list against what GENERATOR writes from the table of settings.
#   cmake -DGENERATOR=... -DSAMPLE=... -DMAN_PAGE=... -DMODE=check|update -P config_docs.cmake
foreach(variable GENERATOR SAMPLE MAN_PAGE MODE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "config_docs.cmake needs -D${variable}=...")
  endif()
endforeach()

function(generate file)
  execute_process(COMMAND ${GENERATOR} ${ARGN} OUTPUT_VARIABLE generated RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${GENERATOR} ${ARGN} failed (${status})")
  endif()
  if(EXISTS ${file})
    file(READ ${file} committed)
  else()
    set(committed "")
  endif()
  if(generated STREQUAL committed)
    return()
  endif()
  if(MODE STREQUAL "update")
    file(WRITE ${file} "${generated}")
    message(STATUS "rewrote ${file}")
  else()
    message(SEND_ERROR "${file} differs from the table of settings; run "
                       "cmake --build --preset default --target update-config-docs and commit it")
  endif()
endfunction()

generate(${SAMPLE} sample)
generate(${MAN_PAGE} man ${MAN_PAGE})
