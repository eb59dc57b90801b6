#include "app/window_font.h"

// DejaVu Sans Condensed (Debian's fonts-dejavu-extra): at 8 points its texts fit the places of
// the labels, the word-wrapped body label included.
QFont WindowFont() {
  QFont font(QStringLiteral("DejaVu Sans Condensed"));
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  return font;
}
