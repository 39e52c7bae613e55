# The desired state of rapcm plan/apply and tavo.plan/apply: the document,
# the plan and the run of its moves, on a table of boards.
if(TARGET rapcmCore)
  tavo_add_test(desired_state_test SOURCES desired_state_test.cpp LIBS rapcmCore TIMEOUT 60)
endif()
