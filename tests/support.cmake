# The test support layer's own guarantees.
tavo_add_test(temp_root_test SOURCES temp_root_test.cpp TIMEOUT 30)
