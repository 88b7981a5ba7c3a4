// The reboot offer the service asks the tray to show (libs/gshr/gshr_reboot.h): a count-down of
// the offer's seconds that answers "restart" when it runs out, or, for a negative time-out, a
// question that waits. Its buttons are 1 (restart now) and 2 (not now); its text control 1002
// shows the remaining seconds with "%d seconds." or, without a count-down, string 138.
// The answer is given once, through onAnswer, unless the offer was withdrawn first. GUI thread.
#pragma once
#include <cstdint>
#include <functional>

#include <QDialog>
#include <QTimer>

#include "tray/tray_commands.h"

class QLabel;

class TrayRebootDialog : public QDialog {
 public:
  using AnswerFn = std::function<void(uint32_t nId, int nAnswer)>;
  TrayRebootDialog(uint32_t nId, int32_t nTimeout, AnswerFn onAnswer);
  ~TrayRebootDialog() override;

  // One second passed: count down; at 0 the dialog ends with 1 (restart).
  void Tick();
  // Closes the dialog without an answer (another user interface answered).
  void Withdraw();

  uint32_t Id() const { return m_cd.nId; }
  int32_t Remaining() const { return m_cd.nRemaining; }
  bool CountsDown() const { return m_cd.bCounting; }
  QString Text() const;  // control 1002

 private:
  void ShowRemaining();
  void Answer(int nResult);

  TrayCountdown m_cd;
  AnswerFn m_onAnswer;
  QLabel* m_text = nullptr;
  QTimer m_timer;
};
