// The window as a screen reader and a keyboard user meet it, through Qt's accessibility
// interface: the role, name and description of every control, each field labelled by its
// label, and the Alt shortcuts that the labels show.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <set>
#include <string>

#include "app/window/main_window.h"
#include "platform/application.h"
#include "tests/app/window/window_fixture.h"
#include "tests/support/event_loop.h"

namespace {

class WindowAccessibilityTest : public ::testing::Test {
 protected:
  ~WindowAccessibilityTest() override { Application().ResetTerminated(); }

  WatchedApplication application;
  BoxAnswerer boxes{application};
  MainWindow form{ProgramArguments{}, application};
};

struct AccessibleControl {
  const char* name;
  QAccessible::Role role;
  QString accessibleName;
  QString description;
};

TEST_F(WindowAccessibilityTest, EveryControlHasItsRoleNameAndDescription) {
  const AccessibleControl controls[] = {
      {"EditHdrFrom", QAccessible::EditableText, QStringLiteral("Adresse expéditeur"), {}},
      {"EditHost", QAccessible::EditableText, QStringLiteral("Serveur SMTP"), {}},
      {"EditID", QAccessible::EditableText, QStringLiteral("Identifiant"), {}},
      {"EditMdP", QAccessible::EditableText, QStringLiteral("Mot de passe"), {}},
      {"EditHdrSubject", QAccessible::EditableText, QStringLiteral("Sujet"), {}},
      {"MemoCorps", QAccessible::EditableText, QStringLiteral("Corps du message"),
       QStringLiteral("Si précédé de -F, représente un nom de fichier dont le contenu sera utilisé (pas d'espace "
                      "après -F). Exemple : -Ftoto.txt")},
      {"EditHdrTo", QAccessible::EditableText, QStringLiteral("Adresse destinataire"), {}},
      {"CheckBox1", QAccessible::CheckBox, QStringLiteral("Avec Authentification"), {}},
      {"Button1", QAccessible::Button, QStringLiteral("Générer la commande batch"),
       QStringLiteral("Utilise les paramètres ci-dessus pour créer la ligne de commande dans le presse-papier")},
      {"BtnEnvoyer", QAccessible::Button, QStringLiteral("Envoyer"), {}},
      {"BtnFichier", QAccessible::Button, QStringLiteral("Fichier..."),
       QStringLiteral("Insérer un fichier texte dans le corps du message")},
      {"BtnMailto", QAccessible::Button, QStringLiteral("mailto:"),
       QStringLiteral("Coller une commande \"mailto:\" depuis le presse-papier")},
      {"LblAide", QAccessible::Link, QStringLiteral("Page d'aide"), form.helpLink->text()},
  };
  for (const auto& [name, role, accessibleName, description] : controls) {
    SCOPED_TRACE(name);
    auto* control = form.findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_NE(control, nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), role);
    EXPECT_EQ(accessible->text(QAccessible::Name), accessibleName);
    EXPECT_EQ(accessible->text(QAccessible::Description), description);
  }
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(form.passwordField)->state().passwordEdit);
}

// Every control that takes the focus has a name; the hidden work field of the mailto import
// is not offered at all.
TEST_F(WindowAccessibilityTest, EveryFocusableControlIsNamed) {
  form.show();
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&form);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->text(QAccessible::Name), QStringLiteral("Quillpost - V 1.7"));
  int focusable = 0;
  for (int i = 0; i < window->childCount(); ++i) {
    QAccessibleInterface* child = window->child(i);
    if (!child->state().focusable || child->state().invisible) continue;
    ++focusable;
    EXPECT_FALSE(child->text(QAccessible::Name).isEmpty()) << child->object()->objectName().toStdString();
    EXPECT_NE(child->object(), form.mailtoField);
  }
  EXPECT_EQ(focusable, 13);  // the fields, the tick box, the buttons and the help link
}

// The window is a frame named by its title; the help link is a link whose press action
// opens the page.
TEST_F(WindowAccessibilityTest, TheWindowIsAFrameAndTheHelpLinkALinkThatCanBePressed) {
  form.show();
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&form);
  EXPECT_EQ(window->role(), QAccessible::Window);
  EXPECT_EQ(window->text(QAccessible::Name), QStringLiteral("Quillpost - V 1.7"));

  QAccessibleInterface* link = QAccessible::queryAccessibleInterface(form.helpLink);
  EXPECT_TRUE(link->state().focusable);
  QAccessibleActionInterface* actions = link->actionInterface();
  ASSERT_NE(actions, nullptr);
  ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
  actions->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(application.opened, std::vector<QString>{form.helpLink->text()});
}

// Every button shows an underlined letter of its own, which Alt presses; none is taken by a field.
TEST_F(WindowAccessibilityTest, EveryButtonHasItsOwnAltShortcut) {
  int dialogs = 0;
  form.RunOpenDialog = [&](QFileDialog&) {
    ++dialogs;
    return false;
  };
  const struct {
    QPushButton* button;
    QKeySequence shortcut;
  } buttons[] = {
      {form.sendButton, QKeySequence(Qt::ALT | Qt::Key_E)},
      {form.insertFileButton, QKeySequence(Qt::ALT | Qt::Key_F)},
      {form.batchLineButton, QKeySequence(Qt::ALT | Qt::Key_G)},
      {form.mailtoButton, QKeySequence(Qt::ALT | Qt::Key_L)},
  };
  std::set<QKeySequence> taken;
  for (const QLabel* label : form.findChildren<QLabel*>())
    if (!QKeySequence::mnemonic(label->text()).isEmpty()) taken.insert(QKeySequence::mnemonic(label->text()));
  taken.insert(QKeySequence::mnemonic(form.authenticateBox->text()));
  form.show();
  for (const auto& [button, shortcut] : buttons) {
    SCOPED_TRACE(button->objectName().toStdString());
    QApplication::setActiveWindow(&form);  // again after the box of the button before
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    EXPECT_EQ(QKeySequence::mnemonic(button->text()), shortcut);
    EXPECT_TRUE(taken.insert(shortcut).second) << "the letter is taken already";
    int clicks = 0;
    const auto counted = QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    form.subjectField->setFocus();
    QTest::keySequence(&form, shortcut);
    EXPECT_TRUE(PumpUntil([&] { return clicks == 1; }, 2000));
    QObject::disconnect(counted);
  }
  EXPECT_EQ(dialogs, 1);
}

struct LabelledField {
  const char* label;
  QWidget* field;
  QKeySequence shortcut;
};

// Each field is labelled by its label, whose underlined letter with Alt moves the focus to it.
TEST_F(WindowAccessibilityTest, EachLabelNamesItsFieldAndItsAltShortcutReachesIt) {
  const LabelledField fields[] = {
      {"Label2", form.senderField, QKeySequence(Qt::ALT | Qt::Key_A)},
      {"Label10", form.serverField, QKeySequence(Qt::ALT | Qt::Key_S)},
      {"Label11", form.userNameField, QKeySequence(Qt::ALT | Qt::Key_I)},
      {"Label12", form.passwordField, QKeySequence(Qt::ALT | Qt::Key_M)},
      {"Label3", form.subjectField, QKeySequence(Qt::ALT | Qt::Key_U)},
      {"Label4", form.bodyField, QKeySequence(Qt::ALT | Qt::Key_C)},
      {"Label5", form.recipientField, QKeySequence(Qt::ALT | Qt::Key_D)},
  };
  form.show();
  QApplication::setActiveWindow(&form);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  for (const auto& [labelName, field, shortcut] : fields) {
    SCOPED_TRACE(labelName);
    const auto* label = form.findChild<QLabel*>(QString::fromLatin1(labelName));
    EXPECT_EQ(label->buddy(), field);
    EXPECT_EQ(QKeySequence::mnemonic(label->text()), shortcut);

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
    const auto labelledBy = accessible->relations(QAccessible::Label);
    ASSERT_EQ(labelledBy.size(), 1);
    EXPECT_EQ(labelledBy.front().first->object(), label);

    form.mailtoButton->setFocus();
    QTest::keySequence(&form, shortcut);
    EXPECT_EQ(QApplication::focusWidget(), field);
  }
  // The tick box's own caption carries its shortcut; Alt+T ticks it (a moment later, as a
  // click that shows).
  EXPECT_EQ(QKeySequence::mnemonic(form.authenticateBox->text()), QKeySequence(Qt::ALT | Qt::Key_T));
  QTest::keySequence(&form, QKeySequence(Qt::ALT | Qt::Key_T));
  EXPECT_TRUE(PumpUntil([&] { return form.authenticateBox->isChecked(); }, 2000));
}

}  // namespace
