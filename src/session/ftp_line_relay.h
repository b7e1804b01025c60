#pragma once

class PlainEndpoint;
class SessionHost;

// The FTP proxy's control connection after the login, for a service that protects data
// connections (ftpdata): relayed line by line, commands and replies passed on unchanged,
// multi-line replies included, except what the data connections need. PASV, EPSV, PORT and
// EPRT are answered by Vornel, which makes every data connection itself (FtpDataConnection):
// in clear to the client, over TLS to the server. AUTH, PBSZ, PROT and CCC are answered so
// that the client stays in clear text. ABOR also ends the data connection. A download's
// success reply reaches the client only after the data has; a transfer whose data Vornel
// had to cut gets a 426 reply in place of the server's success reply.
//
// One poll loop drives the two control connections and the data connection together. Both
// control sockets are put in non-blocking mode. Returns when either side has ended, on a
// failure or on the stop flag; closes neither endpoint. Worker thread.
void relayControlLines(SessionHost& host, PlainEndpoint& client, PlainEndpoint& server);
