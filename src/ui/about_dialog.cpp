/*
 * Shows the About box: the application icon, a name label, a version label and a close button in
 * one row. The constructor builds the widgets and the layout but sets no text. retranslate fills
 * in every text, and changeEvent calls it again on each language change, so the box follows the
 * language even while it is open.
 */
#include "ui/about_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app_controller.h"
#include "ui/vornel_icons.h"

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    // The same icon supplies both the window icon and the 32 by 32 picture.
    const QIcon icon = vornel_icons::appIcon();
    setWindowIcon(icon);

    auto* picture = new QLabel(this);
    picture->setPixmap(icon.pixmap(32, 32));
    name_ = new QLabel(this);
    name_->setObjectName(QStringLiteral("name"));
    version_ = new QLabel(this);
    version_->setObjectName(QStringLiteral("version"));
    close_ = new QPushButton(this);
    close_->setObjectName(QStringLiteral("closeButton"));
    // As the default button, close responds to Enter, which accepts the dialog.
    close_->setDefault(true);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);

    auto* texts = new QVBoxLayout;
    texts->addWidget(name_);
    texts->addWidget(version_);
    auto* row = new QHBoxLayout;
    row->addWidget(picture, 0, Qt::AlignTop);
    row->addSpacing(12);
    row->addLayout(texts, 1);
    row->addSpacing(24);
    row->addWidget(close_, 0, Qt::AlignTop);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->setContentsMargins(16, 16, 16, 16);
    // The dialog takes its layout's size hint and cannot be resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    name_->setMinimumWidth(140);
    // This call needs all three widget pointers set, so it must stay after they are built.
    retranslate();
}

void AboutDialog::retranslate() {
    setWindowTitle(tr("Vornelについて"));
    name_->setText(tr("Vornel"));
    // The number is inserted through %1, so a translation can place it anywhere in its text.
    version_->setText(tr("バージョン %1").arg(QLatin1String(AppController::kVersionNumber)));
    close_->setText(tr("閉じる"));
}

void AboutDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) retranslate();
}
