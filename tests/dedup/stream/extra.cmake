# The stream's unit tests stand on the layers below the remote operations
# and meet the remote calls in the fake appliance of
# tests/support/qzcl_stream_remote_fake.h; the calls themselves are linked
# only into this folder's tests.
set(QZ_TEST_LIB_dedup/stream stravo_stream_unit)
add_library(qzs_stream_calls OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/dedup/stream/qzcl_stream_remote_calls.cpp)
target_include_directories(qzs_stream_calls PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${QZ_INCLUDE_DIRS})
target_link_libraries(qzs_stream_calls PRIVATE GTest::gtest PkgConfig::TIRPC)
add_dependencies(qzs_stream_calls stravo_internal)
set(QZ_TEST_EXTRA_LIBS_dedup/stream qzs_stream_calls)
