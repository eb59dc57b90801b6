// MainWindow: the program's window. Its fields hold the message request; its creation is the
// program's start-up: it reads the command line into the fields, arms the watchdog when
// asked and, in batch mode, sends at once and asks the application to terminate. An error
// that stops the batch send leaves the constructor (the caller shows it in the error box).
//
// Its commands: send what the fields hold ("Envoyer", also Enter in a one-line field or on the
// tick box), insert a text file into the body, write the matching batch command line into the
// clipboard, import a "mailto:" link from the clipboard, and open the help page (its link,
// which Tab reaches and Enter or Space follows, or F1). Enter on a push button presses that
// button; Enter in the body starts a new line. While a send is under way (its wait serves the
// window) the window is busy: wait cursor, the other commands disabled, fields read-only, the
// focus where it was, and a status line says so; "Envoyer" turns into "Arrêter", which, like
// Escape, abandons the send. Closing the window abandons it too, and the program ends: the
// exit status then tells that send's outcome (ExitStatus). Enter in a field meanwhile starts
// nothing, nor does the second click of a double click on "Envoyer": one send at a time.
//
// Every field has its label as buddy (Alt and the underlined letter reach it) and an
// accessible name, every button an Alt shortcut; the window is a frame to a screen reader. It
// opens centred on its screen, and kept on it where the screen is smaller than the window.
#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/request/command_line.h"
#include "app/request/message_request.h"
#include "app/send/sender_core.h"

class QCheckBox;
class QFileDialog;
class QCloseEvent;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class GuiApplication;

// Where a window of that size opens on a screen's available area: centred; on an area smaller
// than the window, its top left corner on the area, so that its caption and first fields stay
// in reach (the rest runs off the right or the bottom only).
QRect WindowPlace(const QSize& window, const QRect& available);

class MainWindow : public QWidget {
 public:
  // "Quillpost - V <version>"
  static QString Caption();

  MainWindow(const ProgramArguments& arguments, GuiApplication& application, QWidget* parent = nullptr);

  // The fields of the message request.
  QLineEdit* senderField;
  QLineEdit* serverField;
  QLineEdit* userNameField;
  QLineEdit* passwordField;
  QCheckBox* authenticateBox;
  QLineEdit* subjectField;
  QPlainTextEdit* bodyField;
  QLineEdit* recipientField;
  QLineEdit* mailtoField;  // hidden: the work field of the "mailto:" import

  // The commands.
  QPushButton* sendButton;
  QPushButton* insertFileButton;
  QPushButton* batchLineButton;
  QPushButton* mailtoButton;
  QLabel* helpLink;
  // What the window is doing or why it will close (hidden when it has nothing to say).
  QLabel* statusLine;

  // The file-open dialog of the file insertion (made when first needed, so that a batch run
  // never builds it), and how it is run: true when the user chose a file. Tests replace
  // RunOpenDialog to answer or cancel the dialog.
  QFileDialog& OpenFileDialog();
  std::function<bool(QFileDialog& dialog)> RunOpenDialog;

  // The request as the fields hold it, and its way into them.
  MessageRequest Request() const;
  void SetRequest(const MessageRequest& request);

  SenderCore& Core() { return core_; }
  TSyncSmtpCli& Client() { return core_.Client(); }
  QTimer& WatchdogTimer() { return core_.WatchdogTimer(); }

  // The send operation over what the fields hold.
  SendOutcome SendFieldsRequest();

  // The handlers.
  void OnSendClicked();
  void OnInsertFileClicked();
  void InsertFileIntoBody(const QString& fileName);
  void OnBatchLineClicked();
  void OnMailtoClicked();
  void OnHelpClicked();

  // Abandons the send under way ("Arrêter", Escape); nothing when none runs.
  void StopSending();

  bool Sending() const { return sending_; }

  // The batch send's exit status (ExitStatus of its outcome); the outcome of the send that
  // the end of the program cut short (the window closed, the watchdog) when one was; else
  // ExitNothingToDo for a command line that holds NoTest but is no batch line when nothing was
  // sent; else ExitSuccess.
  int ExitStatus() const;

 protected:
  // Enter that no control took: from a one-line field or the tick box it presses "Envoyer"
  // (nothing during a send), on a push button that button. Escape stops a send.
  void keyPressEvent(QKeyEvent* event) override;
  // Closing during a send abandons it and ends the program (the quit request).
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateLabels();
  void CreateFields();
  void CreateButtons();
  void CreateStatusLine();
  void CreateHelpShortcut();
  void ShowStatus(const QString& text, const QString& details = {});
  void ShowSendingState(bool sending);
  void CreateOpenDialog();
  void DescribeFields();
  void SetTabOrder();
  void CentreOnScreen();
  void ConnectHandlers();
  void StartUp(const ProgramArguments& arguments);

  GuiApplication& application_;
  QFileDialog* openFileDialog_ = nullptr;
  SenderCore core_;
  bool sending_ = false;
  QElapsedTimer sendClock_;  // since the send under way began
  bool batchSend_ = false;
  bool noTestLineFault_ = false;
  // The send that the end of the program cut short, when one was.
  std::optional<SendOutcome> cutShortSend_;
};
