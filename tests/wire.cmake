tavo_add_test(wire_framing_test SOURCES wire_framing_test.cpp LIBS tavoPlugin TIMEOUT 60)
tavo_add_test(wire_payload_test SOURCES wire_payload_test.cpp LIBS tavoPlugin TIMEOUT 60)
tavo_add_test(symbols_test SOURCES symbols_test.cpp LIBS ${CMAKE_DL_LIBS} TIMEOUT 30)
target_compile_definitions(symbols_test PRIVATE TAVO_PLUGIN_PATH="$<TARGET_FILE:tavoPlugin>"
  TAVO_PLATFORM_PATH="$<TARGET_FILE:tavoPlatform>")
add_dependencies(symbols_test tavoPlugin)
