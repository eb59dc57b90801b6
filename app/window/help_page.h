// The help page that the window's link opens: docs/aide.html, installed with the program's
// documentation, and copied beside the program by the build.
#pragma once

#include <QString>
#include <string>

// The page's file: the installed page (where the installation that the program runs from puts
// it, then at the configured place), else the page beside the program (a build). The first
// that exists; the configured place when none does.
QString HelpPagePath(const QString& programFolder);

// The file:// address of HelpPagePath for the running program.
QString HelpPageAddress();

// The box texts (Windows-1252) when the page at path is missing, or when nothing could open it:
//   "La page d'aide est introuvable :", CR, path
//   "Impossible d'ouvrir la page d'aide : aucun programme ne l'a affichée.", CR,
//   "Elle se trouve ici :", CR, path
std::string HelpPageMissingMessage(const QString& path);
std::string HelpPageNotOpenedMessage(const QString& path);
