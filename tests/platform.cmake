tavo_add_test(platform_log_test SOURCES platform_log_test.cpp LIBS tavoPlatform LABELS threads TIMEOUT 60)
# Replaces operator new for the whole executable: a program of its own.
tavo_add_test(platform_alloc_test SOURCES platform_alloc_test.cpp LIBS tavoPlatform LABELS threads TIMEOUT 120)
