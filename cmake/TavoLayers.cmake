# The installable headers live together in include/tavo/, but each belongs to
# one layer of the stack. A target of a layer compiles against a tree that
# holds only its own and lower layers' headers (symlinks under
# <build>/layers/<layer>/tavo), so an include that runs upward fails to build.
set(TAVO_LAYERS platform callback request rsrc_info)
set(TAVO_HEADERS_platform tavo_export.h rapcm_types.h TavoLog.h TavoMessages.def TavoPaths.h)
set(TAVO_HEADERS_callback RapcmCallbackMsgs.h RapcmCallback.h RapcmCallbackProxy.h)
set(TAVO_HEADERS_request rapcm.h)
set(TAVO_HEADERS_rsrc_info rsrc_info.h)
# The headers a C program may include; the others are C++ only.
set(TAVO_C_HEADERS tavo_export.h rapcm_types.h RapcmCallbackMsgs.h rapcm.h rsrc_info.h)

set(TAVO_PUBLIC_HEADER_DIR ${PROJECT_SOURCE_DIR}/include/tavo)
set(TAVO_INSTALL_HEADERS)
set(staged)
foreach(layer ${TAVO_LAYERS})
  list(APPEND staged ${TAVO_HEADERS_${layer}})
  set(dir ${PROJECT_BINARY_DIR}/layers/${layer})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/tavo)
  foreach(h ${staged})
    file(CREATE_LINK ${TAVO_PUBLIC_HEADER_DIR}/${h} ${dir}/tavo/${h} SYMBOLIC)
  endforeach()
  set(TAVO_LAYER_INCLUDE_${layer} ${dir})
  foreach(h ${TAVO_HEADERS_${layer}})
    list(APPEND TAVO_INSTALL_HEADERS ${TAVO_PUBLIC_HEADER_DIR}/${h})
  endforeach()
endforeach()

# A header nobody placed in a layer would be installed but never checked.
file(GLOB present RELATIVE ${TAVO_PUBLIC_HEADER_DIR} CONFIGURE_DEPENDS ${TAVO_PUBLIC_HEADER_DIR}/*)
foreach(h ${present})
  if(NOT h IN_LIST staged)
    message(FATAL_ERROR "include/tavo/${h} belongs to no layer: add it to cmake/TavoLayers.cmake")
  endif()
endforeach()

# tavo_layer_includes(<target> <layer>): the target's own view of the public
# headers, plus the install tree's for consumers of an installed copy.
function(tavo_layer_includes target layer)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "OBJECT_LIBRARY" OR type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${TAVO_LAYER_INCLUDE_${layer}})
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${TAVO_LAYER_INCLUDE_${layer}}>
                                                $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endif()
endfunction()

# tavo_shared_library_link(<target> <version-script>): what every shipped
# library is linked with. --no-undefined makes a missing source a link error
# instead of a load-time one; clang's sanitizer runtimes are linked into
# executables only, so its sanitizer builds leave them unresolved on purpose.
function(tavo_shared_library_link target map)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1 LINK_DEPENDS ${map})
  if(TAVO_INSTALL_RPATH)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  if(NOT (TAVO_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# The internal headers are included by their path from the source root
# ("agent/AgentServer.h"). Each internal layer compiles against a view of the
# source root (symlinks under <build>/sources/<layer>) that holds its own and
# lower layers' folders only, so an include that runs upward fails to build
# there too. Lowest first.
set(TAVO_SOURCE_LAYERS plugin/platform plugin/callback plugin/request rsrc_info base agent sim runtime remote cli daemon python)
set(seen)
foreach(layer ${TAVO_SOURCE_LAYERS})
  list(APPEND seen ${layer})
  string(REPLACE "/" "_" name ${layer})
  set(dir ${PROJECT_BINARY_DIR}/sources/${name})
  file(REMOVE_RECURSE ${dir})
  foreach(d ${seen})
    get_filename_component(parent ${dir}/${d} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${d} ${dir}/${d} SYMBOLIC)
  endforeach()
  set(TAVO_SOURCE_VIEW_${name} ${dir})
endforeach()

# tavo_source_view(<target> <layer>): the target sees the internal headers of
# its layer (a folder of TAVO_SOURCE_LAYERS) and those below it.
function(tavo_source_view target layer)
  string(REPLACE "/" "_" name ${layer})
  if(NOT TAVO_SOURCE_VIEW_${name})
    message(FATAL_ERROR "${layer} is not a source layer")
  endif()
  target_include_directories(${target} PRIVATE ${TAVO_SOURCE_VIEW_${name}})
endfunction()
