/*
 * Shows message boxes and file dialogs unless a test has preset the next answer. Each call first
 * records what it was asked for in the file-level variables, then either returns and clears the
 * preset answer or runs the modal window.
 */
#include "ui/modal_prompts.h"

#include <optional>

namespace {

// What tests have set and what was last asked; only the user-interface thread touches them.
std::optional<QMessageBox::StandardButton> nextAnswer;
QString shownCaption;
QString shownText;
std::optional<QString> nextFileName;
FileDialog::Request lastFileRequest;

}  // namespace

QMessageBox::StandardButton MessageBox::information(QWidget* parent, const QString& text) {
    shownCaption = QStringLiteral("Vornel");
    shownText = text;
    // The preset answer is used once and cleared, so each answer covers exactly one box.
    if (nextAnswer) {
        const QMessageBox::StandardButton answer = *nextAnswer;
        nextAnswer.reset();
        return answer;
    }
    QMessageBox box(QMessageBox::NoIcon, shownCaption, text, QMessageBox::Ok, parent);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void MessageBox::setNextAnswer(QMessageBox::StandardButton button) {
    nextAnswer = button;
}

QString MessageBox::lastCaption() {
    return shownCaption;
}

QString MessageBox::lastText() {
    return shownText;
}

QString FileDialog::getFileName(QWidget* parent, const Request& request) {
    lastFileRequest = request;
    // A preset name is returned once without showing a window; an empty preset reads as a cancel.
    if (nextFileName) {
        const QString name = *nextFileName;
        nextFileName.reset();
        return name;
    }
    QFileDialog dialog(parent);
    // The request's options are added to the dialog's defaults, not put in their place.
    dialog.setOptions(dialog.options() | request.options);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(request.nameFilters);
    dialog.setDefaultSuffix(request.defaultSuffix);
    dialog.selectFile(request.selectedFile);
    // Cancelling gives an empty string, the same value as an empty preset.
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.first();
}

void FileDialog::setNextFileName(const QString& name) {
    nextFileName = name;
}

FileDialog::Request FileDialog::lastRequest() {
    return lastFileRequest;
}
