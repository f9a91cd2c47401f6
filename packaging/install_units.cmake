# Writes the systemd units with the programs' installed paths and installs them. Runs at install
# time (see CMakeLists.txt), where CMAKE_INSTALL_PREFIX is the prefix given to `cmake --install`.
if(IS_ABSOLUTE "${TREVIK_SBINDIR_REL}")
  set(TREVIK_SBINDIR "${TREVIK_SBINDIR_REL}")
else()
  set(TREVIK_SBINDIR "${CMAKE_INSTALL_PREFIX}/${TREVIK_SBINDIR_REL}")
endif()
set(unitDir "${TREVIK_SYSTEMD_UNIT_DIR}")
if(unitDir STREQUAL "")
  set(unitDir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
file(READ "${TREVIK_UNIT_SOURCES}/sandbox.conf" TREVIK_SANDBOX)
string(STRIP "${TREVIK_SANDBOX}" TREVIK_SANDBOX)
foreach(unit trevik-db trevik-cron trevik-admin)
  configure_file("${TREVIK_UNIT_SOURCES}/${unit}.service.in" "${TREVIK_UNIT_WORK}/${unit}.service"
    @ONLY)
  file(INSTALL "${TREVIK_UNIT_WORK}/${unit}.service" DESTINATION "${unitDir}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
