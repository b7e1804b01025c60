#pragma once

#include <QDialog>
#include <QTimer>

class AppController;
class CListViewEx;
class QPushButton;
class QTreeWidgetItem;

// The connections window: one row per live worker, rebuilt from the WorkerRegistry on every
// refresh, with a button that cuts the first selected connection. Modal, owned by the main
// window while open; the main window calls refreshList for every SessionEvent meanwhile.
// After the five columns of every connection come its traffic and duration, which a timer
// brings up to date twice a second. User-interface thread.
class CConnectionsDlg : public QDialog {
    Q_OBJECT
  public:
    CConnectionsDlg(AppController& owner, QWidget* parent = nullptr);

    // The traffic columns refresh this often while the window is open.
    static constexpr int kTrafficRefreshMs = 500;

    void refreshList();
    // Brings the traffic and duration of the listed rows up to date; rows are neither added
    // nor removed (SessionEvents do that through refreshList).
    void refreshTraffic();
    void forceDisconnect();

    CListViewEx* list() const { return list_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void retranslate();

    AppController& owner_;
    CListViewEx* list_;
    QPushButton* cut_;
    QPushButton* close_;
    QTimer trafficTimer_;
};
