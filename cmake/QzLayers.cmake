# The library's layers. Each layer is one object target (qz_<layer>) over one
# or more folders of src/, and names the layers it may use: their include
# paths and usage requirements are all it gets. tests/check_layers.cmake
# holds every #include of src/ to the same table, so a header of a layer
# not named is caught even though all of src/ is one include root.
#
# qz_layer(<name> DIRS <folder>... [USES <layer>...]
#          [PUBLIC_LIBS <lib>...] [PRIVATE_LIBS <lib>...] [SOURCES <file>...])
set(QZ_INCLUDE_DIRS
    ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)

function(qz_layer name)
  cmake_parse_arguments(L "" "" "DIRS;USES;PUBLIC_LIBS;PRIVATE_LIBS;SOURCES" ${ARGN})
  set(srcs ${L_SOURCES})
  foreach(d IN LISTS L_DIRS)
    file(GLOB s CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/src/${d}/*.cpp ${CMAKE_SOURCE_DIR}/src/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  set(uses "")
  foreach(u IN LISTS L_USES)
    list(APPEND uses qz_${u})
  endforeach()
  # A layer with no sources yet still stands in the table (and in the
  # include check), so the layers above it can name it.
  if(NOT srcs)
    add_library(qz_${name} INTERFACE)
    target_include_directories(qz_${name} INTERFACE ${QZ_INCLUDE_DIRS})
    target_link_libraries(qz_${name} INTERFACE ${uses} ${L_PUBLIC_LIBS})
  else()
    add_library(qz_${name} OBJECT ${srcs})
    target_include_directories(qz_${name} PUBLIC ${QZ_INCLUDE_DIRS})
    target_link_libraries(qz_${name} PUBLIC ${uses} ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
    set_property(GLOBAL APPEND PROPERTY QZ_OBJECT_TARGETS qz_${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY QZ_LINK_LIBS ${L_PUBLIC_LIBS} ${L_PRIVATE_LIBS})
  # The table the include check reads: one line per folder.
  foreach(d IN LISTS L_DIRS)
    set_property(GLOBAL APPEND_STRING PROPERTY QZ_LAYER_TABLE
                 "${d}=${name}:${L_USES}\n")
  endforeach()
endfunction()

# Writes the folder table for tests/check_layers.cmake.
function(qz_write_layer_table file)
  get_property(t GLOBAL PROPERTY QZ_LAYER_TABLE)
  file(WRITE ${file} "${t}")
endfunction()
