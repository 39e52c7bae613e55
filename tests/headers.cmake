# Each public header compiles on its own, spelled as a consumer spells it:
# one translation unit per header that includes nothing else, against the
# public tree alone.
set(header_units)
foreach(h ${TAVO_INSTALL_HEADERS})
  get_filename_component(name ${h} NAME)
  if(name MATCHES "\\.h$")
    string(MAKE_C_IDENTIFIER ${name} id)
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/header_${id}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include <tavo/${name}>\n")
    list(APPEND header_units ${unit})
  endif()
endforeach()
add_library(public_headers_alone OBJECT ${header_units})
target_include_directories(public_headers_alone PRIVATE ${PROJECT_SOURCE_DIR}/include)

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
