# The systemd units as systemd loads them: any complaint fails, since
# systemd-analyze ignores a bad line with only a message (man pages are
# checked where they are installed: the package test).
set(verify ${PROJECT_BINARY_DIR}/system/verify)
add_test(NAME Systemd.UnitsVerify COMMAND sh -c
  "out=$(systemd-analyze verify --man=no \"$@\" 2>&1); printf '%s' \"$out\"; [ -z \"$out\" ]" verify
  ${verify}/rapcm-agentd.service ${verify}/rapcm-agentd.socket ${verify}/rapcm-agentd-hkb.socket)
set_tests_properties(Systemd.UnitsVerify PROPERTIES TIMEOUT 60)
