# The Windows build: the platform pieces that build for the target today, and their GoogleTest suites,
# run through Wine by CTest (CMAKE_CROSSCOMPILING_EMULATOR of the toolchain file).
#
# Components: tw_base (errors, UTF-8, contexts and signals), tw_desktop (the Windows desktop and its
# user32 layer), tw_account_protect (the identity blob rules with the DPAPI protector), tw_setup_browser
# (the setup program's ShellExecuteW opener), tw_launcher_platform (the launcher's package names and state
# directory rules). The rest of the
# agent needs OpenSSL, libcurl, libnice and FFmpeg for the target and POSIX parts ported (docs/architecture.md).
find_package(Threads REQUIRED)

# Win32 headers: no min/max macros, and the Windows 10 API level (SetProcessDPIAware, job objects).
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)

set(src ${CMAKE_SOURCE_DIR}/src)
file(GLOB base_windows_srcs CONFIGURE_DEPENDS ${src}/base/windows/*.cpp)
# nlohmann/json is header-only: the test script links Debian's headers into the sysroot.
find_path(TW_NLOHMANN_INCLUDE nlohmann/json.hpp REQUIRED)
add_library(tw_base STATIC ${src}/base/error.cpp ${src}/base/utf8.cpp ${src}/base/context.cpp ${src}/base/sync.cpp
                           ${src}/base/base64.cpp ${src}/base/json.cpp ${src}/base/line_reader.cpp ${base_windows_srcs})
target_include_directories(tw_base PUBLIC ${TW_NLOHMANN_INCLUDE})
target_include_directories(tw_base PUBLIC ${src})
target_link_libraries(tw_base PUBLIC Threads::Threads)

file(GLOB desktop_srcs CONFIGURE_DEPENDS ${src}/desktop/windows/*.cpp ${src}/desktop/windows/win32/*.cpp)
add_library(tw_desktop STATIC ${src}/desktop/window_common.cpp ${desktop_srcs})
target_link_libraries(tw_desktop PUBLIC tw_base)

file(GLOB protect_srcs CONFIGURE_DEPENDS ${src}/account/windows/*.cpp)
add_library(tw_account_protect STATIC ${src}/account/protect.cpp ${protect_srcs})
target_link_libraries(tw_account_protect PUBLIC tw_base)

add_library(tw_setup_browser STATIC ${src}/setup/windows/browser_windows.cpp)
target_link_libraries(tw_setup_browser PUBLIC tw_base)

add_library(tw_launcher_platform STATIC ${src}/launcher/windows/platform_windows.cpp)
target_link_libraries(tw_launcher_platform PUBLIC tw_base)

if(TW_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  set(tests ${CMAKE_SOURCE_DIR}/tests)
  # Tests are listed when CTest runs (under Wine, in the prefix the test script prepared), not at build time.
  function(tw_windows_suite name)
    cmake_parse_arguments(T "" "LOCK" "SRCS;DEPS" ${ARGN})
    add_executable(${name} ${T_SRCS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(${name} PRIVATE ${tests})
    target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
    set(props TIMEOUT 120 LABELS windows)
    if(T_LOCK)
      list(APPEND props RESOURCE_LOCK ${T_LOCK})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endfunction()

  # The platform-independent base suites, as built for the target.
  tw_windows_suite(test_windows_base SRCS ${tests}/base/base64_test.cpp ${tests}/base/json_test.cpp
                   ${tests}/base/line_reader_test.cpp DEPS tw_base)

  # Input tests share one pointer and one focus: they run one at a time.
  file(GLOB desktop_tests CONFIGURE_DEPENDS ${tests}/windows/desktop_*_test.cpp)
  tw_windows_suite(test_windows_desktop SRCS ${tests}/desktop/windows_desktop_test.cpp ${desktop_tests}
                   DEPS tw_desktop user32 gdi32 LOCK display)
  # The job object test's stand-in worker.
  add_executable(sleep_helper ${tests}/windows/sleep_helper.cpp)
  set_target_properties(sleep_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The capture worker as the agent starts it.
  add_executable(capture_worker_helper ${tests}/windows/capture_worker_helper.cpp)
  set_target_properties(capture_worker_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(capture_worker_helper PRIVATE tw_desktop)
  # An application window in a process of its own.
  add_executable(window_helper ${tests}/windows/window_helper.cpp)
  set_target_properties(window_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_options(window_helper PRIVATE -municode)
  target_link_libraries(window_helper PRIVATE user32 gdi32)
  add_dependencies(test_windows_desktop sleep_helper capture_worker_helper window_helper)
  tw_windows_suite(test_windows_account SRCS ${tests}/windows/dpapi_test.cpp DEPS tw_account_protect)
  # The opener's target is a helper program beside the suite, never a browser.
  add_executable(browser_helper ${tests}/windows/browser_helper.cpp)
  set_target_properties(browser_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  tw_windows_suite(test_windows_setup SRCS ${tests}/windows/browser_test.cpp DEPS tw_setup_browser)
  add_dependencies(test_windows_setup browser_helper)
  tw_windows_suite(test_windows_launcher SRCS ${tests}/windows/launcher_platform_test.cpp DEPS tw_launcher_platform)
endif()
