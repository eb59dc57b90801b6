// The window's commands under the offscreen platform, driven as a user would: keys typed into
// the fields, buttons clicked. The beep, the clipboard and the help page's opening are watched
// through the application object; message boxes are real and answered as they open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/report/exit_status.h"
#include "app/window/gui_application.h"
#include "app/window/help_page.h"
#include "app/window/main_window.h"
#include "platform/application.h"
#include "tests/app/window/window_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

// Each test gets a fresh watched application, a box answerer bound to it and a window built with
// no program arguments; the members are built in declaration order, so the application exists
// before the answerer and the window take it by reference.
class WindowCommandsTest : public ::testing::Test {
 protected:
  // A test that ends the program, such as the watchdog test, leaves the application's terminated
  // flag set; resetting it here keeps that flag from carrying into the next test.
  ~WindowCommandsTest() override { Application().ResetTerminated(); }

  // Types the one-line fields key by key so the text arrives through the same events a user's
  // typing would. keyClicks appends to what a field already holds, and an empty QString types
  // nothing. The body is set directly, because typing Enter into it would add a line break.
  void Fill(const QString& from, const QString& host, const QString& subject, const QString& body,
            const QString& to) {
    QTest::keyClicks(form.senderField, from);
    QTest::keyClicks(form.serverField, host);
    QTest::keyClicks(form.subjectField, subject);
    form.bodyField->setPlainText(body);
    QTest::keyClicks(form.recipientField, to);
  }

  // The server field takes "host:port", built from the scripted server's loopback address and
  // port.
  static QString ServerField(const ScriptedSmtpServer& server) {
    return QString::fromStdString(server.Host() + ":" + server.Port());
  }

  // Declared first on purpose: the two members below refer to it while they are being built.
  WatchedApplication application;
  BoxAnswerer boxes{application};
  MainWindow form{ProgramArguments{}, application};
};

// ---- The controls ----

struct ControlPlace {
  // The widget's object name, looked up with findChild.
  const char* name;
  // For controls, the whole rectangle is compared; for labels, only its top-left corner is used.
  QRect geometry;
};

// Every listed control must exist under its object name and sit at exactly these coordinates
// inside the window.
TEST_F(WindowCommandsTest, EveryControlHasItsNameAndPlace) {
  const ControlPlace places[] = {
      {"EditHdrFrom", {166, 38, 300, 21}},  {"EditHost", {166, 62, 300, 21}},
      {"EditID", {494, 62, 121, 21}},       {"EditMdP", {494, 104, 121, 21}},
      {"CheckBox1", {494, 24, 129, 17}},    {"EditHdrSubject", {166, 86, 300, 21}},
      {"MemoCorps", {166, 110, 300, 93}},   {"EditHdrTo", {166, 206, 300, 21}},
      {"BtnFichier", {472, 146, 57, 25}},   {"BtnEnvoyer", {472, 204, 75, 25}},
      {"Button1", {235, 280, 161, 25}},     {"EditMailto", {387, 316, 187, 21}},
      {"BtnMailto", {580, 312, 47, 25}},    {"Label4", {43, 113, 109, 91}},
  };
  for (const auto& [name, geometry] : places) {
    // findChild searches all descendants by object name. The ASSERT that follows ends the test on
    // a missing control before the null pointer is used.
    const auto* control = form.findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_NE(control, nullptr) << name;
    EXPECT_EQ(control->geometry(), geometry) << name;
  }
  // The labels are given a zero size because only their position is checked; their width and
  // height follow their text and font.
  const ControlPlace labels[] = {{"Label1", {14, 16, 0, 0}},  {"Label2", {43, 41, 0, 0}},   {"Label10", {43, 65, 0, 0}},
                                 {"Label13", {478, 64, 0, 0}}, {"Label11", {494, 49, 0, 0}}, {"Label12", {494, 91, 0, 0}},
                                 {"Label3", {43, 89, 0, 0}},   {"Label5", {43, 209, 0, 0}},  {"Label8", {14, 234, 0, 0}},
                                 {"Label9", {42, 251, 0, 0}},  {"Label14", {14, 320, 0, 0}}, {"LblAide", {46, 320, 0, 0}}};
  for (const auto& [name, geometry] : labels) {
    const auto* label = form.findChild<QLabel*>(QString::fromLatin1(name));
    ASSERT_NE(label, nullptr) << name;
    EXPECT_EQ(label->pos(), geometry.topLeft()) << name;
    // Besides its position, each label's right edge must not pass the window's width, so no text
    // is cut off at the border.
    EXPECT_LE(label->geometry().right(), form.width()) << name << " runs out of the window";
  }
  const auto* bodyLabel = form.findChild<QLabel*>(QStringLiteral("Label4"));
  // Label4 word-wraps inside the 109 by 91 box listed above. At that width, its text must need no
  // more than 91 pixels of height.
  EXPECT_LE(bodyLabel->heightForWidth(109), 91) << "the word-wrapped body label overflows its box";
  EXPECT_EQ(form.size(), QSize(632, 342));
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Quillpost - V 1.7"));
}

// Checks the fixed texts, tooltips, the default button, the password echo, the hidden mailto
// field, the help link's cursor and URL, the open-file dialog's settings and the watchdog timer's
// setup.
TEST_F(WindowCommandsTest, TextsHintsAndRoles) {
  EXPECT_EQ(form.findChild<QLabel*>(QStringLiteral("Label1"))->text(),
            QStringLiteral("Ce programme nécessite 5 paramètres dans l'ordre :"));
  EXPECT_EQ(form.findChild<QLabel*>(QStringLiteral("Label4"))->text(),
            QStringLiteral("4. &Corps du message : Si précédé de -\u2060F , représente un nom de fichier dont le contenu "
                           "sera utilisé (pas d'espace après -\u2060F ). ex\u00A0: -\u2060Ftoto.txt"));
  EXPECT_EQ(form.sendButton->text(), QStringLiteral("&Envoyer"));
  EXPECT_TRUE(form.sendButton->isDefault());
  EXPECT_EQ(form.sendButton->iconSize(), QSize(16, 16));
  EXPECT_FALSE(form.sendButton->icon().isNull());
  EXPECT_EQ(form.insertFileButton->toolTip(), QStringLiteral("Insérer un fichier texte dans le corps du message"));
  EXPECT_EQ(form.batchLineButton->text(), QStringLiteral("&Générer la commande batch"));
  EXPECT_EQ(form.mailtoButton->toolTip(), QStringLiteral("Coller une commande \"mailto:\" depuis le presse-papier"));
  EXPECT_EQ(form.passwordField->echoMode(), QLineEdit::Password);
  form.passwordField->setText(QStringLiteral("s3cret"));
  // Six characters typed give six stars, because echo mode Password hides every character.
  EXPECT_EQ(form.passwordField->displayText(), QStringLiteral("******"));  // every character shows as "*"
  form.passwordField->clear();
  EXPECT_TRUE(form.mailtoField->isHidden());
  // At rest, the hidden mailto field holds its own object name as text.
  EXPECT_EQ(form.mailtoField->text(), QStringLiteral("EditMailto"));
  EXPECT_EQ(form.helpLink->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(form.helpLink->text().startsWith(QStringLiteral("file:///")));
  EXPECT_TRUE(form.helpLink->text().endsWith(QStringLiteral("/aide.html")));
  // OpenFileDialog hands back the window's one dialog, so every later call here sees the same
  // object.
  EXPECT_EQ(form.OpenFileDialog().windowTitle(), QStringLiteral("Fichier à insérer dans le corps du message"));
  EXPECT_EQ(form.OpenFileDialog().nameFilters(),
            (QStringList{QStringLiteral("Fichiers texte (*.txt)"), QStringLiteral("Tous les fichiers (*)")}));
  EXPECT_EQ(form.OpenFileDialog().defaultSuffix(), QStringLiteral("txt"));
  EXPECT_EQ(form.OpenFileDialog().directory().absolutePath(), QDir::currentPath());
  // The watchdog is set to 30000 ms but is not running until something starts it.
  EXPECT_EQ(form.WatchdogTimer().interval(), 30000);
  EXPECT_FALSE(form.WatchdogTimer().isActive());
}

// Tab must visit the controls in this order; widgets in the focus chain that take no focus, such
// as plain labels, are skipped.
TEST_F(WindowCommandsTest, TabWalksTheControlsInTheirOrder) {
  const std::vector<QWidget*> order = {form.senderField, form.serverField,   form.userNameField,     form.passwordField,
                                       form.subjectField, form.bodyField, form.recipientField, form.authenticateBox,
                                       form.batchLineButton,     form.sendButton, form.insertFileButton, form.mailtoButton,
                                       form.helpLink};
  // The walk starts at the sender field and, at each step, follows the focus chain to the next
  // widget that can hold focus.
  QWidget* walker = order.front();
  for (std::size_t i = 1; i < order.size(); ++i) {
    // The do-while goes forward at least once and skips NoFocus widgets, but it stops on the
    // expected widget whatever that widget's focus policy is.
    do walker = walker->nextInFocusChain();
    while (walker->focusPolicy() == Qt::NoFocus && walker != order[i]);
    EXPECT_EQ(walker, order[i]) << "after " << order[i - 1]->objectName().toStdString();
  }
}

// The test program has the help page beside it, as the built program has.
TEST_F(WindowCommandsTest, TheHelpLabelOpensThePageBesideTheProgram) {
  // The expected page is aide.html in the directory of the running test program, where the build
  // places it.
  const QString page = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("aide.html"));
  EXPECT_EQ(form.helpLink->text(), QUrl::fromLocalFile(page).toString());
  // A click on the link hands its URL to the application's opener, which the watched application
  // records instead of opening it.
  QTest::mouseClick(form.helpLink, Qt::LeftButton);
  EXPECT_EQ(application.opened, std::vector<QString>{form.helpLink->text()});
  EXPECT_TRUE(boxes.shown.empty());
}

// The link is reached from the keyboard: Tab gives it the focus, Enter and Space follow it,
// and F1 opens the page from anywhere in the window.
TEST_F(WindowCommandsTest, TheHelpPageOpensFromTheKeyboard) {
  // Key events and the F1 shortcut only reach a window that is active, so the test waits until the
  // window system reports it as active.
  form.show();
  QApplication::setActiveWindow(&form);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  const struct {
    const char* how;
    QWidget* focus;
    Qt::Key key;
  } cases[] = {
      {"Enter on the link", form.helpLink, Qt::Key_Return},
      {"Space on the link", form.helpLink, Qt::Key_Space},
      {"F1 in a field", form.subjectField, Qt::Key_F1},
      {"F1 on a button", form.batchLineButton, Qt::Key_F1},
  };
  // The mailto button comes last before the link in the tab order, so one Tab from it must land on
  // the link.
  form.mailtoButton->setFocus();
  QTest::keyClick(form.mailtoButton, Qt::Key_Tab);
  EXPECT_EQ(form.focusWidget(), form.helpLink) << "Tab does not reach the link";
  for (const auto& [how, focus, key] : cases) {
    SCOPED_TRACE(how);
    // Cleared for each case, so each expectation counts only the opening that this case's key
    // caused.
    application.opened.clear();
    focus->setFocus();
    QTest::keyClick(focus, key);
    EXPECT_EQ(application.opened, std::vector<QString>{form.helpLink->text()});
  }
  EXPECT_TRUE(boxes.shown.empty());
}

// A connection that cannot be opened says why on the line under the text, as a batch run does.
TEST_F(WindowCommandsTest, AFailedConnectionShowsItsReason) {
  // Listening on port 0 picks a free port. The test notes that port and closes the server, so a
  // connection to it is then refused.
  QTcpServer closed;  // a port that was free a moment ago, now refused
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const QString closedPort = QStringLiteral("127.0.0.1:") + QString::number(closed.serverPort());
  closed.close();
  ScriptedSmtpServer refusing;
  // This server announces AUTH LOGIN in its EHLO reply, refuses the credentials, and then waits
  // for QUIT. It expects EHLO because the authentication box is ticked in this case.
  refusing.Greet("220 ready").ExpectPrefix("EHLO ").Reply("250-hi\r\n250 AUTH LOGIN");
  refusing.Expect("AUTH LOGIN").Reply("535 5.7.8 bad credentials").Expect("QUIT").Reply("221 bye").Close();
  const struct {
    const char* what;
    QString server;
    bool login;
    QString reason;
  } cases[] = {
      {"closed port", closedPort, false, QStringLiteral("10061")},
      {"refused login", ServerField(refusing), true, QStringLiteral("Authentification refusée : 535 5.7.8 bad credentials")},
  };
  // The host is left empty here, because each case below writes its own server into the field.
  Fill(QStringLiteral("a@x"), {}, QStringLiteral("s"), QStringLiteral("b"), QStringLiteral("c@y"));
  for (const auto& [what, server, login, reason] : cases) {
    SCOPED_TRACE(what);
    boxes.shown.clear();
    form.serverField->setText(server);
    // Only the refused-login case ticks the box, so only that case logs in; the closed-port case
    // never reaches a server.
    form.authenticateBox->setChecked(login);
    form.userNameField->setText(QStringLiteral("jane"));
    form.passwordField->setText(QStringLiteral("s3cret"));
    QTest::mouseClick(form.sendButton, Qt::LeftButton);
    ASSERT_EQ(boxes.shown.size(), 1u);
    // The box must have at least two lines: a fixed first line, and a second line that carries the
    // reason.
    const QStringList lines = boxes.shown[0].split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 2) << boxes.shown[0].toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Impossible d'ouvrir une connexion avec ce serveur"));
    EXPECT_TRUE(lines[1].contains(reason)) << lines[1].toStdString();
    // The password typed above must never appear in the failure box.
    EXPECT_FALSE(boxes.shown[0].contains(QStringLiteral("s3cret")));
  }
  // Confirms the refusing server's script ran to its end, including the client's QUIT.
  EXPECT_TRUE(refusing.WaitUntilFinished()) << refusing.Report();
}

// When nothing opens the page, or the page is missing, a box says so and gives its path.
TEST_F(WindowCommandsTest, AHelpPageThatCannotBeOpenedIsShownByItsPath) {
  // The link's URL is turned back into the local path that the box must show.
  const QString page = QUrl(form.helpLink->text()).toLocalFile();
  // With documentsOpen false, the watched application reports that nothing displayed the page. The
  // box may only open after a turn of the event loop, so the test pumps until it shows.
  application.documentsOpen = false;
  QTest::mouseClick(form.helpLink, Qt::LeftButton);
  PumpUntil([&] { return !boxes.shown.empty(); }, 1000);
  EXPECT_EQ(boxes.shown, std::vector<QString>{QStringLiteral("Impossible d'ouvrir la page d'aide : aucun programme ne "
                                                             "l'a affichée.\nElle se trouve ici :\n") +
                                              page});

  // A new temporary folder has no aide.html, so pointing the link at a file there gives a page
  // that does not exist.
  const QTemporaryDir folder;
  const QString missing = folder.filePath(QStringLiteral("aide.html"));
  form.helpLink->setText(QUrl::fromLocalFile(missing).toString());
  application.documentsOpen = true;
  application.opened.clear();
  boxes.shown.clear();
  QTest::mouseClick(form.helpLink, Qt::LeftButton);
  PumpUntil([&] { return !boxes.shown.empty(); }, 1000);
  EXPECT_EQ(boxes.shown, std::vector<QString>{QStringLiteral("La page d'aide est introuvable :\n") + missing});
  // A missing page is reported before any opener is asked, so nothing is recorded as opened.
  EXPECT_TRUE(application.opened.empty());
}

// HelpPagePath returns the aide.html in the given directory when one is there; otherwise it
// returns an absolute path to aide.html outside that directory.
TEST(HelpPagePathTest, ThePageBesideTheProgramElseTheInstalledPlace) {
  const QTemporaryDir withPage;
  // Opening a QFile for writing creates an empty file. The temporary QFile closes it at the end of
  // this statement.
  QFile(withPage.filePath(QStringLiteral("aide.html"))).open(QIODevice::WriteOnly);
  EXPECT_EQ(HelpPagePath(withPage.path()), withPage.filePath(QStringLiteral("aide.html")));

  const QTemporaryDir withoutPage;
  const QString fallback = HelpPagePath(withoutPage.path());
  EXPECT_TRUE(QDir::isAbsolutePath(fallback)) << fallback.toStdString();
  EXPECT_TRUE(fallback.endsWith(QStringLiteral("/aide.html"))) << fallback.toStdString();
  EXPECT_FALSE(fallback.startsWith(withoutPage.path()));
}

// Quotes, an accented letter and a line break must come back from the clipboard unchanged.
TEST(GuiApplicationTest, TheClipboardKeepsItsPlainText) {
  GuiApplication application;
  application.SetClipboardText(QStringLiteral("Quillpost \"é\"\nNoTest"));
  EXPECT_EQ(application.ClipboardText(), QStringLiteral("Quillpost \"é\"\nNoTest"));
}

// ---- Envoyer ----

TEST_F(WindowCommandsTest, AnEmptyRequiredFieldBeepsAndSendsNothing) {
  // The server has no script; it only counts connections, and this test expects none.
  ScriptedSmtpServer server;
  QLineEdit* const required[] = {form.senderField, form.serverField, form.subjectField, form.recipientField};
  // Each round refills all four required fields and then clears one, so every click has exactly
  // one empty field and must beep once.
  for (QLineEdit* empty : required) {
    form.senderField->setText(QStringLiteral("a@x"));
    form.serverField->setText(ServerField(server));
    form.subjectField->setText(QStringLiteral("s"));
    form.recipientField->setText(QStringLiteral("c@y"));
    empty->clear();
    const int beepsBefore = application.beeps;
    QTest::mouseClick(form.sendButton, Qt::LeftButton);
    EXPECT_EQ(application.beeps, beepsBefore + 1) << empty->objectName().toStdString();
  }
  // Gives a wrongly started send 50 ms to connect before the connection count is checked.
  PumpFor(50);
  EXPECT_EQ(server.ConnectionCount(), 0);
  EXPECT_TRUE(boxes.shown.empty());
}

// Enter in a one-line field or on the tick box presses "Envoyer" (here it beeps: the fields
// are empty); Enter in the body starts a new line.
TEST_F(WindowCommandsTest, EnterInEveryOneLineFieldAndOnTheTickBoxPressesEnvoyer) {
  // None of the required fields is filled, so every Enter that presses "Envoyer" beeps instead of
  // sending. That beep is how the test detects the press.
  QWidget* const fields[] = {form.senderField, form.serverField,       form.userNameField,   form.passwordField,
                             form.subjectField, form.recipientField, form.authenticateBox};
  for (QWidget* field : fields) {
    // Both the main Return key and the keypad Enter must press the button.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
      const int beepsBefore = application.beeps;
      field->setFocus();
      QTest::keyClick(field, key);
      EXPECT_EQ(application.beeps, beepsBefore + 1) << field->objectName().toStdString();
    }
  }
  // Enter on the tick box presses "Envoyer" and does not toggle the box.
  EXPECT_FALSE(form.authenticateBox->isChecked());
  const int beepsBefore = application.beeps;
  // In the multi-line body, Return inserts a line break and presses nothing, so the beep count
  // stays the same.
  QTest::keyClick(form.bodyField, Qt::Key_Return);
  EXPECT_EQ(application.beeps, beepsBefore);
  EXPECT_EQ(form.bodyField->toPlainText(), QStringLiteral("\n"));
  EXPECT_TRUE(boxes.shown.empty());
}

// Enter on a focused push button presses that button, not "Envoyer".
TEST_F(WindowCommandsTest, EnterOnAFocusedButtonPressesIt) {
  // Replacing the dialog runner counts how often the dialog is opened and answers as if it were
  // cancelled, so no real dialog blocks the test.
  int dialogs = 0;
  form.RunOpenDialog = [&](QFileDialog&) {
    ++dialogs;
    return false;
  };
  // A clipboard without a mailto link makes the mailto button show its refusal box.
  application.clipboard = QStringLiteral("no link");
  const struct {
    QPushButton* button;
    std::vector<QString> shown;
    int beeps;
    int dialogs;
  } cases[] = {
      {form.batchLineButton, {QStringLiteral("Il manque au moins un paramètre")}, 0, 0},
      {form.mailtoButton, {QStringLiteral("Pas de commande mailto valide dans le presse-papier")}, 0, 0},
      {form.insertFileButton, {}, 0, 1},
      {form.sendButton, {}, 1, 0},
  };
  for (const auto& c : cases) {
    boxes.shown.clear();
    application.beeps = 0;
    dialogs = 0;
    c.button->setFocus();
    QTest::keyClick(c.button, Qt::Key_Return);
    // Waits until as many boxes as expected have been recorded. For the cases that expect no box,
    // the condition is already true and the wait returns at once.
    PumpUntil([&] { return boxes.shown.size() >= c.shown.size(); }, 1000);
    EXPECT_EQ(boxes.shown, c.shown) << c.button->objectName().toStdString();
    EXPECT_EQ(application.beeps, c.beeps) << c.button->objectName().toStdString();
    EXPECT_EQ(dialogs, c.dialogs) << c.button->objectName().toStdString();
  }
}

// Enter in a one-line field presses "Envoyer"; Enter in the body starts a new line. A second
// click right after (a double click) is ignored. A subject of one space counts as filled.
TEST_F(WindowCommandsTest, EnterSendsWhatTheFieldsHoldAndTheSuccessIsShown) {
  // The 100 ms stall after DATA keeps the send running long enough for the timer below to fire
  // during it.
  ScriptedSmtpServer server;
  server.Greet("220 ready").ExpectPrefix("HELO ").Reply("250 hi");
  server.Expect("MAIL FROM:<a@x>").Reply("250 ok").Expect("RCPT TO:<c@y>").Reply("250 ok");
  server.Expect("DATA").Stall(100).Reply("354 go").ReceiveData().Reply("250 queued");
  server.Expect("QUIT").Reply("221 bye").Close();

  // A subject of one space must count as filled. The body is left empty here and typed below, so
  // that a Return in the body can be tested.
  Fill(QStringLiteral("a@x"), ServerField(server), QStringLiteral(" "), {}, QStringLiteral("c@y"));
  QTest::keyClicks(form.bodyField, QStringLiteral("line 1"));
  QTest::keyClick(form.bodyField, Qt::Key_Return);
  QTest::keyClicks(form.bodyField, QStringLiteral("line 2"));
  EXPECT_TRUE(boxes.shown.empty()) << "Enter in the body must not send";

  bool secondClickWhileSending = false;
  // The 30 ms timer fires inside the wait of the Enter below. It records that a send is in
  // progress and clicks "Envoyer" again; that second click must not start a second connection.
  QTimer::singleShot(30, [&] {
    secondClickWhileSending = form.Sending();
    form.sendButton->click();
  });
  // Enter in the recipient field presses "Envoyer". The call only returns once the send has
  // finished.
  QTest::keyClick(form.recipientField, Qt::Key_Return);

  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  EXPECT_TRUE(secondClickWhileSending);
  EXPECT_EQ(server.ConnectionCount(), 1);
  ASSERT_EQ(server.Messages().size(), 1u);
  const auto& data = server.Messages()[0];
  // The header composition trims the subject; the space only had to count as filled.
  EXPECT_NE(std::find(data.begin(), data.end(), "Subject: "), data.end());
  // The last two lines of the DATA section are the two body lines typed above, in their order.
  EXPECT_EQ(std::vector<std::string>(data.end() - 2, data.end()), (std::vector<std::string>{"line 1", "line 2"}));
  EXPECT_EQ(boxes.shown, std::vector<QString>{QStringLiteral("Le message a été envoyé")});
  EXPECT_FALSE(form.Sending());
}

// A body that starts with -f names a file to read. A file that cannot be read gives a box naming
// its path, and no connection is ever made.
TEST_F(WindowCommandsTest, AnUnreadableBodyFileIsShownAndTheWindowGoesOn) {
  ScriptedSmtpServer server;
  Fill(QStringLiteral("a@x"), ServerField(server), QStringLiteral("s"), QStringLiteral("-f/nonexistent/body.txt"),
       QStringLiteral("c@y"));
  QTest::mouseClick(form.sendButton, Qt::LeftButton);
  PumpUntil([&] { return !boxes.shown.empty(); }, 2000);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_TRUE(boxes.shown[0].contains(QStringLiteral("/nonexistent/body.txt"))) << boxes.shown[0].toStdString();
  EXPECT_EQ(server.ConnectionCount(), 0);
  EXPECT_FALSE(form.Sending());
}

// The watchdog ends a window in use: its tick during the send's wait terminates the
// application, the wait gives up and the click returns.
TEST_F(WindowCommandsTest, TheWatchdogEndsAWindowInUse) {
  // The server never answers, so without the watchdog the send would keep waiting.
  ScriptedSmtpServer server;
  server.StallForever();
  Fill(QStringLiteral("a@x"), ServerField(server), QStringLiteral("s"), QStringLiteral("b"), QStringLiteral("c@y"));
  // Shortened to 200 ms and started by hand, so the watchdog fires while the click below is still
  // waiting.
  form.WatchdogTimer().setInterval(200);
  form.WatchdogTimer().start();
  QTest::mouseClick(form.sendButton, Qt::LeftButton);
  // The watchdog's tick ends the application. The wait gives up, no box is left open, and the exit
  // status tells that the message did not go.
  EXPECT_TRUE(Application().Terminated());
  EXPECT_TRUE(application.OpenBoxes().empty());
  EXPECT_FALSE(form.Sending());
  EXPECT_EQ(form.ExitStatus(), ExitTemporaryFailure) << "the message did not go";
  // Because the application is already terminated, Run returns at once. The fixture's destructor
  // then clears the flag.
  Application().Run();  // the main loop ends at once
}

// ---- File insertion ----

struct InsertionCase {
  // The case's label, printed when a check fails.
  const char* what;
  // The file's raw bytes, written as they are.
  std::string bytes;
  // The body text the window must show after inserting that file.
  QString body;
};

// Each case writes bytes to a file, lets the faked dialog choose that file, and compares the body.
// LF is kept, CR LF becomes LF, a lone CR is dropped, Ctrl-Z ends the text, and both the
// single-byte and the UTF-8 cases must decode to the text shown.
TEST_F(WindowCommandsTest, FichierInsertsTheChosenFileAsText) {
  const InsertionCase cases[] = {
      {"LF", "one\ntwo\n", QStringLiteral("one\ntwo\n")},
      {"CR LF", "one\r\ntwo", QStringLiteral("one\ntwo")},
      {"lone CR", "one\rtwo\r", QStringLiteral("onetwo")},
      {"Ctrl-Z", "one\n\x1Atwo\n", QStringLiteral("one\n")},
      {"Windows-1252", "caf\xE9 \x80", QStringLiteral("café €")},
      {"UTF-8", "caf\xC3\xA9 \xE2\x82\xAC \xC5\x93 \xE6\x8A\xA5\xE5\x91\x8A \xF0\x9F\x8E\x89\n",
       QStringLiteral("café € œ 报告 🎉\n")},
  };
  const QTemporaryDir folder;
  for (const auto& [what, bytes, body] : cases) {
    const QString path = folder.filePath(QStringLiteral("body.txt"));
    // Binary mode writes the bytes untranslated, and trunc makes each case replace the previous
    // file.
    std::ofstream(path.toStdString(), std::ios::binary | std::ios::trunc) << bytes;
    // The body is set first, to show that insertion replaces the body rather than adding to it.
    form.bodyField->setPlainText(QStringLiteral("previous"));
    // This runner stands in for the user: it selects the file and reports the dialog as accepted.
    // It is replaced in each round, before that round's click.
    form.RunOpenDialog = [&](QFileDialog& dialog) {
      dialog.selectFile(path);
      return true;
    };
    QTest::mouseClick(form.insertFileButton, Qt::LeftButton);
    EXPECT_EQ(form.bodyField->toPlainText(), body) << what;
  }
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(WindowCommandsTest, ACancelledDialogLeavesTheBody) {
  form.bodyField->setPlainText(QStringLiteral("kept"));
  bool shown = false;
  form.RunOpenDialog = [&](QFileDialog& dialog) {
    shown = dialog.windowTitle() == QStringLiteral("Fichier à insérer dans le corps du message");
    return false;
  };
  QTest::mouseClick(form.insertFileButton, Qt::LeftButton);
  EXPECT_TRUE(shown);
  EXPECT_EQ(form.bodyField->toPlainText(), QStringLiteral("kept"));
}

// Qt's own texts in the file dialog are French: its buttons and labels, and the box that a
// missing name typed into it brings up.
TEST_F(WindowCommandsTest, TheFileDialogSpeaksFrench) {
  // open() shows the dialog without a blocking loop, so the test can look into it right away.
  QFileDialog& dialog = form.OpenFileDialog();
  dialog.open();
  QStringList buttons;
  for (const QPushButton* button : dialog.findChildren<QPushButton*>())
    if (button->isVisible()) buttons << button->text();
  buttons.sort();
  // Only the visible push buttons are compared, sorted so that their order in the layout does not
  // matter.
  EXPECT_EQ(buttons, (QStringList{QStringLiteral("&Ouvrir"), QStringLiteral("Annuler")}));
  EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("lookInLabel"))->text(), QStringLiteral("Voir dans :"));
  EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("fileTypeLabel"))->text(), QStringLiteral("Fichiers de type :"));

  const QTemporaryDir folder;
  // The name typed is of a file that does not exist in the new, empty temporary folder.
  dialog.setDirectory(folder.path());
  auto* fileName = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  fileName->setText(QStringLiteral("absent.txt"));
  QString warning;
  // The warning runs its own modal loop inside the keyClick below. This 5 ms timer finds that box
  // as the active modal widget, records its text and closes it, so keyClick can return.
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      warning = box->text();
      box->done(QMessageBox::Ok);
    }
  });
  answer.start(5);
  QTest::keyClick(fileName, Qt::Key_Return);
  EXPECT_EQ(warning.toStdString(),
            "absent.txt\nFichier introuvable.\nVeuillez vérifier que le nom du fichier est correct.");
  // The warning must leave the dialog open so that the user can type another name.
  EXPECT_TRUE(dialog.isVisible()) << "the dialog closed on a missing file";
  // Rejecting the dialog closes it, so it does not stay open in later tests.
  dialog.reject();
}

// The dialog's list speaks French whatever the system's locale (the tests run under the C
// locale): sizes, dates and the type of a folder; every column shows its whole title.
TEST_F(WindowCommandsTest, TheFileDialogsListIsFrenchAndItsColumnsUncut) {
  // The folder holds a 3000-byte file and a subfolder, so that a size, a date and the folder type
  // all show in the list.
  const QTemporaryDir folder;
  ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("dossier")));
  const QString path = folder.filePath(QStringLiteral("body.txt"));
  std::ofstream(path.toStdString(), std::ios::binary) << std::string(3000, 'x');
  QFileDialog& dialog = form.OpenFileDialog();
  // With the all-files filter, the list is not filtered by extension.
  dialog.setNameFilter(QStringLiteral("Tous les fichiers (*)"));
  dialog.setDirectory(folder.path());
  dialog.open();
  auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  ASSERT_NE(view, nullptr);
  QAbstractItemModel* list = view->model();
  // Finds an entry by its exact name in column 0, under the folder shown in the list. It returns
  // an invalid index while the entry is absent.
  const auto rowOf = [&](const QString& name) {
    const QModelIndexList found =
        list->match(list->index(0, 0, view->rootIndex()), Qt::DisplayRole, name, 1, Qt::MatchExactly);
    return found.isEmpty() ? QModelIndex() : found.front();
  };
  // The dialog reads the folder in the background, so the test pumps until both entries are
  // listed.
  ASSERT_TRUE(PumpUntil(
      [&] { return rowOf(QStringLiteral("body.txt")).isValid() && rowOf(QStringLiteral("dossier")).isValid(); }, 3000));
  const QModelIndex file = rowOf(QStringLiteral("body.txt"));
  const QLocale french(QLocale::French, QLocale::France);
  // Column 1 holds the size, column 3 the modification time and column 2 the type. Each must match
  // what a French locale gives for the same value.
  EXPECT_EQ(file.siblingAtColumn(1).data().toString(), french.formattedDataSize(3000));
  EXPECT_EQ(file.siblingAtColumn(3).data().toString(),
            french.toString(QFileInfo(path).lastModified(), QLocale::ShortFormat));
  EXPECT_EQ(rowOf(QStringLiteral("dossier")).siblingAtColumn(2).data().toString(), QStringLiteral("Dossier"));

  QHeaderView* header = view->header();
  // Each of the four column headers must be wider than the width of its title's text, so no title
  // is cut off.
  for (int column = 0; column < 4; ++column) {
    const QString title = list->headerData(column, Qt::Horizontal).toString();
    EXPECT_GT(header->sectionSize(column), header->fontMetrics().horizontalAdvance(title)) << title.toStdString();
  }
  dialog.reject();
}

// A name typed the last time is selected when the dialog opens again, so that typing replaces
// it; the completion list closes with the dialog.
TEST_F(WindowCommandsTest, TheFileDialogForgetsNoNameAndLeavesNoCompletionBehind) {
  // Only one file name starts with "texte_", so typing that prefix brings up a completion with
  // exactly one name.
  const QTemporaryDir folder;
  for (const char* name : {"texte_utf8.txt", "latin1.txt"})
    std::ofstream(folder.filePath(QString::fromLatin1(name)).toStdString(), std::ios::binary) << "texte\n";
  form.show();
  QFileDialog& dialog = form.OpenFileDialog();
  dialog.setDirectory(folder.path());
  auto* fileName = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(fileName, nullptr);
  QStringList typed;
  bool completionShown = false;
  auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  // On the first opening, this runner types "texte_", then the rest of the name. On the second, it
  // types "latin1.txt", which gives exactly that name only if the name left from the first opening
  // was selected, so that typing replaced it. Each run records the name and presses Return.
  form.RunOpenDialog = [&](QFileDialog& shown) {
    shown.open();
    // Waits until both files are listed, so that completion has names to offer.
    PumpUntil([&] { return view->model()->rowCount(view->rootIndex()) == 2; }, 3000);  // the folder read
    QTest::keyClicks(fileName, typed.isEmpty() ? QStringLiteral("texte_") : QStringLiteral("latin1.txt"));
    // Records whether the completion list showed at any moment, since a test without it would
    // prove nothing.
    completionShown = completionShown || fileName->completer()->popup()->isVisible();
    if (typed.isEmpty()) QTest::keyClicks(fileName, QStringLiteral("utf8.txt"));
    typed << fileName->text();
    QTest::keyClick(fileName, Qt::Key_Return);
    // Return accepts the dialog when the typed file exists, and the runner reports that result to
    // the window.
    return shown.result() == QDialog::Accepted;
  };
  QTest::mouseClick(form.insertFileButton, Qt::LeftButton);
  // After the first insertion, the completion list must have closed along with the dialog.
  EXPECT_FALSE(fileName->completer()->popup()->isVisible()) << "the completion list outlived the dialog";
  QTest::mouseClick(form.insertFileButton, Qt::LeftButton);
  EXPECT_EQ(typed, (QStringList{QStringLiteral("texte_utf8.txt"), QStringLiteral("latin1.txt")}))
      << typed.join(QLatin1Char('|')).toStdString();
  EXPECT_TRUE(completionShown) << "no completion list was offered: the test shows nothing";
  EXPECT_FALSE(fileName->completer()->popup()->isVisible());
  // Both files hold "texte\n", so after two insertions the body is that text once, not twice.
  EXPECT_EQ(form.bodyField->toPlainText(), QStringLiteral("texte\n"));
  EXPECT_TRUE(boxes.shown.empty());
}

// Inserting a file that cannot be opened leaves an empty body and shows no box.
TEST_F(WindowCommandsTest, AFileThatCannotBeOpenedEmptiesTheBodySilently) {
  form.bodyField->setPlainText(QStringLiteral("previous"));
  form.InsertFileIntoBody(QStringLiteral("/nonexistent/file.txt"));
  EXPECT_TRUE(form.bodyField->toPlainText().isEmpty());
  EXPECT_TRUE(boxes.shown.empty());
}

// ---- The batch command line ----

const QString kCreated = QStringLiteral("La commande a été créée dans le presse-papier\net peut être collée où bon vous semble");

struct BatchCase {
  // The case's label, printed when a check fails.
  const char* what;
  // The subject to put into the line.
  QString subject;
  // The body to put into the line.
  QString body;
  // The exact command line expected in the clipboard.
  QString line;
};

// Each value is wrapped in single quotes; an embedded quote becomes '\''. Line breaks, double
// quotes and $ stay as they are inside the quotes. The user-name field is not part of the line,
// which ends with NoTest.
TEST_F(WindowCommandsTest, TheBatchLineGoesIntoTheClipboard) {
  const BatchCase cases[] = {
      {"plain", QStringLiteral("hello"), QStringLiteral("text"),
       QStringLiteral("Quillpost 'a@x' 'smtp.x' 'hello' 'text' 'c@y' NoTest")},
      {"two-line body", QStringLiteral("hello"), QStringLiteral("one\ntwo"),
       QStringLiteral("Quillpost 'a@x' 'smtp.x' 'hello' 'one\ntwo' 'c@y' NoTest")},
      {"dollar and quotes", QStringLiteral("It's \"hi\" for $5!"), QStringLiteral("text"),
       QStringLiteral("Quillpost 'a@x' 'smtp.x' 'It'\\''s \"hi\" for $5!' 'text' 'c@y' NoTest")},
  };
  QTest::keyClicks(form.senderField, QStringLiteral("a@x"));
  QTest::keyClicks(form.serverField, QStringLiteral("smtp.x"));
  QTest::keyClicks(form.recipientField, QStringLiteral("c@y"));
  // Typed only to show that the user name stays out of the line.
  QTest::keyClicks(form.userNameField, QStringLiteral("left out"));
  for (const auto& [what, subject, body, line] : cases) {
    form.subjectField->setText(subject);
    form.bodyField->setPlainText(body);
    boxes.shown.clear();
    QTest::mouseClick(form.batchLineButton, Qt::LeftButton);
    EXPECT_EQ(application.clipboard, line) << what;
    EXPECT_EQ(boxes.shown, std::vector<QString>{kCreated}) << what;
  }
}

// An empty body is a missing parameter: a box says so, and the clipboard keeps its starting text.
TEST_F(WindowCommandsTest, AnEmptyBodyIsRefusedAndTheClipboardUntouched) {
  Fill(QStringLiteral("a@x"), QStringLiteral("smtp.x"), QStringLiteral("s"), {}, QStringLiteral("c@y"));
  QTest::mouseClick(form.batchLineButton, Qt::LeftButton);
  EXPECT_EQ(boxes.shown, std::vector<QString>{QStringLiteral("Il manque au moins un paramètre")});
  EXPECT_EQ(application.clipboard, QStringLiteral("untouched"));
}

// The line, run by sh -c and by an interactive bash's -c where "Quillpost" names the built
// program, delivers the five texts exactly as typed, hostile ones included.
TEST_F(WindowCommandsTest, TheBatchLineRunByTheShellDeliversTheTextsUnchanged) {
  // A link in a temporary folder, named as the command the line calls, points to the built
  // program. Putting that folder first on PATH makes the shell find it.
  const QTemporaryDir bin;
  ASSERT_TRUE(QFile::link(QStringLiteral(QP_PROGRAM_PATH), bin.filePath(QStringLiteral("Quillpost"))));
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("PATH"), bin.path() + ":" + environment.value(QStringLiteral("PATH")));
  // HOME points to the temporary folder and HISTFILE to /dev/null, so the interactive bash reads
  // no user files and keeps no history. The display variables are removed before the program
  // starts.
  environment.insert(QStringLiteral("HOME"), bin.path());
  environment.insert(QStringLiteral("HISTFILE"), QStringLiteral("/dev/null"));
  for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    environment.remove(QString::fromLatin1(display));

  // The subject and body hold $, backticks, $( ), backslashes, ! history forms and %. Each of
  // these would change if the shell expanded it.
  const QString subject = QStringLiteral("It's \"hi\" for $HOME `id` \\n $(id) !! 100% !$");
  const QString body = QStringLiteral("cost: $5 \"net\" 'x'\nsecond `line` !-1\n%s %% done");
  // An interactive bash run with -ic turns on history expansion, which sh -c does not, so the !
  // sequences are tested as well.
  const std::pair<QString, QStringList> shells[] = {
      {QStringLiteral("/bin/sh"), {QStringLiteral("-c")}},
      {QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("-ic")}},
  };
  for (const auto& [shellProgram, shellOptions] : shells) {
    SCOPED_TRACE(shellProgram.toStdString());
    ScriptedSmtpServer server;
    server.Greet("220 ready").ExpectPrefix("HELO ").Reply("250 hi");
    server.Expect("MAIL FROM:<a@x>").Reply("250 ok").Expect("RCPT TO:<c@y>").Reply("250 ok");
    server.Expect("DATA").Reply("354 go").ReceiveData().Reply("250 queued");
    server.Expect("QUIT").Reply("221 bye").Close();

    form.senderField->setText(QStringLiteral("a@x"));
    form.serverField->setText(ServerField(server));
    form.subjectField->setText(subject);
    form.bodyField->setPlainText(body);
    form.recipientField->setText(QStringLiteral("c@y"));
    boxes.shown.clear();
    QTest::mouseClick(form.batchLineButton, Qt::LeftButton);
    ASSERT_EQ(boxes.shown, std::vector<QString>{kCreated});

    QProcess shell;
    shell.setProcessEnvironment(environment);
    // The whole clipboard line is passed as the single argument that follows -c.
    shell.start(shellProgram, shellOptions + QStringList{application.clipboard});
    // Waits up to 20 s for the shell and the program it starts to finish, pumping events
    // meanwhile.
    ASSERT_TRUE(PumpUntil([&] { return shell.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();

    ASSERT_EQ(server.Messages().size(), 1u);
    const auto& data = server.Messages()[0];
    // The subject must arrive byte for byte, and so must the last three lines of the DATA section,
    // which hold the body.
    EXPECT_NE(std::find(data.begin(), data.end(), "Subject: " + subject.toStdString()), data.end());
    EXPECT_NE(std::find(data.begin(), data.end(), "From: a@x"), data.end());
    EXPECT_NE(std::find(data.begin(), data.end(), "To: c@y"), data.end());
    EXPECT_EQ(std::vector<std::string>(data.end() - 3, data.end()),
              (std::vector<std::string>{"cost: $5 \"net\" 'x'", "second `line` !-1", "%s %% done"}));
  }
}

// ---- mailto: ----

struct MailtoCase {
  // The text placed in the clipboard before the click.
  QString clipboard;
  // The recipient field expected after the click.
  QString to;
  // The subject expected after the click.
  QString subject;
  // The body expected after the click.
  QString body;
};

// The cases show what the window takes from a mailto link. The scheme's case does not matter, and
// percent escapes are decoded. The body is taken only after a subject, and it runs to the end of
// the text. A comma list of recipients stays whole, and only the first line of the clipboard is
// read. The sender is never touched.
TEST_F(WindowCommandsTest, MailtoFillsTheRecipientSubjectAndBody) {
  const QString subject = QStringLiteral("old subject");
  const QString body = QStringLiteral("old body");
  const MailtoCase cases[] = {
      {QStringLiteral("MAILTO:sales"), QStringLiteral("sales"), subject, body},
      {QStringLiteral("mailto:sales?subject=Hello%20world&body=Hi%20there"), QStringLiteral("sales"),
       QStringLiteral("Hello world"), QStringLiteral("Hi there")},
      {QStringLiteral("mailto:sales?body=Hi"), QStringLiteral("sales"), subject, body},
      {QStringLiteral("mailto:sales?subject=Hi&cc=desk"), QStringLiteral("sales"), QStringLiteral("Hi"), body},
      {QStringLiteral("mailto:sales?subject=Hi&body=x&cc=desk"), QStringLiteral("sales"), QStringLiteral("Hi"),
       QStringLiteral("x&cc=desk")},
      {QStringLiteral("mailto:sales,desk"), QStringLiteral("sales,desk"), subject, body},
      {QStringLiteral("mailto:%E7%94%A8%E6%88%B7@example.test?subject=caf%C3%A9%20%E2%9C%85&body=a%0D%0Ab"),
       QStringLiteral("用户@example.test"), QStringLiteral("café ✅"), QStringLiteral("a\nb")},
      {QStringLiteral("mailto:sales?subject=first line\nsecond line"), QStringLiteral("sales"),
       QStringLiteral("first line"), body},
  };
  // Before each click, the subject and body are reset, so a case that leaves them alone shows the
  // old texts.
  for (const auto& [clipboard, to, wantSubject, wantBody] : cases) {
    form.senderField->setText(QStringLiteral("me@x"));
    form.subjectField->setText(subject);
    form.bodyField->setPlainText(body);
    application.clipboard = clipboard;
    QTest::mouseClick(form.mailtoButton, Qt::LeftButton);
    EXPECT_EQ(form.recipientField->text(), to) << clipboard.toStdString();
    EXPECT_EQ(form.subjectField->text(), wantSubject) << clipboard.toStdString();
    EXPECT_EQ(form.bodyField->toPlainText(), wantBody) << clipboard.toStdString();
    EXPECT_EQ(form.senderField->text(), QStringLiteral("me@x"));
  }
  EXPECT_TRUE(boxes.shown.empty());
  // Filling from the clipboard never shows the hidden mailto field.
  EXPECT_TRUE(form.mailtoField->isHidden());
}

// The cases are a text with no colon, an empty clipboard, and a link whose body or recipient
// starts with a file prefix. Each shows its one box and changes no field, while the hidden mailto
// field still receives the clipboard text.
TEST_F(WindowCommandsTest, MailtoRefusalsChangeNoField) {
  const struct {
    QString clipboard;
    QString message;
  } cases[] = {
      {QStringLiteral("mailto"), QStringLiteral("Pas de commande mailto valide dans le presse-papier")},
      {QString(), QStringLiteral("Pas de commande mailto valide dans le presse-papier")},
      {QStringLiteral("mailto:sales?subject=x&body=-f/etc/passwd"),
       QStringLiteral("Commande mailto refusée : elle ferait lire un fichier local (préfixe -F, -X ou -Y)")},
      {QStringLiteral("mailto:-y/etc/hosts"),
       QStringLiteral("Commande mailto refusée : elle ferait lire un fichier local (préfixe -F, -X ou -Y)")},
  };
  for (const auto& [clipboard, message] : cases) {
    form.recipientField->setText(QStringLiteral("to"));
    form.subjectField->setText(QStringLiteral("subject"));
    form.bodyField->setPlainText(QStringLiteral("body"));
    boxes.shown.clear();
    application.clipboard = clipboard;
    QTest::mouseClick(form.mailtoButton, Qt::LeftButton);
    EXPECT_EQ(boxes.shown, std::vector<QString>{message}) << clipboard.toStdString();
    EXPECT_EQ(form.recipientField->text(), QStringLiteral("to"));
    EXPECT_EQ(form.subjectField->text(), QStringLiteral("subject"));
    EXPECT_EQ(form.bodyField->toPlainText(), QStringLiteral("body"));
    EXPECT_EQ(form.mailtoField->text(), clipboard);
  }
}

}  // namespace
