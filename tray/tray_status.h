// The status window (dialog 102): the log list (1024), the status text (1025) and the buttons
// 2 close, 3 information, 4 send properties, 6 check in, 8 enforce, 9 save the log and the
// advanced ones 1021 clear the log, 5 start and 7 stop the agent, shown after a double click
// with Ctrl held on the status text. Each control's object name is "ctl" and its number.
// Buttons and the frame's close report their number to onCommand; the owner acts. GUI thread.
#pragma once
#include <functional>

#include <QWidget>

class QLabel;
class QPushButton;
class QTreeWidget;

class TrayStatusWindow : public QWidget {
 public:
  explicit TrayStatusWindow(std::function<void(int nControl)> onCommand);

  // Status text and buttons for a running or a stopped agent.
  void Refresh(bool bRunning);
  void SetAdvanced(bool bOn);
  bool Advanced() const { return m_bAdvanced; }
  QTreeWidget* LogList() const { return m_list; }
  QPushButton* Button(int nControl) const;
  QLabel* StatusText() const { return m_status; }
  // Centres the window on the screen.
  void Centre();

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  std::function<void(int)> m_onCommand;
  QTreeWidget* m_list = nullptr;
  QLabel* m_status = nullptr;
  bool m_bAdvanced = false;
};
