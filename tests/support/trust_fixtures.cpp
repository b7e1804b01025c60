/*
 * Builds the certificate files for the trust tests once, in a temporary folder, and adds small
 * helpers that map a certificate kind to its file, edit INI text, and read the controller
 * harness's log. The Files constructor runs only through the function-local static in files(), so
 * every caller shares one set, and C++ makes that first construction thread-safe. withServiceKeys
 * and expand edit copies of their input strings. The log helpers poll through the harness's
 * waitFor.
 */
#include "trust_fixtures.h"

#include <sys/stat.h>

#include <algorithm>

namespace trusttest {

Files::Files() {
    ca = dir.file("ca.pem");
    caFolder = dir.file("cas");
    otherCa = dir.file("other-ca.pem");
    leaf = dir.file("leaf.pem");
    selfSigned = dir.file("self-signed.pem");
    otherName = dir.file("other-name.pem");
    expired = dir.file("expired.pem");
    client = dir.file("client.pem");
    strangerClient = dir.file("stranger.pem");

    testcerts::Authority authority;
    // One authority writes both ca.pem and the copy inside cas, so the leaves it signs verify
    // against either path.
    authority.writeCertificate(ca);
    ::mkdir(caFolder.c_str(), 0700);
    authority.writeCertificate(caFolder + "/vornel-test-ca.pem");
    // A separate authority whose certificate signs no file here, for a CA that does not match.
    testcerts::Authority("Another Test CA").writeCertificate(otherCa);
    authority.writeLeaf(leaf);
    testcerts::writeSelfSigned(selfSigned, {"localhost", testcerts::KeyType::EcP256});
    authority.writeLeaf(otherName, {"other.example", {"other.example"}, {"192.0.2.7"}});
    // A default Leaf with only expired set, so it keeps the default names but is no longer valid.
    testcerts::Leaf old;
    old.expired = true;
    authority.writeLeaf(expired, old);
    authority.writeLeaf(client, {"client one", {}, {}});
    testcerts::writeSelfSigned(strangerClient, {"stranger", testcerts::KeyType::EcP256});
    ftpRoot = dir.file("root");
    ::mkdir(ftpRoot.c_str(), 0700);
    writeFile(ftpRoot + "/hello.txt", "hello\n");
}

const Files& files() {
    // A function-local static is made on the first call, and later calls return the same object.
    static const Files made;
    return made;
}

const std::string& pemOf(const Files& files, Cert cert) {
    switch (cert) {
        case Cert::Leaf:
            return files.leaf;
        case Cert::SelfSigned:
            return files.selfSigned;
        case Cert::OtherName:
            return files.otherName;
        case Cert::Expired:
            return files.expired;
    }
    // Reached only when cert holds a value outside the four enumerators; it falls back to the
    // valid leaf.
    return files.leaf;
}

std::string withServiceKeys(std::string ini, int n, const std::string& lines) {
    const std::string header = "[Service-" + std::to_string(n) + "]\n";
    // Only the first matching header is used. The lines go right after its newline, so they become
    // the first keys of that section. With n = 2 the header is "[Service-2]\n". If it is absent,
    // the text comes back unchanged.
    const size_t at = ini.find(header);
    if (at != std::string::npos) ini.insert(at + header.size(), lines);
    return ini;
}

std::string expand(const std::string& text, const Files& files) {
    std::string out = text;
    const std::pair<std::string, std::string> names[] = {
        {"{cafolder}", files.caFolder}, {"{otherca}", files.otherCa}, {"{ca}", files.ca}};
    for (const auto& [from, to] : names) {
        // Each search starts again at the beginning after a replacement, so every occurrence is
        // replaced, not just the first.
        for (size_t at; (at = out.find(from)) != std::string::npos;)
            out.replace(at, from.size(), to);
    }
    return out;
}

std::string waitForLineStartingWith(ControllerHarness& h, const std::string& prefix) {
    std::string found;
    h.waitFor([&] {
        for (const std::string& line : h.view.lines()) {
            // rfind with start position 0 can only match at index 0, so this tests for a prefix.
            if (line.rfind(prefix, 0) == 0) {
                found = line;
                return true;
            }
        }
        return false;
    });
    // Stays empty if the predicate never became true before waitFor gave up.
    return found;
}

int listeningPort(ControllerHarness& h, size_t index) {
    // A port above 0 marks a finished bind. The value is read again after the wait, so the result
    // is whatever the app reports at that moment.
    h.waitFor([&] { return h.app->listeningPort(index) > 0; });
    return h.app->listeningPort(index);
}

bool hasLineContaining(const ControllerHarness& h, const std::string& part) {
    // One copy of the log is taken, so the search works on a fixed snapshot.
    const std::vector<std::string> lines = h.view.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    });
}

}  // namespace trusttest
