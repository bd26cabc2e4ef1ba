# Installs the systemd unit with ExecStart naming the binary where this installation puts it
# (the unit in the source tree names /usr/sbin, the Debian package's place). Runs at install
# time, so `cmake --install --prefix ...` and the package staging both get the right path.
# The unit goes below the prefix like everything else; when that is not a directory systemd
# reads units from (/usr and /usr/local are, /opt/... is not), the installation says so and
# how to make systemd see it, instead of leaving a unit that `systemctl` never finds.
function(normal_dir var path)
  cmake_path(SET path NORMALIZE "${path}")
  string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
  set(${var} "${path}" PARENT_SCOPE)
endfunction()

normal_dir(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(READ "${QUILLMERE_UNIT_SOURCE}" unit)
string(REPLACE "ExecStart=/usr/sbin/quillmere-agent"
  "ExecStart=${CMAKE_INSTALL_PREFIX}/sbin/quillmere-agent" unit "${unit}")
set(staged "${QUILLMERE_UNIT_STAGING}/quillmere-agent.service")
file(WRITE "${staged}" "${unit}")
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${staged}")

string(REPLACE ":" ";" search_path "${QUILLMERE_UNIT_SEARCH_PATH}")
set(found FALSE)
foreach(dir IN LISTS search_path)
  normal_dir(dir "${dir}")
  if(dir STREQUAL unit_dir)
    set(found TRUE)
  endif()
endforeach()
if(NOT found)
  message(WARNING "quillmere-agent.service was installed to ${unit_dir}, which is not in "
    "systemd's unit search path: systemd will not find it there. Make it known with\n"
    "  systemctl link ${unit_dir}/quillmere-agent.service\n"
    "or install with a prefix whose lib/systemd/system systemd reads (/usr/local or /usr).")
endif()
