# The Windows tray (included from tray/CMakeLists.txt for a Windows build): the Win32 view over
# kst_tray_core. The libraries always compile; the program and the tests link once the
# libraries they need are built for Windows (gshr, comn, uaconv, agentres, the file concern).
file(GLOB tray_win32_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tray_win32_*.cc)
list(FILTER tray_win32_src EXCLUDE REGEX "_test\\.cc$")
add_library(kst_tray_win32 STATIC ${tray_win32_src})
target_link_libraries(kst_tray_win32 PUBLIC kst_tray_core comctl32 comdlg32 shell32 user32 gdi32)
target_compile_definitions(kst_tray_win32 PUBLIC UNICODE _UNICODE)
set(tray_win32_needs kst_gshr kst_comn kst_uaconv agentres kst_platform_file)
set(tray_win32_missing)
foreach(t ${tray_win32_needs})
  if(NOT TARGET ${t})
    list(APPEND tray_win32_missing ${t})
  endif()
endforeach()
if(tray_win32_missing)
  message(STATUS "ksttray.exe and its tests wait for: ${tray_win32_missing}")
  return()
endif()
add_executable(kst_tray_core_tests ${CMAKE_CURRENT_LIST_DIR}/../tray_rules_test.cc)
target_link_libraries(kst_tray_core_tests PRIVATE kst_tray_core GTest::gtest_main)
kst_gtest(kst_tray_core_tests)
add_executable(ksttray WIN32 ${CMAKE_CURRENT_LIST_DIR}/ksttray_win32_main.cc)
target_link_libraries(ksttray PRIVATE kst_tray_win32 kst_build_info)
add_dependencies(ksttray agentres)
add_custom_command(TARGET ksttray POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:agentres> $<TARGET_FILE_DIR:ksttray>/)
# The view in-process: the list view, the status window, the controls, closing.
add_executable(kst_tray_win32_tests ${CMAKE_CURRENT_LIST_DIR}/tray_win32_test.cc)
target_link_libraries(kst_tray_win32_tests PRIVATE kst_tray_win32 GTest::gtest_main)
add_dependencies(kst_tray_win32_tests agentres)
target_compile_definitions(kst_tray_win32_tests PRIVATE KST_TEST_AGENTRES_DIR="$<TARGET_FILE_DIR:agentres>")
kst_gtest(kst_tray_win32_tests)
# The discovered cases skip without a display under Wine; this one runs them all under a
# virtual X display where xvfb-run is installed, in a Wine prefix of its own (a prefix's desktop
# keeps the display of the process that started it, so one started by a case without a display
# would make no windows for this one).
find_program(KST_XVFB_RUN xvfb-run)
if(KST_XVFB_RUN AND CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME TrayWin32Test.UnderAVirtualDisplay
    COMMAND ${KST_XVFB_RUN} -a ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:kst_tray_win32_tests>)
  set_tests_properties(TrayWin32Test.UnderAVirtualDisplay PROPERTIES LABELS kst_tray_win32_tests TIMEOUT 300
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix-display")
endif()
