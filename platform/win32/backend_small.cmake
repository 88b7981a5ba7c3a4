# The system code page's name (locale_win32.cc) and the session's input stamp (idle_win32.cc),
# each a concern library of kst_platform with the portable tests of its concern.
foreach(c locale idle)
  add_library(kst_platform_${c} STATIC ${CMAKE_CURRENT_LIST_DIR}/${c}_win32.cc)
  target_link_libraries(kst_platform_${c} PUBLIC kst_common)
  target_link_libraries(kst_platform INTERFACE kst_platform_${c})
  add_executable(kst_platform_${c}_tests ${CMAKE_SOURCE_DIR}/platform/${c}_test.cc)
  target_link_libraries(kst_platform_${c}_tests PRIVATE kst_platform GTest::gtest_main)
  kst_gtest(kst_platform_${c}_tests)
endforeach()
target_link_libraries(kst_platform_idle PUBLIC user32)
