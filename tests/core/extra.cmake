# The core's unit tests run against the remote-layer double
# (tests/support/qzcl_nfs_fake.*); *_sim_test.cpp files run the core on the
# real remote layer against the simulated appliance.
set(QZ_TEST_LIB_core stravo_below_remote)
# The double of the remote operations (and of the stream calls the core
# makes), linked whole into the core's unit tests only.
if(NOT TARGET qzcl_core_doubles)
  file(GLOB qzcl_core_double_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/qzcl_nfs_fake*.cpp)
  add_library(qzcl_core_doubles OBJECT ${qzcl_core_double_srcs})
  target_include_directories(qzcl_core_doubles PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${QZ_INCLUDE_DIRS})
  target_link_libraries(qzcl_core_doubles PRIVATE GTest::gtest ${QZ_DEP_LIBS})
  add_dependencies(qzcl_core_doubles stravo_internal)
endif()
set(QZ_TEST_EXTRA_LIBS_core qzcl_core_doubles)
