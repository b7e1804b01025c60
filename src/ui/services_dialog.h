#pragma once

#include <QDialog>
#include <array>
#include <memory>
#include <vector>

#include "config/settings.h"

class AppController;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;

// Edits a private copy of the service list (`workingList`). A confirmed close hands the
// copy to the AppController, which saves it and restarts the listener; while the old
// listener is still winding down, the close request is posted again. Cancel, Escape and the
// close box (unless OK was pressed) discard the copy. Modal; user-interface thread.
class ServicesDialog : public QDialog {
    Q_OBJECT
  public:
    explicit ServicesDialog(AppController& owner, QWidget* parent = nullptr);
    ~ServicesDialog() override;

    // Fills the editor from `service` (or empties it for none) and shows the controls of its
    // type. `shownService` is none afterwards; the caller sets it.
    void showService(ServiceDefinition* service);
    // Reads every editor control back into `shownService`, hidden ones included; the trust
    // controls (verify, cafile, verifyname, certfile, clientca, ftpallow) after the others.
    void commitEditor();

    const std::vector<std::unique_ptr<ServiceDefinition>>& workingList() const {
        return workingList_;
    }
    ServiceDefinition* shownService() const { return shownService_; }

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Escape: ends the dialog at once, discarding the working list.
    void reject() override;

  private:
    // Shows the selected entry's service, or none when no entry is selected.
    void selectionChanged();
    void retranslate();
    // Enables the trust controls that apply: TLS-out ones with sslout (always for an FTP
    // proxy), the CA file and name with verify, TLS-in ones with sslin.
    void updateTrustControls();
    std::array<QLineEdit*, 5> trustFields() const;
    void nameChanged(const QString& text);
    void addService();
    void deleteService();
    void confirm();
    void cancel();
    void postCloseRequest();
    void handleCloseRequest();
    void endDialog(int result);

    // Inserts an entry at its place in the case-insensitive order; after equal names.
    QListWidgetItem* insertEntry(const QString& text, ServiceDefinition* record);
    // Selects without running the selection-change handling, as only the user's selection
    // does.
    void selectEntry(QListWidgetItem* item);
    // The entry the user has selected, if any. Delete and rename act on it alone: never on a
    // current item that is not selected.
    QListWidgetItem* selectedEntry() const;
    static ServiceDefinition* recordOf(const QListWidgetItem* item);

    AppController& owner_;
    std::vector<std::unique_ptr<ServiceDefinition>> workingList_;
    ServiceDefinition* shownService_ = nullptr;
    // OK sets 0, Cancel 1. The close box before either button discards, like Cancel.
    int cancelled_ = 1;
    bool applying_ = false;  // the confirmed close has begun; no way back
    bool ending_ = false;
    bool editorFtp_ = false;  // the editor shows an FTP proxy's controls

    QListWidget* list_;
    QLineEdit* name_;
    QCheckBox* enabled_;
    QComboBox* type_;
    QLineEdit* inhost_;
    QLineEdit* inport_;
    QLabel* outhostLabel_;
    QLineEdit* outhost_;
    QLabel* outportLabel_;
    QLineEdit* outport_;
    QLabel* ftptypeLabel_;
    QComboBox* ftptype_;
    QCheckBox* ftpreject_;
    QCheckBox* ftpdata_;
    QCheckBox* sslout_;
    QCheckBox* sslin_;
    QCheckBox* verify_;
    QLabel* cafileLabel_;
    QLineEdit* cafile_;
    QLabel* verifynameLabel_;
    QLineEdit* verifyname_;
    QLabel* certfileLabel_;
    QLineEdit* certfile_;
    QLabel* clientcaLabel_;
    QLineEdit* clientca_;
    QLabel* ftpallowLabel_;
    QLineEdit* ftpallow_;
    QGridLayout* editor_;
    QLabel* nameLabel_;
    QLabel* typeLabel_;
    QLabel* inhostLabel_;
    QLabel* inportLabel_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QPushButton* add_;
    QPushButton* delete_;
};
