# Board event posting against a real HKB service in the test process. The
# posting code is hidden inside libtavoPlugin, so its sources are compiled in.
tavo_add_test(events_test
  SOURCES events_test.cpp
          ${PROJECT_SOURCE_DIR}/plugin/request/RapcmBoardEvents.cpp
          ${PROJECT_SOURCE_DIR}/plugin/request/RapcmQMAInterface.cpp
  LIBS tavoAgent tavoPlugin tavoPlatform
  LABELS threads TIMEOUT 60)
