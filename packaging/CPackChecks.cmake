# Read by cpack for each generator: a Debian package outside /usr would put its
# programs and units where Debian's tools do not look for them.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian package is made for the prefix /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr (this build has ${CPACK_PACKAGING_INSTALL_PREFIX})")
endif()
