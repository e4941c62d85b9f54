# Runs when installing (from cmake_install.cmake): the desktop entry, with the launcher named by
# its installed path, since a per-user ~/.local/bin is not on every desktop session's PATH.
set(_exec "${CMAKE_INSTALL_PREFIX}/${VELTO_BINDIR}/velto")
# Quoted in the entry; these would need escapes that launchers read differently.
if(_exec MATCHES "[\"`$\\%]")
  message(FATAL_ERROR "the desktop entry cannot name ${_exec}: it holds a quote, backquote, dollar, backslash or percent sign")
endif()
set(VELTO_DESKTOP_EXEC "\"${_exec}\"")
configure_file("${VELTO_DESKTOP_TEMPLATE}" "${VELTO_DESKTOP_FILE}" @ONLY)
if(IS_ABSOLUTE "${VELTO_DATADIR}")
  set(_applications "${VELTO_DATADIR}/applications")
else()
  set(_applications "${CMAKE_INSTALL_PREFIX}/${VELTO_DATADIR}/applications")
endif()
file(INSTALL DESTINATION "${_applications}" TYPE FILE FILES "${VELTO_DESKTOP_FILE}")
