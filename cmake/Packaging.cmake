# Installs the manual page and the systemd units next to the program, and
# describes the Debian package that `cpack -G DEB` (the `package` target)
# builds from those install rules. Include it after the program's install().

include(GNUInstallDirs)

set(HALDRIN_DEB_MAINTAINER "haldrin-client maintainers <maintainers@haldrin.io>"
  CACHE STRING "Maintainer field of the Debian package and its changelog")
set(HALDRIN_DEB_RELEASE "1" CACHE STRING
  "Debian revision appended to the project version in the package version")
# Relative paths are taken under the install prefix, so `make install
# PREFIX=/usr/local` puts the units where systemd looks for local ones.
set(HALDRIN_SYSTEMD_SYSTEM_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the system units go (relative: under the install prefix)")
set(HALDRIN_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
  "Where the user units go (relative: under the install prefix)")

set(HALDRIN_DEB_VERSION "${PROJECT_VERSION}-${HALDRIN_DEB_RELEASE}")
set(HALDRIN_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(HALDRIN_GENERATED_DOC_DIR ${PROJECT_BINARY_DIR}/doc)

find_program(HALDRIN_GZIP gzip REQUIRED)

# gzip -9n: best compression and no name or time stamp in the header, so the
# same input always gives the same bytes (Debian policy for manual pages and
# changelogs).
function(haldrin_gzip_file input output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh ${HALDRIN_GZIP} ${input} ${output}
    DEPENDS ${input}
    COMMENT "Compressing ${output}"
    VERBATIM)
endfunction()

# Manual page. The page names the default key service; a build that changes
# that default gets a page that says so.
set(HALDRIN_MAN_SOURCE ${PROJECT_SOURCE_DIR}/doc/haldrin-client.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${HALDRIN_MAN_SOURCE})
file(READ ${HALDRIN_MAN_SOURCE} _haldrin_man)
string(REPLACE "https://api.haldrin.io/" "${HALDRIN_DEFAULT_API_URL}"
  _haldrin_man "${_haldrin_man}")
file(CONFIGURE OUTPUT ${HALDRIN_GENERATED_DOC_DIR}/haldrin-client.1.in
  CONTENT "${_haldrin_man}")
unset(_haldrin_man)

# Debian changelog, required in every binary package (and only there).
configure_file(${HALDRIN_PACKAGING_DIR}/debian/changelog.in
  ${HALDRIN_GENERATED_DOC_DIR}/changelog.Debian @ONLY)
haldrin_gzip_file(${HALDRIN_GENERATED_DOC_DIR}/changelog.Debian
                  ${HALDRIN_GENERATED_DOC_DIR}/changelog.Debian.gz)

add_custom_target(haldrin-docs ALL DEPENDS
  ${HALDRIN_GENERATED_DOC_DIR}/changelog.Debian.gz)

# Files that only a Debian package carries: the component is left out of
# `cmake --install` and `make install`, and CPack installs it beside the rest
# (CPACK_INSTALL_CMAKE_PROJECTS below).
install(FILES ${HALDRIN_GENERATED_DOC_DIR}/changelog.Debian.gz
              ${HALDRIN_PACKAGING_DIR}/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${HALDRIN_PACKAGING_DIR}/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME haldrin-client
  COMPONENT debian EXCLUDE_FROM_ALL)

# The sshd drop-in that names the published key lists in AuthorizedKeysFile.
# It is documentation, never configuration: an active drop-in overrides the
# AuthorizedKeysFile of the main sshd_config, so the administrator decides
# whether and how to add it (see "PUBLISHED KEY LISTS" in the manual page).
set(HALDRIN_SSHD_EXAMPLE_DIR ${CMAKE_INSTALL_DOCDIR}/examples/sshd_config.d)
install(FILES ${HALDRIN_PACKAGING_DIR}/sshd/haldrin-client.conf
  DESTINATION ${HALDRIN_SSHD_EXAMPLE_DIR})

# Enrolling a server from its first boot: a cloud-config that writes the
# account's user key as the register unit's credential and enables the
# account's units.
install(FILES ${PROJECT_SOURCE_DIR}/examples/cloud-init.yaml
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Watching many servers: Prometheus alerts on what node_exporter's systemd
# collector says of each host's sync units.
install(FILES ${PROJECT_SOURCE_DIR}/examples/prometheus/haldrin-client.rules.yml
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/prometheus)

# systemd units and the manual page. ExecStart and the page's crontab line
# need the program's absolute path, and that is only known when installing:
# `cmake --install --prefix` and CPack both choose the prefix then. So they
# are written at install time, into a directory of the build tree kept apart
# for each prefix (an install and a package build may run at once), and
# installed from there. gzip -9n as above.
function(haldrin_install_dir_expression out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
haldrin_install_dir_expression(_haldrin_bindir "${CMAKE_INSTALL_BINDIR}")
haldrin_install_dir_expression(_haldrin_user_dir "${HALDRIN_SYSTEMD_USER_UNIT_DIR}")
haldrin_install_dir_expression(_haldrin_system_dir "${HALDRIN_SYSTEMD_SYSTEM_UNIT_DIR}")
haldrin_install_dir_expression(_haldrin_man1_dir "${CMAKE_INSTALL_MANDIR}/man1")
haldrin_install_dir_expression(_haldrin_sshd_example_dir "${HALDRIN_SSHD_EXAMPLE_DIR}")
set(_haldrin_units ${HALDRIN_PACKAGING_DIR}/systemd)
install(CODE "
  set(HALDRIN_UNIT_BINDIR \"${_haldrin_bindir}\")
  string(MD5 _prefix_hash \"\${CMAKE_INSTALL_PREFIX}\")
  set(_stage \"${PROJECT_BINARY_DIR}/packaging/systemd/\${_prefix_hash}\")
  foreach(_unit haldrin-client-sync.service haldrin-client-sync@.service
                haldrin-client-register@.service)
    configure_file(\"${_haldrin_units}/\${_unit}.in\" \"\${_stage}/\${_unit}\" @ONLY)
  endforeach()
  file(INSTALL DESTINATION \"${_haldrin_user_dir}\" TYPE FILE FILES
    \"\${_stage}/haldrin-client-sync.service\"
    \"${_haldrin_units}/haldrin-client-sync.timer\")
  file(INSTALL DESTINATION \"${_haldrin_system_dir}\" TYPE FILE FILES
    \"\${_stage}/haldrin-client-sync@.service\"
    \"\${_stage}/haldrin-client-register@.service\"
    \"${_haldrin_units}/haldrin-client-sync@.timer\")
  set(HALDRIN_MAN_PAGE_IN \"${HALDRIN_GENERATED_DOC_DIR}/haldrin-client.1.in\")
  set(HALDRIN_MAN1_DIR \"${_haldrin_man1_dir}\")
  set(HALDRIN_SSHD_EXAMPLE_DIR \"${_haldrin_sshd_example_dir}\")
  set(HALDRIN_GZIP \"${HALDRIN_GZIP}\")
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallManPage.cmake)
unset(_haldrin_bindir)
unset(_haldrin_user_dir)
unset(_haldrin_system_dir)
unset(_haldrin_man1_dir)
unset(_haldrin_sshd_example_dir)
unset(_haldrin_units)

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME haldrin-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "haldrin-client")
set(CPACK_PACKAGE_CONTACT "${HALDRIN_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "keep SSH authorized_keys in step with a Haldrin key service account")
set(CPACK_PACKAGE_DESCRIPTION [=[
haldrin-client keeps a server's SSH authorized_keys file in step with the
public keys that an account holds on the Haldrin key service. The server is
registered once under the account's user key; a systemd timer then runs
`haldrin-client sync` every five minutes, which fetches the keys over HTTPS
and merges them into authorized_keys.
.
The file only ever grows by new keys and is replaced atomically and durably,
keeping its permission bits and owner. The package ships a user timer
(haldrin-client-sync.timer) and a per-account system timer
(haldrin-client-sync@ACCOUNT.timer).
.
With `sync --publish`, the system timer can instead keep a list of exactly
the account's current keys under /var/lib/haldrin-client/keys, which sshd
reads itself; an sshd drop-in for it comes among the examples.]=])
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_NAME haldrin-client)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${HALDRIN_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALDRIN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the shared libraries the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The system trust store that HTTPS verification uses by default.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssh-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The maintainer scripts: postrm removes the published key lists on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${HALDRIN_PACKAGING_DIR}/debian/postrm)
# One package: what `make install` installs, plus the Debian-only files.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")
include(CPack)
