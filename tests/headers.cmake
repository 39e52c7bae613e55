# Each public header compiles on its own: one translation unit per header
# that includes nothing else, built into a small library.
set(public_headers RapcmCallbackMsgs.h RapcmPointerWord.h RapcmCallback.h RapcmCallbackProxy.h rapcm.h
                   TavoLog.h TavoPaths.h rsrc_info.h)
set(header_units)
foreach(h ${public_headers})
  string(MAKE_C_IDENTIFIER ${h} id)
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/header_${id}.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${h}\"\n")
  list(APPEND header_units ${unit})
endforeach()
add_library(public_headers_alone OBJECT ${header_units})
target_include_directories(public_headers_alone PRIVATE ${TAVO_PUBLIC_INCLUDES})
