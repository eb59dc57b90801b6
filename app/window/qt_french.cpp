/*
 * Makes Qt's own texts French. A fallback translator answers a few file type names from a fixed
 * table; then French (France) becomes the default locale, and Qt's installed qtbase catalogue for
 * it is loaded. Qt asks the last installed translator first, so the catalogue is consulted before
 * the table.
 */
#include "app/window/qt_french.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

// Texts that Qt's French catalogue lacks (they moved to a context of their own in Qt 6): the
// file types that the file dialog shows beside the files' own.
class MissingQtFrench : public QTranslator {
 public:
  using QTranslator::QTranslator;

  // Claims content because it loads no catalogue, and a plain QTranslator with nothing loaded
  // reports itself empty.
  bool isEmpty() const override { return false; }

  QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                    int /*n*/) const override {
    static const struct {
      const char* context;
      const char* english;
      const char* french;
    } texts[] = {
        {"QAbstractFileIconProvider", "Folder", "Dossier"},
        {"QAbstractFileIconProvider", "Drive", "Lecteur"},
        {"QAbstractFileIconProvider", "Alias", "Alias"},
        {"QAbstractFileIconProvider", "Shortcut", "Raccourci"},
        {"QAbstractFileIconProvider", "File Folder", "Dossier"},
    };
    // Both context and source text must match exactly; disambiguation and plural count are
    // ignored.
    for (const auto& text : texts)
      if (qstrcmp(context, text.context) == 0 && qstrcmp(sourceText, text.english) == 0)
        return QString::fromUtf8(text.french);
    // An empty string means no translation, so Qt goes on to the next translator or keeps the
    // English text.
    return {};
  }
};

}  // namespace

bool InstallQtFrench(QCoreApplication& application) {
  QCoreApplication::installTranslator(new MissingQtFrench(&application));
  const QLocale french(QLocale::French, QLocale::France);
  // Set before loading, so that any default-constructed QLocale, as in the dialog's size and date
  // columns, formats in French.
  QLocale::setDefault(french);
  auto* translator = new QTranslator(&application);
  if (!translator->load(french, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    // Only the catalogue is dropped: the table translator and the French default locale stay in
    // place even when false is returned.
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  return true;
}
