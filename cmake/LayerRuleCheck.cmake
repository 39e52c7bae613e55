# cmake -DCXX=... -DDIR=<layer tree> -DUNIT=<source> -DHEADER=<path in DIR> -DEXPECT=found|missing -P LayerRuleCheck.cmake
# Resolves UNIT's includes against DIR alone (no system folders, missing
# headers allowed) and checks whether HEADER came from DIR. A copy of the
# headers installed on the machine cannot stand in for the layer's tree.
execute_process(COMMAND ${CXX} -std=c++17 -M -MG -nostdinc -I${DIR} ${UNIT}
                OUTPUT_VARIABLE deps ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dependency scan failed: ${err}")
endif()
string(FIND "${deps}" "${DIR}/${HEADER}" at)
if(at EQUAL -1)
  set(got missing)
else()
  set(got found)
endif()
if(NOT got STREQUAL EXPECT)
  message(FATAL_ERROR "${HEADER} is ${got} in ${DIR}, expected ${EXPECT}")
endif()
