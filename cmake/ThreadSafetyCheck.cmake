# cmake -DCXX=clang++ -DFLAGS=<flags, space-separated> -DSRC=<source root> -DUNIT=<file> -DCASE=<name or empty> -DEXPECT=<text or empty> -P ThreadSafetyCheck.cmake
# Compiles UNIT with the lock analysis as the clang build runs it. With
# EXPECT empty it must compile; else it must fail with EXPECT among the
# diagnostics.
separate_arguments(FLAGS UNIX_COMMAND "${FLAGS}")
set(defs)
if(CASE)
  set(defs -DTAVO_CASE_${CASE})
endif()
execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only ${FLAGS} ${defs} -I${SRC} ${UNIT}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT EXPECT)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "rejected: ${err}")
  endif()
  return()
endif()
if(rc EQUAL 0)
  message(FATAL_ERROR "accepted; expected: ${EXPECT}")
endif()
string(FIND "${err}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "rejected, but not with \"${EXPECT}\": ${err}")
endif()
