#pragma once

class SessionHost;

// The whole life of one accepted connection, run on its worker thread: posts
// ConnectionOpened, runs the FTP proxy (service type 1) or the tunnel, closes both sides,
// posts ConnectionClosed and logs the closing line, on every path.
void runSession(SessionHost& host);
