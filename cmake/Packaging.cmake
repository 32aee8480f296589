# What `cmake --install` and `cpack -G DEB` put on a site: /usr/bin/trel, one systemd unit per
# long-running agent, the manual page and the bash completion made from the command table, and the
# maintainer scripts that create the agents' user. scripts/package builds the release package.
include(GNUInstallDirs)

install(TARGETS trel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/docs/trel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/docs/trel.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME trel)

# Per agent: its name (unit trel-<name>.service, settings /etc/trel/<name>.env), its command and
# what it does.
set(trel_agents
    manifest manifest "downloads the DCPs of the site's delivery manifest"
    ingest ingest "has the screens' servers ingest the DCPs of the ingest manifest"
    fleet-config FleetConfig "keeps the fleet configuration files current"
    discover discover "identifies the playback devices of the site network"
    inventory-agent inventory-agent "reports the appliance's hardware inventory"
    path-finder path-finder "probes the service's DNS names")
# The manifest agent's two flags are required; these defaults keep its unit startable as shipped.
set(trel_manifest_environment
    "Environment=\"TREL_FLAGS=-d /var/lib/trel/dcps -w /var/lib/trel/assets\"\n")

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
  string(REPLACE "-" "_" var ${AGENT})
  set(ENVIRONMENT_LINE "${trel_${var}_environment}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/trel-agent.service.in ${units_dir}/${UNIT} @ONLY)
  install(FILES ${units_dir}/${UNIT} DESTINATION lib/systemd/system)
  string(APPEND UNITS " ${UNIT}")
endforeach()
string(STRIP "${UNITS}" UNITS)

set(scripts_dir ${PROJECT_BINARY_DIR}/packaging/debian)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${script}.in ${scripts_dir}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The VornTrel CLI: cinema content-delivery agent")
set(CPACK_PACKAGE_DESCRIPTION
    "One program with eleven commands that download Digital Cinema Packages in resumable chunks, "
    "verify them against their packing lists, ingest them into playback servers and upload them, "
    "and the site agents that run as systemd services.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(TREL_PACKAGE_MAINTAINER "trel maintainers <maintainers@trel.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # trel_<version>_<arch>.deb
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The shared libraries' packages come from dpkg-shlibdeps; the scripts need adduser; path-finder
# runs dig.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bind9-dnsutils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${scripts_dir}/postinst ${scripts_dir}/prerm ${scripts_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# cpack installs what is built; it does not build (scripts/package builds first).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
