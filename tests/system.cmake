# The systemd units as systemd loads them: any complaint fails, since
# systemd-analyze ignores a bad line with only a message (man pages are
# checked where they are installed: the package test).
set(verify ${PROJECT_BINARY_DIR}/system/verify)
add_test(NAME Systemd.UnitsVerify COMMAND sh -c
  "out=$(systemd-analyze verify --man=no \"$@\" 2>&1); printf '%s' \"$out\"; [ -z \"$out\" ]" verify
  ${verify}/rapcm-agentd.service ${verify}/rapcm-agentd.socket ${verify}/rapcm-agentd-hkb.socket)
set_tests_properties(Systemd.UnitsVerify PROPERTIES TIMEOUT 60)

# The man pages as man reads them: groff's warnings are faults.
if(TAVO_MAN_PAGES)
  add_test(NAME ManPages.GroffClean COMMAND sh -c
    "out=$(for p in \"$@\"; do groff -man -ww -z \"$p\" 2>&1 | sed \"s|^|$p: |\"; done); printf '%s' \"$out\"; [ -z \"$out\" ]"
    groff ${TAVO_MAN_PAGES})
  set_tests_properties(ManPages.GroffClean PROPERTIES TIMEOUT 60)
endif()

# rapcm's bash completion, sourced and asked for a few command lines.
add_test(NAME Completion.Bash COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/completion/check-completion
  ${PROJECT_SOURCE_DIR}/completion/rapcm.bash $<TARGET_FILE:rapcm>)
set_tests_properties(Completion.Bash PROPERTIES TIMEOUT 120)

# The journal message catalogue as journalctl compiles it: one entry per
# catalogue message (the ids themselves are checked by platform_journal_test).
add_test(NAME Journal.CatalogueCompiles COMMAND sh -c
  "root=$(mktemp -d) && trap 'rm -rf \"$root\"' EXIT &&
   mkdir -p \"$root/usr/lib/systemd/catalog\" \"$root/var/lib/systemd/catalog\" &&
   cp \"$1\" \"$root/usr/lib/systemd/catalog/\" &&
   journalctl --root=\"$root\" --update-catalog &&
   entries=$(journalctl --root=\"$root\" --list-catalog | grep -c ' tavo: ') &&
   messages=$(grep -c '^TAVO_MSG(' \"$2\") &&
   echo \"$entries catalogue entries for $messages messages\" && [ \"$entries\" -eq \"$messages\" ]"
  catalogue ${PROJECT_SOURCE_DIR}/system/tavo.catalog ${PROJECT_SOURCE_DIR}/include/tavo/TavoMessages.def)
set_tests_properties(Journal.CatalogueCompiles PROPERTIES TIMEOUT 60)

# scripts/install-deps' edit of the apt sources, on fixtures of both forms.
add_test(NAME Scripts.InstallDepsEnablesContrib COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check-install-deps
  ${PROJECT_SOURCE_DIR}/scripts/install-deps)
set_tests_properties(Scripts.InstallDepsEnablesContrib PROPERTIES TIMEOUT 60)
