// The services dialog over a real controller: what the editor shows for each service type,
// the sorted list box with add, delete and rename, the values that hidden controls carry
// into a commit, and a confirmed close that saves the list in its own order and restarts
// the listener while connections stay open. Cancel, Escape and the close box change nothing.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "app/app_controller.h"
#include "config/ini_file.h"
#include "config/settings.h"
#include "controller_harness.h"
#include "desktop_harness.h"
#include "loopback.h"
#include "ui/services_dialog.h"

namespace {

// Finds a child control by object name and ends the whole test run with qFatal when there is none,
// so a renamed control fails loudly instead of yielding null.
template <class T = QWidget>
T* control(QDialog* dialog, const char* name) {
    T* widget = dialog->findChild<T*>(QString::fromLatin1(name));
    if (widget == nullptr) qFatal("no control %s", name);
    return widget;
}

// Returns the entries' texts from top to bottom, which is the sorted order that the list displays.
QStringList entries(QDialog* dialog) {
    QStringList texts;
    auto* list = control<QListWidget>(dialog, "serviceList");
    for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
    return texts;
}

// The current item, which can be set while nothing is selected (see
// deleteAndRenameActOnlyOnTheSelectedEntry); empty when there is none.
QString current(QDialog* dialog) {
    QListWidgetItem* item = control<QListWidget>(dialog, "serviceList")->currentItem();
    return item != nullptr ? item->text() : QString();
}

// Clicks the list entry at `row`, as a person selects a service.
void clickEntry(QDialog* dialog, int row) {
    // Clicks the centre of the row on the viewport, so the list's own selection handling runs.
    auto* list = control<QListWidget>(dialog, "serviceList");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
}

void press(QDialog* dialog, const char* button) {
    QTest::mouseClick(control<QPushButton>(dialog, button), Qt::LeftButton);
}

// Expected state of one editor control: "VE" shown and enabled, "VD" shown and disabled,
// "H" hidden, "D" disabled whether shown or not.
struct ControlState {
    const char* name;
    const char* state;
};

// Builds an actual state string for each control and returns every mismatch joined, or an empty
// string when all match. For a hidden, disabled control where "D" is expected, have goes "H" →
// "HD" → right(1) "D", which matches. A visible, enabled control gives "VE" → "E", which does not.
QString checkControls(QDialog* dialog, const std::vector<ControlState>& expected) {
    QStringList wrong;
    for (const ControlState& c : expected) {
        QWidget* w = control(dialog, c.name);
        const QString want = QString::fromLatin1(c.state);
        // isVisibleTo judges visibility relative to the dialog, so the check works whether or not
        // the dialog is on screen.
        QString have = w->isVisibleTo(dialog) ? QStringLiteral("V") : QStringLiteral("H");
        if (have == QLatin1String("V") || want == QLatin1String("D"))
            have += w->isEnabled() ? "E" : "D";
        if (want == QLatin1String("D")) have = have.right(1);
        if (have != want) wrong << QStringLiteral("%1: %2, expected %3").arg(c.name, have, want);
    }
    return wrong.join(QStringLiteral("; "));
}

// For a tunnel, every control is shown and enabled except the FTP ones.
const std::vector<ControlState> kTunnel = {
    {"name", "VE"},    {"enabled", "VE"},      {"type", "VE"},    {"inhost", "VE"},
    {"inport", "VE"},  {"outhostLabel", "VE"}, {"outhost", "VE"}, {"outportLabel", "VE"},
    {"outport", "VE"}, {"ftptypeLabel", "H"},  {"ftptype", "H"},  {"ftpreject", "H"},
    {"ftpdata", "H"},  {"sslout", "VE"},       {"sslin", "VE"}};
// For an FTP proxy, the destination and SSL controls are hidden and the FTP controls are shown.
const std::vector<ControlState> kFtp = {
    {"name", "VE"},    {"enabled", "VE"},      {"type", "VE"},    {"inhost", "VE"},
    {"inport", "VE"},  {"outhostLabel", "H"},  {"outhost", "H"},  {"outportLabel", "H"},
    {"outport", "H"},  {"ftptypeLabel", "VE"}, {"ftptype", "VE"}, {"ftpreject", "VE"},
    {"ftpdata", "VE"}, {"sslout", "H"},        {"sslin", "H"}};
// With no service shown, the common fields stay visible but disabled, the type-specific ones are
// hidden, and the SSL boxes must be disabled whether shown or not.
const std::vector<ControlState> kNone = {
    {"name", "VD"},   {"enabled", "VD"},     {"type", "VD"},   {"inhost", "VD"},
    {"inport", "VD"}, {"outhostLabel", "H"}, {"outhost", "H"}, {"outportLabel", "H"},
    {"outport", "H"}, {"ftptypeLabel", "H"}, {"ftptype", "H"}, {"ftpreject", "H"},
    {"ftpdata", "H"}, {"sslout", "D"},       {"sslin", "D"}};

QString field(QDialog* dialog, const char* name) {
    return control<QLineEdit>(dialog, name)->text();
}
QString choice(QDialog* dialog, const char* name) {
    return control<QComboBox>(dialog, name)->currentText();
}
bool ticked(QDialog* dialog, const char* name) {
    return control<QCheckBox>(dialog, name)->isChecked();
}

// Returns the labels in the controller's settings order, which is the saved order rather than the
// dialog's sorted order.
QStringList labels(AppController& app) {
    QStringList result;
    for (const ServiceDefinition& s : app.settings().services)
        result << QString::fromStdString(s.label);
    return result;
}

// Reads count from [main] and then the label of Service-0, Service-1 and so on, giving the order
// in which the file stores the services.
QStringList savedLabels(const std::string& iniPath) {
    IniFile ini;
    ini.load(iniPath);
    QStringList result;
    for (int n = 0; n < ini.getInt("main", "count"); ++n) {
        result << QString::fromStdString(
            ini.getString("Service-" + std::to_string(n), "label", ""));
    }
    return result;
}

bool roundTrip(int fd, const std::string& text) {
    return loopback::writeAll(fd, text.data(), text.size()) &&
           loopback::readExactly(fd, text.size(), 5000) == text;
}

}  // namespace

class ServicesDialogTest : public QObject {
    Q_OBJECT

  private slots:
    void editorShowsTheControlsOfTheSelectedServiceType() {
        // The second field of each service is its type: in these tests, 0 shows as "SSL Tunnel"
        // and 1 as an FTP proxy.
        DesktopHarness h(iniText("/nonexistent.pem", {"tun|0|127.0.0.1|0|127.0.0.1|7001|0|1",
                                                      "ftp|1|127.0.0.1|0|||0|0|1|1"}));
        auto* d = h.open<ServicesDialog>("servicesButton");
        QVERIFY(d != nullptr);

        // Each row: what the user does, then the entries, the selected one, the controls.
        struct Step {
            const char* what;
            std::function<void()> act;
            QStringList entries;
            QString selected;
            const std::vector<ControlState>* controls;
            std::function<bool()> values;
        };
        // The list sorts to ftp, tun with ftp selected. Deleting removes ftp and selects tun, and
        // a second delete empties the list and blanks the editor with the type reset to "SSL
        // Tunnel". A third delete changes nothing.
        const Step steps[] = {
            {"open",
             [] {},
             {"ftp", "tun"},
             "ftp",
             &kFtp,
             [&] {
                 return field(d, "name") == "ftp" && choice(d, "ftptype") == "FTPS" &&
                        ticked(d, "ftpreject");
             }},
            {"delete the first entry",
             [&] { press(d, "deleteButton"); },
             {"tun"},
             "tun",
             &kTunnel,
             [&] {
                 return field(d, "name") == "tun" && choice(d, "type") == "SSL Tunnel" &&
                        field(d, "outhost") == "127.0.0.1" && field(d, "outport") == "7001" &&
                        ticked(d, "sslout") && !ticked(d, "sslin");
             }},
            {"delete the last entry",
             [&] { press(d, "deleteButton"); },
             {},
             "",
             &kNone,
             [&] {
                 return field(d, "name").isEmpty() && field(d, "inhost").isEmpty() &&
                        field(d, "inport").isEmpty() && choice(d, "type") == "SSL Tunnel";
             }},
            {"delete with nothing left",
             [&] { press(d, "deleteButton"); },
             {},
             "",
             &kNone,
             [] { return true; }},
        };
        for (const Step& step : steps) {
            step.act();
            QCOMPARE(entries(d), step.entries);
            QCOMPARE(current(d), step.selected);
            QCOMPARE(checkControls(d, *step.controls), QString());
            QVERIFY2(step.values(), step.what);
            // The dialog's working copy shrinks with each delete, in step with the list.
            QCOMPARE(d->workingList().size(), static_cast<size_t>(step.entries.size()));
        }
        press(d, "cancelButton");
        QTRY_VERIFY(DesktopHarness::openDialog<QDialog>() == nullptr);
        // Cancel leaves the controller with tun and ftp in file order.
        QCOMPARE(labels(h.app()), (QStringList{"tun", "ftp"}));
    }

    // The FTP proxy b is saved with the tunnel a's outhost, outport and SSL flags, carried over
    // from the last values shown in the hidden controls. Switching a tunnel's type changes the
    // shown record and controls at once, yet Escape leaves the controller's type at 0.
    void typeSwitchShowsFtpControlsAndHiddenTunnelFieldsAreCommitted() {
        DesktopHarness h(iniText("/nonexistent.pem", {"a|0|127.0.0.1|0|127.0.0.1|7001|1|1",
                                                      "b|1|127.0.0.1|0|||0|0|0|0"}));
        QVERIFY(h.waitForLog("[b] Listening on 127.0.0.1 (127.0.0.1), port 0"));
        auto* d = h.open<ServicesDialog>("servicesButton");
        QVERIFY(d != nullptr);
        QCOMPARE(current(d), QStringLiteral("a"));

        // Selecting the FTP proxy after the tunnel hides the tunnel's values without
        // clearing them; OK commits them into the proxy's record.
        clickEntry(d, 1);
        QCOMPARE(current(d), QStringLiteral("b"));
        QCOMPARE(checkControls(d, kFtp), QString());
        press(d, "okButton");
        QTRY_VERIFY_WITH_TIMEOUT(DesktopHarness::openDialog<QDialog>() == nullptr, 10000);
        // at(1) is b, because the controller keeps the services in file order.
        const ServiceDefinition& b = h.app().settings().services.at(1);
        QCOMPARE(QString::fromStdString(b.label), QStringLiteral("b"));
        QCOMPARE(b.type, 1);
        QCOMPARE(QString::fromStdString(b.outhost), QStringLiteral("127.0.0.1"));
        QCOMPARE(b.outport, 7001);
        QCOMPARE(b.sslin, 1);
        QCOMPARE(b.sslout, 1);
        IniFile ini;
        ini.load(h.iniPath());
        // The carried values reach the file as well as the controller.
        QCOMPARE(ini.getString("Service-1", "outhost", ""), std::string("127.0.0.1"));
        QCOMPARE(ini.getInt("Service-1", "outport"), 7001);

        // Switching the tunnel to an FTP proxy: destination and SSL controls go, the FTP
        // server type appears with its first entry.
        d = h.open<ServicesDialog>("servicesButton");
        QVERIFY(d != nullptr);
        QCOMPARE(current(d), QStringLiteral("a"));
        auto* type = control<QComboBox>(d, "type");
        type->setFocus();
        // Down moves the combo one entry, from "SSL Tunnel" to "FTP Proxy", and shownService
        // reflects the change before anything is committed.
        QTest::keyClick(type, Qt::Key_Down);
        QCOMPARE(type->currentText(), QStringLiteral("FTP Proxy"));
        QCOMPARE(d->shownService()->type, 1);
        QCOMPARE(checkControls(d, kFtp), QString());
        // The FTP server type falls to its first entry, "AUTH TLS", and ftpreject is unticked.
        QCOMPARE(choice(d, "ftptype"), QStringLiteral("AUTH TLS"));
        QVERIFY(!ticked(d, "ftpreject"));
        QTest::keyClick(d, Qt::Key_Escape);
        QTRY_VERIFY(DesktopHarness::openDialog<QDialog>() == nullptr);
        QCOMPARE(h.app().settings().services.at(0).type, 0);
    }

    // The protected-data check box of an FTP proxy: shown as loaded, saved as ticked (the key
    // only while it is set), and the service's other keys kept, the limit of connections too.
    void ftpDataCheckBoxIsLoadedAndSaved() {
        // The proxy starts with the protected-data box ticked and maxconn 3.
        DesktopHarness h(iniText("/nonexistent.pem", {"ftp|1|127.0.0.1|0|||0|0|0|0|3|1"}));
        QVERIFY(h.waitForLog("[ftp] Listening on 127.0.0.1 (127.0.0.1), port 0"));
        // The first round unticks and saves, expecting ftpdata 0 and no key in the file. The
        // second ticks and saves, expecting 1 and the key written as "1". getString reports
        // whether the key exists.
        for (const bool tick : {false, true}) {
            auto* d = h.open<ServicesDialog>("servicesButton");
            QVERIFY(d != nullptr);
            QCOMPARE(checkControls(d, kFtp), QString());
            QCOMPARE(ticked(d, "ftpdata"), !tick);
            DesktopHarness::toggle(control<QCheckBox>(d, "ftpdata"));
            press(d, "okButton");
            QTRY_VERIFY_WITH_TIMEOUT(DesktopHarness::openDialog<QDialog>() == nullptr, 10000);
            QCOMPARE(h.app().settings().services.at(0).ftpdata, tick ? 1 : 0);
            IniFile ini;
            ini.load(h.iniPath());
            std::string value;
            QCOMPARE(ini.getString("Service-0", "ftpdata", value), tick);
            if (tick) QCOMPARE(value, std::string("1"));
            // maxconn stays 3 after each save, although the dialog has no control for it.
            QCOMPARE(ini.getInt("Service-0", "maxconn"), 3);
        }
    }

    // The list stays sorted through adding, renaming and deleting, while OK saves in the original
    // order with additions appended, and the listener restarts.
    void addDeleteAndRenameSortTheListButNotTheSavedOrder() {
        DesktopHarness h(iniText("/nonexistent.pem", {"mid|0|127.0.0.1|0|127.0.0.1|7001",
                                                      "zed|0|127.0.0.1|0|127.0.0.1|7002"}));
        QVERIFY(h.waitForLog("[zed] Listening on 127.0.0.1 (127.0.0.1), port 0"));
        auto* d = h.open<ServicesDialog>("servicesButton");
        QVERIFY(d != nullptr);
        // Each add selects a new entry named "new" with inport 0 and enabled ticked. Unticking
        // enabled keeps the entry from listening.
        auto addDisabled = [&] {
            press(d, "addButton");
            // Added services listen on every interface: keep them from listening at all.
            DesktopHarness::toggle(control<QCheckBox>(d, "enabled"));
        };

        addDisabled();
        QCOMPARE(entries(d), (QStringList{"mid", "new", "zed"}));
        QCOMPARE(current(d), QStringLiteral("new"));
        QCOMPARE(checkControls(d, kTunnel), QString());
        QCOMPARE(field(d, "name"), QStringLiteral("new"));
        QCOMPARE(field(d, "inport"), QStringLiteral("0"));
        QVERIFY(!ticked(d, "enabled"));
        addDisabled();
        QCOMPARE(entries(d), (QStringList{"mid", "new", "new", "zed"}));

        // Typing a new name moves the entry to its sorted place at every keystroke.
        auto* name = control<QLineEdit>(d, "name");
        name->selectAll();
        // Typing over the selected second "new" renames it to "A", which moves above "mid"
        // straight away.
        QTest::keyClicks(name, "A");
        QCOMPARE(entries(d), (QStringList{"A", "mid", "new", "zed"}));
        QCOMPARE(current(d), QStringLiteral("A"));
        QTest::keyClicks(name, "lpha");
        QCOMPARE(entries(d), (QStringList{"Alpha", "mid", "new", "zed"}));
        QCOMPARE(current(d), QStringLiteral("Alpha"));

        // Row 1 is "mid".
        clickEntry(d, 1);
        QCOMPARE(current(d), QStringLiteral("mid"));
        press(d, "deleteButton");
        QCOMPARE(entries(d), (QStringList{"Alpha", "new", "zed"}));
        // With "mid" deleted, the selection moves to "Alpha" and the editor shows it.
        QCOMPARE(current(d), QStringLiteral("Alpha"));
        QCOMPARE(field(d, "name"), QStringLiteral("Alpha"));

        press(d, "okButton");
        QTRY_VERIFY_WITH_TIMEOUT(DesktopHarness::openDialog<QDialog>() == nullptr, 10000);
        // Only "zed" remains of the file's services; "new" and "Alpha" follow in the order they
        // were added.
        const QStringList saved{"zed", "new", "Alpha"};
        QCOMPARE(labels(h.app()), saved);
        QCOMPARE(savedLabels(h.iniPath()), saved);
        IniFile ini;
        ini.load(h.iniPath());
        // Both added services are saved disabled, so their enabled values sum to 0.
        QCOMPARE(ini.getInt("Service-1", "enabled") + ini.getInt("Service-2", "enabled"), 0);
        // A second "zed" Listening line shows the restart after OK, and a single "mid" Stopped
        // line shows that the deleted service stopped once.
        QVERIFY(h.waitForLog("[zed] Listening on 127.0.0.1 (127.0.0.1), port 0", 2));
        QCOMPARE(h.countLog("[mid] Stopped listening on 127.0.0.1 (127.0.0.1), port 0"), 1);
    }

    // Clicking the list's empty space clears the selection but leaves a current entry: the
    // editor then shows no service, and delete and rename act on nothing, never on a service
    // the user did not select.
    void deleteAndRenameActOnlyOnTheSelectedEntry() {
        DesktopHarness h(iniText("/nonexistent.pem", {"alpha|0|127.0.0.1|0|127.0.0.1|7001|0|0",
                                                      "beta|0|127.0.0.1|0|127.0.0.1|7002|0|0"}));
        QVERIFY(h.waitForLog("[beta] Listening on 127.0.0.1 (127.0.0.1), port 0"));
        auto* d = h.open<ServicesDialog>("servicesButton");
        QVERIFY(d != nullptr);
        auto* list = control<QListWidget>(d, "serviceList");
        auto* name = control<QLineEdit>(d, "name");
        // Clicks 20 pixels below the last entry, on empty space in the viewport.
        auto clickEmptySpace = [&] {
            const QRect last = list->visualItemRect(list->item(list->count() - 1));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                              QPoint(last.center().x(), last.bottom() + 20));
        };
        clickEmptySpace();
        QVERIFY(list->selectedItems().isEmpty());
        QVERIFY(list->currentItem() != nullptr);
        // The current item is still set, yet the editor shows no service.
        QCOMPARE(checkControls(d, kNone), QString());

        // Neither the delete nor the typing below changes any entry or the working list.
        press(d, "deleteButton");
        QCOMPARE(entries(d), (QStringList{"alpha", "beta"}));
        QCOMPARE(d->workingList().size(), size_t{2});
        name->selectAll();
        QTest::keyClicks(name, "zulu");
        QCOMPARE(entries(d), (QStringList{"alpha", "beta"}));

        // Selecting the entry that is still the current one shows it again.
        clickEntry(d, 0);
        QCOMPARE(list->selectedItems().size(), 1);
        QCOMPARE(field(d, "name"), QStringLiteral("alpha"));
        QCOMPARE(checkControls(d, kTunnel), QString());

        // Once an entry is selected, both act on it.
        clickEntry(d, 1);
        // Renames beta to "aardvark", which sorts first; the delete then removes that entry,
        // leaving "alpha".
        name->selectAll();
        QTest::keyClicks(name, "aardvark");
        QCOMPARE(entries(d), (QStringList{"aardvark", "alpha"}));
        press(d, "deleteButton");
        QCOMPARE(entries(d), (QStringList{"alpha"}));
        QCOMPARE(d->workingList().size(), size_t{1});
        // Only alpha's record remains, so the delete hit the renamed beta.
        QCOMPARE(QString::fromStdString(d->workingList().front()->label), QStringLiteral("alpha"));
        QTest::keyClick(d, Qt::Key_Escape);
        QTRY_VERIFY(DesktopHarness::openDialog<QDialog>() == nullptr);
    }

    // With a client connected, adds a disabled service and confirms. The listener stops and starts
    // again, the file lists tun then new, and the open connection still echoes with the count at
    // 1. A new client raises the count to 2, and closing both returns it to 0.
    void okRestartsTheListenerWhileConnectionsStayOpen() {
        loopback::Server backend(loopback::Server::echo());
        DesktopHarness h(iniText("/nonexistent.pem", {tunnelTo("tun", backend.port())}));
        const QString listening =
            QStringLiteral("[tun] Listening on 127.0.0.1 (127.0.0.1), port 0");
        QVERIFY(h.waitForLog(listening));
        const int client = loopback::connectTo(h.boundPort(0));
        QVERIFY(roundTrip(client, "before"));
        QTRY_COMPARE_WITH_TIMEOUT(h.window().windowTitle(),
                                  QStringLiteral("Vornel v1.17 - Connections : 1"), 10000);

        auto* d = h.open<ServicesDialog>("servicesButton");
        QVERIFY(d != nullptr);
        press(d, "addButton");
        DesktopHarness::toggle(control<QCheckBox>(d, "enabled"));
        press(d, "okButton");
        QTRY_VERIFY_WITH_TIMEOUT(DesktopHarness::openDialog<QDialog>() == nullptr, 10000);

        QVERIFY(h.waitForLog("[tun] Stopped listening on 127.0.0.1 (127.0.0.1), port 0"));
        // A second Listening line is the restarted listener.
        QVERIFY(h.waitForLog(listening, 2));
        QCOMPARE(savedLabels(h.iniPath()), (QStringList{"tun", "new"}));
        IniFile ini;
        ini.load(h.iniPath());
        QCOMPARE(ini.getInt("Service-1", "enabled"), 0);
        // The old connection still echoes after the restart, and the title still counts it.
        QVERIFY(roundTrip(client, "after the restart"));
        QCOMPARE(h.window().windowTitle(), QStringLiteral("Vornel v1.17 - Connections : 1"));

        // The new listener serves the new list.
        const int second = loopback::connectTo(h.boundPort(0));
        QVERIFY(roundTrip(second, "new listener"));
        QTRY_COMPARE_WITH_TIMEOUT(h.window().windowTitle(),
                                  QStringLiteral("Vornel v1.17 - Connections : 2"), 10000);
        loopback::closeFd(second);
        loopback::closeFd(client);
        QTRY_COMPARE_WITH_TIMEOUT(h.window().windowTitle(),
                                  QStringLiteral("Vornel v1.17 - Connections : 0"), 10000);
    }

    void cancelEscapeAndCloseBoxChangeNothing_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("Cancel") << 0;
        QTest::newRow("Escape") << 1;
        QTest::newRow("close box") << 2;
    }
    // Renames, adds and deletes, then leaves the row's way. The ini file must be unchanged byte
    // for byte, the controller must keep one and two, one's listener must not stop, and the button
    // must still read "&Stop".
    void cancelEscapeAndCloseBoxChangeNothing() {
        QFETCH(int, how);
        DesktopHarness h(iniText("/nonexistent.pem", {"one|0|127.0.0.1|0|127.0.0.1|7001",
                                                      "two|1|127.0.0.1|0|||0|0|0|0"}));
        QVERIFY(h.waitForLog("[two] Listening on 127.0.0.1 (127.0.0.1), port 0"));
        // Kept as raw text for an exact comparison after the dialog closes.
        const std::string iniBefore = readFile(h.iniPath());
        auto* d = h.open<ServicesDialog>("servicesButton");
        QVERIFY(d != nullptr);
        auto* name = control<QLineEdit>(d, "name");
        name->selectAll();
        QTest::keyClicks(name, "renamed");
        press(d, "addButton");
        // After the rename the sorted list reads new, renamed, two, so row 0 is the added entry.
        clickEntry(d, 0);
        press(d, "deleteButton");

        switch (how) {
            case 0:
                press(d, "cancelButton");
                break;
            case 1:
                QTest::keyClick(d, Qt::Key_Escape);
                break;
            default:
                d->close();
                break;
        }
        QTRY_VERIFY(DesktopHarness::openDialog<QDialog>() == nullptr);
        QCOMPARE(readFile(h.iniPath()), iniBefore);
        QCOMPARE(labels(h.app()), (QStringList{"one", "two"}));
        QCOMPARE(h.countLog("[one] Stopped listening on 127.0.0.1 (127.0.0.1), port 0"), 0);
        QCOMPARE(h.window().findChild<QPushButton*>("startStopButton")->text(),
                 QStringLiteral("&Stop"));
    }

    // The trust keys: each control applies to its service type and TLS side, shows its own
    // service's value whatever was shown before, and is saved like the others; keys that the
    // dialog has no control for (maxconn) survive a confirmed close.
    void trustControlsFollowTheTypeAndTheirTlsSideAndAreSaved() {
        // The tunnel's trailing 3 is its maxconn, checked after saving.
        std::string ini = iniText("/nonexistent.pem", {"tun|0|127.0.0.1|0|127.0.0.1|7001|0|0|0|0|3",
                                                       "ftp|1|127.0.0.1|0|||0|0|0|0"});
        // "[Service-1]\n" is 12 characters long, so the trust keys are inserted right after the
        // header, inside the FTP proxy's section.
        ini.insert(ini.find("[Service-1]\n") + 12,
                   "verify=1\ncafile=/ftp-ca.pem\nftpallow=ftp.example.org:21\n");
        DesktopHarness h(ini);
        QVERIFY(h.waitForLog("[tun] Listening on 127.0.0.1 (127.0.0.1), port 0"));
        auto* d = h.open<ServicesDialog>("servicesButton");
        QVERIFY(d != nullptr);

        // The FTP proxy is first in the sorted list: TLS-out keys and ftpallow, never TLS in.
        QCOMPARE(current(d), QStringLiteral("ftp"));
        // The FTP proxy shows the TLS-out keys and ftpallow enabled, while certfile and clientca
        // are hidden.
        QCOMPARE(checkControls(d, {{"verify", "VE"},
                                   {"cafile", "VE"},
                                   {"verifyname", "VE"},
                                   {"certfile", "H"},
                                   {"clientca", "H"},
                                   {"ftpallow", "VE"}}),
                 QString());
        QVERIFY(ticked(d, "verify"));
        QCOMPARE(field(d, "cafile"), QStringLiteral("/ftp-ca.pem"));
        QCOMPARE(field(d, "ftpallow"), QStringLiteral("ftp.example.org:21"));

        // The tunnel shows its own (empty) values; without sslin and sslout nothing applies.
        clickEntry(d, 1);
        // With sslin and sslout both 0, every trust control of the tunnel is shown but disabled,
        // and ftpallow is hidden.
        QCOMPARE(checkControls(d, {{"verify", "VD"},
                                   {"cafile", "VD"},
                                   {"verifyname", "VD"},
                                   {"certfile", "VD"},
                                   {"clientca", "VD"},
                                   {"ftpallow", "H"}}),
                 QString());
        QVERIFY(!ticked(d, "verify"));
        QCOMPARE(field(d, "cafile"), QString());
        QCOMPARE(field(d, "ftpallow"), QString());

        // Ticking sslout enables verify alone; cafile waits for verify, and certfile waits for
        // sslin.
        DesktopHarness::toggle(control<QCheckBox>(d, "sslout"));
        QCOMPARE(checkControls(d, {{"verify", "VE"}, {"cafile", "VD"}, {"certfile", "VD"}}),
                 QString());
        DesktopHarness::toggle(control<QCheckBox>(d, "verify"));
        DesktopHarness::toggle(control<QCheckBox>(d, "sslin"));
        QCOMPARE(checkControls(d, {{"verify", "VE"},
                                   {"cafile", "VE"},
                                   {"verifyname", "VE"},
                                   {"certfile", "VE"},
                                   {"clientca", "VE"}}),
                 QString());
        QTest::keyClicks(control<QLineEdit>(d, "cafile"), "/tun-ca.pem");
        QTest::keyClicks(control<QLineEdit>(d, "verifyname"), "backend.example");
        QTest::keyClicks(control<QLineEdit>(d, "certfile"), "/tun.pem");
        QTest::keyClicks(control<QLineEdit>(d, "clientca"), "/clients.pem");

        // Back to the proxy: its values, not the tunnel's.
        clickEntry(d, 0);
        // The proxy shows its own cafile and an empty verifyname, not what was just typed for the
        // tunnel.
        QCOMPARE(field(d, "cafile"), QStringLiteral("/ftp-ca.pem"));
        QCOMPARE(field(d, "verifyname"), QString());
        auto* allow = control<QLineEdit>(d, "ftpallow");
        // Replaces the proxy's ftpallow rather than appending to it.
        allow->selectAll();
        QTest::keyClicks(allow, "*.example.org");

        press(d, "okButton");
        QTRY_VERIFY_WITH_TIMEOUT(DesktopHarness::openDialog<QDialog>() == nullptr, 10000);
        // Reloads the file into fresh settings to see exactly what was written; services[0] is
        // tun, because the file order is kept.
        Settings saved;
        SettingsStore::load(saved, h.iniPath());
        QCOMPARE(saved.services.size(), size_t{2});
        const ServiceDefinition& tun = saved.services[0];
        QCOMPARE(tun.verify, 1);
        QCOMPARE(QString::fromStdString(tun.cafile), QStringLiteral("/tun-ca.pem"));
        QCOMPARE(QString::fromStdString(tun.verifyname), QStringLiteral("backend.example"));
        QCOMPARE(QString::fromStdString(tun.certfile), QStringLiteral("/tun.pem"));
        QCOMPARE(QString::fromStdString(tun.clientca), QStringLiteral("/clients.pem"));
        QCOMPARE(QString::fromStdString(tun.ftpallow), QString());
        // maxconn survives the confirmed close, although the dialog has no control for it.
        QCOMPARE(tun.maxconn, 3);
        const ServiceDefinition& ftp = saved.services[1];
        QCOMPARE(ftp.verify, 1);
        QCOMPARE(QString::fromStdString(ftp.cafile), QStringLiteral("/ftp-ca.pem"));
        QCOMPARE(QString::fromStdString(ftp.ftpallow), QStringLiteral("*.example.org"));
        QCOMPARE(QString::fromStdString(ftp.certfile), QString());
        // The controller's copy must equal what was reloaded from the file.
        QCOMPARE(h.app().settings().services.at(0), tun);
    }

    // With no service at all, every trust control must be disabled, whether shown or hidden.
    void withoutAServiceEveryTrustControlIsDisabled() {
        DesktopHarness h(iniText("/nonexistent.pem", {}));
        auto* d = h.open<ServicesDialog>("servicesButton");
        QVERIFY(d != nullptr);
        QCOMPARE(checkControls(d, {{"verify", "D"},
                                   {"cafile", "D"},
                                   {"verifyname", "D"},
                                   {"certfile", "D"},
                                   {"clientca", "D"},
                                   {"ftpallow", "D"}}),
                 QString());
        QTest::keyClick(d, Qt::Key_Escape);
        QTRY_VERIFY(DesktopHarness::openDialog<QDialog>() == nullptr);
    }
};

QTEST_MAIN(ServicesDialogTest)
#include "services_dialog_test.moc"
