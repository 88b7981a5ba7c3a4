/*
 * Builds the reboot question and makes sure it is answered at most once. The buttons, a closed
 * frame and the timer's last tick all lead to Answer, while Withdraw ends the dialog without
 * calling back. The shared state is m_cd: whichever path finishes it first wins, and later calls
 * do nothing.
 */
#include "tray/tray_reboot.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "libs/agentres/agentres.h"
#include "tray/tray_res.h"

TrayRebootDialog::TrayRebootDialog(uint32_t nId, int32_t nTimeout, AnswerFn onAnswer)
    : QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint),
      m_cd(traycd_Start(nId, nTimeout)),
      m_onAnswer(std::move(onAnswer)) {
  setObjectName("dlg101");
  setWindowTitle(trayres_Text(AGENTRES_STR_TRAY_REBOOT_TITLE));
  setWindowIcon(trayres_Icon(AGENTRES_ICON_MAIN));
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(40, 40));
  auto* lead = new QLabel(trayres_Text(AGENTRES_STR_TRAY_REBOOT_LEAD), this);
  lead->setWordWrap(true);
  lead->setVisible(m_cd.bCounting);
  m_text = new QLabel(this);
  m_text->setObjectName("ctl1002");
  m_text->setWordWrap(true);
  QFont f = m_text->font();
  f.setBold(m_cd.bCounting);
  m_text->setFont(f);
  auto* restart = new QPushButton(trayres_Text(AGENTRES_STR_TRAY_BTN_RESTART_NOW), this);
  restart->setObjectName("ctl1");
  auto* notNow = new QPushButton(trayres_Text(AGENTRES_STR_TRAY_BTN_NOT_NOW), this);
  notNow->setObjectName("ctl2");
  connect(restart, &QPushButton::clicked, this, [this] { Answer(1); });
  connect(notNow, &QPushButton::clicked, this, [this] { Answer(0); });

  auto* texts = new QVBoxLayout;
  texts->addWidget(lead);
  texts->addWidget(m_text);
  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(restart);
  buttons->addWidget(notNow);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top);
  all->addSpacing(8);
  all->addLayout(buttons);
  setMinimumWidth(380);

  if (m_cd.bCounting) {
    // Shows the full number before the timer starts; otherwise the text would stay empty until the
    // first tick.
    ShowRemaining();
    m_timer.setInterval(TRAY_REBOOT_TICK_MS);
    connect(&m_timer, &QTimer::timeout, this, [this] { Tick(); });
    m_timer.start();
  } else {
    m_text->setText(trayres_Text(AGENTRES_STR_REBOOT_NO_COUNTDOWN));
  }
  // A closed frame counts as "not now".
  connect(this, &QDialog::rejected, this, [this] { Answer(0); });
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

TrayRebootDialog::~TrayRebootDialog() { m_timer.stop(); }

QString TrayRebootDialog::Text() const { return m_text->text(); }

void TrayRebootDialog::ShowRemaining() {
  // The second argument is the text for an offer without a count-down; it can be empty because
  // this method runs only while counting.
  m_text->setText(QString::fromStdWString(traycd_Text(m_cd, L"")));
  m_text->repaint();
}

void TrayRebootDialog::Tick() {
  // A false result has three causes: no count-down, an offer already finished, or seconds still
  // left. Only the last one needs new text.
  if (!traycd_Tick(m_cd)) {
    if (m_cd.bCounting && !m_cd.bDone) ShowRemaining();
    return;
  }
  Answer(1);
}

void TrayRebootDialog::Answer(int nResult) {
  // Lets only the first answer through. It also stops a loop: done(0) below emits rejected, which
  // calls Answer(0) again, and that call returns here.
  if (!traycd_Finish(m_cd)) return;
  m_timer.stop();
  if (m_onAnswer) m_onAnswer(m_cd.nId, nResult);
  done(nResult);
}

void TrayRebootDialog::Withdraw() {
  // Must come before done(0): the rejected signal then finds the count-down finished, and Answer
  // returns without calling m_onAnswer.
  traycd_Finish(m_cd);
  m_timer.stop();
  done(0);
}
