# Where the service's files go for an install to PREFIX, and so what its units
# name. Read twice: when the build is configured (the build tree's copies of
# the units, for systemd-analyze) and when it is installed, with the prefix
# given then (cmake --install --prefix DIR), so that every file lands under
# the prefix of the install and the units name the files of that install.
#
# Needs CMAKE_INSTALL_BINDIR, CMAKE_INSTALL_SYSCONFDIR and
# ORVANE_SYSTEMD_UNITDIR, each relative to the prefix or absolute. As in
# GNUInstallDirs, the prefix /usr keeps its configuration in /etc (where the
# Debian packages have it); any other prefix has it in PREFIX/etc.
function(orvane_service_paths prefix)
  string(REGEX REPLACE "/+$" "" _prefix "${prefix}")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
    set(_etc "${CMAKE_INSTALL_SYSCONFDIR}")
  elseif(_prefix STREQUAL "/usr" AND CMAKE_INSTALL_SYSCONFDIR STREQUAL "etc")
    set(_etc "/etc")
  else()
    set(_etc "${_prefix}/${CMAKE_INSTALL_SYSCONFDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(_bin "${CMAKE_INSTALL_BINDIR}")
  else()
    set(_bin "${_prefix}/${CMAKE_INSTALL_BINDIR}")
  endif()
  if(IS_ABSOLUTE "${ORVANE_SYSTEMD_UNITDIR}")
    set(_units "${ORVANE_SYSTEMD_UNITDIR}")
  else()
    set(_units "${_prefix}/${ORVANE_SYSTEMD_UNITDIR}")
  endif()
  set(ORVANE_SERVICE_BINDIR "${_bin}" PARENT_SCOPE)
  set(ORVANE_SERVICE_CONFDIR "${_etc}/orvane" PARENT_SCOPE)
  set(ORVANE_SERVICE_CONFIG "${_etc}/orvane/bus.ini" PARENT_SCOPE)
  set(ORVANE_SERVICE_DEFAULTS_DIR "${_etc}/default" PARENT_SCOPE)
  set(ORVANE_SERVICE_DEFAULTS "${_etc}/default/orvane" PARENT_SCOPE)
  set(ORVANE_SERVICE_UNITDIR "${_units}" PARENT_SCOPE)
endfunction()
