// What a SIGHUP reload logs about a changed service list, and that the controller applies a
// reload the way the services dialog applies a list.
#include <gtest/gtest.h>

#include "app/settings_reload.h"
#include "controller_harness.h"
#include "loopback.h"

namespace {

ServiceDefinition service(const std::string& label, int inport, int enabled = 1) {
    ServiceDefinition s;
    s.label = label;
    s.inhost = "127.0.0.1";
    s.inport = inport;
    s.outhost = "127.0.0.1";
    s.outport = 80;
    s.enabled = enabled;
    return s;
}

}  // namespace

TEST(ReloadChanges, EachAddedRemovedAndChangedServiceIsNamed) {
    const std::vector<ServiceDefinition> before = {service("a", 1), service("b", 2),
                                                   service("c", 3)};
    // changed keeps label b but differs in inhost, inport, enabled, sslin and ftpdata, and the
    // expected message lists them in that order, writing an empty value as (empty).
    ServiceDefinition changed = service("b", 22, 0);
    changed.inhost = "";
    changed.sslin = 1;
    changed.ftpdata = 1;
    struct Case {
        const char* what;
        std::vector<ServiceDefinition> after;
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing", before, {}},
        {"one removed, one added",
         {service("a", 1), service("c", 3), service("d", 4)},
         {"Reload: [b] removed", "Reload: [d] added"}},
        {"fields of one",
         {service("a", 1), changed, service("c", 3)},
         {"Reload: [b] changed: inhost 127.0.0.1 -> (empty), inport 2 -> 22, enabled 1 -> 0, "
          "sslin 0 -> 1, ftpdata 0 -> 1"}},
        {"the order",
         {service("c", 3), service("a", 1), service("b", 2)},
         {"Reload: the order of the services changed"}},
        {"everything gone",
         {},
         {"Reload: [a] removed", "Reload: [b] removed", "Reload: [c] removed"}},
    };
    // Services are matched by label here: removals are listed first, then additions, and a list
    // with the same labels in another order is reported as one order change.
    for (const Case& c : cases)
        EXPECT_EQ(describeServiceChanges(before, c.after), c.expected) << c.what;

    // Two services of one name: matched by position, so a rename reads as a change.
    const std::vector<ServiceDefinition> twins = {service("x", 1), service("x", 2)};
    // The second x pairs with y by position, so only that pair differs and its label change is
    // named.
    EXPECT_EQ(describeServiceChanges(twins, {service("x", 1), service("y", 2)}),
              std::vector<std::string>{"Reload: [x] changed: label x -> y"});
    // With one service left, the second x by position is the one reported as removed.
    EXPECT_EQ(describeServiceChanges(twins, {service("x", 1)}),
              std::vector<std::string>{"Reload: [x] removed"});
}

TEST(Reload, AppliesTheNewListWithoutWritingTheFile) {
    loopback::Server backend(loopback::Server::echo());
    // Two free ports are taken up front so the reload can move the listener from one to the other.
    const int oldPort = loopback::unusedPort(), newPort = loopback::unusedPort();
    const std::string tunnel = "|0|127.0.0.1|";
    ControllerHarness h(iniText("", {"t" + tunnel + std::to_string(oldPort) + "|127.0.0.1|" +
                                     std::to_string(backend.port())}) +
                        "; a comment the reload must leave alone\n");
    h.start();
    ASSERT_TRUE(
        h.waitForLine("[t] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(oldPort)));
    const std::string text = iniText("", {"t" + tunnel + std::to_string(newPort) + "|127.0.0.1|" +
                                          std::to_string(backend.port())}) +
                             "; a comment the reload must leave alone\n";
    writeFile(h.path("brenx.ini"), text);
    h.app->reloadSettings();
    // The second reload finds the list already applied, so it logs that the services are
    // unchanged, and the change line is counted exactly once.
    h.app->reloadSettings();  // a second SIGHUP while the first is being applied
    ASSERT_TRUE(
        h.waitForLine("[t] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(newPort)));
    EXPECT_TRUE(h.waitForLine("Reload: the services are unchanged"));
    EXPECT_EQ(h.view.countLines("Reload: [t] changed: inport " + std::to_string(oldPort) + " -> " +
                                std::to_string(newPort)),
              1u);
    EXPECT_EQ(readFile(h.path("brenx.ini")), text);
    // The controller's settings hold the new port even though nothing was saved.
    EXPECT_EQ(h.app->settings().services.at(0).inport, newPort);
}

TEST(Reload, AChangedLimitIsNamedAndReachesNewConnections) {
    loopback::Server backend(loopback::Server::echo());
    const int port = loopback::unusedPort();
    const std::string service =
        "t|0|127.0.0.1|" + std::to_string(port) + "|127.0.0.1|" + std::to_string(backend.port());
    ControllerHarness h(iniText("", {service}));
    h.start();
    const std::string listening =
        "[t] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port);
    ASSERT_TRUE(h.waitForLine(listening));
    // Only the extra main key idletimeout=1 differs; the service line stays the same.
    writeFile(h.path("brenx.ini"), iniText("", {service}, {}, "idletimeout=1\n"));
    h.app->reloadSettings();
    EXPECT_TRUE(h.waitForLine("Reload: idletimeout 0 -> 1"));
    EXPECT_TRUE(h.waitForLine("Reload: the services are unchanged"));
    ASSERT_TRUE(h.waitForLine(listening, 2));  // a new listener, with the new limit
    // The connection sends nothing, so the new one-second limit closes it; waiting up to 10
    // seconds leaves room for timer delays.
    int fd = loopback::connectTo(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(h.waitForLine("[t] No data either way for 1 s: closing the idle connection", 1,
                              std::chrono::seconds(10)));
    loopback::closeFd(fd);
}
