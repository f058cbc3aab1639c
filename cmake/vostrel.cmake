# Test sources compiled on their own in the unity build (see CMakeLists.txt).
# A file whose helpers would clash with a batch neighbour's (bg, Fx, scalar…)
# keeps them in a namespace of its suite's own instead, since a source compiled
# alone parses GoogleTest and the support headers again. A new clash shows as
# "redefinition of '…::{anonymous}::X'" in a Unity/unity_N_cxx.cxx object:
# rename the helper or give the file a namespace of its own.
# These four stay alone because batched with test_api's other files they more
# than doubled its compile time (139 s of objects became 295 s).
set(VOSTREL_UNITY_ALONE
  tests/api/brokers/edge_test.cpp
  tests/api/brokers/worker_test.cpp
  tests/api/platform/migrations_test.cpp
  tests/api/platform/nodes_test.cpp)

# vostrel_library(<pkg> SOURCES ... DEPS ...): static library vostrel_<pkg>,
# headers included as "<pkg>/file.h" from src/.
function(vostrel_library pkg)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vostrel_${pkg} STATIC ${A_SOURCES})
  target_include_directories(vostrel_${pkg} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(vostrel_${pkg} PUBLIC ${A_DEPS})
endfunction()

# vostrel_program(<name> SOURCES ... DEPS ...): an installable program.
function(vostrel_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# vostrel_test(<name> SOURCES ... DEPS ... LABELS unit|db|media|e2e|browser [TIMEOUT s] [BINARY <bin>])
# One CTest test <name> that runs the tests defined in its SOURCES. Without
# BINARY they make the binary test_<name>; with BINARY they join test_<bin>,
# which several CTest tests share so that big libraries are linked once. Each
# CTest test runs in a process of its own (VOSTREL_TEST_GROUP names it; see
# tests/support/main.cpp), so `ctest -R <name>` and parallel runs work as with
# a binary per test.
function(vostrel_test name)
  cmake_parse_arguments(A "" "TIMEOUT;BINARY" "SOURCES;DEPS;LABELS" ${ARGN})
  if(A_BINARY)
    set(bin test_${A_BINARY})
  else()
    set(bin test_${name})
  endif()
  if(NOT TARGET ${bin})
    set(table ${PROJECT_BINARY_DIR}/gen/${bin}_groups.cpp)
    add_executable(${bin} ${table})
    target_link_libraries(${bin} PRIVATE vostrel_testmain GTest::gtest GTest::gmock)
    target_include_directories(${bin} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    set_target_properties(${bin} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    set_property(GLOBAL APPEND PROPERTY VOSTREL_TEST_BINARIES ${bin})
  endif()
  # `ninja test_<name>` still builds what the CTest test runs.
  if(NOT TARGET test_${name})
    add_custom_target(test_${name})
    add_dependencies(test_${name} ${bin})
  endif()
  set(rel "")
  foreach(s IN LISTS A_SOURCES)
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    target_sources(${bin} PRIVATE ${abs})
    file(RELATIVE_PATH r ${PROJECT_SOURCE_DIR} ${abs})
    if(r IN_LIST VOSTREL_UNITY_ALONE)
      set_source_files_properties(${abs} TARGET_DIRECTORY ${bin} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    list(APPEND rel ${r})
  endforeach()
  target_link_libraries(${bin} PRIVATE ${A_DEPS})
  list(JOIN rel ":" rel)
  set_property(GLOBAL APPEND PROPERTY VOSTREL_TEST_GROUPS_${bin} "  {\"${name}\", \"${rel}\"},\n")
  add_test(NAME ${name} COMMAND ${bin})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VOSTREL_TEST_GROUP=${name};VOSTREL_TEST_BIN=${PROJECT_BINARY_DIR}/bin;VOSTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# Writes each test binary's table of CTest tests (run once all folders are read).
function(_vostrel_test_tables)
  get_property(bins GLOBAL PROPERTY VOSTREL_TEST_BINARIES)
  foreach(bin IN LISTS bins)
    get_property(rows GLOBAL PROPERTY VOSTREL_TEST_GROUPS_${bin})
    string(REPLACE ";" "" rows "${rows}")
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/gen/${bin}_groups.cpp CONTENT
      "// generated: the CTest tests of ${bin}\n#include \"support/groups.h\"\nnamespace vostrel::testsupport {\nconst TestGroup kTestGroups[] = {\n${rows}  {nullptr, nullptr}};\n}\n")
  endforeach()
endfunction()
if(VOSTREL_TESTS)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _vostrel_test_tables)
endif()

# vostrel_embed(<target> <symbol> <dir>): compiles every file below <dir> into
# <target> as a read-only tree reachable through embed::Tree named <symbol>.
# The bytes go in with .incbin, so large trees cost no compile time.
function(vostrel_embed target symbol dir)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  list(SORT _files)
  set(out ${PROJECT_BINARY_DIR}/gen/embed_${symbol}.cpp)
  set(body "// generated: embedded tree ${symbol}\n#include \"base/embed.h\"\n#include <cstddef>\n")
  set(i 0)
  set(table "")
  foreach(f IN LISTS _files)
    set(abs ${dir}/${f})
    string(APPEND body "__asm__(\".section .rodata\\n.balign 16\\n.global vembed_${symbol}_${i}\\nvembed_${symbol}_${i}:\\n.incbin \\\"${abs}\\\"\\n.global vembed_${symbol}_${i}_end\\nvembed_${symbol}_${i}_end:\\n.byte 0\\n.previous\\n\");\n")
    string(APPEND body "extern \"C\" const unsigned char vembed_${symbol}_${i}[]; extern \"C\" const unsigned char vembed_${symbol}_${i}_end[];\n")
    string(APPEND table "  {\"${f}\", vembed_${symbol}_${i}, static_cast<std::size_t>(vembed_${symbol}_${i}_end - vembed_${symbol}_${i})},\n")
    math(EXPR i "${i}+1")
  endforeach()
  string(APPEND body "namespace {\nconst vostrel::embed::File files_${symbol}[] = {\n${table}  {nullptr, nullptr, 0}};\n}\n")
  string(APPEND body "namespace vostrel::embed {\nconst Tree& ${symbol}() { static const Tree t(files_${symbol}, ${i}); return t; }\n}\n")
  file(CONFIGURE OUTPUT ${out} CONTENT "${body}")
  set(_deps "")
  foreach(f IN LISTS _files)
    list(APPEND _deps ${dir}/${f})
  endforeach()
  # Compiled alone: it includes no headers to share, and its object must
  # depend on the embedded files.
  set_source_files_properties(${out} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS "${_deps}"
    SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${out})
endfunction()

# vostrel_fuzz(<name> CORPUS <dir> SOURCES ... DEPS ...): a libFuzzer target
# (clang, -DVOSTREL_FUZZ=ON), built by the fuzz_all target into build/fuzz.
# CORPUS is the committed seed folder (relative to the calling CMakeLists);
# its absolute path goes to fuzz_<name>.corpus beside the binary, where
# scripts/test finds it.
function(vostrel_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  get_filename_component(corpus "${A_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT A_CORPUS OR NOT IS_DIRECTORY "${corpus}")
    message(FATAL_ERROR "vostrel_fuzz(${name}): CORPUS must name a committed seed folder")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/fuzz_${name}.corpus "${corpus}\n")
  add_executable(fuzz_${name} ${A_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_all fuzz_${name})
endfunction()

# vostrel_test_code(<dir>): the tests' own code of <dir> (its test binaries and
# helper libraries) is compiled with VOSTREL_TEST_FLAGS, placed after the build
# type's and the sanitizers' flags so that they win.
function(vostrel_test_code dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${t} PRIVATE ${VOSTREL_TEST_FLAGS})
    endif()
  endforeach()
endfunction()

# vostrel_test_programs(<bin> <program>...): the tests of test binary <bin>
# start these programs, so `ninja <bin>` builds them too. Only the binary's
# link waits for them: a target dependency would also hold back compiling its
# objects, the largest of the build, until every program had linked, which left
# them running alone at the end of a clean build.
function(vostrel_test_programs bin)
  get_target_property(have ${bin} LINK_DEPENDS)
  foreach(p IN LISTS ARGN)
    if(NOT "$<TARGET_FILE:${p}>" IN_LIST have)
      set_property(TARGET ${bin} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${p}>)
      list(APPEND have "$<TARGET_FILE:${p}>")
    endif()
  endforeach()
endfunction()
