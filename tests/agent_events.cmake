# The agent's event queues for subscribers.
tavo_add_test(agent_events_test SOURCES agent_events_test.cpp LIBS tavoSim tavoAgent tavoPlugin tavoPlatform
  LABELS threads TIMEOUT 120)
