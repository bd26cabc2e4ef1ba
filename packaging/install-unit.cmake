# Installs the systemd unit with ExecStart naming the binary where this installation puts it
# (the unit in the source tree names /usr/sbin, the Debian package's place). Runs at install
# time, so `cmake --install --prefix ...` and the package staging both get the right path.
set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(READ "${QUILLMERE_UNIT_SOURCE}" unit)
string(REPLACE "ExecStart=/usr/sbin/quillmere-agent"
  "ExecStart=${CMAKE_INSTALL_PREFIX}/sbin/quillmere-agent" unit "${unit}")
set(staged "${QUILLMERE_UNIT_STAGING}/quillmere-agent.service")
file(WRITE "${staged}" "${unit}")
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${staged}")
