/*
 * Lists the live workers in a tree, with one row per worker showing its number, service, both
 * endpoints, type, traffic and duration. refreshList rebuilds every row from the WorkerRegistry.
 * It keeps each row's worker serial in column 0 so that it can restore the selection and current
 * row after the rebuild. refreshTraffic, run by a timer, updates only the traffic and duration
 * cells of rows already listed and matches them by that serial. forceDisconnect reads the serial
 * of the topmost selected row and asks the controller to stop that worker. retranslate resets the
 * texts and also runs refreshList, so the list is filled at construction.
 */
#include "ui/connections_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>

#include <chrono>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "app/app_controller.h"
#include "net/socket_ops.h"
#include "ui/list_view_ex.h"

namespace {

// The worker serial is stored in column 0 under this role; it identifies a row across rebuilds and
// is what forceDisconnect sends.
constexpr int kSerialRole = Qt::UserRole;

struct Column {
    const char* header;
    int width;
};
// The last three (traffic and duration) follow the five of every connection; their headers
// are English like the others' in both languages.
constexpr Column kColumns[] = {{QT_TRANSLATE_NOOP("CConnectionsDlg", "Num."), 40},
                               {QT_TRANSLATE_NOOP("CConnectionsDlg", "Name"), 100},
                               {QT_TRANSLATE_NOOP("CConnectionsDlg", "From"), 150},
                               {QT_TRANSLATE_NOOP("CConnectionsDlg", "To"), 150},
                               {QT_TRANSLATE_NOOP("CConnectionsDlg", "Type"), 70},
                               {QT_TRANSLATE_NOOP("CConnectionsDlg", "Bytes from client"), 115},
                               {QT_TRANSLATE_NOOP("CConnectionsDlg", "Bytes to client"), 115},
                               {QT_TRANSLATE_NOOP("CConnectionsDlg", "Duration"), 70}};
// These indices must match the positions of the three traffic headers in kColumns.
constexpr int kFromClientColumn = 5;
constexpr int kToClientColumn = 6;
constexpr int kDurationColumn = 7;

// "512 B", "1.5 KiB", "12.3 MiB": the cell's rounded form; the exact count is its tooltip.
QString roundedBytes(uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    // Below 1024 the count is shown whole, for example 1023 gives "1023 B".
    if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // For example, 1536 becomes 1.5 and stays in KiB, giving "1.5 KiB". The loop stops at TiB, so
    // larger values show more than 1024 TiB.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(kUnits[unit]));
}

// "H:MM:SS".
QString duration(std::chrono::steady_clock::duration d) {
    // For example, 3725 s gives "1:02:05"; hours are not wrapped at 24.
    const auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return QStringLiteral("%1:%2:%3")
        .arg(total / 3600)
        .arg(total / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(total % 60, 2, 10, QLatin1Char('0'));
}

void setTrafficCells(QTreeWidgetItem* item, const WorkerRegistry::LiveWorker& w,
                     std::chrono::steady_clock::time_point now) {
    // Each count is shown rounded in its cell and exact in its tooltip.
    const std::pair<int, uint64_t> counts[] = {{kFromClientColumn, w.bytesFromClient},
                                               {kToClientColumn, w.bytesToClient}};
    for (const auto& [column, bytes] : counts) {
        item->setText(column, roundedBytes(bytes));
        item->setToolTip(column, QString::number(bytes));
    }
    item->setText(kDurationColumn, duration(now - w.startedAt));
}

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
    // Without autoDefault, Enter never reaches the disconnect button; the close button takes it.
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
    resize(830, 270);

    // retranslate runs refreshList, so the rows exist before the first timer tick.
    retranslate();
    connect(&trafficTimer_, &QTimer::timeout, this, &CConnectionsDlg::refreshTraffic);
    trafficTimer_.start(kTrafficRefreshMs);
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
    const auto now = std::chrono::steady_clock::now();
    for (const WorkerRegistry::LiveWorker& w : owner_.workerRegistry().listLive()) {
        auto* item = new QTreeWidgetItem(list_);
        // position counts from zero, so the first worker shows as "1.".
        item->setText(0, QString::asprintf("%d.", static_cast<int>(w.position + 1)));
        item->setText(1, QString::fromStdString(w.serviceName));
        // "host:port", with an IPv6 address in brackets.
        item->setText(2, QString::fromStdString(hostPortText(w.clientAddressText, w.clientPort)));
        item->setText(3, QString::fromStdString(hostPortText(w.remoteHost, w.remotePort)));
        // Any nonzero service type is labelled as the FTP proxy.
        item->setText(4, w.serviceType != 0 ? tr("FTP Proxy") : tr("Tunnel"));
        setTrafficCells(item, w, now);
        // Columns 1 to 4 are centred, the traffic and duration columns are right-aligned, and the
        // number column keeps the default.
        for (int i = 1; i < kFromClientColumn; ++i) item->setTextAlignment(i, Qt::AlignCenter);
        for (int i = kFromClientColumn; i < list_->columnCount(); ++i) {
            item->setTextAlignment(i, Qt::AlignRight | Qt::AlignVCenter);
        }
        const qulonglong serial = w.serial;
        item->setData(0, kSerialRole, serial);
        if (selected.contains(serial)) item->setSelected(true);
        if (serial == currentSerial) newCurrent = item;
    }
    if (newCurrent != nullptr) {
        // NoUpdate moves the current row without touching the selection restored above.
        list_->setCurrentItem(newCurrent, 0, QItemSelectionModel::NoUpdate);
    }
}

void CConnectionsDlg::refreshTraffic() {
    const auto now = std::chrono::steady_clock::now();
    // Workers are keyed by serial so each row finds its own. A row whose worker has gone keeps its
    // last values until a SessionEvent triggers refreshList.
    std::unordered_map<qulonglong, WorkerRegistry::LiveWorker> live;
    for (WorkerRegistry::LiveWorker& w : owner_.workerRegistry().listLive()) {
        live.emplace(w.serial, std::move(w));
    }
    for (int row = 0; row < list_->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = list_->topLevelItem(row);
        const auto found = live.find(item->data(0, kSerialRole).toULongLong());
        if (found != live.end()) setTrafficCells(item, found->second, now);
    }
}

void CConnectionsDlg::forceDisconnect() {
    // Only the topmost selected row is cut, however many are selected.
    const QTreeWidgetItem* first = nullptr;
    // The row index, not the selection order, decides which row is cut; starting at the largest
    // int lets any selected row replace it.
    int firstRow = std::numeric_limits<int>::max();
    for (const QTreeWidgetItem* item : list_->selectedItems()) {
        const int row = list_->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item));
        if (row < firstRow) {
            firstRow = row;
            first = item;
        }
    }
    // Nothing happens when no row is selected.
    if (first == nullptr) return;
    // A worker that has ended and been reaped since the last refresh is simply not found.
    owner_.requestStop(first->data(0, kSerialRole).toULongLong());
}
