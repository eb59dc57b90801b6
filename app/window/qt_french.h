// Qt's own texts in French: the buttons and labels of its standard dialogs (the file dialog,
// the message boxes) and the messages they show, so that they speak the window's language
// whatever the system's. The texts come from Qt's installed translations (qtbase_fr), and the
// few that those lack (the file dialog's "Folder") from a table of ours.
#pragma once

class QCoreApplication;

// Installs Qt's French translation into application, and makes French the default locale (the
// dates and sizes the file dialog shows). False when the translation is not installed: Qt's
// texts then stay in English.
bool InstallQtFrench(QCoreApplication& application);
