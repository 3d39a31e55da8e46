# The API's unit tests stand on every layer but the client core, the remote
# operations and the deduplicating stream: the calls the API makes into
# those come from the double in tests/support/qzp_core_fake.*.
get_property(qz_api_unit_targets GLOBAL PROPERTY QZ_OBJECT_TARGETS)
set(qz_api_unit_objects "")
foreach(t IN LISTS qz_api_unit_targets)
  if(NOT t MATCHES "^qz_(remote|stream|core)$")
    list(APPEND qz_api_unit_objects $<TARGET_OBJECTS:${t}>)
  endif()
endforeach()
if(NOT TARGET stravo_api_unit)
  add_library(stravo_api_unit STATIC EXCLUDE_FROM_ALL ${qz_api_unit_objects})
  target_include_directories(stravo_api_unit PUBLIC ${QZ_INCLUDE_DIRS})
  target_link_libraries(stravo_api_unit PUBLIC ${QZ_DEP_LIBS})
endif()
set(QZ_TEST_LIB_api stravo_api_unit)
# Every API unit test links the double, referenced or not.
if(NOT TARGET qzp_core_fake_obj)
  add_library(qzp_core_fake_obj OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/support/qzp_core_fake.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/support/qzp_core_fake_paths.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/support/qzp_core_fake_copy.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/support/qzp_core_fake_meta.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/support/qzp_core_fake_info.cpp)
  target_include_directories(qzp_core_fake_obj PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${QZ_INCLUDE_DIRS})
  target_link_libraries(qzp_core_fake_obj PRIVATE GTest::gtest ${QZ_DEP_LIBS})
endif()
set(QZ_TEST_EXTRA_LIBS_api qzp_core_fake_obj)
