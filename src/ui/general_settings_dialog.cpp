/*
 * A modal dialog that edits copies of the general settings taken from a Settings at construction.
 * The widgets write into those member copies: each checkbox click flips its int and each edit's
 * text replaces its string. The caller reads the copies through the getters once the dialog is
 * accepted. The Browse buttons go through chooseFile, which updates a copy, and showFields then
 * pushes the copies back into the widgets. All texts are set in retranslate, rerun on every
 * LanguageChange, while the language items keep their codes as data.
 */
#include "ui/general_settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "config/settings.h"
#include "ui/modal_prompts.h"

namespace {

// The file dialogs' filter names, shown through the translation like every window text.
[[maybe_unused]] constexpr const char* kFilterNames[] = {
    QT_TRANSLATE_NOOP("GeneralSettingsDialog", "PEM file (*.pem)"),
    QT_TRANSLATE_NOOP("GeneralSettingsDialog", "LOG file (*.log)"),
    QT_TRANSLATE_NOOP("GeneralSettingsDialog", "All files (*.*)")};

// Looks each filter up in this dialog's translation context; a filter with no translation comes
// back as given.
QStringList translated(const QStringList& filters) {
    QStringList out;
    for (const QString& filter : filters) {
        out << QCoreApplication::translate("GeneralSettingsDialog", filter.toUtf8().constData());
    }
    return out;
}

}  // namespace

GeneralSettingsDialog::GeneralSettingsDialog(const Settings& settings, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      autominimize_(settings.autominimize),
      autohide_(settings.autohide),
      certfile_(settings.certfile),
      logfile_(settings.logfile) {
    autominimizeBox_ = new QCheckBox(this);
    autominimizeBox_->setObjectName(QStringLiteral("autominimize"));
    // Kept for the option it edits, which nothing uses: never shown.
    autohideBox_ = new QCheckBox(this);
    autohideBox_->setObjectName(QStringLiteral("autohide"));
    autohideBox_->setVisible(false);
    certfileLabel_ = new QLabel(this);
    certfileLabel_->setObjectName(QStringLiteral("certfileLabel"));
    certfileEdit_ = new QLineEdit(this);
    certfileEdit_->setObjectName(QStringLiteral("certfile"));
    certBrowse_ = new QPushButton(this);
    certBrowse_->setObjectName(QStringLiteral("certfileBrowse"));
    logfileLabel_ = new QLabel(this);
    logfileLabel_->setObjectName(QStringLiteral("logfileLabel"));
    logfileEdit_ = new QLineEdit(this);
    logfileEdit_->setObjectName(QStringLiteral("logfile"));
    logBrowse_ = new QPushButton(this);
    logBrowse_->setObjectName(QStringLiteral("logfileBrowse"));
    languageLabel_ = new QLabel(this);
    languageLabel_->setObjectName(QStringLiteral("languageLabel"));
    languageBox_ = new QComboBox(this);
    languageBox_->setObjectName(QStringLiteral("language"));
    // The item data are the codes language() returns; retranslate sets the item texts by index 0
    // to 2, so the two orders must agree.
    for (const char* code : {"ja", "en", "auto"}) {
        languageBox_->addItem(QString(), QString::fromLatin1(code));
    }
    const int chosen = languageBox_->findData(QString::fromStdString(settings.language));
    // A stored code that is not one of the three selects item 0, "ja".
    languageBox_->setCurrentIndex(chosen >= 0 ? chosen : 0);
    ok_ = new QPushButton(this);
    ok_->setObjectName(QStringLiteral("okButton"));
    ok_->setDefault(true);
    cancel_ = new QPushButton(this);
    cancel_->setObjectName(QStringLiteral("cancelButton"));

    auto* fields = new QGridLayout;
    fields->addWidget(autominimizeBox_, 0, 0, 1, 3);
    fields->addWidget(autohideBox_, 1, 0, 1, 3);
    fields->addWidget(certfileLabel_, 2, 0);
    fields->addWidget(certfileEdit_, 2, 1);
    fields->addWidget(certBrowse_, 2, 2);
    fields->addWidget(logfileLabel_, 3, 0);
    fields->addWidget(logfileEdit_, 3, 1);
    fields->addWidget(logBrowse_, 3, 2);
    fields->addWidget(languageLabel_, 4, 0);
    fields->addWidget(languageBox_, 4, 1, Qt::AlignLeft);
    fields->setColumnStretch(1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addStretch(1);
    layout->addLayout(buttons);
    retranslate();
    // The texts are set before sizeHint is asked, so the height fits the real labels; the width is
    // fixed at 640.
    resize(640, sizeHint().height());

    // Runs before the connections below, so filling the edits here does not go through the
    // textChanged handlers.
    showFields();

    // clicked is emitted only for user clicks, not for setChecked, so showFields never flips a
    // copy; each click toggles the copy, keeping it in step with the box.
    connect(autominimizeBox_, &QCheckBox::clicked, this,
            [this] { autominimize_ = autominimize_ != 0 ? 0 : 1; });
    connect(autohideBox_, &QCheckBox::clicked, this,
            [this] { autohide_ = autohide_ != 0 ? 0 : 1; });
    // Every edit, typed or set by showFields, replaces the copy, so the copy always matches the
    // field.
    connect(certfileEdit_, &QLineEdit::textChanged, this,
            [this](const QString& text) { certfile_ = text.toStdString(); });
    connect(logfileEdit_, &QLineEdit::textChanged, this,
            [this](const QString& text) { logfile_ = text.toStdString(); });
    connect(certBrowse_, &QPushButton::clicked, this, &GeneralSettingsDialog::browseCertfile);
    connect(logBrowse_, &QPushButton::clicked, this, &GeneralSettingsDialog::browseLogfile);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void GeneralSettingsDialog::retranslate() {
    setWindowTitle(tr("一般設定"));
    autominimizeBox_->setText(tr("起動時にタスクトレイに入れる"));
    autohideBox_->setText(tr("タスクトレイアイコンを隠す"));
    certfileLabel_->setText(tr("サーバ-証明書ファイル :"));
    certBrowse_->setText(tr("参照"));
    logfileLabel_->setText(tr("ログファイル （ログを保存する場合）:"));
    logBrowse_->setText(tr("参照"));
    languageLabel_->setText(tr("表示言語 :"));
    languageBox_->setItemText(0, tr("日本語"));
    languageBox_->setItemText(1, tr("English"));
    languageBox_->setItemText(2, tr("システムの言語に合わせる"));
    ok_->setText(tr("決定"));
    cancel_->setText(tr("キャンセル"));
}

void GeneralSettingsDialog::changeEvent(QEvent* event) {
    // The base handler runs first, and the texts are then reset from the newly installed
    // translation.
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) retranslate();
}

// Reads the item's data, not its shown text, so the result is the same in every window language.
std::string GeneralSettingsDialog::language() const {
    return languageBox_->currentData().toString().toStdString();
}

void GeneralSettingsDialog::showFields() {
    autominimizeBox_->setChecked(autominimize_ != 0);
    autohideBox_->setChecked(autohide_ != 0);
    certfileEdit_->setText(QString::fromStdString(certfile_));
    logfileEdit_->setText(QString::fromStdString(logfile_));
}

void GeneralSettingsDialog::browseCertfile() {
    // On success the edit is rewritten from certfile_; its textChanged then stores the same value
    // again.
    if (chooseFile(certfile_, {QStringLiteral("PEM file (*.pem)")}, QStringLiteral("pem"))) {
        showFields();
    }
}

void GeneralSettingsDialog::browseLogfile() {
    // "*.*" shows only names with a dot, and names on Linux often have none: all files are
    // "*". A filter's last parenthesised part is its pattern and, with the details hidden,
    // the rest is its label, so the labels read as they always have.
    if (chooseFile(
            logfile_,
            {QStringLiteral("LOG file (*.log) (*.log)"), QStringLiteral("All files (*.*) (*)")},
            QStringLiteral("log"), QFileDialog::HideNameFilterDetails)) {
        showFields();
    }
}

// The current path is the dialog's starting point and the suffix its default extension. An empty
// result counts as a cancel and leaves path untouched.
bool GeneralSettingsDialog::chooseFile(std::string& path, const QStringList& filters,
                                       const QString& suffix, QFileDialog::Options options) {
    const QString chosen = FileDialog::getFileName(
        this, {translated(filters), suffix, QString::fromStdString(path), options});
    if (chosen.isEmpty()) return false;
    path = chosen.toStdString();
    return true;
}
