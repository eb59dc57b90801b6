// The file-open dialog of the window's file insertion: Qt's own dialog, in French whatever the
// system's language. Its sizes and dates follow the French locale (the dialog's model would
// follow the system's, "bytes" and "Dec" under LANG=C), its columns show their whole titles,
// a name typed in it is selected when it opens again (so that typing replaces it), and its
// completion list never outlives it.
#pragma once

#include <QString>

class QFileDialog;
class QWidget;

QFileDialog* CreateOpenFileDialog(QWidget* parent, const QString& title);

// Before each opening: the name left from the last use selected, in the field that takes the
// focus.
void PrepareOpenFileDialog(QFileDialog& dialog);
