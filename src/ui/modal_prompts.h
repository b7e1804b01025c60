#pragma once

#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>

class QWidget;

// The desktop front end's message boxes and file dialogs. Each runs an event loop of its
// own until the user answers. A test sets the next answer beforehand instead: the call then
// returns it at once without showing a window, and what would have been shown is kept for
// the test to read. User-interface thread only.
class MessageBox {
  public:
    // A box captioned "Vornel" with `text` and an OK button, modal to `parent`; returns the
    // button that closed it.
    static QMessageBox::StandardButton information(QWidget* parent, const QString& text);

    // For tests: the next box is answered with `button` and not shown.
    static void setNextAnswer(QMessageBox::StandardButton button);
    // The caption and text of the last box shown or answered.
    static QString lastCaption();
    static QString lastText();
};

class FileDialog {
  public:
    // What a file dialog is asked for.
    struct Request {
        QStringList nameFilters;
        QString defaultSuffix;
        QString selectedFile;
        QFileDialog::Options options;
    };

    // A file-open dialog that also accepts a name that does not exist yet; the chosen path,
    // or an empty one when the user cancels.
    static QString getFileName(QWidget* parent, const Request& request);

    // For tests: the next dialog returns `name` (empty: cancelled) and is not shown.
    static void setNextFileName(const QString& name);
    // The request of the last dialog shown or answered.
    static Request lastRequest();
};
