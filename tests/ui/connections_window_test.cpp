// The connections window over real tunnel and FTP proxy connections: its rows follow the
// registry while it is open, "強制切断" cuts only the first selected connection, and the
// traffic columns after the first five follow each connection's bytes and duration.
#include <QHeaderView>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "app/app_controller.h"
#include "controller_harness.h"
#include "desktop_harness.h"
#include "loopback.h"
#include "ui/connections_dialog.h"
#include "ui/list_view_ex.h"

namespace {

// With an echo backend, the same bytes must come back within 5000 ms.
bool roundTrip(int fd, const std::string& text) {
    return loopback::writeAll(fd, text.data(), text.size()) &&
           loopback::readExactly(fd, text.size(), 5000) == text;
}

constexpr int kConnectionColumns = 5;  // Num., Name, From, To, Type; traffic comes after

// The first five columns of every row.
QList<QStringList> rows(CConnectionsDlg* d) {
    QList<QStringList> result;
    CListViewEx* list = d->list();
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QStringList cells;
        // Only the connection columns are read, so changing traffic and duration cells do not
        // disturb row comparisons.
        for (int c = 0; c < kConnectionColumns; ++c) cells << list->topLevelItem(i)->text(c);
        result << cells;
    }
    return result;
}

// Row `row`'s traffic columns as shown: "FROM-TEXT (FROM-TOOLTIP) | TO-TEXT (TO-TOOLTIP)".
QString traffic(CConnectionsDlg* d, int row) {
    const QTreeWidgetItem* item = d->list()->topLevelItem(row);
    // A missing row gives an empty string, so QTRY comparisons keep retrying instead of failing on
    // null.
    if (item == nullptr) return {};
    return QStringLiteral("%1 (%2) | %3 (%4)")
        .arg(item->text(5), item->toolTip(5), item->text(6), item->toolTip(6));
}

// Sends every chunk it reads back twice: the client receives twice what it sends.
loopback::Server::Handler echoTwice() {
    return [](int fd, SSL*) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero means the peer closed and a negative value means an error; the handler returns
            // on either.
            if (n <= 0) return;
            // Each chunk is written twice: 5 bytes of "hello" come back as the 10 bytes
            // "hellohello".
            for (int i = 0; i < 2; ++i) {
                if (!loopback::writeAll(fd, buffer, static_cast<size_t>(n))) return;
            }
        }
    };
}

void clickRow(CConnectionsDlg* d, int row, Qt::KeyboardModifiers modifiers = {}) {
    CListViewEx* list = d->list();
    // The click lands at the centre of the row's visible rectangle. With ControlModifier it adds
    // to the selection instead of replacing it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers,
                      list->visualItemRect(list->topLevelItem(row)).center());
}

// The destination as the tunnel resolved it (the official name of 127.0.0.1 here).
QString connectedHost(DesktopHarness& h, const QString& service) {
    const QString prefix = QStringLiteral("[%1] Connecting to ").arg(service);
    h.waitUntil([&] {
        for (const QString& line : h.logLines()) {
            if (line.startsWith(prefix)) return true;
        }
        return false;
    });
    for (const QString& line : h.logLines()) {
        // The host is the text between the prefix and the first " (".
        if (line.startsWith(prefix))
            return line.mid(prefix.size(), line.indexOf(QStringLiteral(" (")) - prefix.size());
    }
    // Empty when no such log line appeared within the harness's wait.
    return {};
}

QString from(int fd) {
    // The client socket's own local port, which the window shows as the From address.
    return QStringLiteral("127.0.0.1:%1").arg(loopback::localPortOf(fd));
}

}  // namespace

class ConnectionsWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void listsLiveConnectionsAndCutsTheFirstSelected() {
        loopback::Server backend(loopback::Server::echo());
        DesktopHarness h(iniText("/nonexistent.pem",
                                 {tunnelTo("tun", backend.port()), "ftp|1|127.0.0.1|0|||0|0|0|0"}));
        QVERIFY(h.waitForLog("[ftp] Listening on 127.0.0.1 (127.0.0.1), port 0"));
        // The title carries the current connection count.
        const QString title = QStringLiteral("Vornel v1.17 - Connections : %1");

        auto* d = h.open<CConnectionsDlg>("connectionsButton");
        QVERIFY(d != nullptr);
        QVERIFY(h.app().connectionsWindowOpen);
        const QStringList headers{"Num.", "Name", "From", "To", "Type"};
        const int widths[] = {40, 100, 150, 150, 70};
        // The five connection columns plus three traffic columns.
        QCOMPARE(d->list()->columnCount(), kConnectionColumns + 3);
        for (int c = 0; c < headers.size(); ++c) {
            QCOMPARE(d->list()->headerItem()->text(c), headers[c]);
            QCOMPARE(d->list()->columnWidth(c), widths[c]);
        }
        QVERIFY(rows(d).isEmpty());
        // Clicked on an empty list, the button must do nothing harmful.
        QTest::mouseClick(d->findChild<QPushButton*>("forceDisconnectButton"), Qt::LeftButton);

        // Connections opened while the window is open appear without any action.
        const int first = loopback::connectTo(h.boundPort(0));
        QVERIFY(roundTrip(first, "one"));
        const int second = loopback::connectTo(h.boundPort(0));
        QVERIFY(roundTrip(second, "two"));
        const int proxy = loopback::connectTo(h.boundPort(1));
        // A line ending in "\r\n" from the proxy shows that it accepted the client before the rows
        // are checked.
        QVERIFY(!loopback::readUntil(proxy, "\r\n", 5000).empty());
        QTRY_COMPARE_WITH_TIMEOUT(h.window().windowTitle(), title.arg(3), 10000);
        // The tunnel's destination is its resolved host name plus the backend port.
        const QString to = QStringLiteral("%1:%2").arg(connectedHost(h, "tun")).arg(backend.port());
        // An FTP client that has not named its server yet: no destination.
        QTRY_COMPARE_WITH_TIMEOUT(
            rows(d),
            (QList<QStringList>{{"1.", "tun", from(first), to, "Tunnel"},
                                {"2.", "tun", from(second), to, "Tunnel"},
                                {"3.", "ftp", from(proxy), ":0", "FTP Proxy"}}),
            10000);

        // Nothing selected: nothing is cut.
        QTest::mouseClick(d->findChild<QPushButton*>("forceDisconnectButton"), Qt::LeftButton);
        // After the click with no selection, both tunnels must still echo.
        QVERIFY(roundTrip(first, "still"));
        QVERIFY(roundTrip(second, "here"));

        // Row 1 is the second tunnel.
        clickRow(d, 1);
        QTest::mouseClick(d->findChild<QPushButton*>("forceDisconnectButton"), Qt::LeftButton);
        // The cut shows on the client side as the peer closing its socket.
        QVERIFY(loopback::waitClosed(second, 5000));
        QVERIFY(h.waitForLog(QStringLiteral("[tun] Closing connection from 127.0.0.1, port %1")
                                 .arg(loopback::localPortOf(second))));
        // Numbers count registry entries: once the ended worker is reaped the proxy is second.
        QTRY_COMPARE_WITH_TIMEOUT(
            rows(d),
            (QList<QStringList>{{"1.", "tun", from(first), to, "Tunnel"},
                                {"2.", "ftp", from(proxy), ":0", "FTP Proxy"}}),
            10000);
        QCOMPARE(h.window().windowTitle(), title.arg(2));

        // Several rows selected: only the topmost is cut.
        clickRow(d, 1);
        // A Ctrl-click adds row 0 to row 1. The cut takes the topmost row, not the one clicked
        // last.
        clickRow(d, 0, Qt::ControlModifier);
        QCOMPARE(d->list()->selectedItems().size(), 2);
        QTest::mouseClick(d->findChild<QPushButton*>("forceDisconnectButton"), Qt::LeftButton);
        QVERIFY(loopback::waitClosed(first, 5000));
        QTRY_COMPARE_WITH_TIMEOUT(
            rows(d), (QList<QStringList>{{"1.", "ftp", from(proxy), ":0", "FTP Proxy"}}), 10000);
        QCOMPARE(h.window().windowTitle(), title.arg(1));
        // The proxy connection stays open 200 ms later.
        QVERIFY(!loopback::waitClosed(proxy, 200));

        QTest::mouseClick(d->findChild<QPushButton*>("closeButton"), Qt::LeftButton);
        QTRY_VERIFY(DesktopHarness::openDialog<QDialog>() == nullptr);
        QVERIFY(!h.app().connectionsWindowOpen);
        QVERIFY(h.window().connectionsWindow() == nullptr);
        // All three descriptors are closed, including the ones already cut by the peer.
        for (int fd : {first, second, proxy}) loopback::closeFd(fd);
    }

    // IPv6 addresses stand in brackets before the port: "[::1]:PORT".
    void ipv6AddressesAreShownInBrackets() {
        if (!loopback::haveIpv6Loopback()) QSKIP("no IPv6 loopback");
        loopback::Server backend(loopback::Server::echo(), "", true);
        DesktopHarness h(
            iniText("/nonexistent.pem", {"v6|0|::1|0|::1|" + std::to_string(backend.port())}));
        QVERIFY(h.waitForLog("[v6] Listening on ::1 (::1), port 0"));
        auto* d = h.open<CConnectionsDlg>("connectionsButton");
        QVERIFY(d != nullptr);
        const int fd = loopback::connectTo6(h.boundPort(0));
        QVERIFY(roundTrip(fd, "six"));
        sockaddr_in6 local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        const QString host = connectedHost(h, "v6");
        // Brackets go only around a host containing ':', so "::1" gives "[::1]:PORT" while a name
        // stays bare.
        const QString to = (host.contains(QLatin1Char(':')) ? "[" + host + "]" : host) +
                           QStringLiteral(":%1").arg(backend.port());
        auto column = [&](const char* header) {
            for (int c = 0; c < d->list()->columnCount(); ++c) {
                if (d->list()->headerItem()->text(c) == QLatin1String(header)) return c;
            }
            // -1 when no header has that text.
            return -1;
        };
        const int fromColumn = column("From"), toColumn = column("To");
        // Waits for the row first so at(toColumn) has a row to read.
        QTRY_COMPARE_WITH_TIMEOUT(rows(d).size(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(rows(d).at(0).at(toColumn), to, 10000);
        QCOMPARE(rows(d).at(0).at(fromColumn),
                 QStringLiteral("[::1]:%1").arg(ntohs(local.sin6_port)));
        loopback::closeFd(fd);
        QTest::mouseClick(d->findChild<QPushButton*>("closeButton"), Qt::LeftButton);
        QTRY_VERIFY(DesktopHarness::openDialog<QDialog>() == nullptr);
    }

    void trafficColumnsFollowEachConnectionWhileOpen() {
        // Bytes to the client are twice the bytes from it, so the two traffic columns differ.
        loopback::Server backend(echoTwice());
        DesktopHarness h(iniText("/nonexistent.pem", {tunnelTo("tun", backend.port())}));
        QVERIFY(h.waitForLog("[tun] Listening on 127.0.0.1 (127.0.0.1), port 0"));
        auto* d = h.open<CConnectionsDlg>("connectionsButton");
        QVERIFY(d != nullptr);
        // After the five columns of the connection; English in both languages, as theirs.
        const QStringList headers{"Bytes from client", "Bytes to client", "Duration"};
        for (int c = 0; c < headers.size(); ++c) {
            QCOMPARE(d->list()->headerItem()->text(kConnectionColumns + c), headers[c]);
        }

        const int first = loopback::connectTo(h.boundPort(0));
        const int second = loopback::connectTo(h.boundPort(0));
        // 1536 bytes show as 1.5 KiB; the 3072 echoed bytes show as 3.0 KiB.
        const std::string block = loopback::randomBytes(1536, 7);
        QVERIFY(loopback::writeAll(first, block.data(), block.size()));
        QCOMPARE(loopback::readExactly(first, 2 * block.size(), 5000).size(), 2 * block.size());
        QVERIFY(loopback::writeAll(second, "hello", 5));
        QCOMPARE(loopback::readExactly(second, 10, 5000), std::string("hellohello"));
        // The rounded form in the cell, the exact count in its tooltip.
        QTRY_COMPARE_WITH_TIMEOUT(traffic(d, 0), QStringLiteral("1.5 KiB (1536) | 3.0 KiB (3072)"),
                                  5000);
        QTRY_COMPARE_WITH_TIMEOUT(traffic(d, 1), QStringLiteral("5 B (5) | 10 B (10)"), 5000);

        // More bytes on an open connection post no event: the window's own timer shows them,
        // on the same rows, with the selection kept.
        clickRow(d, 1);
        // The pointer is kept to prove later that the same item stays in place rather than being
        // rebuilt.
        QTreeWidgetItem* const row = d->list()->topLevelItem(1);
        const QString startedDuration = row->text(7);
        // The duration reads H:MM:SS and is still within its first ten seconds.
        QVERIFY2(
            QRegularExpression(QStringLiteral("^0:00:0[0-9]$")).match(startedDuration).hasMatch(),
            qPrintable(startedDuration));
        const std::string more(2000, 'x');
        QVERIFY(loopback::writeAll(second, more.data(), more.size()));
        QCOMPARE(loopback::readExactly(second, 4000, 5000).size(), size_t{4000});
        // The totals grow to 5 + 2000 = 2005 bytes (2005/1024 ≈ 1.96, shown "2.0 KiB") and 10 +
        // 4000 = 4010 bytes (≈ 3.92, shown "3.9 KiB").
        QTRY_COMPARE_WITH_TIMEOUT(traffic(d, 1), QStringLiteral("2.0 KiB (2005) | 3.9 KiB (4010)"),
                                  5000);
        QTRY_VERIFY_WITH_TIMEOUT(row->text(7) != startedDuration, 5000);
        // The same item object shows that rows are updated in place, which keeps the selection.
        QCOMPARE(d->list()->topLevelItem(1), row);
        QVERIFY(row->isSelected());
        QCOMPARE(traffic(d, 0), QStringLiteral("1.5 KiB (1536) | 3.0 KiB (3072)"));

        for (int fd : {first, second}) loopback::closeFd(fd);
        // Once both clients close, their rows leave the list.
        QTRY_COMPARE_WITH_TIMEOUT(d->list()->topLevelItemCount(), 0, 10000);
    }
};

// QTEST_MAIN creates the application object and runs every private slot as a test.
QTEST_MAIN(ConnectionsWindowTest)
#include "connections_window_test.moc"
