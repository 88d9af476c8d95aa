# Runs at install time (install(SCRIPT)), after deploy/CMakeLists.txt has set
# the VANDREL_* variables: writes the unit, the man page and the changelog
# for the prefix of this installation and installs them. file(INSTALL) adds
# DESTDIR itself. Strips the installed binary on `cmake --install --strip`
# and in the package (CPACK_STRIP_FILES), as Debian's dh_strip would: it is
# installed as a program, which CMake's own stripping passes over.

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
if(prefix STREQUAL "/usr")
  set(sysconfdir /etc)
else()
  set(sysconfdir "${prefix}/etc")
endif()

function(vandrel_under_prefix out rel)
  if(IS_ABSOLUTE "${rel}")
    set(${out} "${rel}" PARENT_SCOPE)
  else()
    set(${out} "${prefix}/${rel}" PARENT_SCOPE)
  endif()
endfunction()
vandrel_under_prefix(VANDREL_BINDIR "${VANDREL_BINDIR_REL}")
vandrel_under_prefix(mandir "${VANDREL_MANDIR_REL}")
vandrel_under_prefix(VANDREL_DOCDIR "${VANDREL_DOCDIR_REL}")
set(unitdir "${prefix}/lib/systemd/system")
set(VANDREL_CONFDIR "${sysconfdir}/vandrel")
set(VANDREL_CONFIG "${VANDREL_CONFDIR}/agent-config.yaml")
set(VANDREL_EXAMPLE "${VANDREL_DOCDIR}/examples/agent-config.yaml")
set(VANDREL_UNIT "${unitdir}/vandrel-agent.service")

set(work "${VANDREL_WORK_DIR}")
file(MAKE_DIRECTORY "${work}")
configure_file("${VANDREL_SOURCE_DIR}/vandrel-agent.service.in" "${work}/vandrel-agent.service" @ONLY)
configure_file("${VANDREL_SOURCE_DIR}/vandrel-agent.8.in" "${work}/vandrel-agent.8" @ONLY)
configure_file("${VANDREL_SOURCE_DIR}/debian/changelog.in" "${work}/changelog" @ONLY)
# Compressed as Debian wants them: the best compression, no name or time stamp.
foreach(f vandrel-agent.8 changelog)
  execute_process(COMMAND gzip -9nf "${work}/${f}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${work}/${f} failed")
  endif()
endforeach()

file(INSTALL "${work}/vandrel-agent.service" DESTINATION "${unitdir}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${work}/vandrel-agent.8.gz" DESTINATION "${mandir}/man8"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${work}/changelog.gz" DESTINATION "${VANDREL_DOCDIR}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(CMAKE_INSTALL_DO_STRIP AND VANDREL_STRIP)
  set(binary "$ENV{DESTDIR}${VANDREL_BINDIR}/vandrel-agent")
  if(EXISTS "${binary}")
    execute_process(COMMAND "${VANDREL_STRIP}" --remove-section=.comment --remove-section=.note
                            "${binary}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "stripping ${binary} failed")
    endif()
  endif()
endif()
