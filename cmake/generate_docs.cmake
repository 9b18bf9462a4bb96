# Writes the manual page and the completion scripts by asking the built program, so they always
# match its command tree. Run as: cmake -DKAVRO=<binary> -DOUT=<directory> -P generate_docs.cmake
foreach(doc "--help-man;kavro.1" "--completion-script-bash;kavro.bash"
            "--completion-script-zsh;_kavro")
  list(GET doc 0 flag)
  list(GET doc 1 name)
  # The documentation flags need no token; an empty one keeps a user's KTOKEN out of the build.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env KTOKEN= ${KAVRO} ${flag}
                  OUTPUT_FILE ${OUT}/${name}.tmp RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${KAVRO} ${flag} failed: ${status}")
  endif()
  file(RENAME ${OUT}/${name}.tmp ${OUT}/${name})
endforeach()

# The manual page as Debian installs it: compressed, with no name or time stamp inside, so that
# the same page gives the same bytes.
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -9 -n -c ${OUT}/kavro.1 OUTPUT_FILE ${OUT}/kavro.1.gz.tmp
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of the manual page failed: ${status}")
endif()
file(RENAME ${OUT}/kavro.1.gz.tmp ${OUT}/kavro.1.gz)
