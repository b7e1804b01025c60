#include "ui/connections_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>

#include <iterator>
#include <limits>

#include "app/app_controller.h"
#include "net/socket_ops.h"
#include "ui/list_view_ex.h"

namespace {

constexpr int kSerialRole = Qt::UserRole;

struct Column {
    const char* header;
    int width;
};
constexpr Column kColumns[] = {{QT_TRANSLATE_NOOP("CConnectionsDlg", "Num."), 40},
                               {QT_TRANSLATE_NOOP("CConnectionsDlg", "Name"), 100},
                               {QT_TRANSLATE_NOOP("CConnectionsDlg", "From"), 150},
                               {QT_TRANSLATE_NOOP("CConnectionsDlg", "To"), 150},
                               {QT_TRANSLATE_NOOP("CConnectionsDlg", "Type"), 70}};

}  // namespace

CConnectionsDlg::CConnectionsDlg(AppController& owner, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      owner_(owner),
      list_(new CListViewEx(this)) {
    list_->setObjectName(QStringLiteral("connectionList"));
    list_->setFullRowSelect(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setColumnCount(static_cast<int>(std::size(kColumns)));
    for (int i = 0; i < list_->columnCount(); ++i) {
        list_->setColumnWidth(i, kColumns[i].width);
        // Every column but the first is centred; the first always reads from the left.
        if (i > 0) list_->headerItem()->setTextAlignment(i, Qt::AlignCenter);
    }

    cut_ = new QPushButton(this);
    cut_->setObjectName(QStringLiteral("forceDisconnectButton"));
    cut_->setAutoDefault(false);
    close_ = new QPushButton(this);
    close_->setObjectName(QStringLiteral("closeButton"));
    close_->setDefault(true);
    connect(cut_, &QPushButton::clicked, this, &CConnectionsDlg::forceDisconnect);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cut_);
    buttons->addStretch(1);
    buttons->addWidget(close_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);
    resize(540, 270);

    retranslate();
}

void CConnectionsDlg::retranslate() {
    setWindowTitle(tr("接続状況"));
    QStringList headers;
    for (const Column& c : kColumns) headers << tr(c.header);
    list_->setHeaderLabels(headers);
    cut_->setText(tr("強制切断"));
    close_->setText(tr("閉じる"));
    refreshList();
}

void CConnectionsDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) retranslate();
}

void CConnectionsDlg::refreshList() {
    // Rows are rebuilt from scratch; the selection follows the workers that are still listed.
    QSet<qulonglong> selected;
    for (const QTreeWidgetItem* item : list_->selectedItems()) {
        selected.insert(item->data(0, kSerialRole).toULongLong());
    }
    const QTreeWidgetItem* current = list_->currentItem();
    const qulonglong currentSerial =
        current != nullptr ? current->data(0, kSerialRole).toULongLong() : 0;

    list_->clear();
    QTreeWidgetItem* newCurrent = nullptr;
    for (const WorkerRegistry::LiveWorker& w : owner_.workerRegistry().listLive()) {
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, QString::asprintf("%d.", static_cast<int>(w.position + 1)));
        item->setText(1, QString::fromStdString(w.serviceName));
        // "host:port", with an IPv6 address in brackets.
        item->setText(2, QString::fromStdString(hostPortText(w.clientAddressText, w.clientPort)));
        item->setText(3, QString::fromStdString(hostPortText(w.remoteHost, w.remotePort)));
        item->setText(4, w.serviceType != 0 ? tr("FTP Proxy") : tr("Tunnel"));
        for (int i = 1; i < list_->columnCount(); ++i) item->setTextAlignment(i, Qt::AlignCenter);
        const qulonglong serial = w.serial;
        item->setData(0, kSerialRole, serial);
        if (selected.contains(serial)) item->setSelected(true);
        if (serial == currentSerial) newCurrent = item;
    }
    if (newCurrent != nullptr) {
        list_->setCurrentItem(newCurrent, 0, QItemSelectionModel::NoUpdate);
    }
}

void CConnectionsDlg::forceDisconnect() {
    // Only the topmost selected row is cut, however many are selected.
    const QTreeWidgetItem* first = nullptr;
    int firstRow = std::numeric_limits<int>::max();
    for (const QTreeWidgetItem* item : list_->selectedItems()) {
        const int row = list_->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item));
        if (row < firstRow) {
            firstRow = row;
            first = item;
        }
    }
    if (first == nullptr) return;
    // A worker that has ended and been reaped since the last refresh is simply not found.
    owner_.requestStop(first->data(0, kSerialRole).toULongLong());
}
