# The installed copy as its users meet it (tests/install/check-install):
# programs that find their libraries from any prefix, each public header
# compiling alone as C++ (and as C where it is C) against the install tree's
# include folder only, and a C consumer built through pkg-config and
# find_package(tavo).
string(REPLACE ";" " " c_headers "${TAVO_C_HEADERS}")
set(install_check_args --headers "${c_headers}")
if(TAVO_SANITIZE)
  list(APPEND install_check_args --no-run)
endif()
add_test(NAME Install.PrefixTree
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check-install ${install_check_args} --build ${PROJECT_BINARY_DIR})
set_tests_properties(Install.PrefixTree PROPERTIES TIMEOUT 240)

# The layer rule itself: against the platform's tree a unit that reaches for
# a header of the callback layer finds nothing, while the callback layer's
# own tree has it.
set(upward_unit ${CMAKE_CURRENT_BINARY_DIR}/layer_upward.cpp)
file(CONFIGURE OUTPUT ${upward_unit} CONTENT "#include <tavo/RapcmCallback.h>\n")
foreach(pair platform:missing callback:found)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 layer)
  list(GET pair 1 expect)
  add_test(NAME LayerRule.CallbackHeaderFrom_${layer}
           COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DDIR=${TAVO_LAYER_INCLUDE_${layer}}
                   -DUNIT=${upward_unit} -DHEADER=tavo/RapcmCallback.h -DEXPECT=${expect}
                   -P ${PROJECT_SOURCE_DIR}/cmake/LayerRuleCheck.cmake)
  set_tests_properties(LayerRule.CallbackHeaderFrom_${layer} PROPERTIES TIMEOUT 60)
endforeach()

# The same rule for the internal layers: the platform library's view of the
# source root has none of the agent side's folders, which the layers that
# build on it see.
set(internal_unit ${CMAKE_CURRENT_BINARY_DIR}/layer_internal.cpp)
file(CONFIGURE OUTPUT ${internal_unit} CONTENT "#include \"agent/AgentServer.h\"\n#include \"base/Files.h\"\n#include \"sim/SimAgent.h\"\n#include \"remote/TlsLink.h\"\n")
foreach(case plugin_platform:agent/AgentServer.h:missing plugin_platform:sim/SimAgent.h:missing
             plugin_platform:remote/TlsLink.h:missing base:agent/AgentServer.h:missing base:base/Files.h:found
             plugin_platform:base/Files.h:missing agent:sim/SimAgent.h:missing agent:remote/TlsLink.h:missing
             agent:agent/AgentServer.h:found remote:remote/TlsLink.h:found)
  string(REPLACE ":" ";" case ${case})
  list(GET case 0 layer)
  list(GET case 1 header)
  list(GET case 2 expect)
  string(MAKE_C_IDENTIFIER ${header} id)
  add_test(NAME LayerRule.Internal_${id}_From_${layer}
           COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DDIR=${TAVO_SOURCE_VIEW_${layer}}
                   -DUNIT=${internal_unit} -DHEADER=${header} -DEXPECT=${expect}
                   -P ${PROJECT_SOURCE_DIR}/cmake/LayerRuleCheck.cmake)
  set_tests_properties(LayerRule.Internal_${id}_From_${layer} PROPERTIES TIMEOUT 60)
endforeach()
