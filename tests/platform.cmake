tavo_add_test(platform_log_test SOURCES platform_log_test.cpp LIBS tavoPlatform LABELS threads TIMEOUT 60)
# Each case logs in a child process of its own (the destination is chosen
# once per process); not threaded.
tavo_add_test(platform_journal_test SOURCES platform_journal_test.cpp LIBS tavoPlatform TIMEOUT 60)
target_compile_definitions(platform_journal_test PRIVATE TAVO_JOURNAL_CATALOG="${PROJECT_SOURCE_DIR}/system/tavo.catalog")
