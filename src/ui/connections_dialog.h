#pragma once

#include <QDialog>

class AppController;
class CListViewEx;
class QPushButton;

// The connections window: one row per live worker, rebuilt from the WorkerRegistry on every
// refresh, with a button that cuts the first selected connection. Modal, owned by the main
// window while open; the main window calls refreshList for every SessionEvent meanwhile.
// User-interface thread.
class CConnectionsDlg : public QDialog {
    Q_OBJECT
  public:
    CConnectionsDlg(AppController& owner, QWidget* parent = nullptr);

    void refreshList();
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
};
