#include "app/window/main_window.h"

#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QUrl>
#include <exception>
#include <utility>

#include "app/files/regular_file.h"
#include "app/files/text_mode_file.h"
#include "app/report/exit_status.h"
#include "app/request/batch_command.h"
#include "app/request/mailto_import.h"
#include "app/text/outgoing_text.h"
#include "app/text/windows1252.h"
#include "app/version.h"
#include "app/window/busy_window.h"
#include "app/window/gui_application.h"
#include "app/window/help_page.h"
#include "app/window/lightning_bolt.h"
#include "app/window/widget_text.h"
#include "app/window/window_font.h"

namespace {

constexpr int kFieldHeight = 21;
constexpr int kButtonHeight = 25;

// A label that runs an action when clicked (the help page's address).
class ClickableLabel : public QLabel {
 public:
  ClickableLabel(const QString& text, QWidget* parent, std::function<void()> onClick)
      : QLabel(text, parent), onClick_(std::move(onClick)) {}

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onClick_();
    QLabel::mouseReleaseEvent(event);
  }

 private:
  std::function<void()> onClick_;
};

template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

QLabel* PlacedLabel(QWidget* parent, const char* name, int left, int top, const QString& text) {
  auto* label = Named(new QLabel(text, parent), name);
  label->move(left, top);
  label->adjustSize();
  return label;
}

QLineEdit* LineField(QWidget* parent, const char* name, int left, int top, int width) {
  auto* field = Named(new QLineEdit(parent), name);
  field->setGeometry(left, top, width, kFieldHeight);
  return field;
}

QPushButton* Button(QWidget* parent, const char* name, const QRect& geometry, const QString& text,
                    const QString& hint = {}) {
  auto* button = Named(new QPushButton(text, parent), name);
  button->setGeometry(geometry);
  if (!hint.isEmpty()) button->setToolTip(hint);
  return button;
}

// A body text as the body field holds it: lines without their CR.
QString BodyFieldText(std::string_view text) { return WithLfLineBreaks(ToWidgetText(text)); }

// The text that a one-line field keeps of a pasted text: up to its first line break.
QString FirstLine(const QString& text) {
  const qsizetype end = text.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
  return end < 0 ? text : text.left(end);
}

}  // namespace

QString MainWindow::Caption() { return QStringLiteral("Quillpost - V ") + QString::fromLatin1(ProgramVersion); }

MainWindow::MainWindow(const ProgramArguments& arguments, GuiApplication& application, QWidget* parent)
    : QWidget(parent), application_(application), core_(application, application.Watchdog()) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(Caption());
  setFont(WindowFont());
  setFixedSize(632, 342);
  CreateLabels();
  CreateFields();
  CreateButtons();
  DescribeFields();
  RunOpenDialog = [](QFileDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
  SetTabOrder();
  ConnectHandlers();
  CentreOnScreen();
  StartUp(arguments);
}

void MainWindow::CreateLabels() {
  PlacedLabel(this, "Label1", 14, 16, QStringLiteral("Ce programme nécessite 5 paramètres dans l'ordre :"));
  PlacedLabel(this, "Label2", 47, 41, QStringLiteral("1. &Adresse expéditeur :"));
  PlacedLabel(this, "Label10", 47, 65, QStringLiteral("2. &Serveur SMTP :"));
  QLabel* slash = PlacedLabel(this, "Label13", 478, 64, QStringLiteral("/"));
  QFont slashFont = slash->font();
  slashFont.setPointSize(10);
  slash->setFont(slashFont);
  slash->adjustSize();
  PlacedLabel(this, "Label11", 494, 49, QStringLiteral("&Identifiant"));
  PlacedLabel(this, "Label12", 494, 91, QStringLiteral("&Mot de Passe"));
  PlacedLabel(this, "Label3", 47, 89, QStringLiteral("3. S&ujet :"));
  QLabel* bodyLabel = Named(new QLabel(QStringLiteral("4. &Corps du message : Si précédé de -F , représente un nom de "
                                                      "fichier dont le contenu sera utilisé (pas d'espace après -F )."
                                                      " ex\u00A0: -Ftoto.txt"),
                                       this),
                            "Label4");
  bodyLabel->setWordWrap(true);
  bodyLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  bodyLabel->setGeometry(47, 113, 105, 91);
  PlacedLabel(this, "Label5", 47, 209, QStringLiteral("5. Adresse &destinataire :"));
  PlacedLabel(this, "Label8", 14, 234, QStringLiteral("et un optionnel :"));
  PlacedLabel(this, "Label9", 46, 251,
              QStringLiteral("6. \"NoTest\" : Pour un envoi en mode batch sans afficher de résultat. "
                             "Le programme se terminera de lui même"));
  PlacedLabel(this, "Label14", 14, 320, QStringLiteral("Aide :"));
  helpLink = Named(new ClickableLabel(HelpPageAddress(), this, [this] { OnHelpClicked(); }), "LblAide");
  helpLink->setStyleSheet(QStringLiteral("color: blue"));
  helpLink->setCursor(Qt::PointingHandCursor);
  helpLink->move(46, 320);
  helpLink->adjustSize();
}

void MainWindow::CreateFields() {
  senderField = LineField(this, "EditHdrFrom", 166, 38, 300);
  serverField = LineField(this, "EditHost", 166, 62, 300);
  userNameField = LineField(this, "EditID", 494, 62, 121);
  passwordField = LineField(this, "EditMdP", 494, 104, 121);
  passwordField->setEchoMode(QLineEdit::Password);
  passwordField->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // "*", whatever the style
  authenticateBox = Named(new QCheckBox(QStringLiteral("Avec Au&thentification"), this), "CheckBox1");
  authenticateBox->setGeometry(494, 24, 129, 17);
  subjectField = LineField(this, "EditHdrSubject", 166, 86, 300);
  bodyField = Named(new QPlainTextEdit(this), "MemoCorps");
  bodyField->setGeometry(166, 110, 300, 93);
  bodyField->setTabChangesFocus(true);
  recipientField = LineField(this, "EditHdrTo", 166, 206, 300);
  mailtoField = LineField(this, "EditMailto", 387, 316, 187);
  mailtoField->setText(QStringLiteral("EditMailto"));
  mailtoField->hide();
}

void MainWindow::CreateButtons() {
  insertFileButton = Button(this, "BtnFichier", {472, 146, 57, kButtonHeight}, QStringLiteral("Fichier..."),
                      QStringLiteral("Insérer un fichier texte dans le corps du message"));
  sendButton = Button(this, "BtnEnvoyer", {472, 204, 75, kButtonHeight}, QStringLiteral("Envoyer"));
  sendButton->setIcon(QIcon(LightningBoltPicture()));
  sendButton->setIconSize({16, 16});
  sendButton->setLayoutDirection(Qt::RightToLeft);  // the picture to the right of the caption
  sendButton->setDefault(true);
  batchLineButton = Button(this, "Button1", {235, 280, 161, kButtonHeight}, QStringLiteral("Générer la commande batch"),
                   QStringLiteral("Utilise les paramètres ci-dessus pour créer la ligne de commande dans le "
                                  "presse-papier"));
  mailtoButton = Button(this, "BtnMailto", {580, 312, 47, kButtonHeight}, QStringLiteral("mailto:"),
                     QStringLiteral("Coller une commande \"mailto:\" depuis le presse-papier"));
}

QFileDialog& MainWindow::OpenFileDialog() {
  if (openFileDialog_ == nullptr) CreateOpenDialog();
  return *openFileDialog_;
}

void MainWindow::CreateOpenDialog() {
  openFileDialog_ = Named(new QFileDialog(this, QStringLiteral("Fichier à insérer dans le corps du message"),
                                      QStringLiteral("./")),
                      "OpenDialog1");
  openFileDialog_->setNameFilters({QStringLiteral("Fichiers texte (*.txt)"), QStringLiteral("Tous les fichiers (*)")});
  openFileDialog_->setFileMode(QFileDialog::ExistingFile);
  openFileDialog_->setAcceptMode(QFileDialog::AcceptOpen);
  openFileDialog_->setDefaultSuffix(QStringLiteral("txt"));
  openFileDialog_->selectFile(QStringLiteral("*.txt"));
}

// Each field's label is its buddy (the label's underlined letter with Alt reaches the field)
// and gives it its accessible name; a long label gives the rest as the description.
void MainWindow::DescribeFields() {
  const struct {
    const char* label;
    QWidget* field;
    QString name;
    QString description;
  } fields[] = {
      {"Label2", senderField, QStringLiteral("Adresse expéditeur"), {}},
      {"Label10", serverField, QStringLiteral("Serveur SMTP"), {}},
      {"Label11", userNameField, QStringLiteral("Identifiant"), {}},
      {"Label12", passwordField, QStringLiteral("Mot de passe"), {}},
      {"Label3", subjectField, QStringLiteral("Sujet"), {}},
      {"Label4", bodyField, QStringLiteral("Corps du message"),
       QStringLiteral("Si précédé de -F, représente un nom de fichier dont le contenu sera utilisé "
                      "(pas d'espace après -F). Exemple : -Ftoto.txt")},
      {"Label5", recipientField, QStringLiteral("Adresse destinataire"), {}},
  };
  for (const auto& [labelName, field, name, description] : fields) {
    auto* label = findChild<QLabel*>(QString::fromLatin1(labelName));
    label->setBuddy(field);
    if (!label->wordWrap()) label->adjustSize();  // the "&" of the shortcut now takes no room
    field->setAccessibleName(name);
    field->setAccessibleDescription(description);
  }
  helpLink->setAccessibleName(QStringLiteral("Page d'aide"));
  helpLink->setAccessibleDescription(helpLink->text());
}

void MainWindow::SetTabOrder() {
  const QWidget* const order[] = {senderField, serverField, userNameField,     passwordField,    subjectField,
                                  bodyField,   recipientField, authenticateBox, batchLineButton,    sendButton,
                                  insertFileButton,  mailtoButton, mailtoField};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    QWidget::setTabOrder(const_cast<QWidget*>(order[i]), const_cast<QWidget*>(order[i + 1]));
}

void MainWindow::ConnectHandlers() {
  connect(sendButton, &QPushButton::clicked, this, [this] { OnSendClicked(); });
  connect(insertFileButton, &QPushButton::clicked, this, [this] { OnInsertFileClicked(); });
  connect(batchLineButton, &QPushButton::clicked, this, [this] { OnBatchLineClicked(); });
  connect(mailtoButton, &QPushButton::clicked, this, [this] { OnMailtoClicked(); });
}

// The one-line fields and the tick box leave Enter to the window, as does a push button that
// is not the default one; the body takes it as a new line.
void MainWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
    QWidget::keyPressEvent(event);
    return;
  }
  auto* focusedButton = qobject_cast<QPushButton*>(focusWidget());
  (focusedButton != nullptr ? focusedButton : sendButton)->click();
}

// The client area is centred: the frame that a window manager adds is not known before it
// shows the window.
void MainWindow::CentreOnScreen() {
  QRect centred = rect();
  centred.moveCenter(screen()->availableGeometry().center());
  setGeometry(centred);
}

void MainWindow::StartUp(const ProgramArguments& arguments) {
  MessageRequest request = Request();
  const CommandLineDecisions decisions = core_.ApplyCommandLine(arguments, request);
  batchSend_ = decisions.batchSend;
  noTestLineFault_ = NoTestLineFault(arguments.parameters).has_value();
  SetRequest(request);
  if (decisions.batchSend) core_.BatchSend(Request());
}

MessageRequest MainWindow::Request() const {
  MessageRequest request;
  request.sender = FromWidgetText(senderField->text());
  request.server = FromWidgetText(serverField->text());
  request.userName = FromWidgetText(userNameField->text());
  request.password = FromWidgetText(passwordField->text());
  request.authenticate = authenticateBox->isChecked();
  request.subject = FromWidgetText(subjectField->text());
  request.body = FromWidgetText(bodyField->toPlainText());
  request.recipient = FromWidgetText(recipientField->text());
  return request;
}

void MainWindow::SetRequest(const MessageRequest& request) {
  senderField->setText(ToWidgetText(request.sender));
  serverField->setText(ToWidgetText(request.server));
  userNameField->setText(ToWidgetText(request.userName));
  passwordField->setText(ToWidgetText(request.password));
  authenticateBox->setChecked(request.authenticate);
  subjectField->setText(ToWidgetText(request.subject));
  bodyField->setPlainText(BodyFieldText(request.body));
  recipientField->setText(ToWidgetText(request.recipient));
}

SendOutcome MainWindow::SendFieldsRequest() { return core_.SendAndCount(Request()); }

void MainWindow::OnSendClicked() {
  if (sending_) return;  // the send under way goes on; this click is ignored
  for (const QLineEdit* required : {senderField, serverField, subjectField, recipientField}) {
    if (required->text().isEmpty()) {
      application_.Beep();
      return;
    }
  }
  sending_ = true;
  {
    const BusyWindow busy(*this,
                           {senderField, serverField, userNameField, passwordField, authenticateBox, subjectField, bodyField, recipientField},
                           {sendButton, insertFileButton, batchLineButton, mailtoButton});
    try {
      SendFieldsRequest();
    } catch (const std::exception& error) {
      application_.ShowErrorBox(error.what());
    }
  }
  sending_ = false;
}

void MainWindow::OnInsertFileClicked() {
  if (!RunOpenDialog(OpenFileDialog())) return;
  const QStringList chosen = OpenFileDialog().selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return;
  InsertFileIntoBody(chosen.front());
}

void MainWindow::InsertFileIntoBody(const QString& fileName) {
  const QByteArray path = QFile::encodeName(fileName);
  try {
    const std::string shownName = Utf8ToWindows1252(FromWidgetText(fileName)).bytes;
    bodyField->setPlainText(BodyFieldText(FileTextAsUtf8(ReadTextModeFile(path.toStdString(), shownName))));
  } catch (const FileReadError& error) {
    application_.ShowErrorBox(error.what());  // a file that is not read leaves the body as it was
  }
}

void MainWindow::OnBatchLineClicked() {
  const std::optional<std::string> line = BuildBatchCommand(Request());
  if (!line) {
    application_.ShowMessage(BatchMissingFieldMessage);
    return;
  }
  application_.SetClipboardText(ToWidgetText(*line));
  application_.ShowMessage(BatchCommandCreatedMessage);
}

void MainWindow::OnMailtoClicked() {
  mailtoField->clear();
  mailtoField->setText(FirstLine(application_.ClipboardText()));
  const MessageRequest before = Request();
  MessageRequest imported = before;
  switch (ImportMailto(FromWidgetText(mailtoField->text()), imported)) {
    case MailtoImport::notMailto:
      application_.ShowMessage(MailtoInvalidMessage);
      return;
    case MailtoImport::namesLocalFile:
      application_.ShowMessage(MailtoLocalFileMessage);
      return;
    case MailtoImport::accepted:
      break;
  }
  // Only the fields the link supplied change, so that nothing else goes through a conversion.
  recipientField->setText(ToWidgetText(imported.recipient));
  if (imported.subject != before.subject) subjectField->setText(ToWidgetText(imported.subject));
  if (imported.body != before.body) bodyField->setPlainText(BodyFieldText(imported.body));
}

// The page is opened by the desktop; when it is missing or nothing opens it, a box says so and
// gives the page's path, so that the user can open it by hand.
void MainWindow::OnHelpClicked() {
  const QString path = QUrl(helpLink->text()).toLocalFile();
  if (!QFileInfo(path).isFile())
    application_.ShowMessage(HelpPageMissingMessage(path));
  else if (!application_.OpenDocument(helpLink->text()))
    application_.ShowMessage(HelpPageNotOpenedMessage(path));
}

int MainWindow::ExitStatus() const {
  if (batchSend_) return core_.Outcome().ExitStatus();
  if (noTestLineFault_ && core_.Outcome().sent == 0) return ExitNothingToDo;
  return ExitSuccess;
}
