# Compiler settings shared by every target of the project.

# Results of the signal path are fixed bit for bit: no fused multiply-add,
# no reassociation, no machine-specific code generation.
add_compile_options(-ffp-contract=off -fno-fast-math)

# The sanitizer and fuzz builds also turn on the standard library's bounds checks, so that an
# index past the end of a vector or span aborts even where it lands inside other memory.
if(TALIQ_SANITIZE OR TALIQ_BUILD_FUZZ)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

if(TALIQ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TALIQ_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# taliq_warnings(<target>): the project's warning set, errors when TALIQ_WERROR is on.
function(taliq_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
                                           -Wshadow -Wnon-virtual-dtor -Wold-style-cast)
  if(TALIQ_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# taliq_test(<name> SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
function(taliq_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  taliq_warnings(${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # Real files from other tools live beside the checkout; tests skip when they are absent.
  target_compile_definitions(${name} PRIVATE TALIQ_SHARED_FIXTURES="${PROJECT_SOURCE_DIR}/../shared/fixtures")
  set(properties LABELS "${ARG_LABELS}")
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if("e2e" IN_LIST ARG_LABELS)
    # Window runs take turns, so that their bounded waits are not starved by each other's
    # software rendering.
    list(APPEND properties RESOURCE_LOCK x_display)
  endif()
  # Discovered when the tests run, not when they build: the window tests list themselves under
  # an X server, which `make run` on a machine without the test tools does not have.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()

# Clang (used for the libFuzzer targets) compiles libstdc++ 12's std::expected correctly from
# version 16 on, but still announces an older concepts level, which hides <expected>.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined -Wno-builtin-macro-redefined)
endif()

# The fuzz build instruments every library for coverage and memory errors; each fuzz target
# adds libFuzzer's main when it links.
if(TALIQ_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
