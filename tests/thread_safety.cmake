# The lock analysis of the clang build (TAVO_THREAD_SAFETY) with the
# annotated mutex: each fault below must stop the build, the sound unit must
# pass. Run wherever clang is installed, whatever compiler builds the rest.
find_program(TAVO_CLANGXX clang++)
if(TAVO_CLANGXX)
  set(lock_unit ${CMAKE_CURRENT_SOURCE_DIR}/thread_safety/locks.cpp)
  string(REPLACE ";" " " lock_flags "${TAVO_THREAD_SAFETY_FLAGS}")
  # name | case in locks.cpp | what the analysis must say (empty: it builds)
  foreach(case "SoundUnitBuilds||"
               "GuardedReadWithoutLockFails|UNLOCKED_READ|reading variable 'item_' requires holding mutex 'mu_'"
               "ReadAfterEarlyUnlockFails|READ_AFTER_UNLOCK|reading variable 'item_' requires holding mutex 'mu_'"
               "WaitWithoutLockFails|WAIT_UNLOCKED|calling function 'wait' requires holding mutex 'mu_'"
               "LockOrderReversedFails|ORDER_REVERSED|mutex 'mu_' must be acquired before 'innerMu_'"
               "CallNeedingALockWithoutItFails|CALL_UNLOCKED|calling function 'bump' requires holding mutex 'innerMu_'")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 name)
    list(GET case 1 define)
    list(GET case 2 expect)
    add_test(NAME ThreadSafety.${name}
             COMMAND ${CMAKE_COMMAND} -DCXX=${TAVO_CLANGXX} "-DFLAGS=${lock_flags}" -DSRC=${PROJECT_SOURCE_DIR}
                     -DUNIT=${lock_unit} "-DCASE=${define}" "-DEXPECT=${expect}"
                     -P ${PROJECT_SOURCE_DIR}/cmake/ThreadSafetyCheck.cmake)
    set_tests_properties(ThreadSafety.${name} PROPERTIES TIMEOUT 60)
  endforeach()
endif()
