tavo_add_test(platform_log_test SOURCES platform_log_test.cpp LIBS tavoPlatform LABELS threads TIMEOUT 60)
