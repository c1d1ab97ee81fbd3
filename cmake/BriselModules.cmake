# Helpers every module's CMakeLists.txt uses. Headers are included by their path from the project
# root ("platform/dispatch/Queue.h"), so every target gets the root on its include path.

# brisel_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(brisel_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  brisel_coroutines_without_ubsan(${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# In fuzz builds, clang 14 cannot put its undefined-behaviour checks on coroutine frames ("cannot
# represent a difference across sections"): sources with coroutines are built without them.
function(brisel_coroutines_without_ubsan)
  if(NOT BRISEL_FUZZ)
    return()
  endif()
  foreach(source ${ARGN})
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(EXISTS ${path})
      file(STRINGS ${path} awaits REGEX "co_await|co_return|co_yield" LIMIT_COUNT 1)
      if(awaits)
        set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=undefined)
      endif()
    endif()
  endforeach()
endfunction()

# brisel_tests(<target> LABEL <module> SOURCES ... [DEPS ...] [PROPERTIES ...])
# One GoogleTest program per module, its cases registered with CTest and labelled by module.
function(brisel_tests target)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
endfunction()

# brisel_benchmark(<target> SOURCES ... [DEPS ...]): built, never run as a test.
function(brisel_benchmark target)
  if(NOT BRISEL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# brisel_fuzzer(<target> SOURCES ... [DEPS ...]): a libFuzzer program when BRISEL_FUZZ is on (clang).
# The function it calls lives in a library and is also replayed over fuzz/inputs by the module's tests.
function(brisel_fuzzer target)
  if(NOT BRISEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  # scripts/fuzz runs every fuzzer with its module's saved inputs as the starting corpus.
  set_property(GLOBAL APPEND PROPERTY BRISEL_FUZZERS "${target}|${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# The list scripts/fuzz reads (one "target<TAB>module folder" a line) and a target that builds
# every fuzzer. Called once, after every module is added.
function(brisel_write_fuzzer_list)
  if(NOT BRISEL_FUZZ)
    return()
  endif()
  get_property(fuzzers GLOBAL PROPERTY BRISEL_FUZZERS)
  set(lines "")
  set(targets "")
  foreach(entry ${fuzzers})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 target)
    list(GET parts 1 folder)
    string(APPEND lines "${target}\t${folder}\n")
    list(APPEND targets ${target})
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${lines}")
  add_custom_target(fuzzers DEPENDS ${targets})
endfunction()

# Every folder of the layout that holds a CMakeLists.txt is a module (up to three levels deep, as in
# guest/linux/multiplexer). BRISEL_MODULES narrows the set.
function(brisel_add_modules)
  set(found "")
  foreach(area foundation platform hypervisor shared machine app TerminalKit helpers guest)
    file(GLOB candidates LIST_DIRECTORIES true
      "${PROJECT_SOURCE_DIR}/${area}" "${PROJECT_SOURCE_DIR}/${area}/*" "${PROJECT_SOURCE_DIR}/${area}/*/*")
    foreach(dir ${candidates})
      if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
        # A module's own tests/bench/fuzz folders are added by the module itself.
        if(rel MATCHES "/(tests|bench|fuzz)$")
          continue()
        endif()
        list(APPEND found ${rel})
      endif()
    endforeach()
  endforeach()
  list(SORT found)
  foreach(rel ${found})
    if(BRISEL_MODULES)
      list(FIND BRISEL_MODULES ${rel} index)
      if(index EQUAL -1)
        continue()
      endif()
    endif()
    add_subdirectory(${rel})
  endforeach()
endfunction()

# brisel_windows_guest_build(<name> SOURCES ...): a test per source that compiles it for ARM64
# Windows with clang, freestanding, against our own declarations only (LLP64, 16-bit wide
# characters, no exceptions or RTTI): what runs against the Windows model also builds for the guest.
function(brisel_windows_guest_build name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  find_program(BRISEL_CLANGXX NAMES clang++ clang++-14)
  foreach(source ${ARG_SOURCES})
    get_filename_component(stem ${source} NAME_WE)
    set(test WindowsGuestBuild.${name}.${stem})
    if(BRISEL_CLANGXX)
      add_test(NAME ${test}
        COMMAND ${BRISEL_CLANGXX} --target=aarch64-pc-windows-msvc -std=c++17 -ffreestanding -fno-exceptions
                -fno-rtti -nostdinc++ -Wall -Werror -I${PROJECT_SOURCE_DIR} -c ${CMAKE_CURRENT_SOURCE_DIR}/${source}
                -o ${CMAKE_CURRENT_BINARY_DIR}/${stem}.arm64.obj)
    else()
      add_test(NAME ${test} COMMAND ${CMAKE_COMMAND} -E echo "clang++ is not installed: the ARM64 Windows build is skipped")
      set_tests_properties(${test} PROPERTIES SKIP_REGULAR_EXPRESSION "is not installed")
    endif()
    set_tests_properties(${test} PROPERTIES LABELS windowsguest)
  endforeach()
endfunction()
