// The window's texts fit their places at the scale the suite runs at: ctest runs it at scale 1
// and again with QT_SCALE_FACTOR=2, where the font's metrics round differently. No label is
// cut or runs under a control; no button or tick box cuts its caption.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <string>

#include "app/window/lightning_bolt.h"
#include "app/window/main_window.h"
#include "platform/application.h"
#include "tests/app/window/window_fixture.h"

namespace {

std::string Describe(const QRect& rect) {
  return "(" + std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " + std::to_string(rect.width()) + "x" +
         std::to_string(rect.height()) + ")";
}

std::string NameOf(const QWidget* widget) { return widget->objectName().toStdString(); }

// The space a button's style leaves for its caption and picture, and what they need.
struct ButtonRoom {
  int available;
  int needed;
};

ButtonRoom RoomOf(const QPushButton& button) {
  QStyleOptionButton option;
  option.initFrom(&button);
  option.rect = button.rect();
  option.text = button.text();
  option.icon = button.icon();
  option.iconSize = button.iconSize();
  if (button.isDefault()) option.features |= QStyleOptionButton::DefaultButton;
  const QRect contents = button.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &button);
  int needed = button.fontMetrics().horizontalAdvance(QString(button.text()).remove(QLatin1Char('&')));
  if (!button.icon().isNull()) needed += button.iconSize().width() + 4;  // the style's gap
  return {contents.width(), needed};
}

class WindowLayoutTest : public ::testing::Test {
 protected:
  WindowLayoutTest() { form.show(); }
  ~WindowLayoutTest() override { Application().ResetTerminated(); }

  WatchedApplication application;
  MainWindow form{ProgramArguments{}, application};
};

TEST_F(WindowLayoutTest, TheSuiteRunsAtTheScaleAskedFor) {
  EXPECT_EQ(form.devicePixelRatio(), qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble());
}

TEST_F(WindowLayoutTest, EveryLabelFitsItsBoxAndRunsUnderNoControl) {
  const auto labels = form.findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 14);
  for (const QLabel* label : labels) {
    SCOPED_TRACE(NameOf(label) + " " + Describe(label->geometry()) + " at scale " +
                 std::to_string(form.devicePixelRatio()));
    if (label->wordWrap())
      EXPECT_LE(label->heightForWidth(label->width()), label->height()) << "its text overflows its box";
    else
      EXPECT_TRUE(label->size().expandedTo(label->sizeHint()) == label->size())
          << "its text needs " << label->sizeHint().width() << "x" << label->sizeHint().height();
    EXPECT_TRUE(form.rect().contains(label->geometry())) << "it runs out of the window";
    for (const QWidget* control : form.findChildren<QWidget*>()) {
      if (control == label || control->isHidden() || control->parentWidget() != &form) continue;
      EXPECT_FALSE(label->geometry().intersects(control->geometry()))
          << "it runs under " << NameOf(control) << " " << Describe(control->geometry());
    }
  }
}

// A label on a field's row leaves a gap before the field, so that it does not read as part of it.
TEST_F(WindowLayoutTest, EveryLabelKeepsAGapBeforeItsField) {
  for (const char* name : {"Label2", "Label10", "Label3", "Label5"}) {
    const auto* label = form.findChild<QLabel*>(QString::fromLatin1(name));
    const int textEnd = label->x() + label->fontMetrics().horizontalAdvance(QString(label->text()).remove(QLatin1Char('&')));
    EXPECT_LE(textEnd + 4, label->buddy()->x()) << name << " ends at " << textEnd << " at scale " << form.devicePixelRatio();
  }
}

// The body's label wraps between words, never inside "-F".
TEST_F(WindowLayoutTest, TheBodyLabelNeverSplitsTheFileOption) {
  const auto* label = form.findChild<QLabel*>(QStringLiteral("Label4"));
  QTextLayout layout(QString(label->text()).remove(QLatin1Char('&')), label->font());
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList lines;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(label->contentsRect().width());
    lines.push_back(layout.text().mid(line.textStart(), line.textLength()));
  }
  layout.endLayout();
  for (const QString& line : lines) {
    EXPECT_FALSE(line.trimmed().endsWith(QLatin1Char('-'))) << lines.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(line.startsWith(QLatin1Char(')'))) << lines.join(QLatin1Char('|')).toStdString();
  }
  EXPECT_LE(lines.size() * label->fontMetrics().lineSpacing(), label->height());
}

TEST_F(WindowLayoutTest, NoButtonOrTickBoxCutsItsCaption) {
  for (const QPushButton* button : form.findChildren<QPushButton*>()) {
    const ButtonRoom room = RoomOf(*button);
    EXPECT_LE(room.needed, room.available) << NameOf(button);
  }
  QStyleOptionButton option;
  option.initFrom(form.authenticateBox);
  option.text = form.authenticateBox->text();
  const QRect caption = form.style()->subElementRect(QStyle::SE_CheckBoxContents, &option, form.authenticateBox);
  const QFontMetrics metrics = form.authenticateBox->fontMetrics();
  EXPECT_LE(metrics.horizontalAdvance(QString(form.authenticateBox->text()).remove(QLatin1Char('&'))), caption.width());
  EXPECT_LE(metrics.height(), caption.height());
}

// Centred on a screen that holds it; at scale 2 the offscreen screen (400 x 400) is smaller than
// the window, which then keeps its top left corner on it.
TEST_F(WindowLayoutTest, TheWindowOpensCentredOnItsScreen) {
  const QRect available = form.screen()->availableGeometry();
  if (available.width() >= form.width() && available.height() >= form.height()) {
    const QPoint offset = form.geometry().center() - available.center();
    EXPECT_LE(offset.manhattanLength(), 1) << Describe(form.geometry()) << " on " << Describe(available);
  } else {
    EXPECT_TRUE(available.contains(form.geometry().topLeft())) << Describe(form.geometry()) << " on " << Describe(available);
  }
}

TEST(WindowPlaceTest, CentredAndKeptOnASmallScreen) {
  const struct {
    const char* screen;
    QRect available;
    QRect place;
  } cases[] = {
      {"large", {0, 0, 1920, 1080}, {644, 369, 632, 342}},
      {"large, panel on the left", {64, 0, 1856, 1080}, {676, 369, 632, 342}},
      {"narrower than the window", {0, 0, 512, 384}, {0, 21, 632, 342}},
      {"smaller both ways, panel on top", {0, 30, 500, 300}, {0, 30, 632, 342}},
  };
  for (const auto& [screen, available, place] : cases)
    EXPECT_EQ(WindowPlace({632, 342}, available), place) << screen << " " << Describe(WindowPlace({632, 342}, available));
}

// At twice the density the button's bolt is drawn at twice the pixels, not a 16 px picture blown up.
TEST(LightningBoltTest, DrawnForTheScreensDensity) {
  for (const qreal ratio : {1.0, 2.0}) {
    const QPixmap bolt = LightningBoltIcon().pixmap(QSize(16, 16), ratio);
    EXPECT_EQ(bolt.size(), QSize(16, 16) * ratio) << ratio;
    EXPECT_EQ(bolt.devicePixelRatio(), ratio);
  }
}

}  // namespace
