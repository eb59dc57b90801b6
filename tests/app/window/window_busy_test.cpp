// The window while a send waits for a slow server (the scripted server, on a loopback port):
// busy until the send ends, still painting, and deaf to a second Enter or click.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <string>
#include <vector>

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

  bool Busy() const { return waitCursor && enabledCommands.empty() && writableFields.empty(); }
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
    return state;
  }

  static bool Idle(const WindowState& state) {
    return !state.waitCursor && state.enabledCommands.size() == 4 && state.writableFields.size() == 8;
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
  // field, on the tick box and a click on every command.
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
    for (QPushButton* command : {form.sendButton, form.insertFileButton, form.batchLineButton, form.mailtoButton})
      QTest::mouseClick(command, Qt::LeftButton);
    QTest::keyClicks(form.recipientField, QStringLiteral("typed while sending"));
  });
  form.recipientField->setFocus();
  QTest::keyClick(form.recipientField, Qt::Key_Return);  // returns when the send has ended

  EXPECT_TRUE(during.Busy()) << "wait cursor " << during.waitCursor << ", enabled commands "
                             << testing::PrintToString(during.enabledCommands) << ", writable fields "
                             << testing::PrintToString(during.writableFields);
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

  EXPECT_EQ(boxes.shown, std::vector<QString>{QStringLiteral("Impossible d'ouvrir une connexion avec ce serveur")});
  EXPECT_EQ(boxes.cursors, std::vector<Qt::CursorShape>{Qt::ArrowCursor});
  EXPECT_TRUE(Idle(State()));
}

}  // namespace
