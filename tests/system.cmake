# The systemd units as systemd loads them (man pages are checked where they
# are installed: the package test).
set(verify ${PROJECT_BINARY_DIR}/system/verify)
add_test(NAME Systemd.UnitsVerify COMMAND systemd-analyze verify --man=no
  ${verify}/rapcm-agentd.service ${verify}/rapcm-agentd.socket ${verify}/rapcm-agentd-hkb.socket)
set_tests_properties(Systemd.UnitsVerify PROPERTIES TIMEOUT 60)
