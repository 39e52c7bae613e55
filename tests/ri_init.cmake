tavo_add_test(ri_init_test SOURCES ri_init_test.cpp LIBS quri tavoAgent nvpair ${CMAKE_DL_LIBS}
  LABELS threads TIMEOUT 120)
target_compile_definitions(ri_init_test PRIVATE TAVO_QURI_PATH="$<TARGET_FILE:quri>")
