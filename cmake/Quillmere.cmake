# quillmere_package(NAME [RECURSE] DEPS dep...): one static library per source directory, holding
# every .cpp file of the directory except main.cpp (with RECURSE, of its folders too). Headers
# are included as "pkg/file.h" relative to src/.
function(quillmere_package name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RECURSE" "" "DEPS")
  if(arg_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(quillmere_${name} STATIC ${sources})
  target_include_directories(quillmere_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quillmere_${name} PUBLIC ${arg_DEPS})
endfunction()
