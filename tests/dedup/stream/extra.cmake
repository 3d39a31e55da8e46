# The stream's unit tests stand on the layers below the remote operations
# and meet the remote calls in the fake appliance of
# tests/support/qzcl_stream_remote_fake.h; the calls themselves are linked
# only into this folder's tests.
set(QZ_TEST_LIB_dedup/stream stravo_stream_unit)
# The remote layer's status table is the real one: the recovery procedure's
# answers go through it.
add_library(qzs_stream_calls OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/dedup/stream/qzcl_stream_remote_calls.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/support/qzcl_stream_remote_fake.cpp
            ${PROJECT_SOURCE_DIR}/src/remote/qzcl_nfs3_err.cpp)
target_include_directories(qzs_stream_calls PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${QZ_INCLUDE_DIRS})
target_link_libraries(qzs_stream_calls PRIVATE GTest::gtest PkgConfig::TIRPC)
add_dependencies(qzs_stream_calls stravo_internal)
# The stream's own objects are linked whole, ahead of the test doubles: the
# client core's doubles there also stand in for stream calls (for the core's
# tests) and must not be picked in place of the real ones.
set(QZ_TEST_EXTRA_LIBS_dedup/stream qzs_stream_calls qz_stream)
