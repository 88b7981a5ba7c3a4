/*
 * Fills a SetupUi record with callbacks that print progress and errors and ask questions on the
 * terminal. One mutex covers them all, so lines from different threads do not mix.
 */
#include "tools/kstsetup/setup_ui.h"

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "common/text.h"

const wchar_t* setup_StepLabel(int step) {
  switch (step) {
    case 1: return L"Removing the installed agent";
    case 2: return L"Copying the agent's files";
    case 3: return L"Registering and starting the agent";
  }
  return L"";
}

SetupUi setup_TerminalUi() {
  // Static because the callbacks use it after this function has returned.
  static std::mutex m;
  SetupUi ui;
  ui.pfnStep = [](int step, bool bStart) {
    std::lock_guard<std::mutex> l(m);
    std::cout << "kstsetup: step " << step << "/3 " << (bStart ? "started" : "done") << ": "
              << text_WideToUtf8(setup_StepLabel(step)) << std::endl;
  };
  ui.pfnSkip = [](int step) {
    std::lock_guard<std::mutex> l(m);
    std::cout << "kstsetup: step " << step << "/3 skipped: " << text_WideToUtf8(setup_StepLabel(step)) << std::endl;
  };
  ui.pfnError = [](const std::wstring& text) {
    std::lock_guard<std::mutex> l(m);
    std::cerr << "kstsetup: " << text_WideToUtf8(text) << std::endl;
  };
  ui.pfnAsk = [](const std::wstring& text) {
    // The lock is held until the answer is read, so no progress line can break into the prompt.
    std::lock_guard<std::mutex> l(m);
    std::cout << "kstsetup: " << text_WideToUtf8(text) << " [y/N] " << std::flush;
    std::string answer;
    // End of input means no, so a run with standard input on /dev/null agrees to nothing.
    if (!std::getline(std::cin, answer)) {
      std::cout << std::endl;
      return false;
    }
    std::string_view a = text_Trim(std::string_view(answer));
    return a == "y" || a == "Y" || a == "yes" || a == "Yes" || a == "YES";
  };
  return ui;
}
