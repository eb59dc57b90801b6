#include "app/window/help_page.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "app/window/widget_text.h"

QString HelpPagePath(const QString& programFolder) {
  const QString configured = QString::fromUtf8(QP_HELP_PAGE_INSTALLED);
  const QString candidates[] = {
      QDir::cleanPath(programFolder + QLatin1Char('/') + QString::fromUtf8(QP_HELP_PAGE_FROM_PROGRAM)),
      configured,
      QDir(programFolder).filePath(QStringLiteral("aide.html")),
  };
  // Tried in order; when none is a file, the configured path is returned, so the missing-page box
  // still names a path.
  for (const QString& candidate : candidates)
    if (QFileInfo(candidate).isFile()) return candidate;
  return configured;
}

QString HelpPageAddress() {
  return QUrl::fromLocalFile(HelpPagePath(QCoreApplication::applicationDirPath())).toString();
}

std::string HelpPageMissingMessage(const QString& path) {
  return "La page d'aide est introuvable :\r" + FromWidgetText(path);
}

std::string HelpPageNotOpenedMessage(const QString& path) {
  // The literal is split after \xE9 so that the following "e" is not read as another hex digit of
  // that escape.
  return "Impossible d'ouvrir la page d'aide : aucun programme ne l'a affich\xE9" "e.\rElle se trouve ici :\r" +
         FromWidgetText(path);
}
