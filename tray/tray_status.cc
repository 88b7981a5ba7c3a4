/*
 * Builds the Qt status window in code and keeps it in step with the agent's state. The constructor
 * names each control "ctl" plus its number; Refresh and SetAdvanced later find the buttons by that
 * name through Button(), so the names link the parts. Clicks and the frame's close carry out
 * nothing here: they hand a control number to m_onCommand. The advanced buttons start hidden and
 * are toggled by the event filter on the status label.
 */
#include "tray/tray_status.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "libs/agentres/agentres.h"
#include "tray/tray_commands.h"
#include "tray/tray_loglist.h"
#include "tray/tray_res.h"

namespace {

// Black on green while the agent runs, black on red while it does not.
constexpr const char* kRunningStyle = "QLabel { background: #5cb85c; color: black; padding: 6px; }";
constexpr const char* kStoppedStyle = "QLabel { background: #e0524d; color: black; padding: 6px; }";

}  // namespace

TrayStatusWindow::TrayStatusWindow(std::function<void(int)> onCommand)
    : QWidget(nullptr, Qt::Window), m_onCommand(std::move(onCommand)) {
  setObjectName("dlg102");
  setWindowTitle(trayres_Text(AGENTRES_STR_TRAY_STATUS_TITLE));
  setWindowIcon(trayres_Icon(AGENTRES_ICON_MAIN));
  m_status = new QLabel(this);
  m_status->setObjectName("ctl1025");
  QFont f = m_status->font();
  f.setBold(true);
  m_status->setFont(f);
  // QLabel has no double-click signal, so the window watches the label's events itself in
  // eventFilter.
  m_status->installEventFilter(this);
  m_list = new QTreeWidget(this);
  m_list->setObjectName("ctl1024");
  traylog_SetUp(m_list);

  struct Def {
    int nControl;
    uint32_t nText;
  };
  const Def actions[] = {{3, AGENTRES_STR_TRAY_BTN_INFORMATION}, {4, AGENTRES_STR_TRAY_BTN_SEND_PROPS},
                         {6, AGENTRES_STR_TRAY_BTN_CHECK_IN},    {8, AGENTRES_STR_TRAY_BTN_ENFORCE},
                         {9, AGENTRES_STR_TRAY_BTN_SAVE_LOG}};
  const Def advanced[] = {{1021, AGENTRES_STR_TRAY_BTN_CLEAR_LOG}, {5, AGENTRES_STR_TRAY_BTN_START},
                          {7, AGENTRES_STR_TRAY_BTN_STOP}};
  auto make = [this](const Def& d) {
    auto* b = new QPushButton(trayres_Text(d.nText), this);
    b->setObjectName(QString("ctl%1").arg(d.nControl));
    // The number is captured by value because d refers to a table or temporary that is gone once
    // the constructor returns.
    connect(b, &QPushButton::clicked, this, [this, n = d.nControl] { m_onCommand(n); });
    return b;
  };
  auto* row1 = new QHBoxLayout;
  for (const Def& d : actions) row1->addWidget(make(d));
  row1->addStretch(1);
  auto* row2 = new QHBoxLayout;
  for (const Def& d : advanced) row2->addWidget(make(d));
  row2->addStretch(1);
  QPushButton* close = make({2, AGENTRES_STR_TRAY_BTN_CLOSE});
  close->setDefault(true);
  row2->addWidget(close);

  auto* all = new QVBoxLayout(this);
  all->addWidget(m_status);
  all->addWidget(m_list, 1);
  all->addLayout(row1);
  all->addLayout(row2);
  resize(720, 420);
  // These calls come after the last make(): they look buttons up by object name and use the result
  // directly, so each number they ask for needs its button by now.
  SetAdvanced(false);
  Refresh(false);
  Centre();
}

QPushButton* TrayStatusWindow::Button(int nControl) const {
  return findChild<QPushButton*>(QString("ctl%1").arg(nControl));
}

void TrayStatusWindow::Refresh(bool bRunning) {
  m_status->setText(trayres_Text(bRunning ? AGENTRES_STR_AGENT_RUNNING : AGENTRES_STR_AGENT_STOPPED));
  m_status->setStyleSheet(bRunning ? kRunningStyle : kStoppedStyle);
  for (int n : {TRAY_CTL_START, TRAY_CTL_SEND_PROPS, TRAY_CTL_CHECK_IN, TRAY_CTL_STOP, TRAY_CTL_ENFORCE})
    Button(n)->setEnabled(traycmd_ButtonEnabled(n, bRunning));
}

void TrayStatusWindow::SetAdvanced(bool bOn) {
  m_bAdvanced = bOn;
  for (int n : TRAY_ADVANCED_CONTROLS) Button(n)->setVisible(bOn);
}

// Centres on the area left free by panels. With a free area of 1920 by 1040 at the origin and a
// window of 720 by 420, the centres are (959, 519) and (359, 209), so the window moves to (600,
// 310).
void TrayStatusWindow::Centre() {
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void TrayStatusWindow::closeEvent(QCloseEvent* e) {
  // The frame's close acts as the close button; the owner hides the window or ends the program.
  e->ignore();
  m_onCommand(2);
}

bool TrayStatusWindow::eventFilter(QObject* watched, QEvent* e) {
  if (watched == m_status && e->type() == QEvent::MouseButtonDblClick) {
    auto* me = static_cast<QMouseEvent*>(e);
    if (me->button() == Qt::LeftButton && (me->modifiers() & Qt::ControlModifier)) {
      SetAdvanced(!m_bAdvanced);
      // True ends the event here, so the label does not also handle the double click.
      return true;
    }
  }
  return QWidget::eventFilter(watched, e);
}
