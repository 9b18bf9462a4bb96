# Run by cpack when it builds the package, so that the package's version names the commit it is
# built from even when the build directory was configured at an older one. The program's own
# --version stays the client version the service knows.
#
# The version is <client version>+<commit time, UTC>.<short hash>: the commit time keeps every
# later build greater for dpkg, so installing it over an earlier one upgrades it; the hash says
# which source it is. Without git (a source tarball) the package carries the client version.
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${CPACK_KAVRO_SOURCE_DIR}/.git")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
            ${GIT_EXECUTABLE} -C ${CPACK_KAVRO_SOURCE_DIR} log -1
            --format=%cd.%h --date=format-local:%Y%m%d.%H%M%S
    OUTPUT_VARIABLE build OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND build MATCHES "^[0-9]+\\.[0-9]+\\.[0-9a-f]+$")
    set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}+${build}")
  endif()
endif()
