#include "app/window/main_window.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QUrl>
#include <algorithm>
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
#include "platform/application.h"
#include "app/window/busy_window.h"
#include "app/window/gui_application.h"
#include "app/window/help_page.h"
#include "app/window/lightning_bolt.h"
#include "app/window/open_file_dialog.h"
#include "app/window/widget_text.h"
#include "app/window/window_font.h"

namespace {

constexpr int kFieldHeight = 21;
constexpr int kButtonHeight = 25;
// The left edge of the numbered labels, far enough from the fields at 166 for the longest one.
constexpr int kNumberedLeft = 43;

// A label that is a link (the help page's address): a click, or Enter or Space when it has
// the focus (Tab reaches it), follows it; a dotted frame shows the focus.
class LinkLabel : public QLabel {
 public:
  LinkLabel(const QString& text, QWidget* parent, std::function<void()> onFollow)
      : QLabel(parent), onFollow_(std::move(onFollow)) {
    // The text is set once this object is a link: setting it tells the accessibility layer,
    // which makes the label's interface then and keeps it.
    setText(text);
    setFocusPolicy(Qt::StrongFocus);
  }

  void Follow() { onFollow_(); }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Follow();
    QLabel::mouseReleaseEvent(event);
  }

  void keyPressEvent(QKeyEvent* event) override {
    switch (event->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Space:
        Follow();
        return;
      default:
        QLabel::keyPressEvent(event);
    }
  }

  void paintEvent(QPaintEvent* event) override {
    QLabel::paintEvent(event);
    if (!hasFocus()) return;
    QPainter painter(this);
    painter.setPen(QPen(palette().color(QPalette::WindowText), 1, Qt::DotLine));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }

 private:
  std::function<void()> onFollow_;
};

// The link as a screen reader meets it: a link whose action follows it.
class AccessibleLink : public QAccessibleWidget {
 public:
  explicit AccessibleLink(LinkLabel* link) : QAccessibleWidget(link, QAccessible::Link) {}

  QStringList actionNames() const override { return QStringList(pressAction()) + QAccessibleWidget::actionNames(); }

  void doAction(const QString& actionName) override {
    if (actionName == pressAction())
      static_cast<LinkLabel*>(widget())->Follow();
    else
      QAccessibleWidget::doAction(actionName);
  }
};

// The window is a frame (its title is announced with it), the help link a link; a plain
// widget would be a "filler" and a label static text.
QAccessibleInterface* WindowAccessibleFactory(const QString& /*className*/, QObject* object) {
  if (auto* window = dynamic_cast<MainWindow*>(object)) return new QAccessibleWidget(window, QAccessible::Window);
  if (auto* link = dynamic_cast<LinkLabel*>(object)) return new AccessibleLink(link);
  return nullptr;
}

void InstallAccessibleFactory() {
  static const bool installed = [] {
    QAccessible::installFactory(&WindowAccessibleFactory);
    return true;
  }();
  (void)installed;
}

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

// The captions of the send button, idle and during a send.
QString SendCaption() { return QStringLiteral("&Envoyer"); }
QString StopCaption() { return QStringLiteral("Ar&rêter"); }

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
  InstallAccessibleFactory();
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(Caption());
  setFont(WindowFont());
  setFixedSize(632, 342);
  CreateLabels();
  CreateFields();
  CreateButtons();
  CreateStatusLine();
  CreateHelpShortcut();
  DescribeFields();
  RunOpenDialog = [](QFileDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
  SetTabOrder();
  ConnectHandlers();
  CentreOnScreen();
  StartUp(arguments);
}

void MainWindow::CreateLabels() {
  PlacedLabel(this, "Label1", 14, 16, QStringLiteral("Ce programme nécessite 5 paramètres dans l'ordre :"));
  PlacedLabel(this, "Label2", kNumberedLeft, 41, QStringLiteral("1. &Adresse expéditeur :"));
  PlacedLabel(this, "Label10", kNumberedLeft, 65, QStringLiteral("2. &Serveur SMTP :"));
  QLabel* slash = PlacedLabel(this, "Label13", 478, 64, QStringLiteral("/"));
  QFont slashFont = slash->font();
  slashFont.setPointSize(10);
  slash->setFont(slashFont);
  slash->adjustSize();
  PlacedLabel(this, "Label11", 494, 49, QStringLiteral("&Identifiant"));
  PlacedLabel(this, "Label12", 494, 91, QStringLiteral("&Mot de Passe"));
  PlacedLabel(this, "Label3", kNumberedLeft, 89, QStringLiteral("3. S&ujet :"));
  QLabel* bodyLabel = Named(new QLabel(QStringLiteral("4. &Corps du message : Si précédé de -\u2060F , représente un nom de "
                                                      "fichier dont le contenu sera utilisé (pas d'espace après -\u2060F )."
                                                      " ex\u00A0: -\u2060Ftoto.txt"),
                                       this),
                            "Label4");
  // A word joiner (U+2060) after each "-" keeps "-F" on one line.
  bodyLabel->setWordWrap(true);
  bodyLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  bodyLabel->setGeometry(kNumberedLeft, 113, 109, 91);
  PlacedLabel(this, "Label5", kNumberedLeft, 209, QStringLiteral("5. Adresse &destinataire :"));
  PlacedLabel(this, "Label8", 14, 234, QStringLiteral("et un optionnel :"));
  PlacedLabel(this, "Label9", kNumberedLeft - 1, 251,
              QStringLiteral("6. \"NoTest\" : Pour un envoi en mode batch sans afficher de résultat. "
                             "Le programme se terminera de lui même"));
  PlacedLabel(this, "Label14", 14, 320, QStringLiteral("Aide :"));
  helpLink = Named(new LinkLabel(HelpPageAddress(), this, [this] { OnHelpClicked(); }), "LblAide");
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
  insertFileButton = Button(this, "BtnFichier", {472, 146, 57, kButtonHeight}, QStringLiteral("&Fichier..."),
                      QStringLiteral("Insérer un fichier texte dans le corps du message"));
  sendButton = Button(this, "BtnEnvoyer", {472, 204, 75, kButtonHeight}, SendCaption());
  sendButton->setIcon(LightningBoltIcon());
  sendButton->setIconSize({16, 16});
  sendButton->setLayoutDirection(Qt::RightToLeft);  // the picture to the right of the caption
  sendButton->setDefault(true);
  batchLineButton = Button(this, "Button1", {235, 280, 161, kButtonHeight}, QStringLiteral("&Générer la commande batch"),
                   QStringLiteral("Utilise les paramètres ci-dessus pour créer la ligne de commande dans le "
                                  "presse-papier"));
  mailtoButton = Button(this, "BtnMailto", {580, 312, 47, kButtonHeight}, QStringLiteral("mai&lto:"),
                     QStringLiteral("Coller une commande \"mailto:\" depuis le presse-papier"));
}

// Under the recipient, beside "Envoyer": a line that a screen reader reads as it changes.
void MainWindow::CreateStatusLine() {
  statusLine = Named(new QLabel(this), "LblStatut");
  statusLine->setGeometry(166, 231, 460, 16);
  statusLine->hide();
}

// The text is the line's accessible name: the label tells each change of it to a screen reader.
void MainWindow::ShowStatus(const QString& text, const QString& details) {
  statusLine->setText(text);
  statusLine->setToolTip(details);
  statusLine->setAccessibleDescription(details);
  statusLine->setVisible(!text.isEmpty());
}

void MainWindow::CreateHelpShortcut() {
  auto* help = new QShortcut(QKeySequence::HelpContents, this);
  connect(help, &QShortcut::activated, this, [this] { OnHelpClicked(); });
}

QFileDialog& MainWindow::OpenFileDialog() {
  if (openFileDialog_ == nullptr) CreateOpenDialog();
  return *openFileDialog_;
}

void MainWindow::CreateOpenDialog() {
  openFileDialog_ = Named(CreateOpenFileDialog(this, QStringLiteral("Fichier à insérer dans le corps du message")),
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
  const QWidget* const order[] = {senderField,      serverField,     userNameField,   passwordField,
                                  subjectField,     bodyField,       recipientField,  authenticateBox,
                                  batchLineButton,  sendButton,      insertFileButton, mailtoButton,
                                  helpLink,         mailtoField};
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
  if (event->key() == Qt::Key_Escape && sending_) {
    StopSending();
    return;
  }
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
    QWidget::keyPressEvent(event);
    return;
  }
  auto* focusedButton = qobject_cast<QPushButton*>(focusWidget());
  if (focusedButton != nullptr)
    focusedButton->click();
  else if (!sending_)
    sendButton->click();
}

// The window closes at once; the send's wait takes the quit request, abandons the send and
// gives its outcome to ExitStatus. The main loop ends with it.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (sending_) Application().Terminate();
  QWidget::closeEvent(event);
}

QRect WindowPlace(const QSize& window, const QRect& available) {
  QRect place({}, window);
  place.moveCenter(available.center());
  place.moveLeft(std::max(place.left(), available.left()));
  place.moveTop(std::max(place.top(), available.top()));
  return place;
}

// The client area is placed: the frame that a window manager adds is not known before it
// shows the window.
void MainWindow::CentreOnScreen() { setGeometry(WindowPlace(size(), screen()->availableGeometry())); }

void MainWindow::StartUp(const ProgramArguments& arguments) {
  MessageRequest request = Request();
  const CommandLineDecisions decisions = core_.ApplyCommandLine(arguments, request);
  batchSend_ = decisions.batchSend;
  noTestLineFault_ = NoTestLineFault(arguments.parameters).has_value();
  SetRequest(request);
  if (decisions.batchSend) {
    core_.BatchSend(Request());
  } else if (const auto fault = NoTestLineFault(arguments.parameters)) {
    // The watchdog armed by NoTest will close a window in use: say so where the person looks.
    const int seconds = WatchdogTimer().interval() / 1000;
    ShowStatus(QStringLiteral("NoTest hors d'une ligne batch : la fenêtre se fermera seule après %1 s sans envoi.")
                   .arg(seconds),
               MessageWidgetText(*fault));
  }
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
  if (sending_) {
    // The button reads "Arrêter"; the second click of a double click on "Envoyer" is no stop.
    if (sendClock_.elapsed() >= QApplication::doubleClickInterval()) StopSending();
    return;
  }
  for (const QLineEdit* required : {senderField, serverField, subjectField, recipientField}) {
    if (required->text().isEmpty()) {
      application_.Beep();
      return;
    }
  }
  sending_ = true;
  sendClock_.start();
  const SendOutcome before = core_.Outcome();
  const QString statusBefore = statusLine->text();
  const QString detailsBefore = statusLine->toolTip();
  {
    const BusyWindow busy(*this,
                           {senderField, serverField, userNameField, passwordField, authenticateBox, subjectField, bodyField, recipientField},
                           {insertFileButton, batchLineButton, mailtoButton});
    ShowSendingState(true);
    try {
      SendFieldsRequest();
    } catch (const std::exception& error) {
      application_.ShowErrorBox(error.what());
    }
    ShowSendingState(false);
  }
  ShowStatus(statusBefore, detailsBefore);
  sending_ = false;
  if (Application().Terminated()) {
    const SendOutcome& after = core_.Outcome();
    cutShortSend_ = SendOutcome{after.sent - before.sent, after.failed - before.failed, after.permanent - before.permanent,
                                after.queued - before.queued};
  }
}

// "Envoyer" turns into "Arrêter" (without its picture) and keeps the focus it may have; the
// status line tells what the window waits for.
void MainWindow::ShowSendingState(bool sending) {
  sendButton->setText(sending ? StopCaption() : SendCaption());
  sendButton->setIcon(sending ? QIcon() : LightningBoltIcon());
  if (sending)
    ShowStatus(QStringLiteral("Envoi en cours… Échap ou « Arrêter » l'abandonne."));
}

void MainWindow::StopSending() {
  if (sending_) core_.StopSend();
}

void MainWindow::OnInsertFileClicked() {
  PrepareOpenFileDialog(OpenFileDialog());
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
  if (cutShortSend_) return cutShortSend_->ExitStatus();
  if (noTestLineFault_ && core_.Outcome().sent == 0) return ExitNothingToDo;
  return ExitSuccess;
}
