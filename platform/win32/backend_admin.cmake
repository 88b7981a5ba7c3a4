# The Windows backend's access lists (acl_win32.cc), service manager records (svcmgr_win32.cc)
# and instance lock (instance_win32.cc), each a concern library of kst_platform with its own
# Windows tests (instance_test.cc checks the POSIX lock file's mode), and the family
# (family_win32.cc) with the portable family_test.cc.
# acl_test.cc is POSIX only (ACL texts, modes, the sticky bit): win32/acl_win32_test.cc checks
# the Windows access lists (SDDL) instead.
foreach(c acl svcmgr instance)
  add_library(kst_platform_${c} STATIC ${CMAKE_CURRENT_LIST_DIR}/${c}_win32.cc)
  target_link_libraries(kst_platform_${c} PUBLIC kst_common kst_platform_syscall advapi32)
  target_link_libraries(kst_platform INTERFACE kst_platform_${c})
  add_executable(kst_platform_${c}_win32_tests ${CMAKE_CURRENT_LIST_DIR}/${c}_win32_test.cc)
  target_link_libraries(kst_platform_${c}_win32_tests PRIVATE kst_platform GTest::gtest_main)
  kst_gtest(kst_platform_${c}_win32_tests)
endforeach()
target_link_libraries(kst_platform_instance PUBLIC kst_platform_endpoint)
add_library(kst_platform_family STATIC ${CMAKE_CURRENT_LIST_DIR}/family_win32.cc)
target_link_libraries(kst_platform_family PUBLIC kst_common)
target_link_libraries(kst_platform INTERFACE kst_platform_family)
add_executable(kst_platform_family_tests ${CMAKE_SOURCE_DIR}/platform/family_test.cc)
target_link_libraries(kst_platform_family_tests PRIVATE kst_platform GTest::gtest_main)
kst_gtest(kst_platform_family_tests)
