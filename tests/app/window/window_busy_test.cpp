// The window while a send waits for a slow server (the scripted server, on a loopback port):
// busy until the send ends, still painting, deaf to a second Enter, telling a screen reader
// what it does; "Arrêter", Escape or closing the window abandons the send.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/report/exit_status.h"
#include "app/window/main_window.h"
#include "platform/application.h"
#include "tests/app/window/window_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

// What the window looked like at one moment.
struct WindowState {
  bool waitCursor = false;
  std::vector<std::string> enabledCommands;
  std::vector<std::string> writableFields;
  QString sendCaption;
  QString status;  // the status line as a screen reader reads it, empty when it is hidden
  std::string focus;

  // Only "Envoyer" stays enabled, as "Arrêter".
  bool Busy() const {
    return waitCursor && enabledCommands == std::vector<std::string>{"BtnEnvoyer"} && writableFields.empty() &&
           sendCaption == QStringLiteral("Ar&rêter");
  }
};

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget& widget) { widget.installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return QObject::eventFilter(watched, event);
  }
};

class WindowBusyTest : public ::testing::Test {
 protected:
  ~WindowBusyTest() override { Application().ResetTerminated(); }

  WindowState State() const {
    WindowState state;
    const QCursor* cursor = QApplication::overrideCursor();
    state.waitCursor = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
    for (const QPushButton* command : {form.sendButton, form.insertFileButton, form.batchLineButton, form.mailtoButton})
      if (command->isEnabled()) state.enabledCommands.push_back(command->objectName().toStdString());
    for (const QLineEdit* field :
         {form.senderField, form.serverField, form.userNameField, form.passwordField, form.subjectField, form.recipientField})
      if (!field->isReadOnly()) state.writableFields.push_back(field->objectName().toStdString());
    if (!form.bodyField->isReadOnly()) state.writableFields.push_back("MemoCorps");
    if (form.authenticateBox->isEnabled()) state.writableFields.push_back("CheckBox1");
    state.sendCaption = form.sendButton->text();
    QAccessibleInterface* status = QAccessible::queryAccessibleInterface(form.statusLine);
    if (!status->state().invisible) state.status = status->text(QAccessible::Name);
    if (QWidget* focus = form.focusWidget()) state.focus = focus->objectName().toStdString();
    return state;
  }

  static bool Idle(const WindowState& state) {
    return !state.waitCursor && state.enabledCommands.size() == 4 && state.writableFields.size() == 8 &&
           state.sendCaption == QStringLiteral("&Envoyer") && state.status.isEmpty();
  }

  void FillFor(const ScriptedSmtpServer& server) {
    form.senderField->setText(QStringLiteral("a@x"));
    form.serverField->setText(QString::fromStdString(server.Host() + ":" + server.Port()));
    form.subjectField->setText(QStringLiteral("s"));
    form.bodyField->setPlainText(QStringLiteral("body"));
    form.recipientField->setText(QStringLiteral("c@y"));
  }

  void ShowActive() {
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  }

  WatchedApplication application;
  BoxAnswerer boxes{application};
  MainWindow form{ProgramArguments{}, application};
};

TEST_F(WindowBusyTest, ASendMakesTheWindowBusyUntilItEndsAndASecondEnterStartsNothing) {
  ScriptedSmtpServer server;
  server.Greet("220 ready").ExpectPrefix("HELO ").Reply("250 hi");
  server.Expect("MAIL FROM:<a@x>").Reply("250 ok").Expect("RCPT TO:<c@y>").Reply("250 ok");
  server.Expect("DATA").Stall(600).Reply("354 go").ReceiveData().Reply("250 queued");
  server.Expect("QUIT").Reply("221 bye").Close();

  form.senderField->setText(QStringLiteral("a@x"));
  form.serverField->setText(QString::fromStdString(server.Host() + ":" + server.Port()));
  form.subjectField->setText(QStringLiteral("s"));
  form.bodyField->setPlainText(QStringLiteral("body"));
  form.recipientField->setText(QStringLiteral("c@y"));
  form.show();
  ASSERT_TRUE(Idle(State()));
  PaintCounter painted(form);

  // While the server stalls: the state, a repaint asked for and served, a second Enter in a
  // field, on the tick box and a click on every other command.
  WindowState during;
  int paintsBefore = 0;
  QTimer::singleShot(150, [&] {
    during = State();
    paintsBefore = painted.paints;
    form.update();
  });
  QTimer::singleShot(250, [&] {
    QTest::keyClick(form.subjectField, Qt::Key_Return);
    QTest::keyClick(form.authenticateBox, Qt::Key_Return);
    for (QPushButton* command : {form.insertFileButton, form.batchLineButton, form.mailtoButton})
      QTest::mouseClick(command, Qt::LeftButton);
    QTest::keyClicks(form.recipientField, QStringLiteral("typed while sending"));
  });
  form.recipientField->setFocus();
  QTest::keyClick(form.recipientField, Qt::Key_Return);  // returns when the send has ended

  EXPECT_TRUE(during.Busy()) << "wait cursor " << during.waitCursor << ", enabled commands "
                             << testing::PrintToString(during.enabledCommands) << ", writable fields "
                             << testing::PrintToString(during.writableFields) << ", caption "
                             << during.sendCaption.toStdString();
  EXPECT_FALSE(during.status.isEmpty()) << "nothing says the window is sending";
  EXPECT_GT(painted.paints, paintsBefore) << "the window did not paint during the send";
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_EQ(server.Messages().size(), 1u);
  EXPECT_EQ(boxes.shown, std::vector<QString>{QStringLiteral("Le message a été envoyé")});
  EXPECT_EQ(application.beeps, 0);
  EXPECT_EQ(application.clipboard, QStringLiteral("untouched")) << "a command ran during the send";
  EXPECT_EQ(form.recipientField->text(), QStringLiteral("c@y")) << "a field took keys during the send";

  const WindowState after = State();
  EXPECT_TRUE(Idle(after)) << testing::PrintToString(after.enabledCommands) << " "
                           << testing::PrintToString(after.writableFields);
  EXPECT_FALSE(form.Sending());
  EXPECT_EQ(form.focusWidget(), form.recipientField) << "the focus did not come back";
}

// A failed send (the server refuses the session) also gives the window back, and its box
// shows the arrow, not the wait cursor.
TEST_F(WindowBusyTest, AFailedSendGivesTheWindowBackAndItsBoxShowsTheArrow) {
  ScriptedSmtpServer server;
  server.Greet("554 go away").ExpectClose();
  form.senderField->setText(QStringLiteral("a@x"));
  form.serverField->setText(QString::fromStdString(server.Host() + ":" + server.Port()));
  form.subjectField->setText(QStringLiteral("s"));
  form.recipientField->setText(QStringLiteral("c@y"));
  form.show();

  QTest::mouseClick(form.sendButton, Qt::LeftButton);

  EXPECT_EQ(boxes.shown, std::vector<QString>{QStringLiteral("Impossible d'ouvrir une connexion avec ce serveur\n"
                                                             "554 go away")});
  EXPECT_EQ(boxes.cursors, std::vector<Qt::CursorShape>{Qt::ArrowCursor});
  EXPECT_TRUE(Idle(State()));
}

// Started from the focused "Envoyer" (Space), the send keeps the focus on that button, now
// "Arrêter", and a status line, which a screen reader reads, says what goes on.
TEST_F(WindowBusyTest, TheFocusStaysOnTheButtonAndAScreenReaderIsToldOfTheSend) {
  ScriptedSmtpServer server;
  server.Greet("220 ready").ExpectPrefix("HELO ").Reply("250 hi");
  server.Expect("MAIL FROM:<a@x>").Reply("250 ok").Expect("RCPT TO:<c@y>").Reply("250 ok");
  server.Expect("DATA").Stall(400).Reply("354 go").ReceiveData().Reply("250 queued");
  server.Expect("QUIT").Reply("221 bye").Close();
  FillFor(server);
  ShowActive();
  form.sendButton->setFocus();

  WindowState during;
  QTimer::singleShot(150, [&] { during = State(); });
  QTest::keyClick(form.sendButton, Qt::Key_Space);  // returns when the send has ended

  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  EXPECT_TRUE(during.Busy());
  EXPECT_EQ(during.focus, "BtnEnvoyer");
  EXPECT_TRUE(during.status.startsWith(QStringLiteral("Envoi en cours"))) << during.status.toStdString();
  const WindowState after = State();
  EXPECT_TRUE(Idle(after));
  EXPECT_EQ(after.focus, "BtnEnvoyer");
  EXPECT_EQ(boxes.shown, std::vector<QString>{QStringLiteral("Le message a été envoyé")});
}

struct StopCase {
  const char* how;
  std::function<void(MainWindow& form)> stop;
};

// "Arrêter" (once a double click's time has passed) and Escape abandon the send while the
// server stalls: nothing is delivered, the failure is shown, the window is given back and
// the program goes on.
TEST_F(WindowBusyTest, ArreterAndEscapeAbandonTheSend) {
  const StopCase cases[] = {
      {"Arrêter", [](MainWindow& form) { QTest::mouseClick(form.sendButton, Qt::LeftButton); }},
      {"Échap", [](MainWindow& form) { QTest::keyClick(form.focusWidget(), Qt::Key_Escape); }},
  };
  ShowActive();
  for (const auto& [how, stop] : cases) {
    SCOPED_TRACE(how);
    ScriptedSmtpServer server;
    server.Greet("220 ready").ExpectPrefix("HELO ").Reply("250 hi");
    server.Expect("MAIL FROM:<a@x>").Reply("250 ok").Expect("RCPT TO:<c@y>").Reply("250 ok");
    server.Expect("DATA").StallForever();
    FillFor(server);
    boxes.shown.clear();
    form.subjectField->setFocus();
    QTimer::singleShot(QApplication::doubleClickInterval() + 100, [&] { stop(form); });
    QTest::keyClick(form.subjectField, Qt::Key_Return);  // returns when the send has ended

    EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
    EXPECT_TRUE(PumpUntil([&] { return server.ClientClosed(); }, 2000)) << "the connection stayed open";
    EXPECT_TRUE(server.Messages().empty());
    EXPECT_EQ(form.Client().FailureKind(), smtpFailureAborted);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_TRUE(boxes.shown[0].startsWith(QStringLiteral("Echec lors de l'envoi du message\n"))) << boxes.shown[0].toStdString();
    EXPECT_FALSE(Application().Terminated());
    EXPECT_TRUE(Idle(State()));
    EXPECT_EQ(form.ExitStatus(), ExitSuccess);
  }
}

struct CloseCase {
  const char* when;
  bool delivered;
  int exitStatus;
};

// Closing the window while the server stalls abandons the send at once and ends the program;
// the exit status tells whether the message went. The failure that no box can show any more
// goes to standard error.
TEST_F(WindowBusyTest, ClosingTheWindowDuringASendAbandonsItAndTheExitStatusSaysSo) {
  const CloseCase cases[] = {
      {"before the message", false, ExitTemporaryFailure},
      {"after the message, during QUIT", true, ExitSuccess},
  };
  for (const auto& [when, delivered, exitStatus] : cases) {
    SCOPED_TRACE(when);
    WatchedApplication closing;
    BoxAnswerer answerer{closing};
    MainWindow window{ProgramArguments{}, closing};
    ScriptedSmtpServer server;
    server.Greet("220 ready").ExpectPrefix("HELO ").Reply("250 hi");
    server.Expect("MAIL FROM:<a@x>").Reply("250 ok").Expect("RCPT TO:<c@y>").Reply("250 ok");
    if (delivered)
      server.Expect("DATA").Reply("354 go").ReceiveData().Reply("250 queued").Expect("QUIT").StallForever();
    else
      server.Expect("DATA").StallForever();
    window.senderField->setText(QStringLiteral("a@x"));
    window.serverField->setText(QString::fromStdString(server.Host() + ":" + server.Port()));
    window.subjectField->setText(QStringLiteral("s"));
    window.recipientField->setText(QStringLiteral("c@y"));
    window.show();

    QTimer::singleShot(300, [&] { window.close(); });
    std::ostringstream errors;
    std::streambuf* standardError = std::cerr.rdbuf(errors.rdbuf());
    QTest::mouseClick(window.sendButton, Qt::LeftButton);  // returns when the send has ended
    std::cerr.rdbuf(standardError);

    EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
    EXPECT_TRUE(Application().Terminated());
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.Sending());
    EXPECT_EQ(server.Messages().size(), delivered ? 1u : 0u);
    EXPECT_EQ(window.ExitStatus(), exitStatus);
    if (!delivered) {
      EXPECT_EQ(window.Client().FailureKind(), smtpFailureAborted);
      EXPECT_TRUE(errors.str().starts_with("Echec lors de l'envoi du message\n")) << errors.str();
    }
    Application().Run();  // the main loop ends at once
    Application().ResetTerminated();
  }
}

}  // namespace
