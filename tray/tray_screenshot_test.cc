// Screenshots of what the user sees, written as PNG files to <build>/tray/screenshots/ for
// docs/tray.md; each must show the window with its content, not an empty frame.
#include <set>

#include <QDir>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QTreeWidget>

#include "platform/endpoint.h"
#include "tray/tray_app.h"
#include "tray/tray_dialogs.h"
#include "tray/tray_loglist.h"
#include "tray/tray_reboot.h"
#include "tray/tray_status.h"
#include "tray/tray_test_util.h"

namespace {

// Draws the real widgets with sample content and saves them; the check on colours guards against a
// picture of an empty window.
class TrayScreenshotTest : public TrayTest {
 protected:
  static QString OutDir() {
    // Without the variable the pictures go below the current directory.
    const char* b = std::getenv("KST_TEST_BINARY_DIR");
    QString dir = QString(b ? b : ".") + "/tray/screenshots";
    QDir().mkpath(dir);
    return dir;
  }
  // Saves the widget's picture; it must have more than a handful of colours (content drawn).
  static void Save(QWidget* w, const char* name) {
    QImage img = w->grab().toImage();
    ASSERT_FALSE(img.isNull()) << name;
    // Every third pixel in both directions is enough to count colours and keeps the loop short. A
    // blank frame has only a few, so more than 8 must turn up.
    std::set<QRgb> colours;
    for (int y = 0; y < img.height(); y += 3)
      for (int x = 0; x < img.width(); x += 3) colours.insert(img.pixel(x, y));
    EXPECT_GT(colours.size(), 8u) << name << " looks empty";
    EXPECT_TRUE(img.save(OutDir() + "/" + name, "PNG")) << name;
  }
};

TEST_F(TrayScreenshotTest, StatusWindowMenuInformationAndRebootOffer) {
  EndpointHandle svc;
  ASSERT_EQ(ep_Create("KSTSVCMainWndClass", &svc), KST_OK);  // a running agent
  TrayApp app;
  app.pfnTrayAvailable = [] { return true; };
  app.pfnQuit = [] {};
  trayapp_Create(app, dir_);
  // Nine lines, 4 seconds apart, starting 40 seconds back, put the last one 8 seconds before now,
  // so no row shows a future time.
  QDateTime t = QDateTime::currentDateTime().addSecs(-40);
  for (const char* line : {"The Kestrane agent is starting.", "The agent has started.",
                           "Checking the agent's identity.", "The agent's identity was checked.",
                           "Collecting the properties of this computer and its products.",
                           "Contacting the server.", "Sending a package of type PropsVersion.",
                           "The connection to the server is closed.",
                           "The next contact with the server is at 16:12:09 2026"}) {
    traylog_AddLine(app.status->LogList(), line, t);
    t = t.addSecs(4);
  }
  trayapp_Command(app, TRAY_CMD_STATUS);
  app.status->SetAdvanced(true);
  // Lets the event loop handle pending layout and paint events before the picture is taken.
  QTest::qWait(50);
  Save(app.status, "tray-status.png");
  // The menu is drawn without being opened, so it has to be given its size here.
  app.menu->adjustSize();
  Save(app.menu, "tray-menu.png");

  TrayInfo info{L"build-host", L"alice", L"{6B1F0C2E-3D4A-4E5B-9C8D-7A6F5E4D3C2B}", 120, 60};
  std::unique_ptr<QDialog> d(traydlg_MakeInfo(info));
  d->show();
  QTest::qWait(20);
  Save(d.get(), "tray-info.png");

  // No callback is passed, which the dialog allows: it checks for one before calling.
  TrayRebootDialog reboot(1, 30, nullptr);
  reboot.show();
  QTest::qWait(20);
  Save(&reboot, "tray-reboot.png");
  // Ends the count-down and closes the dialog without an answer before the application is taken
  // down.
  reboot.Withdraw();
  trayapp_Destroy(app);
}

}  // namespace
