#pragma once

#include <QDialog>
#include <QFileDialog>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
struct Settings;

// Edits copies of the four general options and the window language. Confirmed with "決定"
// (the dialog is then accepted and the main window applies the values); "キャンセル", Escape
// and the close box discard them. Modal; user-interface thread.
class GeneralSettingsDialog : public QDialog {
    Q_OBJECT
  public:
    explicit GeneralSettingsDialog(const Settings& settings, QWidget* parent = nullptr);

    int autominimize() const { return autominimize_; }
    int autohide() const { return autohide_; }
    const std::string& certfile() const { return certfile_; }
    const std::string& logfile() const { return logfile_; }
    // "ja", "en" or "auto".
    std::string language() const;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void retranslate();
    void showFields();
    void browseCertfile();
    void browseLogfile();
    // A file-open dialog that also accepts a name that does not exist yet; false when the
    // user cancels.
    bool chooseFile(std::string& path, const QStringList& filters, const QString& suffix,
                    QFileDialog::Options options = {});

    int autominimize_;
    int autohide_;
    std::string certfile_;
    std::string logfile_;

    QCheckBox* autominimizeBox_;
    QCheckBox* autohideBox_;
    QLineEdit* certfileEdit_;
    QLineEdit* logfileEdit_;
    QLabel* certfileLabel_;
    QLabel* logfileLabel_;
    QLabel* languageLabel_;
    QComboBox* languageBox_;
    QPushButton* certBrowse_;
    QPushButton* logBrowse_;
    QPushButton* ok_;
    QPushButton* cancel_;
};
