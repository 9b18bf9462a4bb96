# Installs the build into a fresh prefix and checks the tree, then, when the Debian tools are
# there, builds the package and checks its contents and its dependencies.
# Run as: cmake -DBUILD=<build dir> -DWORK=<scratch dir> -P check_install.cmake
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

set(expected bin/kavro share/man/man1/kavro.1.gz share/bash-completion/completions/kavro
             share/zsh/vendor-completions/_kavro share/doc/kavro/README.md
             share/doc/kavro/copyright)
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected: ${expected}")
endif()
execute_process(COMMAND ${prefix}/bin/kavro --version ERROR_VARIABLE version
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT version MATCHES "^[0-9]")
  message(FATAL_ERROR "the installed kavro does not run: ${status} ${version}")
endif()
execute_process(COMMAND gzip -dc ${prefix}/share/man/man1/kavro.1.gz OUTPUT_VARIABLE man
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT man MATCHES "^\\.TH \"KAVRO\" 1")
  message(FATAL_ERROR "the manual page is not a compressed roff page: ${status}")
endif()

find_program(DPKG_DEB dpkg-deb)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT DPKG_DEB OR NOT DPKG_SHLIBDEPS)
  message(STATUS "no dpkg-deb or dpkg-shlibdeps: the package is not checked")
  return()
endif()
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G DEB -B ${WORK}/package --config ${BUILD}/CPackConfig.cmake
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${log}")
endif()
file(GLOB deb ${WORK}/package/*.deb)
execute_process(COMMAND ${DPKG_DEB} -f ${deb} Depends OUTPUT_VARIABLE depends)
foreach(library libcurl4 libzip4 libexpat1 libsimdjson libfmt libstdc\\+\\+6 libc6)
  if(NOT depends MATCHES "(^|, )${library}")
    message(FATAL_ERROR "the package does not depend on ${library}: ${depends}")
  endif()
endforeach()
execute_process(COMMAND ${DPKG_DEB} -c ${deb} OUTPUT_VARIABLE contents)
foreach(path ./usr/bin/kavro ./usr/share/man/man1/kavro.1.gz
             ./usr/share/bash-completion/completions/kavro ./usr/share/zsh/vendor-completions/_kavro
             ./usr/share/doc/kavro/README.md ./usr/share/doc/kavro/copyright)
  string(FIND "${contents}" " ${path}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${path}:\n${contents}")
  endif()
endforeach()
if(contents MATCHES "sandbox")
  message(FATAL_ERROR "the package holds the sandbox:\n${contents}")
endif()

execute_process(COMMAND ${DPKG_DEB} -f ${deb} Recommends OUTPUT_VARIABLE recommends)
if(NOT recommends MATCHES "bash-completion")
  message(FATAL_ERROR "the package does not recommend bash-completion: ${recommends}")
endif()
# A build from a git checkout names its commit in the package version, so that a later build
# installs over an earlier one as an upgrade; the program keeps its client version.
execute_process(COMMAND ${DPKG_DEB} -f ${deb} Version OUTPUT_VARIABLE package_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${prefix}/bin/kavro --version ERROR_VARIABLE client_version
                ERROR_STRIP_TRAILING_WHITESPACE)
if(EXISTS ${SOURCE}/.git)
  if(NOT package_version MATCHES "^${client_version}\\+[0-9]+\\.[0-9]+\\.[0-9a-f]+$")
    message(FATAL_ERROR "the package version does not name the build: ${package_version}")
  endif()
  foreach(pair "${package_version};gt;${client_version}"
               "${package_version};gt;${client_version}+20000101.000000.0"
               "${package_version};lt;${client_version}+99991231.235959.0")
    list(GET pair 0 left)
    list(GET pair 1 relation)
    list(GET pair 2 right)
    execute_process(COMMAND dpkg --compare-versions ${left} ${relation} ${right}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "expected ${left} ${relation} ${right}")
    endif()
  endforeach()
elseif(NOT package_version STREQUAL client_version)
  message(FATAL_ERROR "package ${package_version}, client ${client_version}")
endif()
