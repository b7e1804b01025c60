/*
 * Edits the service list in a dialog. The constructor copies each configured service into
 * workingList_, which owns the records, and each list entry carries the raw address of its record,
 * so the entries and the records must be emptied together. Selection changes, the type drop-down,
 * the enabled box and adding commit the editor into the shown record. showService leaves
 * shownService_ null and its callers set it again. OK and Cancel only set cancelled_ and post a
 * queued close request, which either rejects or hands a copy of the records to the owner, retrying
 * while the owner refuses.
 */
#include "ui/services_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>

#include "app/app_controller.h"
#include "config/ini_file.h"

namespace {

// Item data role under which each list entry stores its record's address as a quintptr; recordOf
// reads it back.
constexpr int kRecordRole = Qt::UserRole;

// The drop-down texts (kServiceTypeTexts, kFtpServerTypeTexts), for the translation.
[[maybe_unused]] constexpr const char* kDropDownTexts[] = {
    QT_TRANSLATE_NOOP("ServicesDialog", "SSL Tunnel"),
    QT_TRANSLATE_NOOP("ServicesDialog", "FTP Proxy"),
    QT_TRANSLATE_NOOP("ServicesDialog", "AUTH TLS"),
    QT_TRANSLATE_NOOP("ServicesDialog", "FTPS"),
};
using Widgets = std::initializer_list<QWidget*>;

// A drop-down list shows the entry at `position`, or none when there is no such entry.
void setPosition(QComboBox* box, int position) {
    // Any position outside 0..count-1 clears the box rather than picking an entry: with four
    // entries, position 4 or -2 gives index -1.
    box->setCurrentIndex(position >= 0 && position < box->count() ? position : -1);
}

QString text(const std::string& s) {
    return QString::fromStdString(s);
}
std::string text(const QLineEdit* field) {
    return field->text().toStdString();
}
int number(const QLineEdit* field) {
    return parseLeadingInt(text(field));
}

}  // namespace

ServicesDialog::ServicesDialog(AppController& owner, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      owner_(owner) {
    // Each helper creates a control owned by the dialog and gives it an object name.
    auto lineEdit = [this](const char* name) {
        auto* field = new QLineEdit(this);
        field->setObjectName(QString::fromLatin1(name));
        return field;
    };
    auto checkBox = [this](const char* name) {
        auto* box = new QCheckBox(this);
        box->setObjectName(QString::fromLatin1(name));
        return box;
    };
    auto button = [this](const char* name) {
        auto* b = new QPushButton(this);
        b->setObjectName(QString::fromLatin1(name));
        return b;
    };

    // Created in tab order.
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("serviceList"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    name_ = lineEdit("name");
    enabled_ = checkBox("enabled");
    type_ = new QComboBox(this);
    type_->setObjectName(QStringLiteral("type"));
    inhost_ = lineEdit("inhost");
    inport_ = lineEdit("inport");
    outhostLabel_ = new QLabel(this);
    outhostLabel_->setObjectName(QStringLiteral("outhostLabel"));
    outhost_ = lineEdit("outhost");
    outportLabel_ = new QLabel(this);
    outportLabel_->setObjectName(QStringLiteral("outportLabel"));
    outport_ = lineEdit("outport");
    ftptypeLabel_ = new QLabel(this);
    ftptypeLabel_->setObjectName(QStringLiteral("ftptypeLabel"));
    ftptype_ = new QComboBox(this);
    ftptype_->setObjectName(QStringLiteral("ftptype"));
    ftpreject_ = checkBox("ftpreject");
    ftpdata_ = checkBox("ftpdata");
    sslout_ = checkBox("sslout");
    sslin_ = checkBox("sslin");
    auto label = [this](const char* name) {
        auto* l = new QLabel(this);
        l->setObjectName(QString::fromLatin1(name));
        return l;
    };
    verify_ = checkBox("verify");
    cafileLabel_ = label("cafileLabel");
    cafile_ = lineEdit("cafile");
    verifynameLabel_ = label("verifynameLabel");
    verifyname_ = lineEdit("verifyname");
    certfileLabel_ = label("certfileLabel");
    certfile_ = lineEdit("certfile");
    clientcaLabel_ = label("clientcaLabel");
    clientca_ = lineEdit("clientca");
    ftpallowLabel_ = label("ftpallowLabel");
    ftpallow_ = lineEdit("ftpallow");
    ok_ = button("okButton");
    ok_->setDefault(true);
    cancel_ = button("cancelButton");
    add_ = button("addButton");
    delete_ = button("deleteButton");
    nameLabel_ = new QLabel(this);
    typeLabel_ = new QLabel(this);
    inhostLabel_ = new QLabel(this);
    inportLabel_ = new QLabel(this);

    // Column 0 holds the labels and column 1 the fields, while check boxes span both columns; row
    // advances after each field, so the rows follow the order of these calls.
    auto* editor = new QGridLayout;
    int row = 0;
    editor->addWidget(nameLabel_, row, 0);
    editor->addWidget(name_, row++, 1);
    editor->addWidget(enabled_, row++, 0, 1, 2);
    editor->addWidget(typeLabel_, row, 0);
    editor->addWidget(type_, row++, 1);
    editor->addWidget(inhostLabel_, row, 0);
    editor->addWidget(inhost_, row++, 1);
    editor->addWidget(inportLabel_, row, 0);
    editor->addWidget(inport_, row++, 1);
    editor->addWidget(outhostLabel_, row, 0);
    editor->addWidget(outhost_, row++, 1);
    editor->addWidget(outportLabel_, row, 0);
    editor->addWidget(outport_, row++, 1);
    editor->addWidget(ftptypeLabel_, row, 0);
    editor->addWidget(ftptype_, row++, 1);
    editor->addWidget(ftpreject_, row++, 0, 1, 2);
    editor->addWidget(ftpdata_, row++, 0, 1, 2);
    editor->addWidget(sslout_, row++, 0, 1, 2);
    editor->addWidget(sslin_, row++, 0, 1, 2);
    // The trust settings follow the specified controls, which keep their places.
    editor->addWidget(verify_, row++, 0, 1, 2);
    editor->addWidget(cafileLabel_, row, 0);
    editor->addWidget(cafile_, row++, 1);
    editor->addWidget(verifynameLabel_, row, 0);
    editor->addWidget(verifyname_, row++, 1);
    editor->addWidget(certfileLabel_, row, 0);
    editor->addWidget(certfile_, row++, 1);
    editor->addWidget(clientcaLabel_, row, 0);
    editor->addWidget(clientca_, row++, 1);
    editor->addWidget(ftpallowLabel_, row, 0);
    editor->addWidget(ftpallow_, row++, 1);
    // The stretch row after the last control keeps the controls packed at the top, and column 1
    // takes the extra width.
    editor->setRowStretch(row, 1);
    editor->setColumnStretch(1, 1);
    // editor_ must be set before retranslate, which walks its rows to size column 0.
    editor_ = editor;
    // The drop-downs get one empty item per text, and retranslate fills in the texts, so the item
    // indexes match the positions in kServiceTypeTexts and kFtpServerTypeTexts.
    for (size_t i = 0; i < std::size(kServiceTypeTexts); ++i) type_->addItem(QString());
    for (size_t i = 0; i < std::size(kFtpServerTypeTexts); ++i) ftptype_->addItem(QString());
    retranslate();

    auto* buttons = new QVBoxLayout;
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    buttons->addSpacing(16);
    buttons->addWidget(add_);
    buttons->addWidget(delete_);
    buttons->addStretch(1);

    auto* layout = new QHBoxLayout(this);
    layout->addWidget(list_, 2);
    layout->addLayout(editor, 4);
    layout->addLayout(buttons);
    resize(640, 520);

    // Opening: the list box, its first entry, the editor (the drop-down lists are filled).
    for (const ServiceDefinition& s : owner_.settings().services) {
        workingList_.push_back(std::make_unique<ServiceDefinition>(s));
        insertEntry(text(workingList_.back()->label), workingList_.back().get());
    }
    // With no services, first is null and the editor opens empty and disabled; selectEntry blocks
    // signals, so selectionChanged does not run here.
    QListWidgetItem* first = list_->item(0);
    if (first != nullptr) selectEntry(first);
    ServiceDefinition* firstRecord = first != nullptr ? recordOf(first) : nullptr;
    showService(firstRecord);
    shownService_ = firstRecord;

    // The selection, not the current item, says which service the editor shows: clicking the
    // list's empty space clears the selection but keeps a current item.
    connect(list_, &QListWidget::itemSelectionChanged, this, &ServicesDialog::selectionChanged);
    // The type and the enabled box write into the shown record at once; a type change also swaps
    // the visible controls through commitEditor.
    connect(type_, &QComboBox::activated, this, [this] { commitEditor(); });
    connect(enabled_, &QCheckBox::clicked, this, [this] { commitEditor(); });
    // textChanged also fires when showService fills the field, which is why showService clears
    // shownService_ first and nameChanged then returns.
    connect(name_, &QLineEdit::textChanged, this, &ServicesDialog::nameChanged);
    // The trust controls apply only with TLS on their side: they follow the SSL check boxes.
    for (QCheckBox* box : {sslin_, sslout_, verify_}) {
        connect(box, &QCheckBox::toggled, this, &ServicesDialog::updateTrustControls);
    }
    connect(ok_, &QPushButton::clicked, this, &ServicesDialog::confirm);
    connect(cancel_, &QPushButton::clicked, this, &ServicesDialog::cancel);
    connect(add_, &QPushButton::clicked, this, &ServicesDialog::addService);
    connect(delete_, &QPushButton::clicked, this, &ServicesDialog::deleteService);
}

ServicesDialog::~ServicesDialog() = default;

void ServicesDialog::retranslate() {
    setWindowTitle(tr("サービス設定"));
    nameLabel_->setText(tr("設定の名前"));
    enabled_->setText(tr("設定を有効にする"));
    typeLabel_->setText(tr("サービスの種類"));
    inhostLabel_->setText(tr("ローカルホスト"));
    inportLabel_->setText(tr("ローカルポート"));
    outhostLabel_->setText(tr("接続先ホスト"));
    outportLabel_->setText(tr("接続先ポート"));
    ftptypeLabel_->setText(tr("FTPサーバーの種類"));
    ftpreject_->setText(tr("不安定なサーバーには接続しない"));
    ftpdata_->setText(tr("データ接続を中継してSSLで保護する"));
    sslout_->setText(tr("SSLを使用してサーバーに接続する"));
    sslin_->setText(tr("SSLを使用して待ち受ける"));
    verify_->setText(tr("サーバーの証明書を検証する"));
    cafileLabel_->setText(tr("CA証明書（ファイルまたはフォルダ）"));
    verifynameLabel_->setText(tr("証明書で確認するホスト名"));
    certfileLabel_->setText(tr("このサービスの証明書ファイル"));
    clientcaLabel_->setText(tr("クライアント証明書のCA"));
    ftpallowLabel_->setText(tr("接続を許可するFTPサーバー"));
    ok_->setText(tr("決定"));
    cancel_->setText(tr("キャンセル"));
    add_->setText(tr("追加"));
    delete_->setText(tr("削除"));
    for (size_t i = 0; i < std::size(kServiceTypeTexts); ++i) {
        type_->setItemText(static_cast<int>(i), tr(kServiceTypeTexts[i]));
    }
    for (size_t i = 0; i < std::size(kFtpServerTypeTexts); ++i) {
        ftptype_->setItemText(static_cast<int>(i), tr(kFtpServerTypeTexts[i]));
    }
    // The fields stay where they are when the labels of the other service type are hidden.
    int labelWidth = 0;
    // Only labels count, because the check boxes in column 0 span two columns and the cast skips
    // them. The widest label, hidden or not, becomes the column's minimum width.
    for (int r = 0; r < editor_->rowCount(); ++r) {
        QLayoutItem* item = editor_->itemAtPosition(r, 0);
        if (item != nullptr && qobject_cast<QLabel*>(item->widget()) != nullptr) {
            labelWidth = std::max(labelWidth, item->widget()->sizeHint().width());
        }
    }
    editor_->setColumnMinimumWidth(0, labelWidth);
}

void ServicesDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Installing or removing a translator arrives here as LanguageChange and relabels every
    // control.
    if (event->type() == QEvent::LanguageChange) retranslate();
}

void ServicesDialog::showService(ServiceDefinition* service) {
    shownService_ = nullptr;  // so that filling the name field is not taken for a rename
    // With no service, every control is emptied or disabled and the type-specific ones are hidden;
    // updateTrustControls then disables the trust controls because name_ is now disabled.
    if (service == nullptr) {
        name_->clear();
        inhost_->clear();
        inport_->clear();
        type_->setCurrentIndex(0);
        for (QWidget* w : Widgets{name_, type_, inhost_, inport_, enabled_}) {
            w->setEnabled(false);
        }
        for (QWidget* w : Widgets{outhostLabel_, outhost_, outportLabel_, outport_, ftptypeLabel_,
                                  ftptype_, ftpreject_, ftpdata_}) {
            w->setVisible(false);
        }
        sslout_->setEnabled(false);
        sslin_->setEnabled(false);
        verify_->setChecked(false);
        for (QLineEdit* field : trustFields()) field->clear();
        updateTrustControls();
        return;
    }
    const ServiceDefinition& s = *service;
    // setPosition shows no entry for a stored type outside the drop-down's range.
    setPosition(type_, s.type);
    name_->setText(text(s.label));
    inhost_->setText(text(s.inhost));
    inport_->setText(QString::number(s.inport));
    enabled_->setChecked(s.enabled != 0);
    for (QWidget* w : Widgets{name_, type_, inhost_, inport_, enabled_}) {
        w->setEnabled(true);
    }
    // The stored type is the drop-down index; editorFtp_ records which layout is shown so
    // updateTrustControls can use it.
    const bool ftp = s.type == FtpProxy;
    editorFtp_ = ftp;
    for (QWidget* w : Widgets{outhostLabel_, outhost_, outportLabel_, outport_, sslout_, sslin_}) {
        w->setVisible(!ftp);
    }
    for (QWidget* w : Widgets{ftptypeLabel_, ftptype_, ftpreject_, ftpdata_}) {
        w->setVisible(ftp);
    }
    if (ftp) {
        // The destination and SSL controls keep what they held: a commit reads them back.
        setPosition(ftptype_, s.ftptype);
        ftpreject_->setChecked(s.ftpreject != 0);
        ftpdata_->setChecked(s.ftpdata != 0);
    } else {
        outhost_->setEnabled(true);
        outport_->setEnabled(true);
        outhost_->setText(text(s.outhost));
        outport_->setText(QString::number(s.outport));
        sslout_->setEnabled(true);
        sslin_->setEnabled(true);
        sslout_->setChecked(s.sslout != 0);
        sslin_->setChecked(s.sslin != 0);
    }
    // Every trust control shows its own service's value, whatever the type: a commit reads
    // them back, and no value may pass from one service to another.
    verify_->setChecked(s.verify != 0);
    cafile_->setText(text(s.cafile));
    verifyname_->setText(text(s.verifyname));
    certfile_->setText(text(s.certfile));
    clientca_->setText(text(s.clientca));
    ftpallow_->setText(text(s.ftpallow));
    // The TLS-in fields appear only for non-FTP services and the FTP allow list only for FTP
    // proxies, while verify and the CA fields are shown for both.
    for (QWidget* w : Widgets{certfileLabel_, certfile_, clientcaLabel_, clientca_}) {
        w->setVisible(!ftp);
    }
    for (QWidget* w : Widgets{ftpallowLabel_, ftpallow_}) w->setVisible(ftp);
    for (QWidget* w : Widgets{verify_, cafileLabel_, cafile_, verifynameLabel_, verifyname_}) {
        w->setVisible(true);
    }
    updateTrustControls();
}

std::array<QLineEdit*, 5> ServicesDialog::trustFields() const {
    return {cafile_, verifyname_, certfile_, clientca_, ftpallow_};
}

void ServicesDialog::updateTrustControls() {
    // name_ is enabled exactly when a service is shown, so with no service every trust control
    // ends up disabled. Example: an FTP proxy with verify checked enables verify, cafile,
    // verifyname and ftpallow and disables certfile and clientca, whatever sslout and sslin hold.
    const bool editing = name_->isEnabled();
    const bool ftp = editorFtp_;
    const bool tlsOut = editing && (ftp || sslout_->isChecked());
    const bool tlsIn = editing && !ftp && sslin_->isChecked();
    verify_->setEnabled(tlsOut);
    for (QWidget* w : Widgets{cafileLabel_, cafile_, verifynameLabel_, verifyname_}) {
        w->setEnabled(tlsOut && verify_->isChecked());
    }
    for (QWidget* w : Widgets{certfileLabel_, certfile_, clientcaLabel_, clientca_}) {
        w->setEnabled(tlsIn);
    }
    ftpallowLabel_->setEnabled(editing && ftp);
    ftpallow_->setEnabled(editing && ftp);
}

void ServicesDialog::commitEditor() {
    // There is nothing to write while no service is shown, for instance while showService runs or
    // after a delete.
    if (shownService_ == nullptr) return;
    ServiceDefinition& s = *shownService_;
    const int typeBefore = s.type;
    s.label = text(name_);
    s.type = type_->currentIndex();
    const bool typeChanged = s.type != typeBefore;
    // typeBefore, not the newly chosen type, decides whether the FTP server type and the data
    // relay are read from their controls or stored as 0.
    s.ftptype = typeBefore == FtpProxy ? ftptype_->currentIndex() : 0;
    s.inhost = text(inhost_);
    s.inport = number(inport_);
    s.outhost = text(outhost_);
    s.outport = number(outport_);
    s.enabled = enabled_->isChecked() ? 1 : 0;
    s.sslin = sslin_->isChecked() ? 1 : 0;
    s.ftpreject = ftpreject_->isChecked() ? 1 : 0;
    s.ftpdata = typeBefore == FtpProxy && ftpdata_->isChecked() ? 1 : 0;
    s.sslout = sslout_->isChecked() ? 1 : 0;
    s.verify = verify_->isChecked() ? 1 : 0;
    s.cafile = text(cafile_);
    s.verifyname = text(verifyname_);
    s.certfile = text(certfile_);
    s.clientca = text(clientca_);
    s.ftpallow = text(ftpallow_);
    // A new type needs a different set of controls. showService refills them from the record just
    // written and clears shownService_, so it is restored here.
    if (typeChanged) {
        ServiceDefinition* record = shownService_;
        showService(record);
        shownService_ = record;
    }
}

void ServicesDialog::selectionChanged() {
    QListWidgetItem* selected = selectedEntry();
    ServiceDefinition* record = selected != nullptr ? recordOf(selected) : nullptr;
    // A selection change that lands on the record already shown does nothing, so the editor is
    // neither committed nor refilled.
    if (record == shownService_) return;
    // The old record is committed before the new one is shown, so edits survive switching entries.
    commitEditor();
    showService(record);
    shownService_ = record;
}

void ServicesDialog::nameChanged(const QString& newName) {
    if (shownService_ == nullptr) return;
    // The entry moves to the place of its new name; the record's label follows at the next
    // commit. Without a selected entry the list stays as it is.
    QListWidgetItem* selected = selectedEntry();
    if (selected == nullptr) return;
    ServiceDefinition* record = recordOf(selected);
    {
        const QSignalBlocker blocker(list_);
        // Signals are blocked so that removing the item does not run selectionChanged, which would
        // commit and switch away in the middle of the rename.
        delete list_->takeItem(list_->row(selected));
    }
    // The entry is reinserted at its sorted place under the new text and reselected with signals
    // blocked; the record address is carried over unchanged.
    selectEntry(insertEntry(newName, record));
}

void ServicesDialog::addService() {
    // makeNew supplies the new record's values, its label included.
    workingList_.push_back(std::make_unique<ServiceDefinition>(ServiceDefinition::makeNew()));
    ServiceDefinition* record = workingList_.back().get();
    selectEntry(insertEntry(text(record->label), record));
    // The new entry was selected with signals blocked, so shownService_ is still the previous
    // record; this commit saves that record's edits before the editor switches to the new one.
    commitEditor();
    showService(record);
    shownService_ = record;
}

void ServicesDialog::deleteService() {
    QListWidgetItem* selected = selectedEntry();
    if (selected == nullptr) return;
    // The editor is not committed: the record goes away with whatever was typed.
    ServiceDefinition* record = recordOf(selected);
    const int row = list_->row(selected);
    // shownService_ is cleared before the record is freed, so no later commit writes through its
    // address.
    shownService_ = nullptr;
    {
        const QSignalBlocker blocker(list_);
        delete list_->takeItem(row);
    }
    std::erase_if(workingList_, [record](const auto& r) { return r.get() == record; });
    if (list_->count() == 0) {
        showService(nullptr);
        return;
    }
    // The entry above the deleted one takes the selection, or the new first entry when row 0 was
    // deleted: deleting row 3 selects row 2, and deleting row 0 selects the old row 1.
    QListWidgetItem* next = list_->item(row > 0 ? row - 1 : 0);
    selectEntry(next);
    ServiceDefinition* nextRecord = recordOf(next);
    showService(nextRecord);
    shownService_ = nextRecord;
}

void ServicesDialog::confirm() {
    commitEditor();
    // cancelled_ matters only until the first apply attempt; once applying_ is set, the close goes
    // through whatever it holds.
    cancelled_ = 0;
    postCloseRequest();
}

void ServicesDialog::cancel() {
    cancelled_ = 1;
    postCloseRequest();
}

void ServicesDialog::closeEvent(QCloseEvent* event) {
    // After endDialog the close goes ahead. Before that, the close box becomes the same queued
    // request as OK and Cancel, which rejects while cancelled_ is still 1.
    if (ending_) {
        event->accept();
        return;
    }
    event->ignore();
    postCloseRequest();
}

void ServicesDialog::reject() {
    // Escape is ignored once an apply has started and while ending, so done is not reached a
    // second time.
    if (applying_ || ending_) return;
    endDialog(QDialog::Rejected);
}

void ServicesDialog::postCloseRequest() {
    // The call is queued, so the request runs from the event loop after the current handler
    // returns; a refused apply posts it again, repeating it until the owner accepts.
    QMetaObject::invokeMethod(this, &ServicesDialog::handleCloseRequest, Qt::QueuedConnection);
}

void ServicesDialog::handleCloseRequest() {
    if (ending_) return;
    // Once shutdown has begun nothing may start a new listener.
    if (owner_.isClosing() || (!applying_ && cancelled_ != 0)) {
        endDialog(QDialog::Rejected);
        return;
    }
    // From the first attempt on, the old listener is being stopped: Cancel and Escape can no
    // longer bring it back, so they are ignored until the new list is in place.
    applying_ = true;
    // The owner receives copies of the records in workingList_ order, which is the order they were
    // loaded or added, not the list box's sorted order.
    std::vector<ServiceDefinition> list;
    list.reserve(workingList_.size());
    for (const auto& record : workingList_) list.push_back(*record);
    if (!owner_.applyServices(list)) {
        postCloseRequest();  // the old listener is still winding down
        return;
    }
    endDialog(QDialog::Accepted);
}

void ServicesDialog::endDialog(int result) {
    // Setting ending_ first makes reject, closeEvent and any queued request that is still pending
    // stand down. The entries are cleared before workingList_, so no entry outlives the record
    // whose address it holds.
    ending_ = true;
    shownService_ = nullptr;
    {
        const QSignalBlocker blocker(list_);
        list_->clear();
    }
    workingList_.clear();
    done(result);
}

QListWidgetItem* ServicesDialog::insertEntry(const QString& entryText, ServiceDefinition* record) {
    // Binary search for the first entry that sorts after entryText; an equal name moves lo past
    // it. Example: with entries alpha, Beta and gamma and the text beta, mid 1 compares equal and
    // lo becomes 2, then gamma sets hi to 2, so the item goes in before gamma.
    int lo = 0, hi = list_->count();
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (QString::compare(list_->item(mid)->text(), entryText, Qt::CaseInsensitive) <= 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    auto* item = new QListWidgetItem(entryText);
    item->setData(kRecordRole, QVariant::fromValue(reinterpret_cast<quintptr>(record)));
    // Inserting with signals blocked keeps selectionChanged from running for the new entry.
    const QSignalBlocker blocker(list_);
    list_->insertItem(lo, item);
    return item;
}

void ServicesDialog::selectEntry(QListWidgetItem* item) {
    const QSignalBlocker blocker(list_);
    // With signals blocked the editor is not updated, so callers show the record themselves.
    list_->setCurrentItem(item);
}

QListWidgetItem* ServicesDialog::selectedEntry() const {
    // In single-selection mode at most one item is selected.
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

ServiceDefinition* ServicesDialog::recordOf(const QListWidgetItem* item) {
    // The address is valid only while workingList_ still owns the record; deleteService and
    // endDialog remove the entries before or together with their records.
    return reinterpret_cast<ServiceDefinition*>(item->data(kRecordRole).value<quintptr>());
}
