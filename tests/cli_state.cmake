# rapcm plan and apply as an operator runs them.
if(TARGET rapcm AND TARGET rapcm-agentd)
  find_package(nlohmann_json 3 REQUIRED)
  tavo_add_test(cli_state_test SOURCES cli_state_test.cpp cli_process.cpp LIBS nlohmann_json::nlohmann_json util
    TIMEOUT 120)
  target_compile_definitions(cli_state_test PRIVATE RAPCM_BIN="$<TARGET_FILE:rapcm>"
    RAPCM_AGENTD_BIN="$<TARGET_FILE:rapcm-agentd>")
  add_dependencies(cli_state_test rapcm rapcm-agentd)
endif()
