# The Windows backend (included from platform/CMakeLists.txt for a Windows build). Concerns are
# added here as their win32/ sources are written; a concern missing from the list is not built
# for Windows yet (docs/platform-backend.md keeps the list).
set(KST_WIN32_CONCERNS syscall thread clock dylib registry sync process machine net endpoint service eventlog file)
# Tests not built for Windows, and why:
set(KST_WIN32_SKIP_TESTS)
# - registry_store_test.cc: the POSIX store's SQLite file, its locks and forked writers; the
#   Windows registry is the system's.
# - sync_named_test.cc: the POSIX named objects' files in the runtime directory and processes
#   made by fork; Windows names kernel objects (the cross-process cases want the process
#   concern for Windows, not built yet).
# - process_test.cc: children made from a constructor that reads argv, /proc, signals, POSIX
#   accounts. win32/process_start_test.cc starts, waits for and ends Windows children instead.
# - endpoint_socket_test.cc: the POSIX endpoints' socket files (a dead owner's file, a file of
#   another kind in the name's way, a listener's file taken over) and a close request from
#   another account made by fork and setuid. A Windows endpoint is a window and a pipe, which
#   end with their process; win32/endpoint_win32_test.cc tests the window, a request from a
#   second process and one from a client whose account cannot be known.
# - service_test.cc: the POSIX manager's notify socket, signals and sh.
#   win32/service_win32_test.cc installs, starts, asks, stops and removes a service of its own
#   helper through the service control manager, and sends controls between processes, instead.
# Cases that Wine cannot pass although Windows does: Wine keeps a key's values sorted by name,
# not in the order they were first set.
set(KST_TEST_EXCLUDE_kst_platform_registry_tests "RegistryTest.ValuesListInTheOrderTheyWereFirstSet")
# Machine facts that Windows takes from the system's settings, not from the environment: the
# time zone from the zone the system is set to (TZ rules are the POSIX C library's), the user's
# language from the interface language (not LC_ALL, LC_MESSAGES, LANG).
set(KST_TEST_EXCLUDE_kst_platform_machine_tests "MachineTimeZone.BiasesFollowWindowsSigns:MachineLanguage.LocaleVariablesInPosixOrder")
# Wine hands a pipe's server the client's process token whatever the client asks (an anonymous
# impersonation level, an anonymous thread token), so a client of another account cannot be
# made under Wine.
set(KST_TEST_EXCLUDE_kst_platform_endpoint_win32_tests "WinEndpointTest.ACloseFromAClientOfUnknownAccountIsRefused")
# Wine has no symbolic links (CreateSymbolicLinkW reports success and makes nothing, and
# mingw's std::filesystem cannot make them), so the links a tree removal must not follow
# cannot be set up.
set(KST_TEST_EXCLUDE_kst_platform_file_tests "FileTest.DeleteTreeStaysInsideTheTree")
# The registry is the system's on Windows: its writes do not pass through the call table.
set(KST_TEST_EXCLUDE_kst_platform_syscall_tests "SyscallFaultTest.FailedRegistryWriteChangesNothingAndTheNextOneWorks")
kst_concern_library(NAME kst_platform SRC_DIR ${CMAKE_CURRENT_LIST_DIR}
  CONCERNS ${KST_WIN32_CONCERNS} DEPS kst_common SKIP_TESTS ${KST_WIN32_SKIP_TESTS}
  SKIP_TEST_FILES registry_store_test.cc sync_named_test.cc process_test.cc endpoint_socket_test.cc
    service_test.cc)
# The typed values and the REG_SZ form, the command-line rules and the std::thread threads are
# portable, shared with the POSIX backend.
target_sources(kst_platform_registry PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../posix/registry_typed.cc)
target_sources(kst_platform_process PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../posix/process_cmdline.cc)
target_sources(kst_platform_thread PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../posix/thread_std.cc)
# The machine files' parsers and the network list's rules are plain text work.
target_sources(kst_platform_machine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../posix/machine_parse.cc)
target_sources(kst_platform_net PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../posix/net_rules.cc)
# The system libraries of each concern (sockets are closed by the one close in syscall).
target_link_libraries(kst_platform_syscall PUBLIC ws2_32)
target_link_libraries(kst_platform_machine PUBLIC wtsapi32 netapi32 advapi32)
target_link_libraries(kst_platform_net PUBLIC iphlpapi ws2_32)
target_link_libraries(kst_platform_service PUBLIC advapi32 kst_platform_process)
target_link_libraries(kst_platform_eventlog PUBLIC advapi32)
# The status a notification stands for is plain text work.
target_sources(kst_platform_service PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../posix/service_notify.cc)
# Files: the wildcard rule and the stream buffer are portable; access lists come from advapi32,
# and the folder locks keep their lock files in the runtime directory (sync).
target_sources(kst_platform_file PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../posix/file_wildcard.cc
  ${CMAKE_CURRENT_LIST_DIR}/../file_streambuf.cc)
target_link_libraries(kst_platform_file PUBLIC kst_platform_sync advapi32)
add_executable(kst_platform_process_win32_tests ${CMAKE_CURRENT_LIST_DIR}/process_start_test.cc)
target_link_libraries(kst_platform_process_win32_tests PRIVATE kst_platform GTest::gtest_main shell32)
kst_gtest(kst_platform_process_win32_tests)
add_executable(kst_platform_sync_win32_tests ${CMAKE_CURRENT_LIST_DIR}/sync_access_test.cc)
target_link_libraries(kst_platform_sync_win32_tests PRIVATE kst_platform GTest::gtest_main)
kst_gtest(kst_platform_sync_win32_tests)
add_executable(kst_platform_endpoint_win32_tests ${CMAKE_CURRENT_LIST_DIR}/endpoint_win32_test.cc)
target_link_libraries(kst_platform_endpoint_win32_tests PRIVATE kst_platform GTest::gtest_main)
kst_gtest(kst_platform_endpoint_win32_tests)
# The service manager's tests run a service of their own helper program.
add_executable(kst_test_service_helper ${CMAKE_CURRENT_LIST_DIR}/testdata/service_helper.cc)
target_link_libraries(kst_test_service_helper PRIVATE kst_platform)
add_executable(kst_platform_service_win32_tests ${CMAKE_CURRENT_LIST_DIR}/service_win32_test.cc)
target_link_libraries(kst_platform_service_win32_tests PRIVATE kst_platform GTest::gtest_main)
add_dependencies(kst_platform_service_win32_tests kst_test_service_helper)
target_compile_definitions(kst_platform_service_win32_tests PRIVATE
  KST_TEST_SERVICE_HELPER="$<TARGET_FILE:kst_test_service_helper>")
kst_gtest(kst_platform_service_win32_tests)
foreach(c ${KST_WIN32_CONCERNS})
  if(TARGET kst_platform_${c} AND NOT c STREQUAL syscall)
    target_link_libraries(kst_platform_${c} PUBLIC kst_platform_syscall)
  endif()
endforeach()

# The dynamic-library tests' sample DLLs; the one that needs another finds it beside itself.
if(TARGET kst_platform_dylib_tests)
  add_library(kst_test_dylib_sample SHARED ${CMAKE_CURRENT_SOURCE_DIR}/testdata/dylib_sample.c)
  add_library(kst_test_dylib_dep SHARED ${CMAKE_CURRENT_SOURCE_DIR}/testdata/dylib_dep.c)
  add_library(kst_test_dylib_needs_dep SHARED ${CMAKE_CURRENT_SOURCE_DIR}/testdata/dylib_needs_dep.c)
  target_link_libraries(kst_test_dylib_needs_dep PRIVATE kst_test_dylib_dep)
  # In a folder of their own: the program's folder is searched for dependencies too, so one
  # beside the test program would be found for the copy that is to miss it.
  set_target_properties(kst_test_dylib_sample kst_test_dylib_dep kst_test_dylib_needs_dep PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/testdata)
  add_dependencies(kst_platform_dylib_tests kst_test_dylib_sample kst_test_dylib_needs_dep)
  target_compile_definitions(kst_platform_dylib_tests PRIVATE
    KST_TEST_DYLIB_SAMPLE="$<TARGET_FILE:kst_test_dylib_sample>"
    KST_TEST_DYLIB_NEEDS_DEP="$<TARGET_FILE:kst_test_dylib_needs_dep>")
endif()
# The endpoints' close event is a sync object; the console user's number is the channel's.
if(TARGET kst_platform_endpoint)
  target_link_libraries(kst_platform_endpoint PUBLIC kst_platform_sync)
  target_link_libraries(kst_platform_machine PUBLIC kst_platform_endpoint)
endif()

# Directory access lists and the service manager's records (the installer and the tray).
include(${CMAKE_CURRENT_LIST_DIR}/backend_admin.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/backend_small.cmake)
