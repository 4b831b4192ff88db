# Install-time part of Packaging.cmake: writes the manual page with the
# program's installed path in its crontab example, compresses it and installs
# it. Expects HALDRIN_MAN_PAGE_IN, HALDRIN_MAN1_DIR, HALDRIN_UNIT_BINDIR,
# HALDRIN_SSHD_EXAMPLE_DIR, HALDRIN_GZIP and _stage from the install code
# before it.
file(READ "${HALDRIN_MAN_PAGE_IN}" _page)
# The source page names /usr/bin, where the package puts the program, and the
# package's documentation directory, where the sshd example goes.
string(REPLACE "/usr/bin/haldrin\\-client" "${HALDRIN_UNIT_BINDIR}/haldrin\\-client"
  _page "${_page}")
string(REPLACE "/usr/share/doc/haldrin\\-client/examples/sshd_config.d"
  "${HALDRIN_SSHD_EXAMPLE_DIR}" _page "${_page}")
file(WRITE "${_stage}/haldrin-client.1" "${_page}")
execute_process(COMMAND "${HALDRIN_GZIP}" -9n -c "${_stage}/haldrin-client.1"
  OUTPUT_FILE "${_stage}/haldrin-client.1.gz" RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "gzip of the manual page failed: ${_status}")
endif()
file(INSTALL DESTINATION "${HALDRIN_MAN1_DIR}" TYPE FILE FILES
  "${_stage}/haldrin-client.1.gz")
