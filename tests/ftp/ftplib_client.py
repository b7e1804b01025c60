#!/usr/bin/python3
"""A plain FTP client for Vornel's end-to-end tests: Python's ftplib.

usage: ftplib_client.py PORT USER PASSWORD passive|active STEP...

Connects to 127.0.0.1:PORT, prints "local <its own port>", logs in and runs each STEP in
order, printing one line per step:
  list              "list <n>" and then each line of the directory listing
  get REMOTE LOCAL  download; "get <bytes>"
  put LOCAL REMOTE  upload; "put <final reply>"
  abort REMOTE      starts a download, reads 64 KiB, sends ABOR (with the Telnet interrupt
                    and synch); "abort <the transfer's reply> | <ABOR's reply>"
  cut REMOTE        starts a download, reads 64 KiB, closes the data connection without ABOR;
                    "cut <the transfer's final reply>"
  stall REMOTE S    starts a download, reads nothing for S seconds, then reads to the end;
                    "stall <bytes> <final reply>"
  noconnect REMOTE  sends PASV and RETR but never opens the data connection;
                    "noconnect <first reply> | <final reply>"
  noop              "noop <reply>"
Ends with "quit <reply>". Any failure ends the script with its message and exit code 1.
"""

import ftplib
import sys
import time


def transfer_part(ftp, remote):
    conn = ftp.transfercmd("RETR " + remote)
    got = 0
    while got < 65536:
        chunk = conn.recv(65536 - got)
        if not chunk:
            break
        got += len(chunk)
    return conn


def main():
    port, user, password, mode = sys.argv[1:5]
    steps = sys.argv[5:]
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", int(port), timeout=20)
    print("local %d" % ftp.sock.getsockname()[1])
    ftp.login(user, password)
    ftp.set_pasv(mode == "passive")
    ftp.voidcmd("TYPE I")
    i = 0
    while i < len(steps):
        step = steps[i]
        if step == "list":
            lines = []
            ftp.retrlines("LIST", lines.append)
            print("list %d" % len(lines))
            for line in lines:
                print(line)
            i += 1
        elif step == "get":
            with open(steps[i + 2], "wb") as out:
                ftp.retrbinary("RETR " + steps[i + 1], out.write)
            with open(steps[i + 2], "rb") as check:
                print("get %d" % len(check.read()))
            i += 3
        elif step == "put":
            with open(steps[i + 1], "rb") as source:
                print("put " + ftp.storbinary("STOR " + steps[i + 2], source))
            i += 3
        elif step == "abort":
            conn = transfer_part(ftp, steps[i + 1])
            first = ftp.abort()
            conn.close()
            # abort() returns the transfer's reply (426 when it was cut, 226 when it had
            # ended); the ABOR's own reply follows it.
            second = ftp.getmultiline()
            print("abort %s | %s" % (first, second))
            i += 2
        elif step == "cut":
            conn = transfer_part(ftp, steps[i + 1])
            conn.close()
            try:
                reply = ftp.getresp()
            except ftplib.Error as error:
                reply = str(error)
            print("cut " + reply)
            i += 2
        elif step == "stall":
            conn = ftp.transfercmd("RETR " + steps[i + 1])
            time.sleep(float(steps[i + 2]))
            got = 0
            try:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    got += len(chunk)
            except OSError:
                pass
            conn.close()
            print("stall %d %s" % (got, ftp.getmultiline()))
            i += 3
        elif step == "noconnect":
            ftp.sendcmd("PASV")
            ftp.putcmd("RETR " + steps[i + 1])
            first = ftp.getmultiline()
            final = ftp.getmultiline() if first.startswith("1") else ""
            print("noconnect %s | %s" % (first, final))
            i += 2
        elif step == "noop":
            print("noop " + ftp.voidcmd("NOOP"))
            i += 1
        else:
            raise SystemExit("unknown step " + step)
        sys.stdout.flush()
    print("quit " + ftp.quit())


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the test shows what went wrong
        print("error %s: %s" % (type(error).__name__, error))
        sys.exit(1)
