#!/usr/bin/env python3
"""Writes the starting inputs of each fuzz target into corpus/<target>/.

The seeds are the inputs the unit tests use, in each target's input layout
(see the comment at the top of each *_fuzz.cpp). Run once before fuzzing a
new target; the kept corpus is then minimised with -merge=1.
"""
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def virtual_path():
    paths = ["/", ".", "..", "/pub", "pub/sub", "/pub/../Incoming", "/PUB/./x", "a//b", "/pub/...",
             "/pub/sub/..../x", "incoming/", "/a b/c", "x\\..\\y", "/pub/" + "n" * 256, "/" + "d/" * 40]
    cwds = ["/", "/pub", "/pub/sub", "/files/a", "/a b"]
    for choice in range(8):
        for i, path in enumerate(paths):
            write("virtual_path", bytes([choice | (0x80 if i % 3 == 0 else 0)]) +
                  (cwds[i % len(cwds)] + "\n" + path).encode())


def port_eprt():
    ports = ["127,0,0,1,7,208", "127,0,0,1,0,21", "10,1,2,3,200,1", "1,2,3", ",,127,,0,,0,,1,,4,,1",
             "-1,256,300,1,255,255", "127,0,0,1,99999999999,1", "127 0 0 1 4 1"]
    eprts = ["|1|127.0.0.1|2000|", "|2|::1|2000|", "|1|10.1.2.3|65535|", "|2|fe80::1%eth0|5000|",
             "|3|127.0.0.1|2000|", "|1|localhost|2000|", "|1|127.0.0.1|0|", "|1|127.0.0.1|65536|",
             "!1!127.0.0.1!2000!", "||1|127.0.0.1|2000||", "|2|::ffff:127.0.0.1|4000|"]
    for client in range(6):
        for p in ports:
            write("port_eprt", bytes([client << 1]) + p.encode())
        for e in eprts:
            write("port_eprt", bytes([(client << 1) | 1]) + e.encode())


def list_options():
    args = ["", "-l", "-la", "-A /pub", "-d *", "-ld sub", "-x", "-l pub/*.txt", "*", "pub/a*b?.txt",
            "sub/", "-al .hidden", "-- x", "-", "-d"]
    names = ["readme.txt", ".hidden", "..", "a*b?.txt", "abcabcabd", ""]
    for i, a in enumerate(args):
        name = names[i % len(names)]
        tail = struct.pack(">IQQB", 0o40755 if i % 2 else 0o100644, 1234 * i, 1700000000 - 86400 * 400 * (i % 2), i)
        write("list_options", (a + "\n" + name + "\n").encode("latin-1") + tail)


def mdtm_chmod():
    mdtm = ["readme.txt", "20240101120000 readme.txt", "20240230 readme.txt", "19700101000000 /",
            "99999999999999 readme.txt", "20240101120000 sub/a b.txt", "2024010112000 x", "missing"]
    chmod = ["755 readme.txt", "0644 sub", "4755 readme.txt", "777 \"sub/a b.txt\"", "75 x", "755", "abc x",
             "0755 \"sub/\"quoted\"\"", "  644   readme.txt"]
    for m in mdtm:
        write("mdtm_chmod", b"\x00" + m.encode())
    for c in chmod:
        write("mdtm_chmod", b"\x01" + c.encode())
    for s in ["PSWD old new", "CHMOD 644 readme.txt", "HELP", "chmod 600 sub/a b.txt"]:
        write("mdtm_chmod", b"\x03" + s.encode())


def settings_store():
    header = "Vantrell Settings Store 1\n"
    key = "[HKEY_LOCAL_MACHINE\\Software\\Vantrell FTP Server\\Vantrell FTP Server\\Settings]\n"
    texts = [
        header,
        header + key + "\"Timeout\"=dword:000186a0\n",
        header + key + "\"WelcomeMsg\"=\"220-Welcome \\\"friend\\\"\\r\\n220 C:\\\\ok\\r\\n\"\n",
        header + key + "\"Path\"=expand:\"%HOME%/x\"\n",
        header + key + "\"SOAPPassword\"=hex:da,39,a3,ee,5e,6b,4b,0d,32,55,bf,ef,95,60,18,90,af,d8,07,09\n",
        header + key + "\"Latin\"=\"caf\\xe9 \\xff\\xc3\"\n\"NoBytes\"=hex:\n",
        header + key + "\n[HKEY_LOCAL_MACHINE\\Software\\Vantrell\\Default]\n\"A\"=\"\"\n",
        "Windows Registry Editor Version 5.00\n",
        header + "\"Timeout\"=dword:1\n",
        header + "[HKEY_LOCAL_MACHINE\\S]\n\"A\"=\"open\n",
        header + "[HKEY_LOCAL_MACHINE\\S]\n\"A\"=hex:01,,02\n",
        header + "[HKEY_LOCAL_MACHINE\\S]\n\"A\"=dword:123456789\n",
    ]
    for t in texts:
        write("settings_store", b"\x00" + t.encode("latin-1"))
        write("settings_store", b"\x01" + t.replace("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER").encode("latin-1"))


def users_file():
    old_sizes = {4: 284, 5: 260, 6: 262, 7: 154, 8: 156}

    def directory(name, path, perms):
        return name.ljust(260, "\0").encode() + path.ljust(260, "\0").encode() + struct.pack("<I", perms)

    # Version 9: header of 158 bytes, then the directories.
    def header9(name, count, anonymous=0, max_logins=-1, simple=0, disabled=0):
        h = bytearray(158)
        h[0:len(name)] = name.encode()
        h[128:148] = hashlib.sha1(b"secret").digest()
        struct.pack_into("<hhhhh", h, 148, anonymous, count, max_logins, simple, disabled)
        return bytes(h)

    v9 = struct.pack("<i", 9)
    write("users_file", v9)
    write("users_file", v9 + header9("alice", 2) + directory("pub", "/srv/pub", 0x9F) + directory("In", "/srv/in", 3))
    write("users_file", v9 + header9("sam", 1, simple=1) + directory("files", "/srv", 0x9F) +
          header9("anonymous", 1, anonymous=1) + directory("pub", "/srv/pub", 1))
    write("users_file", v9 + header9("broken", 3) + directory("pub", "/srv/pub", 1))
    write("users_file", v9 + header9("neg", -2))
    write("users_file", v9 + header9("x" * 130, 0)[:100])
    for version, size in old_sizes.items():
        h = bytearray(size)
        h[0:5] = b"alice"
        h[128:134] = b"secret"
        if version == 4:
            struct.pack_into("<h", h, 280, 1)
            struct.pack_into("<I", h, 256, 1)
        elif version in (5, 6):
            struct.pack_into("<h", h, 258, 1)
        else:
            struct.pack_into("<h", h, 150, 1)
            struct.pack_into("<h", h, 152, -1)
        write("users_file", struct.pack("<i", version) + bytes(h) + directory("pub", "/srv/pub", 0x9F))
        write("users_file", struct.pack("<i", version) + bytes(h)[: size // 2])
    write("users_file", struct.pack("<i", 3) + bytes(100))
    write("users_file", b"")


def block_list():
    decl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
    docs = [
        decl + "<vantrell><blockList version=\"1.0\" mode=\"denyListed\"/></vantrell>",
        decl + "<vantrell><blockList version=\"1.0\" mode=\"allowListed\">"
        "<item type=\"single\"><address>192.168.7.7</address>"
        "<blockedSince time=\"1700000000\"/><blockFor minutes=\"-1\"/></item>"
        "<item type=\"range\"><addressFrom>10.0.0.1</addressFrom><addressTo>10.0.0.9</addressTo>"
        "<blockedSince time=\"5000000000\"/><blockFor minutes=\"180\"/></item>"
        "</blockList></vantrell>",
        decl + "\r\n<vantrell>\r\n  <blockList version=\"1.0\" mode=\"denyListed\">\r\n"
        "    <item type=\"single\"><address> 1.2.3.4 </address>"
        "<blockedSince time=\"77\"/><blockFor minutes=\"5\"/></item>\r\n    <!-- a note -->\r\n"
        "    <item type=\"range\"><addressFrom>5.0.0.0</addressFrom><addressTo>5.0.0.9</addressTo></item>\r\n"
        "    <item type=\"SINGLE\"><addressFrom>6.0.0.0</addressFrom><addressTo>6.0.0.1</addressTo>"
        "<blockedSince/><blockFor minutes=\"x\"/></item>\r\n  </blockList>\r\n</vantrell>\r\n",
        "<vantrell><blockList mode=\"DenyListed\"/></vantrell>",
        "<vantrell><blockList/></vantrell>",
        "<vantrell></vantrell>",
        "<vantrell><blockList mode=\"denyListed\"><item type=\"single\"><address>2001:db8::1</address>"
        "<blockedSince time=\"9000000000\"/><blockFor minutes=\"2000000\"/></item></blockList></vantrell>",
        "<vantrell><blockList",
        "",
    ]
    for d in docs:
        write("block_list", b"\x00" + d.encode("latin-1"))
    old = struct.pack("<II", 3, 1) + struct.pack("<III", 0, 0x7F000001, 0) + bytes(12) + \
        struct.pack("<III", 1, 0x0A000001, 0x0A0000FF) + bytes(12)
    write("block_list", b"\x01" + old)
    write("block_list", b"\x01" + struct.pack("<II", 3, 0) + bytes(30))
    write("block_list", b"\x01" + struct.pack("<II", 2, 0))


def control_line():
    scripts = [
        "NOOP\r\nSYST\r\nPWD\r\n",
        "USER alice\r\nPWD\r\nFEAT\r\nQUIT\r\n",
        "CWD /pub\r\nCWD sub\r\nCDUP\r\nPWD\r\nCWD ../..\r\nXPWD\r\n",
        "TYPE A\r\nTYPE I\r\nTYPE L 8\r\nMODE Z\r\nMODE S\r\nSTRU F\r\nSTRU R\r\nREST 100\r\nREST -1\r\n",
        "OPTS UTF8 ON\r\nOPTS MODE Z LEVEL 5\r\nLANG en\r\nLANG fr\r\nPBSZ 0\r\nPROT P\r\nPROT C\r\n",
        "MKD /Incoming/new\r\nRNFR /Incoming/new\r\nRNTO /Incoming/old\r\nRMD /Incoming/old\r\n",
        "SIZE /pub/readme.txt\r\nMDTM /pub/readme.txt\r\nMDTM 20240101120000 /pub/readme.txt\r\n",
        "SITE CHMOD 644 /pub/readme.txt\r\nSITE PSWD secret other\r\nSITE HELP\r\n",
        "DELE /Incoming/a b.txt\r\nRETR /pub/readme.txt\r\nSTOR x\r\nAPPE y\r\nSTOU\r\nLIST\r\nNLST -l\r\n",
        "\xff\xf4\xff\xf2ABOR\r\nACCT x\r\nHELP\r\nALLO 10\r\nAUTH TLS\r\nAUTH SSL\r\n",
        "NO\rOP\r\nSY\nST\r\n" + "X" * 5000 + "\r\nNOOP\r\n",
        "REIN\r\nUSER sam\r\nCWD files\r\nQUIT\r\nNOOP\r\n",
        "CWD /pub/" + "d" * 300 + "\r\nMKD " + "e/" * 100 + "\r\n",
        "NOOP\x00\r\nNOOP\t\r\nNOOP\x7f\r\nnoop\r\n",
    ]
    for session in range(8):
        for i, s in enumerate(scripts):
            if (i + session) % 2 == 0:
                write("control_line", bytes([session]) + s.encode("latin-1"))


def admin_http():
    headers = [
        "\n127.0.0.1\n\x00Host: 127.0.0.1:8081\r\nOrigin: http://127.0.0.1:8081\r\n",
        "127.0.0.1\n127.0.0.1\n\x01Host: a\r\nX-Forwarded-Host: b, c\r\nX-Forwarded-Proto: https\r\n"
        "Referer: https://b/usermanager\r\n",
        "\n::1\n\x00Sec-Fetch-Site: cross-site\r\nContent-Length: 5\r\nContent-Length: 6\r\n",
        "10.0.0.1, ::1\n::ffff:10.0.0.1\n\x00Transfer-Encoding: chunked\r\nContent-Length: 1\r\n",
    ]
    for h in headers:
        write("admin_http", b"\x00" + h.encode("latin-1"))
    queries = ["a=1&b=2", "ID=3&ID=4&Submit=Terminate+Connection", "x=%41%4g%&=y&z", "User=%3Cscript%3E",
               "a=b=c&&&", "Perm=1&Perm=2"]
    for q in queries:
        write("admin_http", b"\x01" + q.encode())
    forms = [
        "User=bob&Pass=pw&PassConfirm=pw&Submit=Create+User",
        "User=bob&Pass=pw&PassConfirm=other&Submit=Create+User",
        "User=alice&RootName=files&RootPath=%2Fsrv%2Ffiles&PermRead=on&PermWrite=on&Submit=Add+Root",
        "User=alice&DeleteRootCheck=pub&Submit=Delete+Root",
        "User=alice&Submit=Delete+User",
        "User=%3Cb%3Ex&Pass=%22&PassConfirm=%22&Anon=on&SimpleDir=on&Enable=on&Submit=Create+User",
        "User=a%0Ab&Submit=Create+User",
        "Submit=Unknown",
    ]
    for f in forms:
        write("admin_http", b"\x02" + f.encode())
    for q in ["User=alice", "User=%3Cimg%3E", "", "ID=1&Submit=Terminate+Connection"]:
        write("admin_http", b"\x03" + q.encode())
    for p in ["/site.css", "/../etc/passwd", "/a/../../x.css", "//index.begin.template", "/x\\..\\y.css",
              "/%2e%2e/x.css", "/Vantrell.wsdl"]:
        write("admin_http", b"\x04" + p.encode())


TARGETS = {
    "virtual_path": virtual_path, "port_eprt": port_eprt, "list_options": list_options,
    "mdtm_chmod": mdtm_chmod, "settings_store": settings_store, "users_file": users_file,
    "block_list": block_list, "control_line": control_line, "admin_http": admin_http,
}

if __name__ == "__main__":
    for name in sys.argv[1:] or TARGETS:
        TARGETS[name]()
