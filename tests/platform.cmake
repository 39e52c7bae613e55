tavo_add_test(platform_log_test SOURCES platform_log_test.cpp LIBS tavoPlatform LABELS threads TIMEOUT 60)
# Replaces operator new for the whole executable: a program of its own.
tavo_add_test(platform_alloc_test SOURCES platform_alloc_test.cpp LIBS tavoPlatform LABELS threads TIMEOUT 120)
# Forks into a mount namespace of its own: a program of its own, so no other
# test's threads exist at the fork.
tavo_add_test(platform_syslog_test SOURCES platform_syslog_test.cpp LIBS tavoPlatform TIMEOUT 60)
# Each case logs in a child process of its own (the destination is chosen
# once per process); not threaded.
tavo_add_test(platform_journal_test SOURCES platform_journal_test.cpp LIBS tavoPlatform TIMEOUT 60)
target_compile_definitions(platform_journal_test PRIVATE TAVO_JOURNAL_CATALOG="${PROJECT_SOURCE_DIR}/system/tavo.catalog")
