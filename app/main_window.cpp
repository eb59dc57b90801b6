/*
 * Builds a fixed-size form whose widgets are the only store of the message request. Request reads
 * every field into a MessageRequest, and SetRequest writes one back, converting text through
 * FromWidgetText and ToWidgetText. Start-up runs inside the constructor. The fields are created
 * first; the core then applies the command line to a request read from those still-empty fields.
 * The result is written back before any batch send, which reads the fields again.
 */
#include "app/main_window.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "app/gui_application.h"
#include "app/headless_program.h"
#include "app/widget_text.h"

namespace {

QLineEdit* LineField(QWidget* parent, int left, int top, int width) {
  auto* field = new QLineEdit(parent);
  // Every line field is 21 pixels high at an absolute position inside the fixed window.
  field->setGeometry(left, top, width, 21);
  return field;
}

}  // namespace

TForm1::TForm1(const ProgramArguments& arguments, TGuiApplication& application, QWidget* parent)
    : QWidget(parent), core_(application) {
  setWindowTitle(QString::fromLatin1(Caption));
  // The absolute geometry below is laid out for this size.
  setFixedSize(632, 342);
  // Must come before StartUp, which reads and writes the widgets through Request and SetRequest.
  CreateFields();
  StartUp(arguments);
}

void TForm1::CreateFields() {
  EditHdrFrom = LineField(this, 166, 38, 300);
  EditHost = LineField(this, 166, 62, 300);
  EditID = LineField(this, 494, 62, 121);
  EditMdP = LineField(this, 494, 104, 121);
  // The password is masked on screen; Request still returns its text.
  EditMdP->setEchoMode(QLineEdit::Password);
  CheckBox1 = new QCheckBox(QStringLiteral("Avec Authentification"), this);
  CheckBox1->setGeometry(494, 24, 129, 17);
  EditHdrSubject = LineField(this, 166, 86, 300);
  MemoCorps = new QPlainTextEdit(this);
  MemoCorps->setGeometry(166, 110, 300, 93);
  EditHdrTo = LineField(this, 166, 206, 300);
}

void TForm1::StartUp(const ProgramArguments& arguments) {
  MessageRequest request = Request();
  const CommandLineDecisions decisions = core_.ApplyCommandLine(arguments, request);
  SetRequest(request);
  // The batch send takes Request() afresh, so it sends exactly what SetRequest put into the
  // fields.
  if (decisions.batchSend) core_.BatchSend(Request());
}

MessageRequest TForm1::Request() const {
  MessageRequest request;
  request.sender = FromWidgetText(EditHdrFrom->text());
  request.server = FromWidgetText(EditHost->text());
  request.userName = FromWidgetText(EditID->text());
  request.password = FromWidgetText(EditMdP->text());
  request.authenticate = CheckBox1->isChecked();
  request.subject = FromWidgetText(EditHdrSubject->text());
  request.body = FromWidgetText(MemoCorps->toPlainText());
  request.recipient = FromWidgetText(EditHdrTo->text());
  return request;
}

void TForm1::SetRequest(const MessageRequest& request) {
  EditHdrFrom->setText(ToWidgetText(request.sender));
  EditHost->setText(ToWidgetText(request.server));
  EditID->setText(ToWidgetText(request.userName));
  EditMdP->setText(ToWidgetText(request.password));
  CheckBox1->setChecked(request.authenticate);
  EditHdrSubject->setText(ToWidgetText(request.subject));
  MemoCorps->setPlainText(ToWidgetText(request.body));
  EditHdrTo->setText(ToWidgetText(request.recipient));
}

SendOutcome TForm1::EnvoyerMessage() { return core_.EnvoyerMessage(Request()); }

// Depends only on whether the core recorded a failed batch send.
int TForm1::ExitStatus() const { return core_.BatchSendFailed() ? ExitSendFailed : ExitSuccess; }
