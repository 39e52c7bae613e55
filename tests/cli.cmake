# rapcm and rapcm-agentd run as separate processes, as an operator runs them.
if(TARGET rapcm AND TARGET rapcm-agentd AND TARGET tavoSim)
  find_package(nlohmann_json 3 REQUIRED)
  find_program(PROMTOOL_BIN promtool REQUIRED)
  find_program(PROMETHEUS_BIN prometheus REQUIRED)
  foreach(t cli_test cli_daemon_test cli_readme_test daemon_activation_test shared_root_test metrics_test
      cli_sessions_test read_only_group_test)
    set(labels threads)
    if(t STREQUAL shared_root_test OR t STREQUAL read_only_group_test)
      list(APPEND labels users)
    endif()
    tavo_add_test(${t} SOURCES ${t}.cpp cli_process.cpp LIBS nlohmann_json::nlohmann_json util
      LABELS ${labels} TIMEOUT 120)
    target_compile_definitions(${t} PRIVATE RAPCM_BIN="$<TARGET_FILE:rapcm>"
      RAPCM_AGENTD_BIN="$<TARGET_FILE:rapcm-agentd>" README_PATH="${PROJECT_SOURCE_DIR}/README.md"
      PROMTOOL_BIN="${PROMTOOL_BIN}" PROMETHEUS_BIN="${PROMETHEUS_BIN}")
    add_dependencies(${t} rapcm rapcm-agentd)
  endforeach()
endif()
