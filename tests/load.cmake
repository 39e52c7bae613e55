# Load and fault tests of the callback channel: every session of every
# domain at once, and the agent side killed in the middle of a callback.
tavo_add_test(load_test SOURCES load_test.cpp LIBS tavoCallbackSeams tavoPlatform LABELS threads TIMEOUT 120)
tavo_add_test(load_fault_test SOURCES load_fault_test.cpp LIBS tavoAgent tavoCallbackSeams tavoPlatform
              LABELS threads TIMEOUT 120)
