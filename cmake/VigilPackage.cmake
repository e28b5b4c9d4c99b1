# The install layout and the Debian package.
#
# `cmake --install build --prefix P` puts the agent at P/bin/agent and the example
# configuration at P/etc/cfg.json, where the agent's default `-c` (program dir/../etc/cfg.json)
# finds it. Tests, benchmarks and the reference servers are build-only and have no install
# rules. The systemd unit belongs to the package only: it lives under /lib/systemd/system,
# outside any prefix, so it is a component that a plain install leaves out.
#
# The package: `cpack` in the build folder (scripts/package.sh) makes
# vigil-agent_<version>_<arch>.deb with the agent under /opt/vigil, the configuration as a
# conffile, the unit, maintainer scripts, and dependencies computed from the agent's shared
# libraries.
set(VIGIL_PACKAGE_PREFIX /opt/vigil)
# Installing and packaging take what is built and build nothing: scripts/package.sh builds
# the agent, and a test that packages this build must not start a build of every target.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(vigil_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(vigil_generated_dir ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS agent RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/etc/cfg.json DESTINATION etc)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/vigil-agent)

configure_file(${vigil_packaging_dir}/vigil-agent.service.in ${vigil_generated_dir}/vigil-agent.service @ONLY)
install(FILES ${vigil_generated_dir}/vigil-agent.service DESTINATION /lib/systemd/system COMPONENT systemd_unit
        EXCLUDE_FROM_ALL)

set(vigil_control_files)
foreach(script postinst prerm postrm)
  configure_file(${vigil_packaging_dir}/debian/${script}.in ${vigil_generated_dir}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
  list(APPEND vigil_control_files ${vigil_generated_dir}/${script})
endforeach()
file(WRITE ${vigil_generated_dir}/conffiles "${VIGIL_PACKAGE_PREFIX}/etc/cfg.json\n")
list(APPEND vigil_control_files ${vigil_generated_dir}/conffiles)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vigil-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "vigil host-monitoring agent")
set(CPACK_PACKAGE_DESCRIPTION "Collects host metrics (CPU, memory, load, network, disk I/O, filesystems, processes \
and ports, open files, TCP states, kernel-log matches) and delivers them over gRPC to transfer servers found through \
ZooKeeper.")
set(VIGIL_PACKAGE_MAINTAINER "vigil developers <vigil@localhost>" CACHE STRING "Maintainer field of the package")
set(CPACK_PACKAGE_CONTACT "${VIGIL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${VIGIL_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
# Everything of a plain install, and the unit.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
                                 "${PROJECT_BINARY_DIR};${PROJECT_NAME};systemd_unit;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The commands the collectors run (ss; ps, top and pgrep), beside the shared libraries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${vigil_control_files})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
