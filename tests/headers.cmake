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

# The layer rule itself: a platform source that reaches for a header of the
# callback layer must not compile against the platform's tree, while the
# same unit compiles against the callback layer's own.
set(upward_unit ${CMAKE_CURRENT_BINARY_DIR}/layer_upward.cpp)
file(CONFIGURE OUTPUT ${upward_unit} CONTENT "#include <tavo/RapcmCallback.h>\n")
foreach(layer platform callback)
  add_test(NAME LayerRule.CallbackHeaderFrom_${layer}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only -I${TAVO_LAYER_INCLUDE_${layer}} ${upward_unit})
  set_tests_properties(LayerRule.CallbackHeaderFrom_${layer} PROPERTIES TIMEOUT 60)
endforeach()
set_tests_properties(LayerRule.CallbackHeaderFrom_platform PROPERTIES WILL_FAIL TRUE)
