# Installation of the libraries' development files (headers, pkg-config and
# CMake package files), the service configuration and the systemd units. The
# programs are installed by their own directories. The Debian packages
# (debian/) are made from these install rules:
#   packaging/build-package.sh          (dpkg-buildpackage in a scratch copy)
include(CMakePackageConfigHelpers)

# The units run the bus and the servers as this system user and group, which
# the package's maintainer scripts create.
set(ORVANE_SERVICE_USER "orvane")
set(ORVANE_SERVICE_GROUP "orvane")
set(ORVANE_SYSTEMD_UNITDIR "lib/systemd/system" CACHE PATH
    "Where the systemd units are installed: relative to the install prefix, or absolute (the Debian packages: /lib/systemd/system)")
# A build directory configured before the default was relative has the prefix
# of that time in it, which an install to another prefix would not follow.
if(ORVANE_SYSTEMD_UNITDIR STREQUAL "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  set_property(CACHE ORVANE_SYSTEMD_UNITDIR PROPERTY VALUE "lib/systemd/system")
endif()

set(ORVANE_SERVICE_RUNDIR "/run/orvane")
set(_pkg_src "${CMAKE_CURRENT_LIST_DIR}")
set(_pkg_out "${CMAKE_BINARY_DIR}/packaging")
# The paths of an install to the configured prefix; the install itself works
# them out again for the prefix it is given (below).
include("${_pkg_src}/ServicePaths.cmake")
orvane_service_paths("${CMAKE_INSTALL_PREFIX}")
configure_file("${_pkg_src}/ServicePaths.cmake" "${_pkg_out}/ServicePaths.cmake" COPYONLY)

# The service's configuration: its own header text, then the queues of the
# sample with the bus file in the runtime directory that the bus unit owns and
# a semaphore base key of its own, so that a bus made by hand from the sample
# never meets the service's bus.
file(READ "${PROJECT_SOURCE_DIR}/etc/bus.ini" _ini)
string(FIND "${_ini}" "[bus:shmem]" _at)
if(_at LESS 0)
  message(FATAL_ERROR "etc/bus.ini: no [bus:shmem] section")
endif()
string(SUBSTRING "${_ini}" ${_at} -1 _ini)
string(REGEX REPLACE "\nshmem_file=[^\n]*" "\nshmem_file=${ORVANE_SERVICE_RUNDIR}/bus.shm" _ini "${_ini}")
string(REGEX REPLACE "\nsem_key=[^\n]*" "\nsem_key=0x4F525300" _ini "${_ini}")
if(NOT _ini MATCHES "\nshmem_file=${ORVANE_SERVICE_RUNDIR}/bus.shm\n" OR NOT _ini MATCHES "\nsem_key=0x4F525300\n")
  message(FATAL_ERROR "etc/bus.ini: no shmem_file= or sem_key= line to set for the service")
endif()
file(READ "${_pkg_src}/bus.ini.head" _head)
file(WRITE "${_pkg_out}/bus.ini.tmp" "${_head}\n${_ini}")
configure_file("${_pkg_out}/bus.ini.tmp" "${_pkg_out}/bus.ini" COPYONLY)
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/etc/bus.ini" "${_pkg_src}/bus.ini.head")

# Every unit template in packaging/systemd is installed.
file(GLOB _unit_templates RELATIVE "${_pkg_src}/systemd" CONFIGURE_DEPENDS "${_pkg_src}/systemd/*.service.in")

# The configuration, the servers' settings (the log priority, which their
# units read from the defaults file) and the units go where the prefix of the
# install puts them, and the units are configured then, naming the programs
# and files of that install (as the .pc files below name its prefix).
set(_service_install "
  set(CMAKE_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(CMAKE_INSTALL_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(ORVANE_SYSTEMD_UNITDIR \"${ORVANE_SYSTEMD_UNITDIR}\")
  set(ORVANE_SERVICE_USER \"${ORVANE_SERVICE_USER}\")
  set(ORVANE_SERVICE_GROUP \"${ORVANE_SERVICE_GROUP}\")
  include(\"${_pkg_out}/ServicePaths.cmake\")
  orvane_service_paths(\"\${CMAKE_INSTALL_PREFIX}\")
  set(_orvane_mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL DESTINATION \"\${ORVANE_SERVICE_CONFDIR}\" TYPE FILE \${_orvane_mode}
       FILES \"${_pkg_out}/bus.ini\")
  file(INSTALL DESTINATION \"\${ORVANE_SERVICE_DEFAULTS_DIR}\" TYPE FILE \${_orvane_mode} RENAME orvane
       FILES \"${_pkg_src}/orvane.default\")")
foreach(_t IN LISTS _unit_templates)
  string(REGEX REPLACE "\\.in$" "" _u "${_t}")
  configure_file("${_pkg_src}/systemd/${_t}" "${_pkg_out}/systemd/${_t}" COPYONLY)
  string(APPEND _service_install "
  configure_file(\"${_pkg_out}/systemd/${_t}\" \"${_pkg_out}/install/${_u}\" @ONLY)
  file(INSTALL DESTINATION \"\${ORVANE_SERVICE_UNITDIR}\" TYPE FILE \${_orvane_mode}
       FILES \"${_pkg_out}/install/${_u}\")")
endforeach()
install(CODE "${_service_install}")

# The alert rules on the figures of orvane-busadm metrics, for Prometheus.
install(FILES "${_pkg_src}/prometheus/orvane-rules.yml" DESTINATION "${CMAKE_INSTALL_DATADIR}/orvane/prometheus")

# The manual pages are made and installed by man/CMakeLists.txt.

# The libraries and their CMake package: find_package(orvane) gives orvane::bus
# (the shared bus library) and orvane::common (the task framework, static).
if(TARGET orvane_bus_shared)
  set(_cmakedir "${CMAKE_INSTALL_LIBDIR}/cmake/orvane")
  # Two export sets: orvane::common names ACE's imported target, which a C
  # client of orvane::bus alone must not need (orvaneConfig.cmake reads the
  # second only when ACE is found).
  install(TARGETS orvane_bus_shared EXPORT orvaneBusTargets
          LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_COMPONENT Development
          INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  install(TARGETS orvane_common EXPORT orvaneCommonTargets
          ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
          INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  install(EXPORT orvaneBusTargets NAMESPACE orvane:: DESTINATION "${_cmakedir}")
  install(EXPORT orvaneCommonTargets NAMESPACE orvane:: DESTINATION "${_cmakedir}")
  configure_package_config_file("${_pkg_src}/orvaneConfig.cmake.in" "${_pkg_out}/orvaneConfig.cmake"
                                INSTALL_DESTINATION "${_cmakedir}")
  # 0.x releases keep their interface within one minor version.
  write_basic_package_version_file("${_pkg_out}/orvaneConfigVersion.cmake"
                                   COMPATIBILITY SameMinorVersion)
  install(FILES "${_pkg_out}/orvaneConfig.cmake" "${_pkg_out}/orvaneConfigVersion.cmake"
          DESTINATION "${_cmakedir}")
  # The .pc files name the prefix of the install itself: configured with
  # ORVANE_PC_PREFIX left as a placeholder, which the install fills with the
  # prefix it installs to (cmake --install --prefix DIR included).
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(_pcdir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  else()
    set(_pcdir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  endif()
  set(ORVANE_PC_PREFIX "@ORVANE_PC_PREFIX@")
  foreach(_pc orvane orvane-common)
    configure_file("${_pkg_src}/${_pc}.pc.in" "${_pkg_out}/${_pc}.pc.in" @ONLY)
    install(CODE "
      set(ORVANE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
      configure_file(\"${_pkg_out}/${_pc}.pc.in\" \"${_pkg_out}/install/${_pc}.pc\" @ONLY)
      file(INSTALL DESTINATION \"${_pcdir}\" TYPE FILE FILES \"${_pkg_out}/install/${_pc}.pc\")")
  endforeach()
endif()

# What a programmer gets from an install: the examples built against a
# temporary install through pkg-config and find_package, and run. Not in a
# sanitized build, whose library would need the sanitizer in every client.
if(ORVANE_TESTS AND TARGET orvane_bus_shared AND TARGET orvane-loadbalancer
   AND ORVANE_SANITIZE STREQUAL "")
  add_test(NAME packaging_install_clients
           COMMAND "${PROJECT_SOURCE_DIR}/packaging/check-install.sh" "${PROJECT_SOURCE_DIR}"
                   "${PROJECT_BINARY_DIR}")
  set_tests_properties(packaging_install_clients PROPERTIES TIMEOUT 300)
endif()

# The units as the checker sees them in the build tree: the same files with the
# programs of this build, which systemd-analyze requires to exist.
find_program(ORVANE_SYSTEMD_ANALYZE systemd-analyze)
if(ORVANE_TESTS AND ORVANE_SYSTEMD_ANALYZE)
  set(ORVANE_SERVICE_BINDIR "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  set(_verify "")
  foreach(_t IN LISTS _unit_templates)
    string(REGEX REPLACE "\\.in$" "" _u "${_t}")
    configure_file("${_pkg_src}/systemd/${_t}" "${_pkg_out}/verify/${_u}" @ONLY)
    list(APPEND _verify "${_pkg_out}/verify/${_u}")
  endforeach()
  # The manual pages the units name are not installed here (try-package.sh
  # checks them where they are).
  add_test(NAME packaging_units_verify COMMAND ${ORVANE_SYSTEMD_ANALYZE} verify --man=no ${_verify})
  # Warnings (an unknown key, say) leave the exit status 0 but name the unit.
  set_tests_properties(packaging_units_verify PROPERTIES FAIL_REGULAR_EXPRESSION
                       "orvane-[a-z]+\\.service:")
  # Every unit is sandboxed to an exposure of 2.0 or below (the threshold is
  # given in tenths).
  add_test(NAME packaging_units_security
           COMMAND ${ORVANE_SYSTEMD_ANALYZE} security --offline=yes --threshold=20 ${_verify})
  orvane_service_paths("${CMAKE_INSTALL_PREFIX}")
endif()

# The alert rules as Prometheus reads them, and their unit tests.
find_program(ORVANE_PROMTOOL promtool)
if(ORVANE_TESTS AND ORVANE_PROMTOOL)
  add_test(NAME packaging_prometheus_rules_check
           COMMAND ${ORVANE_PROMTOOL} check rules "${_pkg_src}/prometheus/orvane-rules.yml")
  add_test(NAME packaging_prometheus_rules_test
           COMMAND ${ORVANE_PROMTOOL} test rules orvane-rules.test.yml
           WORKING_DIRECTORY "${_pkg_src}/prometheus")
endif()
