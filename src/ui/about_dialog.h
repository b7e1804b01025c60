#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

// The About box: the application icon, the name, the version, a close button. Opened modally
// from the main window's menu and from the tray menu; user-interface thread.
class AboutDialog : public QDialog {
    Q_OBJECT
  public:
    explicit AboutDialog(QWidget* parent = nullptr);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void retranslate();

    QLabel* name_;
    QLabel* version_;
    QPushButton* close_;
};
