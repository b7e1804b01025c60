#pragma once

#include <QDialog>

// The About box: the application icon, the name, a close button. Opened modally from the
// main window's menu and from the tray menu; user-interface thread.
class AboutDialog : public QDialog {
    Q_OBJECT
  public:
    explicit AboutDialog(QWidget* parent = nullptr);
};
