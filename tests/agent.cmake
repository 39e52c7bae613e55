# The agent server and the HKB service against hostile clients. The peer test
# forks before any thread exists, so it has an executable of its own.
tavo_add_test(agent_peer_test SOURCES agent_peer_test.cpp
  LIBS tavoAgent tavoPlugin tavoPlatform LABELS threads users TIMEOUT 120)
tavo_add_test(agent_hostile_test SOURCES agent_hostile_test.cpp
  LIBS tavoAgent tavoPlugin tavoPlatform LABELS threads TIMEOUT 120)
tavo_add_test(agent_metrics_test SOURCES agent_metrics_test.cpp
  LIBS tavoAgent tavoPlugin tavoPlatform TIMEOUT 60)
tavo_add_test(agent_holders_test SOURCES agent_holders_test.cpp
  LIBS tavoAgent tavoPlugin tavoPlatform TIMEOUT 60)
tavo_add_test(agent_listener_test SOURCES agent_listener_test.cpp
  LIBS tavoAgent tavoPlugin tavoPlatform LABELS threads TIMEOUT 120)
