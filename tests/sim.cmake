# The simulated platform: state file and agent in process (the state tests
# fork, so they have an executable of their own), and the service end to end
# through the exported entry points.
tavo_add_test(sim_state_test SOURCES sim_state_test.cpp LIBS tavoSim LABELS threads TIMEOUT 120)
tavo_add_test(sim_agent_test SOURCES sim_agent_test.cpp LIBS tavoSim nvpair LABELS threads TIMEOUT 120)
tavo_add_test(sim_service_test SOURCES sim_service_test.cpp LIBS tavoSim LABELS threads TIMEOUT 120)
