# What `cmake --install` and `cpack -G DEB` put on a site: /usr/bin/trel, one systemd unit per
# long-running agent, the units' settings file /etc/trel/trel.env, the manual page and the bash
# completion (all three made from the command and settings tables), the copyright and changelog,
# and the maintainer scripts that create the agents' user and groups. scripts/package builds the
# release package.
include(GNUInstallDirs)

install(TARGETS trel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/docs/trel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/docs/trel.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME trel)
install(FILES ${PROJECT_BINARY_DIR}/docs/trel.env DESTINATION /etc/trel)

# /usr/share/doc/trel: the copyright and a changelog entry for this version, as Debian has them.
set(doc_dir ${PROJECT_BINARY_DIR}/packaging/doc)
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(TREL_PACKAGE_MAINTAINER "trel maintainers <maintainers@trel.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${doc_dir}/changelog @ONLY)
add_custom_command(OUTPUT ${doc_dir}/changelog.gz COMMAND gzip -9nkf ${doc_dir}/changelog
                   DEPENDS ${doc_dir}/changelog VERBATIM)
add_custom_target(trel_package_doc ALL DEPENDS ${doc_dir}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${doc_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/trel)

# Per agent: its name (unit trel-<name>.service, settings /etc/trel/<name>.env), its command and
# what it does.
set(trel_agents
    manifest manifest "downloads the DCPs of the site's delivery manifest"
    ingest ingest "has the screens' servers ingest the DCPs of the ingest manifest"
    fleet-config FleetConfig "keeps the fleet configuration files current"
    discover discover "identifies the playback devices of the site network"
    inventory-agent inventory-agent "reports the appliance's hardware inventory"
    path-finder path-finder "probes the service's DNS names")
# An agent built with libsystemd speaks the notify protocol: READY once it is set up, then a
# watchdog ping from its loop (at least every half period while it waits), so that a loop that
# stops turning is restarted. The period leaves room for the longest single step of a turn (a
# 2-minute report, a device's deadlines, a quick verify).
if(TARGET PkgConfig::SYSTEMD)
  set(SUPERVISION "Type=notify\nWatchdogSec=10min")
else()
  set(SUPERVISION "Type=simple")
endif()

# packaging/units/<name>.conf holds what one agent's unit adds: lines for its [Service] section,
# then, after a line "--- sandbox", its exceptions to the shared sandbox (each explained there).
set(units_dir ${PROJECT_BINARY_DIR}/packaging/systemd)
set(UNITS "")
list(LENGTH trel_agents count)
foreach(i RANGE 0 ${count} 3)
  if(i EQUAL count)
    break()
  endif()
  list(SUBLIST trel_agents ${i} 3 agent)
  list(GET agent 0 AGENT)
  list(GET agent 1 COMMAND)
  list(GET agent 2 ABOUT)
  set(UNIT trel-${AGENT}.service)
  set(fragment ${PROJECT_SOURCE_DIR}/packaging/units/${AGENT}.conf)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${fragment})
  file(READ ${fragment} text)
  string(FIND "${text}" "--- sandbox\n" cut)
  if(cut EQUAL -1)
    message(FATAL_ERROR "${fragment}: no line \"--- sandbox\"")
  endif()
  string(SUBSTRING "${text}" 0 ${cut} SERVICE)
  math(EXPR cut "${cut} + 12")
  string(SUBSTRING "${text}" ${cut} -1 SANDBOX)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/trel-agent.service.in ${units_dir}/${UNIT} @ONLY)
  install(FILES ${units_dir}/${UNIT} DESTINATION lib/systemd/system)
  string(APPEND UNITS " ${UNIT}")
endforeach()
string(STRIP "${UNITS}" UNITS)

set(scripts_dir ${PROJECT_BINARY_DIR}/packaging/debian)
set(FLEET_GROUP_ID 2006)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${script}.in ${scripts_dir}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cinema content-delivery agent and tools (the VornTrel CLI)")
# Lines of at most 80 columns, as Debian's control files want them.
set(CPACK_PACKAGE_DESCRIPTION
    "One program with eleven commands that download Digital Cinema Packages in\n"
    "resumable chunks, verify them against their packing lists, ingest them into\n"
    "playback servers and upload them, and the site agents that run as systemd\n"
    "services.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # trel_<version>_<arch>.deb
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The shared libraries' packages come from dpkg-shlibdeps; the scripts need adduser (and
# deb-systemd-invoke of the essential init-system-helpers); path-finder runs dig.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bind9-dnsutils)
file(WRITE ${scripts_dir}/conffiles "/etc/trel/trel.env\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${scripts_dir}/postinst ${scripts_dir}/prerm
    ${scripts_dir}/postrm ${scripts_dir}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# cpack installs what is built; it does not build (scripts/package builds first).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
