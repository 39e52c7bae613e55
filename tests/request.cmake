tavo_add_test(request_entry_test SOURCES request_entry_test.cpp
  LIBS tavoAgent tavoPlugin tavoPlatform LABELS threads TIMEOUT 120)
tavo_add_test(request_session_test SOURCES request_session_test.cpp
  LIBS tavoAgent tavoPlugin tavoPlatform LABELS threads TIMEOUT 120)
tavo_add_test(request_protocol_test SOURCES request_protocol_test.cpp
  LIBS tavoAgent tavoPlugin tavoPlatform LABELS threads TIMEOUT 120)
# Forks: its own executable, so no other test's threads exist at the fork.
tavo_add_test(request_fork_test SOURCES request_fork_test.cpp
  LIBS tavoAgent tavoPlugin tavoPlatform LABELS threads TIMEOUT 120)
