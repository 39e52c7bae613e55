# Board event posting against a real HKB service in the test process. The
# posting code is hidden inside libtavoPlugin, so the test links the same
# objects the library is built from.
tavo_add_test(events_test
  SOURCES events_test.cpp
  LIBS tavoBoardEvents tavoSession tavoAgent tavoPlugin tavoPlatform
  LABELS threads TIMEOUT 60)
