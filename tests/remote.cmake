# The remote agent: the host relay and the platform as two rapcm-agentd
# processes on loopback, certificates made at test time.
if(TARGET rapcm AND TARGET rapcm-agentd AND TARGET tavoRemote)
  tavo_add_test(remote_test SOURCES remote_test.cpp cli_process.cpp LIBS tavoRemote tavoPlugin quri nvpair util
    LABELS threads TIMEOUT 120)
  tavo_add_test(remote_metrics_test SOURCES remote_metrics_test.cpp cli_process.cpp LIBS tavoRemote util
    LABELS threads TIMEOUT 120)
  foreach(t remote_test remote_metrics_test)
    target_compile_definitions(${t} PRIVATE RAPCM_BIN="$<TARGET_FILE:rapcm>"
      RAPCM_AGENTD_BIN="$<TARGET_FILE:rapcm-agentd>"
      MAKE_TLS_CERTS="${PROJECT_SOURCE_DIR}/scripts/make-tls-certs")
    add_dependencies(${t} rapcm rapcm-agentd)
  endforeach()
endif()
if(TARGET tavoRemote)
  tavo_add_test(remote_replies_test SOURCES remote_replies_test.cpp LIBS tavoRemote)
  tavo_add_test(remote_link_test SOURCES remote_link_test.cpp cli_process.cpp LIBS tavoRemote util
    LABELS threads TIMEOUT 120)
  target_compile_definitions(remote_link_test PRIVATE MAKE_TLS_CERTS="${PROJECT_SOURCE_DIR}/scripts/make-tls-certs")
endif()
if(TARGET rapcm-agentd AND TARGET tavoRemote)
  tavo_add_test(remote_gate_test SOURCES remote_gate_test.cpp cli_process.cpp LIBS tavoRemote tavoPlugin quri nvpair util
    LABELS threads TIMEOUT 240)
  target_compile_definitions(remote_gate_test PRIVATE RAPCM_AGENTD_BIN="$<TARGET_FILE:rapcm-agentd>"
    MAKE_TLS_CERTS="${PROJECT_SOURCE_DIR}/scripts/make-tls-certs")
  add_dependencies(remote_gate_test rapcm-agentd)
endif()
