# The runtime reaches no layer above through weak references: modules that
# start and end with it register their operations (runtime/qz_init_modules.h).
add_test(NAME runtime_no_weak_references
         COMMAND ${CMAKE_COMMAND} "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:qz_runtime>,|>" -DNM=${CMAKE_NM}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/runtime/check_no_weak.cmake)
set_tests_properties(runtime_no_weak_references PROPERTIES LABELS runtime TIMEOUT 60)
