#include "session/ftp_line_relay.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "log/format.h"
#include "net/connection_record.h"
#include "net/endpoint.h"
#include "net/relay.h"
#include "net/socket_ops.h"
#include "net/stop_flag.h"
#include "session/ftp_data_address.h"
#include "session/ftp_data_connection.h"

namespace {

using Clock = std::chrono::steady_clock;

// Client lines read ahead while an earlier command waits for its reply, and replies not yet
// taken by the client: beyond these the relay stops reading that side until there is room.
constexpr size_t kMaxQueuedCommands = 64 * 1024;
constexpr size_t kMaxClientOutput = 256 * 1024;
// A reply held back or taken apart by the relay; a longer one is passed on as it comes.
constexpr size_t kMaxBufferedReply = 64 * 1024;
// Lines one side may deliver per turn before the other side and the data connection get theirs.
constexpr int kLinesPerTurn = 64;
constexpr short kErrorEvents = POLLERR | POLLHUP | POLLNVAL;

const char* const kCantOpen = "425 Can't open data connection.\r\n";
// In place of a transfer's success reply when its data did not reach the client whole.
const char* const kTransferCut = "426 Connection closed; transfer aborted.\r\n";

bool reported(short revents, short events) {
    return events != 0 && (revents & (events | kErrorEvents)) != 0;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A line that opens a reply: three digits, then a blank, a hyphen or nothing.
bool opensReply(const std::string& line) {
    return line.size() >= 3 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]) &&
           (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

bool isDownloadVerb(const std::string& verb) {
    static const char* const kVerbs[] = {"RETR", "LIST", "NLST", "MLSD"};
    return std::find(std::begin(kVerbs), std::end(kVerbs), verb) != std::end(kVerbs);
}

bool isTransferVerb(const std::string& verb) {
    return isDownloadVerb(verb) || verb == "STOR" || verb == "STOU" || verb == "APPE";
}

// The verb in upper case and the argument of a command line. Telnet bytes in front of it (an
// ABOR sent with the Telnet interrupt and synch, as RFC 959 describes) do not count.
void splitCommand(const std::string& line, std::string& verb, std::string& argument) {
    size_t start = 0;
    while (start < line.size() && static_cast<unsigned char>(line[start]) >= 0xF0) ++start;
    const size_t blank = line.find(' ', start);
    verb = line.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    for (char& c : verb) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

class FtpLineRelay {
  public:
    FtpLineRelay(SessionHost& host, PlainEndpoint& client, PlainEndpoint& server)
        : host_(host), client_(client), server_(server) {}
    ~FtpLineRelay() {
        dropData();
        if (session_ != nullptr) SSL_SESSION_free(session_);
    }
    FtpLineRelay(const FtpLineRelay&) = delete;
    FtpLineRelay& operator=(const FtpLineRelay&) = delete;

    void run();

  private:
    // What a command sent to the server waits for.
    enum class Kind {
        Plain,     // its reply is passed on
        Transfer,  // a transfer command: its 1xx reply starts the data connection's TLS
        Passive,   // Vornel's PASV/EPSV for the client's PASV/EPSV
        Active,    // Vornel's PASV for the client's PORT/EPRT
    };
    struct Command {
        Kind kind = Kind::Plain;
        bool extended = false;  // EPSV or EPRT from the client
        bool usesData = false;  // a transfer on the data connection made for it
        bool download = false;  // the data goes from the server to the client
    };
    struct Output {
        std::string bytes;
        short writeWait = 0;  // 0: a send may be tried
    };

    // How a turn of reading one side ended: its share of lines taken, or the side waits or
    // cannot be read now (Turn); the peer ended its stream (Closed); a read failed or a line
    // was too long (Failed).
    enum class ReadEnd { Turn, Closed, Failed };
    // Takes complete lines from `side` while `readable()` holds and it has them, setting
    // `readWait` once its socket has nothing more.
    template <class Readable, class Take>
    ReadEnd readLines(PlainEndpoint& side, short& readWait, Readable readable, Take take);
    void readClient();
    void processCommands();
    void handleCommand(const std::string& line, const std::string& verb,
                       const std::string& argument);
    void abort();
    void passive(bool extended);
    void active(bool extended, const std::string& argument);
    std::unique_ptr<FtpDataConnection> newDataConnection();

    void readServer();
    void serverLine(const std::string& line);
    bool buffersReply() const;
    void replyEnded();
    void finishSetup(const Command& command);
    void serverEnded();

    void closeData();
    // Ends the data connection's life here, keeping the TLS session it received.
    void dropData();
    void releaseHeld();
    void toClient(const std::string& text) { clientOut_.bytes += text; }
    void toServer(const std::string& line) { serverOut_.bytes += line + "\r\n"; }
    bool flush(PlainEndpoint& endpoint, Output& out, bool countToClient);
    bool clientReadable() const;
    bool serverReadable() const;
    bool commandsMayRun() const;
    bool finished(Clock::time_point now) const;
    void logOnce(bool& logged, const std::string& message);

    SessionHost& host_;
    PlainEndpoint& client_;
    PlainEndpoint& server_;
    bool haveAddresses_ = false;
    sockaddr_in clientPeer_{}, clientLocal_{}, serverPeer_{}, serverLocal_{};

    std::deque<std::string> commands_;  // client lines not yet handled
    size_t queuedBytes_ = 0;
    std::deque<Command> awaiting_;  // sent to the server, final reply still to come
    Output clientOut_, serverOut_;
    short clientReadWait_ = 0;  // 0: a read may be tried
    short serverReadWait_ = 0;
    bool clientEnded_ = false;
    bool clientFailed_ = false;
    bool serverEnded_ = false;
    Clock::time_point endBy_ = Clock::time_point::max();

    // The server reply being read.
    bool inReply_ = false;
    bool multiLine_ = false;
    std::string code_;
    bool buffering_ = false;
    bool overflowed_ = false;
    std::string buffered_;
    // A download's success reply, buffered until the data has reached the client.
    bool held_ = false;

    std::unique_ptr<FtpDataConnection> data_;
    // How far the data connection dropped last had carried each direction to its end.
    bool lastDeliveredToClient_ = true;
    bool lastDeliveredToServer_ = true;
    // The TLS session the next data connection resumes: the control connection's at first,
    // then the latest one a data connection received.
    SSL_SESSION* session_ = nullptr;
    bool portRefusalLogged_ = false;
    bool limitLogged_ = false;
};

void FtpLineRelay::run() {
    const StopFlag& stop = host_.stopSignal();
    setNonBlocking(client_.socket(), true);
    setNonBlocking(server_.socket(), true);
    setUrgentInline(client_.socket());
    haveAddresses_ = peerAddress(client_.socket(), clientPeer_) &&
                     localAddress(client_.socket(), clientLocal_) &&
                     peerAddress(server_.socket(), serverPeer_) &&
                     localAddress(server_.socket(), serverLocal_);
    pollfd fds[6];
    short revents[5] = {};
    for (;;) {
        if (stop.load() != 0) return;
        const Clock::time_point now = Clock::now();
        if (reported(revents[0], clientReadWait_)) clientReadWait_ = 0;
        if (reported(revents[0], clientOut_.writeWait)) clientOut_.writeWait = 0;
        if (reported(revents[1], serverReadWait_)) serverReadWait_ = 0;
        if (reported(revents[1], serverOut_.writeWait)) serverOut_.writeWait = 0;
        if (data_) {
            data_->step(revents[2], revents[3], revents[4], now);
            if (data_->ended()) dropData();
            if (held_ && (!data_ || data_->deliveredToClient())) releaseHeld();
        }
        readClient();
        processCommands();
        readServer();
        processCommands();
        if (!flush(server_, serverOut_, false)) serverEnded();
        if (!flush(client_, clientOut_, true) || finished(now)) return;

        const bool clientRead = clientReadable();
        const bool serverRead = serverReadable();
        bool ready = (clientRead && clientReadWait_ == 0) || (serverRead && serverReadWait_ == 0) ||
                     (!commands_.empty() && commandsMayRun());
        Clock::time_point until = endBy_;
        // A socket is polled only for what it is waited for: poll reports a hang-up even
        // without events, and a side not read now must not wake the loop again and again.
        const auto side = [](int fd, short events) {
            return pollfd{events != 0 ? fd : -1, events, 0};
        };
        fds[0] = side(client_.socket(),
                      static_cast<short>((clientRead ? clientReadWait_ : 0) |
                                         (clientOut_.bytes.empty() ? 0 : clientOut_.writeWait)));
        fds[1] = side(server_.socket(),
                      static_cast<short>((serverRead ? serverReadWait_ : 0) |
                                         (serverOut_.bytes.empty() ? 0 : serverOut_.writeWait)));
        FtpDataConnection::Wait w;
        if (data_) w = data_->wait();
        fds[2] = side(data_ ? data_->listenSocket() : -1, w.listenEvents);
        fds[3] = side(data_ ? data_->clientSocket() : -1, w.clientEvents);
        fds[4] = side(data_ ? data_->serverSocket() : -1, w.serverEvents);
        fds[5] = {stop.wakeFd(), POLLIN, 0};
        ready = ready || w.ready;
        until = std::min(until, w.until);
        int timeout = -1;
        if (ready) {
            timeout = 0;
        } else if (until != Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
        }
        // Without a wake descriptor a stop request is still seen within 50 ms.
        if (stop.wakeFd() < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
        const int n = ::poll(fds, 6, timeout);
        if (n < 0) {
            if (errno != EINTR) {
                host_.logMessage("select() error");
                return;
            }
            std::fill(std::begin(revents), std::end(revents), 0);
            continue;
        }
        for (int i = 0; i < 5; ++i) revents[i] = fds[i].revents;
    }
}

bool FtpLineRelay::clientReadable() const {
    return !clientEnded_ && !clientFailed_ && queuedBytes_ < kMaxQueuedCommands;
}

bool FtpLineRelay::serverReadable() const {
    return !serverEnded_ && !held_ && clientOut_.bytes.size() < kMaxClientOutput;
}

bool FtpLineRelay::commandsMayRun() const {
    return awaiting_.empty() && !held_ && clientOut_.bytes.size() < kMaxClientOutput;
}

bool FtpLineRelay::finished(Clock::time_point now) const {
    if (clientFailed_ || now >= endBy_) return true;
    // The server has closed: what it said reaches the client first.
    if (serverEnded_) return clientOut_.bytes.empty();
    // The client has closed: the commands it sent before are answered by the server first.
    return clientEnded_ && commands_.empty() && awaiting_.empty() && serverOut_.bytes.empty();
}

template <class Readable, class Take>
FtpLineRelay::ReadEnd FtpLineRelay::readLines(PlainEndpoint& side, short& readWait,
                                              Readable readable, Take take) {
    for (int lines = 0; readable() && readWait == 0;) {
        if (lines == kLinesPerTurn) return ReadEnd::Turn;
        std::string line;
        const int r = side.readLine(line);
        if (r == PlainEndpoint::Line) {
            ++lines;
            take(std::move(line));
        } else if (r == PlainEndpoint::NoData) {
            if (side.readAgain == 0) return ReadEnd::Closed;
            readWait = side.readWaitEvents != 0 ? side.readWaitEvents : POLLIN;
        } else if (r == PlainEndpoint::Failed) {
            return ReadEnd::Failed;
        }
    }
    return ReadEnd::Turn;
}

void FtpLineRelay::readClient() {
    const ReadEnd end = readLines(
        client_, clientReadWait_, [this] { return clientReadable(); },
        [this](std::string&& line) {
            host_.record().bytesFromClient.fetch_add(line.size() + 2, std::memory_order_relaxed);
            queuedBytes_ += line.size();
            commands_.push_back(std::move(line));
        });
    if (end == ReadEnd::Closed) {
        clientEnded_ = true;
        endBy_ = std::min(endBy_, Clock::now() + RelayLimits::kDefaultLinger);
    } else if (end == ReadEnd::Failed) {
        if (client_.lineTooLong) client_.writeText("530 Line too long !\r\n");
        clientFailed_ = true;
    }
}

void FtpLineRelay::processCommands() {
    std::string verb, argument;
    while (!commands_.empty()) {
        if (!commandsMayRun()) {
            // An ABOR does not wait for the transfer it interrupts.
            for (auto it = commands_.begin(); it != commands_.end(); ++it) {
                splitCommand(*it, verb, argument);
                if (verb != "ABOR") continue;
                queuedBytes_ -= it->size();
                commands_.erase(it);
                abort();
                break;
            }
            return;
        }
        const std::string line = std::move(commands_.front());
        commands_.pop_front();
        queuedBytes_ -= line.size();
        splitCommand(line, verb, argument);
        handleCommand(line, verb, argument);
    }
}

void FtpLineRelay::handleCommand(const std::string& line, const std::string& verb,
                                 const std::string& argument) {
    // The client speaks clear text to Vornel; its protection requests are answered here.
    if (verb == "AUTH") {
        toClient("534 AUTH not available: Vornel protects the connections to the server.\r\n");
    } else if (verb == "PBSZ") {
        toClient("200 PBSZ=0\r\n");
    } else if (verb == "PROT") {
        toClient(argument == "C" || argument == "c"
                     ? "200 PROT C: clear data to the client, protected data to the server.\r\n"
                     : "536 Only PROT C is offered: Vornel protects the data to the server.\r\n");
    } else if (verb == "CCC") {
        toClient("200 CCC: the connection to Vornel is in clear text already.\r\n");
    } else if (verb == "ABOR") {
        abort();
    } else if (verb == "PASV") {
        passive(false);
    } else if (verb == "EPSV") {
        if (argument.empty() || argument == "1") {
            passive(true);
        } else if (argument == "ALL" || argument == "all") {
            // Vornel makes every data connection itself: the promise concerns Vornel only.
            toClient("200 EPSV ALL ok.\r\n");
        } else {
            toClient("522 Network protocol not supported, use (1)\r\n");
        }
    } else if (verb == "PORT" || verb == "EPRT") {
        active(verb == "EPRT", argument);
    } else {
        toServer(line);
        Command command;
        if (isTransferVerb(verb)) {
            command.kind = Kind::Transfer;
            command.usesData = data_ && data_->unused();
            command.download = isDownloadVerb(verb);
        }
        awaiting_.push_back(command);
    }
}

void FtpLineRelay::abort() {
    closeData();
    toServer("ABOR");
    awaiting_.push_back(Command{});
}

std::unique_ptr<FtpDataConnection> FtpLineRelay::newDataConnection() {
    // One data connection at a time: a new PASV or PORT replaces the one before.
    closeData();
    if (!haveAddresses_) {
        toClient(kCantOpen);
        return nullptr;
    }
    auto data = std::make_unique<FtpDataConnection>(host_, clientPeer_);
    if (!data->takePlace()) {
        logOnce(limitLogged_,
                sformat("[%s] FTP data connection refused: no room for another open connection",
                        host_.record().serviceName.c_str()));
        toClient("425 Too many open connections: no data connection now.\r\n");
        return nullptr;
    }
    return data;
}

void FtpLineRelay::passive(bool extended) {
    std::unique_ptr<FtpDataConnection> data = newDataConnection();
    if (!data) return;
    if (!data->listenOn(clientLocal_)) {
        toClient(kCantOpen);
        return;
    }
    data_ = std::move(data);
    toServer(extended ? "EPSV" : "PASV");
    awaiting_.push_back(Command{Kind::Passive, extended, false});
}

void FtpLineRelay::active(bool extended, const std::string& argument) {
    const char* verb = extended ? "EPRT" : "PORT";
    sockaddr_in target{};
    if (extended) {
        switch (parseEprtArgument(argument, target)) {
            case EprtArgument::Valid:
                break;
            case EprtArgument::Malformed:
                toClient("501 Syntax error in EPRT argument.\r\n");
                return;
            case EprtArgument::OtherFamily:
                toClient("522 Network protocol not supported, use (1)\r\n");
                return;
        }
    } else if (!parsePortArgument(argument, target)) {
        toClient("501 Syntax error in PORT argument.\r\n");
        return;
    }
    if (!haveAddresses_ || target.sin_addr.s_addr != clientPeer_.sin_addr.s_addr) {
        // Vornel connects to the client only: never to a third host for it.
        logOnce(portRefusalLogged_,
                sformat("[%s] %s to %s, port %d refused: not the client's address %s",
                        host_.record().serviceName.c_str(), verb,
                        dottedAddress(target.sin_addr).c_str(), ntohs(target.sin_port),
                        dottedAddress(clientPeer_.sin_addr).c_str()));
        toClient(sformat("500 Illegal %s command: not the client's own address.\r\n", verb));
        return;
    }
    std::unique_ptr<FtpDataConnection> data = newDataConnection();
    if (!data) return;
    data->connectClientLater(target, clientLocal_);
    data_ = std::move(data);
    toServer("PASV");
    awaiting_.push_back(Command{Kind::Active, extended, false});
}

void FtpLineRelay::readServer() {
    const ReadEnd end = readLines(
        server_, serverReadWait_, [this] { return serverReadable(); },
        [this](std::string&& line) { serverLine(line); });
    if (end != ReadEnd::Turn) serverEnded();
}

void FtpLineRelay::serverLine(const std::string& line) {
    if (!inReply_) {
        if (!opensReply(line)) {
            // Not a reply line: passed on as it is.
            toClient(line + "\r\n");
            return;
        }
        inReply_ = true;
        code_ = line.substr(0, 3);
        multiLine_ = line.size() > 3 && line[3] == '-';
        overflowed_ = false;
        buffered_.clear();
        buffering_ = buffersReply();
    }
    if (buffering_) {
        buffered_ += line;
        buffered_ += "\r\n";
        if (buffered_.size() > kMaxBufferedReply) {
            toClient(buffered_);
            buffered_.clear();
            buffering_ = false;
            overflowed_ = true;
        }
    } else {
        toClient(line + "\r\n");
    }
    const bool last =
        !multiLine_ || (line.compare(0, 3, code_) == 0 && (line.size() == 3 || line[3] == ' '));
    if (last) {
        inReply_ = false;
        replyEnded();
    }
}

bool FtpLineRelay::buffersReply() const {
    if (awaiting_.empty() || code_[0] == '1') return false;
    const Command& command = awaiting_.front();
    switch (command.kind) {
        case Kind::Passive:
        case Kind::Active:
            return true;
        case Kind::Transfer:
            return command.usesData && code_[0] == '2';
        case Kind::Plain:
            break;
    }
    return false;
}

void FtpLineRelay::replyEnded() {
    if (awaiting_.empty()) return;  // a reply nobody asked for, passed on
    const Command command = awaiting_.front();
    if (code_[0] == '1') {
        if (command.kind == Kind::Transfer && command.usesData && data_) {
            if (session_ == nullptr && server_.tlsConnection() != nullptr) {
                session_ = SSL_get1_session(server_.tlsConnection());
            }
            data_->beginTransfer(session_);
        }
        return;
    }
    awaiting_.pop_front();
    switch (command.kind) {
        case Kind::Passive:
        case Kind::Active:
            finishSetup(command);
            break;
        case Kind::Transfer: {
            if (!command.usesData) break;
            if (code_[0] == '2' && data_ && data_->transferBegun()) {
                // Success as the server sees it; the client hears of a download's once it has
                // the data.
                if (command.download && !data_->deliveredToClient()) {
                    if (!overflowed_) {
                        held_ = true;
                        return;
                    }
                    closeData();
                }
                if (buffering_) toClient(buffered_);
                break;
            }
            // The server gave the transfer up, or it never began; or Vornel has already ended
            // its data connection, and a success reply would hide that data went missing.
            const bool cut =
                !data_ && !(command.download ? lastDeliveredToClient_ : lastDeliveredToServer_);
            closeData();
            if (buffering_) toClient(cut ? kTransferCut : buffered_);
            break;
        }
        case Kind::Plain:
            break;
    }
    buffered_.clear();
    buffering_ = false;
}

void FtpLineRelay::finishSetup(const Command& command) {
    if (overflowed_) {
        closeData();  // the client has had the server's reply as it came
        return;
    }
    const bool extended = command.kind == Kind::Passive && command.extended;
    int port = 0;
    const bool parsed = data_ && code_ == (extended ? "229" : "227") &&
                        (extended ? parseExtendedPassiveReply(buffered_, port)
                                  : parsePassiveReply(buffered_, port));
    if (!parsed) {
        closeData();
        // The server's refusal reaches the client as it is; an answer that names no port does
        // not, since the client would act on it.
        toClient(code_[0] == '2' ? std::string(kCantOpen) : buffered_);
        return;
    }
    // The address in the reply is not trusted: data connections go to the server that the
    // control connection reaches, as FTP clients do.
    sockaddr_in target = serverPeer_;
    target.sin_port = htons(static_cast<uint16_t>(port));
    if (!data_->connectServer(target, serverLocal_)) {
        closeData();
        toClient(kCantOpen);
        return;
    }
    if (command.kind == Kind::Passive) {
        toClient(command.extended ? extendedPassiveReply(ntohs(data_->listenAddress().sin_port))
                                  : passiveReply(data_->listenAddress()));
    } else {
        toClient(command.extended ? "200 EPRT command successful.\r\n"
                                  : "200 PORT command successful.\r\n");
    }
}

void FtpLineRelay::serverEnded() {
    if (serverEnded_) return;
    serverEnded_ = true;
    releaseHeld();
    if (inReply_ && buffering_) toClient(buffered_);
    buffered_.clear();
    endBy_ = std::min(endBy_, Clock::now() + RelayLimits::kDefaultLinger);
}

void FtpLineRelay::closeData() {
    dropData();
    releaseHeld();
}

void FtpLineRelay::dropData() {
    if (!data_) return;
    data_->close();
    lastDeliveredToClient_ = data_->deliveredToClient();
    lastDeliveredToServer_ = data_->deliveredToServer();
    if (SSL_SESSION* received = data_->takeSession()) {
        if (session_ != nullptr) SSL_SESSION_free(session_);
        session_ = received;
    }
    data_.reset();
}

void FtpLineRelay::releaseHeld() {
    if (!held_) return;
    held_ = false;
    const bool delivered = data_ ? data_->deliveredToClient() : lastDeliveredToClient_;
    toClient(delivered ? buffered_ : kTransferCut);
    buffered_.clear();
    buffering_ = false;
}

bool FtpLineRelay::flush(PlainEndpoint& endpoint, Output& out, bool countToClient) {
    while (!out.bytes.empty() && out.writeWait == 0) {
        const IoResult r = endpoint.send(out.bytes.data(), out.bytes.size());
        if (r.status == IoStatus::WouldBlock) {
            out.writeWait = r.waitEvents;
        } else if (r.status == IoStatus::Data) {
            if (countToClient) {
                host_.record().bytesToClient.fetch_add(r.bytes, std::memory_order_relaxed);
            }
            out.bytes.erase(0, r.bytes);
        } else {
            out.bytes.clear();
            return false;
        }
    }
    return true;
}

void FtpLineRelay::logOnce(bool& logged, const std::string& message) {
    if (logged) return;
    logged = true;
    host_.logMessage(message);
}

}  // namespace

void relayControlLines(SessionHost& host, PlainEndpoint& client, PlainEndpoint& server) {
    FtpLineRelay(host, client, server).run();
}
