# The Windows backend's access lists (acl_win32.cc) and service manager records
# (svcmgr_win32.cc), each a concern library of kst_platform with its own Windows tests.
# acl_test.cc is POSIX only (ACL texts, modes, the sticky bit): win32/acl_win32_test.cc checks
# the Windows access lists (SDDL) instead.
foreach(c acl svcmgr)
  add_library(kst_platform_${c} STATIC ${CMAKE_CURRENT_LIST_DIR}/${c}_win32.cc)
  target_link_libraries(kst_platform_${c} PUBLIC kst_common kst_platform_syscall advapi32)
  target_link_libraries(kst_platform INTERFACE kst_platform_${c})
  add_executable(kst_platform_${c}_win32_tests ${CMAKE_CURRENT_LIST_DIR}/${c}_win32_test.cc)
  target_link_libraries(kst_platform_${c}_win32_tests PRIVATE kst_platform GTest::gtest_main)
  kst_gtest(kst_platform_${c}_win32_tests)
endforeach()
