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

# The package's changelog, from debian/changelog (one entry per release,
# newest first, headed by the release's version alone): the entries of the
# version built and older ones, each headed by its package version (the
# version and this build's release suffix, ~deb12 or ~deb13). A version
# that has no entry (one given with -DVANDREL_VERSION) gets one of its own,
# dated with the build's time stamp (SOURCE_DATE_EPOCH when set), saying
# which sources it was built from. The man page carries the date of the
# newest entry.
function(vandrel_changelog out_text out_date)
  file(READ "${VANDREL_SOURCE_DIR}/debian/changelog" text)
  string(REGEX MATCHALL "(^|\n)vandrel-agent \\([0-9.]+\\)" heads "${text}")
  string(LENGTH "${VANDREL_VERSION}" n)
  string(SUBSTRING "${VANDREL_PACKAGE_VERSION}" ${n} -1 suffix)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  set(result "")
  set(date "")
  set(newest "")
  foreach(head IN LISTS heads)
    string(REGEX REPLACE ".*\\(([0-9.]+)\\)" "\\1" v "${head}")
    if(newest STREQUAL "")
      set(newest "${v}")
    endif()
    string(FIND "${text}" "vandrel-agent (${v})" at)
    string(SUBSTRING "${text}" ${at} -1 entry)
    string(FIND "${entry}" "\nvandrel-agent (" next)
    if(next GREATER -1)
      string(SUBSTRING "${entry}" 0 ${next} entry)
    endif()
    if(v VERSION_GREATER VANDREL_VERSION)
      continue()
    endif()
    if(date STREQUAL "" AND NOT v VERSION_EQUAL VANDREL_VERSION)
      string(TIMESTAMP stamp "%a, %d %b %Y %H:%M:%S +0000" UTC)
      string(TIMESTAMP date "%Y-%m-%d" UTC)
      set(result "vandrel-agent (${VANDREL_PACKAGE_VERSION}) unstable; urgency=medium\n\n  * Built as version ${VANDREL_VERSION} from the sources of version ${newest}.\n\n -- vandrel maintainers <maintainers@vandrel.invalid>  ${stamp}\n\n")
    endif()
    if(date STREQUAL "")
      if(NOT entry MATCHES "  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
        message(FATAL_ERROR "debian/changelog: no date in the entry of ${v}")
      endif()
      list(FIND months "${CMAKE_MATCH_2}" m)
      math(EXPR m "${m} + 1")
      set(day "${CMAKE_MATCH_1}")
      if(m LESS 10)
        set(m "0${m}")
      endif()
      if(day LESS 10)
        set(day "0${day}")
      endif()
      set(date "${CMAKE_MATCH_3}-${m}-${day}")
    endif()
    string(REPLACE "vandrel-agent (${v})" "vandrel-agent (${v}${suffix})" entry "${entry}")
    string(APPEND result "${entry}")
    if(NOT result MATCHES "\n\n$")
      string(APPEND result "\n")
    endif()
  endforeach()
  if(date STREQUAL "")
    string(TIMESTAMP stamp "%a, %d %b %Y %H:%M:%S +0000" UTC)
    string(TIMESTAMP date "%Y-%m-%d" UTC)
    set(result "vandrel-agent (${VANDREL_PACKAGE_VERSION}) unstable; urgency=medium\n\n  * Built as version ${VANDREL_VERSION} from the sources of version ${newest}.\n\n -- vandrel maintainers <maintainers@vandrel.invalid>  ${stamp}\n")
  endif()
  string(REGEX REPLACE "\n+$" "\n" result "${result}")
  set(${out_text} "${result}" PARENT_SCOPE)
  set(${out_date} "${date}" PARENT_SCOPE)
endfunction()

set(work "${VANDREL_WORK_DIR}")
file(MAKE_DIRECTORY "${work}")
vandrel_changelog(changelog VANDREL_DATE)
file(WRITE "${work}/changelog" "${changelog}")
configure_file("${VANDREL_SOURCE_DIR}/vandrel-agent.service.in" "${work}/vandrel-agent.service" @ONLY)
configure_file("${VANDREL_SOURCE_DIR}/vandrel-agent.8.in" "${work}/vandrel-agent.8" @ONLY)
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
