/*
 * Builds a list of steps that open each window and dialog of the desktop program, grab it into a
 * PNG file and close it. The steps then run one per timer tick, so the interface settles between
 * them. Tour holds the window, the output directory and the steps, and each timer callback holds a
 * shared_ptr to it, keeping it alive until the last step has run. A step that grabs a dialog
 * relies on the step before it having opened one, found as the active modal widget. The final step
 * exits the program through the window.
 */
#include "screenshot_tour.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QListWidget>
#include <QPixmap>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "app/app_controller.h"
#include "ui/main_window.h"
#include "ui/services_dialog.h"

namespace {

constexpr int kSettleMs = 400;

class Tour {
  public:
    Tour(MainWindow& window, QString directory) : window_(window), dir_(std::move(directory)) {}

    void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

    // Schedules step next kSettleMs later, with the window as the timer's context. Each step
    // schedules the following one only after it has run, so steps never overlap; the 16 steps take
    // about 16 × 400 ms = 6.4 s.
    static void run(std::shared_ptr<Tour> tour, size_t next = 0) {
        if (next >= tour->steps_.size()) return;
        QTimer::singleShot(kSettleMs, &tour->window_, [tour, next] {
            tour->steps_[next]();
            run(tour, next + 1);
        });
    }

    // Saves to directory/name.png. A null widget skips the grab, so a dialog that did not open
    // does not stop the tour.
    void grab(QWidget* widget, const char* name) {
        if (widget == nullptr) return;
        widget->grab().save(QDir(dir_).filePath(QString::fromLatin1(name) + ".png"));
    }
    static QDialog* openDialog() {
        return qobject_cast<QDialog*>(QApplication::activeModalWidget());
    }

    // Public, so that the step lambdas built in startScreenshotTour can reach the window.
    MainWindow& window_;

  private:
    QString dir_;
    std::vector<std::function<void()>> steps_;
};

}  // namespace

void startScreenshotTour(MainWindow& window, const QString& directory) {
    QDir().mkpath(directory);
    auto tour = std::make_shared<Tour>(window, directory);
    // The steps capture this raw pointer, which stays valid because run's callbacks hold the
    // shared_ptr.
    Tour* t = tour.get();
    // Let the listener report in first.
    t->add([] {});
    t->add([] {});
    t->add([t] { t->grab(&t->window_, "main-window"); });
    t->add([t] { t->window_.openGeneralSettings(); });
    t->add([t] {
        QDialog* d = Tour::openDialog();
        t->grab(d, "general-settings");
        if (d != nullptr) d->reject();
    });
    t->add([t] { t->window_.openServices(); });
    t->add([t] { t->grab(Tour::openDialog(), "services-first"); });
    t->add([] {
        // The next entry of the list, as a click would select it.
        auto* d = qobject_cast<ServicesDialog*>(Tour::openDialog());
        auto* list =
            d != nullptr ? d->findChild<QListWidget*>(QStringLiteral("serviceList")) : nullptr;
        // Selects row 1 only when a second entry exists; with one service, "services-second" shows
        // the first entry again.
        if (list != nullptr && list->count() > 1) list->setCurrentRow(1);
    });
    t->add([t] {
        QDialog* d = Tour::openDialog();
        t->grab(d, "services-second");
        if (d != nullptr) d->reject();
    });
    t->add([t] { t->window_.openConnections(); });
    t->add([t] {
        QDialog* d = Tour::openDialog();
        t->grab(d, "connections");
        if (d != nullptr) d->accept();
    });
    t->add([t] { t->window_.showAbout(); });
    t->add([t] {
        QDialog* d = Tour::openDialog();
        t->grab(d, "about");
        if (d != nullptr) d->accept();
    });
    // Pops the tray menu at the window's centre, so it can be grabbed like a window.
    t->add([t] { t->window_.trayMenu().popup(t->window_.geometry().center()); });
    t->add([t] {
        t->grab(&t->window_.trayMenu(), "tray-menu");
        t->window_.trayMenu().close();
    });
    t->add([t] { t->window_.exitFromWindow(); });
    Tour::run(tour);
}
