# Installation of the libraries, the service configuration and the systemd
# units, and the Debian package (cpack -G DEB). The programs and headers are
# installed by their own directories.
#
# The package is made for the prefix /usr:
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF
#   cmake --build build-deb -j && (cd build-deb && cpack -G DEB)
include(GNUInstallDirs)

# The version is set once, by project() in the top CMakeLists.txt.
set(ORVANE_VERSION "${PROJECT_VERSION}")
set(ORVANE_SERVICE_USER "orvane" CACHE STRING "System user the bus and the servers run as")
set(ORVANE_SERVICE_GROUP "orvane" CACHE STRING "System group that shares the bus")

set(ORVANE_SERVICE_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(ORVANE_SERVICE_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/orvane")
set(ORVANE_SERVICE_CONFIG "${ORVANE_SERVICE_CONFDIR}/bus.ini")
set(ORVANE_SERVICE_UNITDIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
set(_pkg_src "${CMAKE_CURRENT_LIST_DIR}")
set(_pkg_out "${CMAKE_BINARY_DIR}/packaging")

# The service's configuration is the sample one with the bus file in the
# runtime directory that the bus unit owns, and a semaphore base key of its own
# so that a bus made by hand from the sample never meets the service's bus.
file(READ "${PROJECT_SOURCE_DIR}/etc/bus.ini" _ini)
string(REGEX REPLACE "\nshmem_file=[^\n]*" "\nshmem_file=/run/orvane/bus.shm" _ini "${_ini}")
string(REGEX REPLACE "\nsem_key=[^\n]*" "\nsem_key=0x4F525300" _ini "${_ini}")
string(REGEX REPLACE "\n; Create it with:[^\n]*" "\n; Created and deleted by orvane-bus.service." _ini "${_ini}")
if(NOT _ini MATCHES "\nshmem_file=/run/orvane/bus.shm\n" OR NOT _ini MATCHES "\nsem_key=0x4F525300\n")
  message(FATAL_ERROR "etc/bus.ini: no shmem_file= or sem_key= line to set for the service")
endif()
file(WRITE "${_pkg_out}/bus.ini.tmp" "${_ini}")
configure_file("${_pkg_out}/bus.ini.tmp" "${_pkg_out}/bus.ini" COPYONLY)
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/etc/bus.ini")

set(_units orvane-bus.service orvane-loadbalancer.service orvane-management.service)
foreach(_u IN LISTS _units)
  configure_file("${_pkg_src}/systemd/${_u}.in" "${_pkg_out}/systemd/${_u}" @ONLY)
endforeach()
foreach(_s postinst prerm postrm)
  configure_file("${_pkg_src}/debian/${_s}.in" "${_pkg_out}/debian/${_s}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE "${_pkg_out}/debian/conffiles" "${ORVANE_SERVICE_CONFIG}\n")
configure_file("${_pkg_src}/orvane.pc.in" "${_pkg_out}/orvane.pc" @ONLY)

install(TARGETS orvane_bus orvane_common ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES "${_pkg_out}/orvane.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES "${_pkg_out}/bus.ini" DESTINATION "${ORVANE_SERVICE_CONFDIR}")
foreach(_u IN LISTS _units)
  install(FILES "${_pkg_out}/systemd/${_u}" DESTINATION "${ORVANE_SERVICE_UNITDIR}")
endforeach()

# The units as the checker sees them in the build tree: the same files with the
# programs of this build, which systemd-analyze requires to exist.
find_program(ORVANE_SYSTEMD_ANALYZE systemd-analyze)
if(ORVANE_TESTS AND ORVANE_SYSTEMD_ANALYZE)
  set(ORVANE_SERVICE_BINDIR "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  foreach(_u IN LISTS _units)
    configure_file("${_pkg_src}/systemd/${_u}.in" "${_pkg_out}/verify/${_u}" @ONLY)
    list(APPEND _verify "${_pkg_out}/verify/${_u}")
  endforeach()
  add_test(NAME packaging_units_verify COMMAND ${ORVANE_SYSTEMD_ANALYZE} verify ${_verify})
  # Warnings (an unknown key, say) leave the exit status 0 but name the unit.
  set_tests_properties(packaging_units_verify PROPERTIES FAIL_REGULAR_EXPRESSION
                       "orvane-[a-z]+\\.service:")
  set(ORVANE_SERVICE_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
endif()

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "The Debian package needs -DCMAKE_INSTALL_PREFIX=/usr (now ${CMAKE_INSTALL_PREFIX})")
endif()

set(CPACK_PACKAGE_NAME "orvane")
set(CPACK_PACKAGE_VERSION "${ORVANE_VERSION}")
set(CPACK_PACKAGE_VENDOR "orvane")
set(CPACK_PACKAGE_CONTACT "orvane maintainers <orvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Message bus of one host and its load-balancer and management servers")
set(CPACK_PACKAGE_DESCRIPTION
    "A message bus for the processes of one Linux host (a memory-mapped file of named\n"
    "queues guarded by System V semaphores), the servers orvane-loadbalancer and\n"
    "orvane-management, the tools orvane-busadm and orvane-peer, the bus library with\n"
    "its headers, and systemd units that run the bus and both servers as the system\n"
    "user orvane.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Absolute destinations (/etc/orvane) go into the package, not onto this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libace-dev")
# dpkg-shlibdeps (dpkg-dev) gives the versioned libraries, ACE's among them;
# without it the ACE runtime is named by hand.
find_program(ORVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ORVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libace-7.0.8, adduser")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_pkg_out}/debian/postinst;${_pkg_out}/debian/prerm;${_pkg_out}/debian/postrm;${_pkg_out}/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE "${_pkg_src}/CPackChecks.cmake")
include(CPack)
