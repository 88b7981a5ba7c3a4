/*
 * Shows the installer's progress in a Qt dialog while setup_Work runs on a second thread. The
 * callbacks put into run.ui hand each change to the dialog's thread: step changes are queued and
 * return at once, while errors and questions hold the worker until the box is closed. When the
 * work is done, the worker queues the dialog's closing behind its earlier step changes.
 */
#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>

#include <thread>

#include "tools/kstsetup/setup_ui.h"
#include "tools/kstsetup/setup_window.h"

namespace {

QApplication* App() {
  // Static because QApplication keeps references to argc and argv for as long as it lives.
  static int argc = 1;
  static char name[] = "kstsetup";
  static char* argv[] = {name, nullptr};
  // Never destroyed: a QApplication torn down among the exit handlers crashes, and the
  // process ends right after its last window anyway.
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

QString Q(const std::wstring& s) { return QString::fromStdWString(s); }

}  // namespace

bool setup_WindowAvailable() { return setup_HasDisplay(); }

bool setup_WindowAsk(const std::wstring& caption, const std::wstring& text) {
  App();
  return QMessageBox::question(nullptr, Q(caption), Q(text), QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void setup_WindowError(const std::wstring& caption, const std::wstring& text) {
  App();
  QMessageBox::critical(nullptr, Q(caption), Q(text));
}

void setup_RunWithWindow(SetupRun& run, const std::string& iconPng) {
  App();
  QDialog dlg;
  dlg.setWindowTitle(Q(run.pfnText(108)));
  dlg.setWindowFlag(Qt::WindowStaysOnTopHint);
  auto* grid = new QGridLayout(&dlg);
  QPixmap marker;
  marker.loadFromData(reinterpret_cast<const uchar*>(iconPng.data()), static_cast<uint>(iconPng.size()));
  QLabel* labels[3];
  QLabel* markers[3];
  for (int i = 0; i < 3; ++i) {
    markers[i] = new QLabel(&dlg);
    markers[i]->setFixedSize(16, 16);
    // Empty or unreadable icon data leaves the pixmap null, and the marker label then stays blank.
    if (!marker.isNull()) markers[i]->setPixmap(marker.scaled(16, 16));
    markers[i]->setVisible(false);
    labels[i] = new QLabel(Q(setup_StepLabel(i + 1)), &dlg);
    grid->addWidget(markers[i], i, 0);
    grid->addWidget(labels[i], i, 1);
  }
  QFont normal = labels[0]->font(), bold = normal;
  bold.setWeight(QFont::Bold);
  std::wstring caption = run.pfnText(108);
  // The worker talks to the window only through queued calls on the window's thread.
  run.ui.pfnStep = [&](int step, bool bStart) {
    // step and bStart are copied, since the queued call runs after the callback has returned.
    QMetaObject::invokeMethod(&dlg, [&, step, bStart] {
      labels[step - 1]->setFont(bStart ? bold : normal);
      markers[step - 1]->setVisible(bStart);
    }, Qt::QueuedConnection);
  };
  run.ui.pfnSkip = [&](int step) {
    QMetaObject::invokeMethod(&dlg, [&, step] { labels[step - 1]->setEnabled(false); }, Qt::QueuedConnection);
  };
  run.ui.pfnError = [&](const std::wstring& text) {
    QMetaObject::invokeMethod(&dlg, [&, text] { QMessageBox::critical(&dlg, Q(caption), Q(text)); },
                              Qt::BlockingQueuedConnection);
  };
  run.ui.pfnAsk = [&](const std::wstring& text) {
    bool yes = false;
    // Blocking until the box is answered is what makes yes valid at the return. Called from the
    // window's own thread, it would deadlock.
    QMetaObject::invokeMethod(&dlg, [&, text] {
      yes = QMessageBox::question(&dlg, Q(caption), Q(text), QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }, Qt::BlockingQueuedConnection);
    return yes;
  };
  dlg.show();
  std::thread worker([&] {
    setup_Work(run);
    QMetaObject::invokeMethod(&dlg, [&] { dlg.done(0); }, Qt::QueuedConnection);
  });
  dlg.exec();
  worker.join();
}
