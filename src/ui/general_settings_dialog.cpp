#include "ui/general_settings_dialog.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "config/settings.h"

GeneralSettingsDialog::GeneralSettingsDialog(const Settings& settings, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      autominimize_(settings.autominimize),
      autohide_(settings.autohide),
      certfile_(settings.certfile),
      logfile_(settings.logfile) {
    setWindowTitle(QStringLiteral("一般設定"));

    autominimizeBox_ = new QCheckBox(QStringLiteral("起動時にタスクトレイに入れる"), this);
    autominimizeBox_->setObjectName(QStringLiteral("autominimize"));
    // Kept for the option it edits, which nothing uses: never shown.
    autohideBox_ = new QCheckBox(QStringLiteral("タスクトレイアイコンを隠す"), this);
    autohideBox_->setObjectName(QStringLiteral("autohide"));
    autohideBox_->setVisible(false);
    certfileEdit_ = new QLineEdit(this);
    certfileEdit_->setObjectName(QStringLiteral("certfile"));
    auto* certBrowse = new QPushButton(QStringLiteral("参照"), this);
    certBrowse->setObjectName(QStringLiteral("certfileBrowse"));
    logfileEdit_ = new QLineEdit(this);
    logfileEdit_->setObjectName(QStringLiteral("logfile"));
    auto* logBrowse = new QPushButton(QStringLiteral("参照"), this);
    logBrowse->setObjectName(QStringLiteral("logfileBrowse"));
    auto* ok = new QPushButton(QStringLiteral("決定"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("キャンセル"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));

    auto* fields = new QGridLayout;
    fields->addWidget(autominimizeBox_, 0, 0, 1, 3);
    fields->addWidget(autohideBox_, 1, 0, 1, 3);
    fields->addWidget(new QLabel(QStringLiteral("サーバ-証明書ファイル :"), this), 2, 0);
    fields->addWidget(certfileEdit_, 2, 1);
    fields->addWidget(certBrowse, 2, 2);
    fields->addWidget(new QLabel(QStringLiteral("ログファイル （ログを保存する場合）:"), this), 3,
                      0);
    fields->addWidget(logfileEdit_, 3, 1);
    fields->addWidget(logBrowse, 3, 2);
    fields->setColumnStretch(1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addStretch(1);
    layout->addLayout(buttons);
    resize(640, sizeHint().height());

    showFields();

    connect(autominimizeBox_, &QCheckBox::clicked, this,
            [this] { autominimize_ = autominimize_ != 0 ? 0 : 1; });
    connect(autohideBox_, &QCheckBox::clicked, this,
            [this] { autohide_ = autohide_ != 0 ? 0 : 1; });
    connect(certfileEdit_, &QLineEdit::textChanged, this,
            [this](const QString& text) { certfile_ = text.toStdString(); });
    connect(logfileEdit_, &QLineEdit::textChanged, this,
            [this](const QString& text) { logfile_ = text.toStdString(); });
    connect(certBrowse, &QPushButton::clicked, this, &GeneralSettingsDialog::browseCertfile);
    connect(logBrowse, &QPushButton::clicked, this, &GeneralSettingsDialog::browseLogfile);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void GeneralSettingsDialog::showFields() {
    autominimizeBox_->setChecked(autominimize_ != 0);
    autohideBox_->setChecked(autohide_ != 0);
    certfileEdit_->setText(QString::fromStdString(certfile_));
    logfileEdit_->setText(QString::fromStdString(logfile_));
}

void GeneralSettingsDialog::browseCertfile() {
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

bool GeneralSettingsDialog::chooseFile(std::string& path, const QStringList& filters,
                                       const QString& suffix, QFileDialog::Options options) {
    QFileDialog dialog(this);
    dialog.setOptions(dialog.options() | options);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters);
    dialog.setDefaultSuffix(suffix);
    dialog.selectFile(QString::fromStdString(path));
    if (dialog.exec() != QDialog::Accepted) return false;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return false;
    path = chosen.first().toStdString();
    return true;
}
