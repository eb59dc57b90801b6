// TForm1: the program's window. Its fields hold the message request; its creation is the
// program's start-up: it reads the command line into the fields, arms the watchdog when
// asked and, in batch mode, sends at once and asks the application to terminate. An error
// that stops the batch send leaves the constructor (the caller shows it in the error box).
#pragma once

#include <QWidget>

#include "app/command_line.h"
#include "app/message_request.h"
#include "app/sender_core.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class TGuiApplication;

class TForm1 : public QWidget {
 public:
  static constexpr const char* Caption = "Quillpost - V 1.7";

  TForm1(const ProgramArguments& arguments, TGuiApplication& application, QWidget* parent = nullptr);

  // The fields of the message request.
  QLineEdit* EditHdrFrom;
  QLineEdit* EditHost;
  QLineEdit* EditID;
  QLineEdit* EditMdP;
  QCheckBox* CheckBox1;
  QLineEdit* EditHdrSubject;
  QPlainTextEdit* MemoCorps;
  QLineEdit* EditHdrTo;

  // The request as the fields hold it, and its way into them.
  MessageRequest Request() const;
  void SetRequest(const MessageRequest& request);

  TSenderCore& Core() { return core_; }
  TSyncSmtpCli& SyncSmtpCli1() { return core_.SyncSmtpCli1(); }
  QTimer& Timer1() { return core_.Timer1(); }

  // The send operation over what the fields hold.
  SendOutcome EnvoyerMessage();

  // 1 when the batch send at start-up failed, else 0.
  int ExitStatus() const;

 private:
  void CreateFields();
  void StartUp(const ProgramArguments& arguments);

  TSenderCore core_;
};
