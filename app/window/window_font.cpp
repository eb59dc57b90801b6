#include "app/window/window_font.h"

// DejaVu Sans Condensed (Debian's fonts-dejavu-extra): at 8 points its texts fit the places of
// the labels, the word-wrapped body label included. Full hinting sets every glyph on whole
// pixels: crisp at this size, and the widths that let "5. Adresse destinataire :" end before
// the recipient field.
QFont WindowFont() {
  QFont font(QStringLiteral("DejaVu Sans Condensed"));
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  font.setHintingPreference(QFont::PreferFullHinting);
  return font;
}
