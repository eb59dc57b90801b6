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

#include "app/files/file_lines.h"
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
class TClickableLabel : public QLabel {
 public:
  TClickableLabel(const QString& text, QWidget* parent, std::function<void()> onClick)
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

QString TForm1::Caption() { return QStringLiteral("Quillpost - V ") + QString::fromLatin1(ProgramVersion); }

TForm1::TForm1(const ProgramArguments& arguments, TGuiApplication& application, QWidget* parent)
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

void TForm1::CreateLabels() {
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
  LblAide = Named(new TClickableLabel(HelpPageAddress(), this, [this] { LblAideClick(); }), "LblAide");
  LblAide->setStyleSheet(QStringLiteral("color: blue"));
  LblAide->setCursor(Qt::PointingHandCursor);
  LblAide->move(46, 320);
  LblAide->adjustSize();
}

void TForm1::CreateFields() {
  EditHdrFrom = LineField(this, "EditHdrFrom", 166, 38, 300);
  EditHost = LineField(this, "EditHost", 166, 62, 300);
  EditID = LineField(this, "EditID", 494, 62, 121);
  EditMdP = LineField(this, "EditMdP", 494, 104, 121);
  EditMdP->setEchoMode(QLineEdit::Password);
  EditMdP->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // "*", whatever the style
  CheckBox1 = Named(new QCheckBox(QStringLiteral("Avec Au&thentification"), this), "CheckBox1");
  CheckBox1->setGeometry(494, 24, 129, 17);
  EditHdrSubject = LineField(this, "EditHdrSubject", 166, 86, 300);
  MemoCorps = Named(new QPlainTextEdit(this), "MemoCorps");
  MemoCorps->setGeometry(166, 110, 300, 93);
  MemoCorps->setTabChangesFocus(true);
  EditHdrTo = LineField(this, "EditHdrTo", 166, 206, 300);
  EditMailto = LineField(this, "EditMailto", 387, 316, 187);
  EditMailto->setText(QStringLiteral("EditMailto"));
  EditMailto->hide();
}

void TForm1::CreateButtons() {
  BtnFichier = Button(this, "BtnFichier", {472, 146, 57, kButtonHeight}, QStringLiteral("Fichier..."),
                      QStringLiteral("Insérer un fichier texte dans le corps du message"));
  BtnEnvoyer = Button(this, "BtnEnvoyer", {472, 204, 75, kButtonHeight}, QStringLiteral("Envoyer"));
  BtnEnvoyer->setIcon(QIcon(LightningBoltPicture()));
  BtnEnvoyer->setIconSize({16, 16});
  BtnEnvoyer->setLayoutDirection(Qt::RightToLeft);  // the picture to the right of the caption
  BtnEnvoyer->setDefault(true);
  Button1 = Button(this, "Button1", {235, 280, 161, kButtonHeight}, QStringLiteral("Générer la commande batch"),
                   QStringLiteral("Utilise les paramètres ci-dessus pour créer la ligne de commande dans le "
                                  "presse-papier"));
  BtnMailto = Button(this, "BtnMailto", {580, 312, 47, kButtonHeight}, QStringLiteral("mailto:"),
                     QStringLiteral("Coller une commande \"mailto:\" depuis le presse-papier"));
}

QFileDialog& TForm1::OpenDialog1() {
  if (openDialog1_ == nullptr) CreateOpenDialog();
  return *openDialog1_;
}

void TForm1::CreateOpenDialog() {
  openDialog1_ = Named(new QFileDialog(this, QStringLiteral("Fichier à insérer dans le corps du message"),
                                      QStringLiteral("./")),
                      "OpenDialog1");
  openDialog1_->setNameFilters({QStringLiteral("Fichiers texte (*.txt)"), QStringLiteral("Tous les fichiers (*)")});
  openDialog1_->setFileMode(QFileDialog::ExistingFile);
  openDialog1_->setAcceptMode(QFileDialog::AcceptOpen);
  openDialog1_->setDefaultSuffix(QStringLiteral("txt"));
  openDialog1_->selectFile(QStringLiteral("*.txt"));
}

// Each field's label is its buddy (the label's underlined letter with Alt reaches the field)
// and gives it its accessible name; a long label gives the rest as the description.
void TForm1::DescribeFields() {
  const struct {
    const char* label;
    QWidget* field;
    QString name;
    QString description;
  } fields[] = {
      {"Label2", EditHdrFrom, QStringLiteral("Adresse expéditeur"), {}},
      {"Label10", EditHost, QStringLiteral("Serveur SMTP"), {}},
      {"Label11", EditID, QStringLiteral("Identifiant"), {}},
      {"Label12", EditMdP, QStringLiteral("Mot de passe"), {}},
      {"Label3", EditHdrSubject, QStringLiteral("Sujet"), {}},
      {"Label4", MemoCorps, QStringLiteral("Corps du message"),
       QStringLiteral("Si précédé de -F, représente un nom de fichier dont le contenu sera utilisé "
                      "(pas d'espace après -F). Exemple : -Ftoto.txt")},
      {"Label5", EditHdrTo, QStringLiteral("Adresse destinataire"), {}},
  };
  for (const auto& [labelName, field, name, description] : fields) {
    auto* label = findChild<QLabel*>(QString::fromLatin1(labelName));
    label->setBuddy(field);
    if (!label->wordWrap()) label->adjustSize();  // the "&" of the shortcut now takes no room
    field->setAccessibleName(name);
    field->setAccessibleDescription(description);
  }
  LblAide->setAccessibleName(QStringLiteral("Page d'aide"));
  LblAide->setAccessibleDescription(LblAide->text());
}

void TForm1::SetTabOrder() {
  const QWidget* const order[] = {EditHdrFrom, EditHost, EditID,     EditMdP,    EditHdrSubject,
                                  MemoCorps,   EditHdrTo, CheckBox1, Button1,    BtnEnvoyer,
                                  BtnFichier,  BtnMailto, EditMailto};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    QWidget::setTabOrder(const_cast<QWidget*>(order[i]), const_cast<QWidget*>(order[i + 1]));
}

void TForm1::ConnectHandlers() {
  connect(BtnEnvoyer, &QPushButton::clicked, this, [this] { BtnEnvoyerClick(); });
  connect(BtnFichier, &QPushButton::clicked, this, [this] { BtnFichierClick(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(BtnMailto, &QPushButton::clicked, this, [this] { BtnMailtoClick(); });
}

// The one-line fields and the tick box leave Enter to the window, as does a push button that
// is not the default one; the body takes it as a new line.
void TForm1::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
    QWidget::keyPressEvent(event);
    return;
  }
  auto* focusedButton = qobject_cast<QPushButton*>(focusWidget());
  (focusedButton != nullptr ? focusedButton : BtnEnvoyer)->click();
}

// The client area is centred: the frame that a window manager adds is not known before it
// shows the window.
void TForm1::CentreOnScreen() {
  QRect centred = rect();
  centred.moveCenter(screen()->availableGeometry().center());
  setGeometry(centred);
}

void TForm1::StartUp(const ProgramArguments& arguments) {
  MessageRequest request = Request();
  const CommandLineDecisions decisions = core_.ApplyCommandLine(arguments, request);
  batchSend_ = decisions.batchSend;
  noTestLineFault_ = NoTestLineFault(arguments.parameters).has_value();
  SetRequest(request);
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
  MemoCorps->setPlainText(BodyFieldText(request.body));
  EditHdrTo->setText(ToWidgetText(request.recipient));
}

SendOutcome TForm1::EnvoyerMessage() { return core_.EnvoyerMessage(Request()); }

void TForm1::BtnEnvoyerClick() {
  if (sending_) return;  // the send under way goes on; this click is ignored
  for (const QLineEdit* required : {EditHdrFrom, EditHost, EditHdrSubject, EditHdrTo}) {
    if (required->text().isEmpty()) {
      application_.Beep();
      return;
    }
  }
  sending_ = true;
  {
    const TBusyWindow busy(*this,
                           {EditHdrFrom, EditHost, EditID, EditMdP, CheckBox1, EditHdrSubject, MemoCorps, EditHdrTo},
                           {BtnEnvoyer, BtnFichier, Button1, BtnMailto});
    try {
      EnvoyerMessage();
    } catch (const std::exception& error) {
      application_.ShowErrorBox(error.what());
    }
  }
  sending_ = false;
}

void TForm1::BtnFichierClick() {
  if (!RunOpenDialog(OpenDialog1())) return;
  const QStringList chosen = OpenDialog1().selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return;
  InsererFichier(chosen.front());
}

void TForm1::InsererFichier(const QString& fileName) {
  const QByteArray path = QFile::encodeName(fileName);
  try {
    const std::string shownName = Utf8ToWindows1252(FromWidgetText(fileName)).bytes;
    MemoCorps->setPlainText(BodyFieldText(FileTextAsUtf8(ReadTextModeFile(path.toStdString(), shownName))));
  } catch (const FileReadError& error) {
    application_.ShowErrorBox(error.what());  // a file that is not read leaves the body as it was
  }
}

void TForm1::Button1Click() {
  const std::optional<std::string> line = BuildBatchCommand(Request());
  if (!line) {
    application_.ShowMessage(BatchMissingFieldMessage);
    return;
  }
  application_.SetClipboardText(ToWidgetText(*line));
  application_.ShowMessage(BatchCommandCreatedMessage);
}

void TForm1::BtnMailtoClick() {
  EditMailto->clear();
  EditMailto->setText(FirstLine(application_.ClipboardText()));
  const MessageRequest before = Request();
  MessageRequest imported = before;
  switch (ImportMailto(FromWidgetText(EditMailto->text()), imported)) {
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
  EditHdrTo->setText(ToWidgetText(imported.recipient));
  if (imported.subject != before.subject) EditHdrSubject->setText(ToWidgetText(imported.subject));
  if (imported.body != before.body) MemoCorps->setPlainText(BodyFieldText(imported.body));
}

// The page is opened by the desktop; when it is missing or nothing opens it, a box says so and
// gives the page's path, so that the user can open it by hand.
void TForm1::LblAideClick() {
  const QString path = QUrl(LblAide->text()).toLocalFile();
  if (!QFileInfo(path).isFile())
    application_.ShowMessage(HelpPageMissingMessage(path));
  else if (!application_.OpenDocument(LblAide->text()))
    application_.ShowMessage(HelpPageNotOpenedMessage(path));
}

int TForm1::ExitStatus() const {
  if (batchSend_) return core_.Outcome().ExitStatus();
  if (noTestLineFault_ && core_.Outcome().sent == 0) return ExitNothingToDo;
  return ExitSuccess;
}
