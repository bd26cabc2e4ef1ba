# Installation: the agent (src/agent installs it), its systemd unit, manual page, examples,
# copyright and changelog in their usual places below the prefix; CPack turns the same rules
# into a Debian package that follows Debian's conventions (lintian finds no error in it).
include(GNUInstallDirs)

# The package version is the binary's version line's version (0.0.1-dev when the build sets
# none) in Debian's spelling: a "-suffix" marks a pre-release, which Debian writes "~suffix"
# so that it sorts before the release. The Debian revision 1 makes it a non-native package,
# whose packaging changelog is changelog.Debian.gz.
if(QUILLMERE_VERSION)
  set(quillmere_version_text "${QUILLMERE_VERSION}")
else()
  set(quillmere_version_text "0.0.1-dev")
endif()
string(REGEX REPLACE "^v" "" quillmere_deb_version "${quillmere_version_text}")
string(REPLACE "-" "~" quillmere_deb_version "${quillmere_deb_version}")
set(quillmere_deb_revision 1)
set(quillmere_deb_full_version "${quillmere_deb_version}-${quillmere_deb_revision}")
set(CPACK_PACKAGE_CONTACT "Quillmere agent maintainers <agent@quillmere.example>")

# Stripped as dh_strip strips: without the compilers' .comment notes either.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sbin/quillmere-agent\" COMMAND_ERROR_IS_FATAL ANY)
endif()")

# The unit, with ExecStart naming the binary below the prefix; the install script says so
# when systemd would not find the unit there.
pkg_get_variable(quillmere_unit_path systemd systemdsystemunitpath)
if(NOT quillmere_unit_path)
  # systemd's own list of the persistent unit directories, for a build host without it.
  set(quillmere_unit_path
    "/etc/systemd/system:/usr/local/lib/systemd/system:/usr/lib/systemd/system:/lib/systemd/system")
endif()
install(CODE "set(QUILLMERE_UNIT_SOURCE \"${PROJECT_SOURCE_DIR}/packaging/quillmere-agent.service\")
  set(QUILLMERE_UNIT_STAGING \"${CMAKE_BINARY_DIR}\")
  set(QUILLMERE_UNIT_SEARCH_PATH \"${quillmere_unit_path}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/packaging/install-unit.cmake)

# Compressed without a time stamp (gzip -n), so the same sources give the same files.
function(quillmere_gzip source target)
  get_filename_component(name "${source}" NAME)
  set(output ${CMAKE_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${source} ${output}
    DEPENDS ${source} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

quillmere_gzip(${PROJECT_SOURCE_DIR}/packaging/quillmere-agent.8 quillmere_manpage)
install(FILES ${CMAKE_BINARY_DIR}/quillmere-agent.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/agent.json.example packaging/quillmere-agent.default
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Debian's two files of every package's documentation directory: the copyright in the
# machine-readable format, and the packaging changelog, whose entry names this build's
# version and date (string(TIMESTAMP) honours SOURCE_DATE_EPOCH).
string(TIMESTAMP quillmere_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(QUILLMERE_COMMIT)
  set(quillmere_commit_text " (commit ${QUILLMERE_COMMIT})")
else()
  set(quillmere_commit_text "")
endif()
configure_file(packaging/deb/changelog.in ${CMAKE_BINARY_DIR}/changelog.Debian @ONLY)
quillmere_gzip(${CMAKE_BINARY_DIR}/changelog.Debian quillmere_changelog)
install(FILES packaging/deb/copyright ${CMAKE_BINARY_DIR}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere-agent)
set(CPACK_PACKAGE_VERSION "${quillmere_deb_version}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${quillmere_deb_revision})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "agent for centrally managed SSH access, host reports and log shipping")
# Lines of fewer than 80 columns (Debian's tools indent them by one), as an 80-column
# terminal shows them.
set(CPACK_PACKAGE_DESCRIPTION "Enrolls the host with a Quillmere management server,
reports it every cycle, keeps managed local accounts and sshd's trust in the
SSH user CA in line with the server (certificate-only login for the managed
group), and ships security-relevant log events from the journal and log files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# passwd: useradd, usermod, chage, groupadd. id (coreutils) and the maintainer scripts'
# deb-systemd-helper (init-system-helpers) are essential packages, which no package names.
# libsystemd is loaded at run time only, so the agent runs without it (journal reading then
# falls back to log files).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-server, libsystemd0, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
  ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
  ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
