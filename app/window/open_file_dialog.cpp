#include "app/window/open_file_dialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDateTime>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLineEdit>
#include <QLocale>
#include <QTreeView>

namespace {

// The columns of the dialog's detail view, as its file system model numbers them.
enum Column { nameColumn = 0, sizeColumn = 1, typeColumn = 2, dateColumn = 3 };

// The model's sizes and dates in the application's locale (French) rather than the system's;
// everything else, sorting included, is the model's own.
class LocalisedFileModel : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || files == nullptr) return QIdentityProxyModel::data(index, role);
    const QModelIndex source = mapToSource(index);
    switch (index.column()) {
      case sizeColumn:
        if (files->isDir(source)) return QString();
        return QLocale().formattedDataSize(files->size(source));
      case dateColumn:
        return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
      default:
        return QIdentityProxyModel::data(index, role);
    }
  }
};

QLineEdit* FileNameField(QFileDialog& dialog) { return dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")); }

// The completion list is a window of its own: it would stay over the main window when Enter in
// the name field accepts the dialog.
void HideCompletion(QFileDialog& dialog) {
  QLineEdit* name = FileNameField(dialog);
  if (name != nullptr && name->completer() != nullptr) name->completer()->popup()->hide();
}

// Every column at least as wide as its title and its widest entry; the name takes the rest.
void FitColumns(QFileDialog& dialog) {
  auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  if (view == nullptr) return;
  QHeaderView* header = view->header();
  header->setStretchLastSection(false);
  header->setSectionResizeMode(nameColumn, QHeaderView::Stretch);
  for (const int column : {sizeColumn, typeColumn, dateColumn})
    header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
}

}  // namespace

QFileDialog* CreateOpenFileDialog(QWidget* parent, const QString& title) {
  auto* dialog = new QFileDialog(parent, title, QStringLiteral("./"));
  dialog->setOption(QFileDialog::DontUseNativeDialog);  // the French one, whatever the desktop
  dialog->setProxyModel(new LocalisedFileModel(dialog));
  dialog->resize(dialog->sizeHint().expandedTo({680, 420}));
  FitColumns(*dialog);
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog] { HideCompletion(*dialog); });
  return dialog;
}

void PrepareOpenFileDialog(QFileDialog& dialog) {
  if (QLineEdit* name = FileNameField(dialog)) {
    name->selectAll();
    dialog.setFocusProxy(name);
  }
}
