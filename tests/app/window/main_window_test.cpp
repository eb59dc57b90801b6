// The window's start-up under the offscreen platform: the fields filled from the command line,
// the batch send at creation, and the boxes of the GUI half of the application object.
#include "app/window/main_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSettings>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <string>
#include <vector>

#include "app/window/gui_application.h"
#include "platform/application.h"
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

class MainWindowTest : public ::testing::Test {
 protected:
  ~MainWindowTest() override { Application().ResetTerminated(); }

  static ProgramArguments Arguments(std::vector<std::string> parameters) { return {std::move(parameters), {}}; }

  GuiApplication application;
};

TEST_F(MainWindowTest, CreationFillsTheFieldsFromTheCommandLine) {
  MainWindow form(Arguments({"J\xC3\xA9r\xC3\xB4me <j@x>", "relay:2525/admin", "Ol\xC3\xA9 \xE2\x82\xAC \xE6\x8A\xA5",
                         "line 1\r\nline 2", "-yto.txt"}),
              application);
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Quillpost - V 1.7"));
  EXPECT_EQ(form.senderField->text(), QStringLiteral("Jérôme <j@x>"));
  EXPECT_EQ(form.serverField->text(), QStringLiteral("relay:2525"));
  EXPECT_EQ(form.userNameField->text(), QStringLiteral("admin"));
  EXPECT_EQ(form.subjectField->text(), QStringLiteral("Olé € 报"));
  EXPECT_EQ(form.recipientField->text(), QStringLiteral("-yto.txt"));
  EXPECT_TRUE(form.passwordField->text().isEmpty());
  EXPECT_FALSE(form.authenticateBox->isChecked());
  EXPECT_FALSE(form.WatchdogTimer().isActive());

  const MessageRequest request = form.Request();
  EXPECT_EQ(request.sender, "J\xC3\xA9r\xC3\xB4me <j@x>");
  EXPECT_EQ(request.subject, "Ol\xC3\xA9 \xE2\x82\xAC \xE6\x8A\xA5");
  EXPECT_EQ(request.body, "line 1\nline 2");  // the body field keeps lines, not their ends
  EXPECT_EQ(form.ExitStatus(), 0);
}

// A NoTest line that is no batch line arms the watchdog, which will close the window: the
// window says so from the start, the whole reason in the line's tooltip; an ordinary start
// shows no status.
TEST_F(MainWindowTest, ANoTestLineThatIsNoBatchLineSaysInTheWindowThatItWillClose) {
  MainWindow faulty(Arguments({"a@x", "relay", "s", "NoTest"}), application);
  faulty.show();
  EXPECT_TRUE(faulty.WatchdogTimer().isActive());
  EXPECT_TRUE(faulty.statusLine->isVisible());
  EXPECT_TRUE(faulty.statusLine->text().contains(QStringLiteral("NoTest"))) << faulty.statusLine->text().toStdString();
  EXPECT_TRUE(faulty.statusLine->text().contains(QStringLiteral("30 s"))) << faulty.statusLine->text().toStdString();
  EXPECT_TRUE(faulty.statusLine->toolTip().startsWith(QStringLiteral("Ligne NoTest reçue")))
      << faulty.statusLine->toolTip().toStdString();
  EXPECT_EQ(faulty.ExitStatus(), 2);

  MainWindow ordinary(Arguments({"a@x", "relay", "s"}), application);
  ordinary.show();
  EXPECT_FALSE(ordinary.statusLine->isVisible());
}

TEST_F(MainWindowTest, ASuccessfulBatchSendShowsNothingAndAsksToTerminate) {
  ScriptedSmtpServer server;
  server.Greet("220 ready").ExpectPrefix("HELO ").Reply("250 hi");
  server.Expect("MAIL FROM:<a@x>").Reply("250 ok").Expect("RCPT TO:<c@y>").Reply("250 ok");
  server.Expect("DATA").Reply("354 go").ReceiveData().Reply("250 queued");
  server.Expect("QUIT").Reply("221 bye").Close();

  MainWindow form(Arguments({"a@x", server.Host() + ":" + server.Port(), "s", "b", "c@y", "NoTest"}), application);
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  EXPECT_TRUE(form.WatchdogTimer().isActive());
  EXPECT_EQ(form.ExitStatus(), 0);
  Application().Run();  // takes the terminate request and ends at once
  EXPECT_TRUE(Application().Terminated());
}

// The failure box waits for the user, but closes as soon as the application terminates (here
// asked a moment after it opened, as the watchdog would).
TEST_F(MainWindowTest, AFailureBoxOfTheBatchSendClosesWhenTheApplicationTerminates) {
  ScriptedSmtpServer server;
  server.Greet("554 go away").ExpectClose();
  std::vector<QString> shown;
  QTimer terminateWhenShown;
  QObject::connect(&terminateWhenShown, &QTimer::timeout, [&] {
    const auto open = application.OpenBoxes();
    if (open.empty()) return;
    shown.push_back(open.back()->text());
    terminateWhenShown.stop();
    Application().Terminate();
  });
  terminateWhenShown.start(10);

  MainWindow form(Arguments({"a@x", server.Host() + ":" + server.Port(), "s", "b", "c@y", "NoTest"}), application);
  EXPECT_EQ(shown, std::vector<QString>{QStringLiteral("Impossible d'ouvrir une connexion avec ce serveur\n554 go away")});
  EXPECT_TRUE(Application().Terminated());
  EXPECT_EQ(form.ExitStatus(), 1);
  EXPECT_TRUE(application.OpenBoxes().empty());

  application.ShowMessage("returns at once while terminating");
}

TEST_F(MainWindowTest, BoxTextsShowCrAsANewLine) {
  EXPECT_EQ(BoxText("Echec lors de l'envoi du message N\xB0 2\r550 refused"),
            QStringLiteral("Echec lors de l'envoi du message N° 2\n550 refused"));
}

// A taskbar matches the window with the desktop entry: the entry's file name is the
// application's desktop file name (a Wayland app id), its StartupWMClass the X11 window class.
TEST(DesktopIdentityTest, TheWindowsNamesMatchTheDesktopEntry) {
  GuiApplication::NameQtApplication();
  QSettings entry(QStringLiteral(QP_DESKTOP_ENTRY), QSettings::IniFormat);
  entry.beginGroup(QStringLiteral("Desktop Entry"));
  EXPECT_EQ(QFileInfo(QStringLiteral(QP_DESKTOP_ENTRY)).fileName(),
            QGuiApplication::desktopFileName() + QStringLiteral(".desktop"));
  EXPECT_EQ(entry.value(QStringLiteral("StartupWMClass")).toString(), QGuiApplication::applicationName());
  EXPECT_EQ(entry.value(QStringLiteral("Icon")).toString(), QGuiApplication::desktopFileName());
}

}  // namespace
