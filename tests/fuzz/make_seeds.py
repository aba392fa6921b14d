#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/.

The seeds are small typical inputs in each target's input layout (see the
target's source); the fuzzer grows its own corpus from them. Findings are
added to the corpus as files of their own, not by this script.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(bytes(data))


def text(s, limit):
    """A short text as fuzz::Input::Text reads it (length byte, one byte per character)."""
    b = s.encode("latin-1")
    assert len(b) <= limit
    return bytes([len(b)]) + b


# ---- INI engine: section, key, value, then the file ----
INI = (b"[QXUPDATE_MAIN]\r\nVendorId*1=1234\r\nDeviceId*1=5678\r\nSerialNumberBurn=1\r\n"
       b"SerialNumber=VK-\r\nStartNumber=0007\r\nRollingCode=1\r\nHexConvert=10\r\n")
put("ini", "typical", text("QXUPDATE_MAIN", 16) + text("StartNumber", 16) + text("0008", 24) + INI)
put("ini", "result-file", text("Update Result", 16) + text("*RESULT", 16) + text("PASS", 24)
    + b"[Update Result]\r\n*RESULT=FAIL\r\n*NOTE=x\r\n")
put("ini", "utf16", text("Main", 16) + text("Key", 16) + text(" \"quoted\" ", 24)
    + b"\xff\xfe" + "[main]\r\nkey=old\r\n[other]\r\nkey=2".encode("utf-16-le"))
put("ini", "utf8-bom", text("s", 16) + text("k", 16) + text("v\xe9", 24) + b"\xef\xbb\xbf[S]\nK=caf\xc3\xa9\n")
put("ini", "bytes", text("sec", 16) + text("new", 16) + text("x", 24) + b"[SEC]\r\nold=\xe9\xff\r\n[sec]\r\nnew")
put("ini", "duplicates", text("a", 16) + text("k", 16) + text("3", 24)
    + b"k=0\n[A]\nk\nk=1\n[ a ]\nk=2\n[a\n=\n\x1a")
put("ini", "empty", text("new", 16) + text("key", 16) + text("value", 24))

# ---- serial numbers: flags, HexCharIgnore, a text, a value, a case pattern, then the INI ----
def serial(flags, ignore, txt, value, pattern, ini):
    return bytes([flags]) + text(ignore, 4) + text(txt, 14) + struct.pack("<iI", value, pattern) + ini


def start_ini(start, rolling, base):
    return ("[QXUPDATE_MAIN]\r\nSerialNumberBurn=1\r\nStartNumber=%s\r\nRollingCode=%s\r\nHexConvert=%s\r\n"
            % (start, rolling, base)).encode("latin-1")


put("serial_number", "decimal", serial(0, "", "0007", 8, 0, start_ini("0007", 1, 10)))
put("serial_number", "hex-ignore", serial(1, "ab", "00a9", 0x7FFFFFFF, 0xFFFF, start_ini("00a9", 1, 16)))
put("serial_number", "base31", serial(2, "O", "0VVV", 31 * 31, 0x5, start_ini("0VvV", 3, 31)))
put("serial_number", "base32", serial(4, "I", "zz", 1, 0x3, start_ini("ZZ", 2, 32)))
put("serial_number", "decimal-top", serial(0, "", "-12", -1, 0, start_ini("2147483646", 1, 10)))
put("serial_number", "hex-top", serial(1, "f", "7fffffff", 0x7FFFFFFF, 0, start_ini("fffffffe", 1, 16)))
put("serial_number", "rolling-negative", serial(0, "", "1", 5, 0, start_ini("0010", -3, 16)))

# ---- serial record: the bytes after the length byte ----
record = "VK-0007".encode("utf-16-le") + b"\0\0"
put("serial_record", "typical", bytes([len(record)]) + record)
put("serial_record", "erased", b"\xff" * 16)
put("serial_record", "longest", bytes([0x80]) + bytes(range(1, 0x81)))
put("serial_record", "wide", b"\x10A\x01\x00\x00\x01\x00B\x01\xff\xff\x10\x00")

# ---- bench protocol: greet flag, then frames (length, opcode, arguments) ----
def frame(op, args=b""):
    payload = struct.pack("<H", op) + args
    return struct.pack("<I", len(payload)) + payload


def s(v):
    return struct.pack("<I", len(v)) + v


OP = dict(Hello=1, Shutdown=2, NowUs=3, Pump=4, AddDevice=5, RemoveDevice=6, Devices=7, Plug=8, Unplug=9,
          Status=10, SetSpeed=11, LoadFlash=12, EraseFlashRaw=13, DumpFlash=14, ReadRegister=15, SetFaults=16,
          ClearFaults=17, SetDriverBusy=18, DeviceControl=19, DevNodes=20, NodeOf=21, Interfaces=22,
          ApplyDriverPackage=23, InstallsPending=24, Reenumerate=25, ChangesSince=26, SetWindows64=27,
          Windows64=28, ScmOpenManager=29, ScmCreateService=30, ScmOpenService=31, ScmCloseHandle=32,
          ScmStartService=33, ScmStopService=34, ScmDeleteService=35, ScmQueryConfig=36, Service=37,
          ControlDeviceExists=38, OpenPath=39, CloseHandle=40, IsOpen=41, DriverIoControl=42,
          WinUsbInitialize=43, WinUsbFree=44, WinUsbControlTransfer=45, WinUsbGetDescriptor=46,
          LastSequence=47, AdvanceUs=48, PlugAt=49, Location=50, ApplyDriverPackageAt=51)
device_options = b"\x00" + struct.pack("<H", 0x0100) + b"\x00" + s(b"QX ROM CODE")
plug_rom = b"\x02" + b"\x00\x00\x00" + b"\x01" + struct.pack("<Q", 0)  # ROM code, WinUSB binding
winusb_path = b"\\\\?\\usb#vid_7a3e&pid_0069&mi_01#7&1&0&0001#{8fe6d4d7-49dd-41e7-9486-49afc6bfe470}"
put("bench_protocol", "plug-and-query", b"\x01"
    + frame(OP["AddDevice"], device_options) + frame(OP["Plug"], struct.pack("<I", 1) + plug_rom)
    + frame(OP["Devices"]) + frame(OP["Status"], struct.pack("<I", 1)) + frame(OP["DevNodes"])
    + frame(OP["Interfaces"], s(b"{8FE6D4D7-49DD-41E7-9486-49AFC6BFE470}")) + frame(OP["ChangesSince"], struct.pack("<Q", 0)))
put("bench_protocol", "winusb-transfer", b"\x01"
    + frame(OP["AddDevice"], device_options) + frame(OP["Plug"], struct.pack("<I", 1) + plug_rom)
    + frame(OP["OpenPath"], s(winusb_path) + struct.pack("<I", 3))
    + frame(OP["WinUsbInitialize"], struct.pack("<Q", 1))
    + frame(OP["WinUsbGetDescriptor"], struct.pack("<QBBHI", 2, 1, 0, 0, 18))
    + frame(OP["WinUsbControlTransfer"], struct.pack("<Q", 2) + bytes([0xC0, 4, 0, 0, 0, 0, 64, 0]) + s(b"")))
put("bench_protocol", "flash", b"\x01"
    + frame(OP["AddDevice"], device_options)
    + frame(OP["LoadFlash"], struct.pack("<II", 1, 0x800) + s(b"fat@QX" + bytes(53)))
    + frame(OP["DumpFlash"], struct.pack("<III", 1, 0x7F0, 64)) + frame(OP["EraseFlashRaw"], struct.pack("<I", 1))
    + frame(OP["ReadRegister"], struct.pack("<II", 1, 0x1C5)))
put("bench_protocol", "services", b"\x01"
    + frame(OP["ScmOpenManager"]) + frame(OP["ScmOpenService"], s(b"QX_VENDER_CMD"))
    + frame(OP["ScmCreateService"], s(b"QX_VENDER_CMD") + s(b"x") + struct.pack("<III", 1, 3, 1) + s(b"C:\\QXVC64.sys"))
    + frame(OP["Service"], s(b"QX_VENDER_CMD")) + frame(OP["ControlDeviceExists"]) + frame(OP["AdvanceUs"], struct.pack("<Q", 1000)))
put("bench_protocol", "faults", b"\x01"
    + frame(OP["AddDevice"], device_options) + frame(OP["Plug"], struct.pack("<I", 1) + plug_rom)
    + frame(OP["SetFaults"], struct.pack("<I", 1) + struct.pack("<QIQI", 7, 3, 0, 0) + struct.pack("<dddd", 0.5, 0, 0, 0)
            + b"\x00" + struct.pack("<I", 0) + struct.pack("<I", 0) + struct.pack("<d", 2.0) + b"\x00\x00")
    + frame(OP["DeviceControl"], struct.pack("<I", 1) + bytes([0xC0, 4, 0, 0, 0, 0, 64, 0]) + s(b"") + b"\x01")
    + frame(OP["Unplug"], struct.pack("<I", 1)) + frame(OP["RemoveDevice"], struct.pack("<I", 1)))
put("bench_protocol", "ports", b"\x01"
    + frame(OP["AddDevice"], device_options) + frame(OP["PlugAt"], struct.pack("<I", 1) + plug_rom + s(b"1-2.3"))
    + frame(OP["Location"], struct.pack("<I", 1))
    + frame(OP["ApplyDriverPackageAt"], s(b"USB\\VID_7A3E&PID_0069") + s(b"C:\\drv\\vk.inf") + s(b"1-2"))
    + frame(OP["Location"], struct.pack("<I", 9)))
put("bench_protocol", "greeting", b"\x00" + frame(OP["Hello"], struct.pack("<II", 0x31424B56, 2) + s(b"0" * 32)))
put("bench_protocol", "shutdown", b"\x01" + frame(OP["Shutdown"]) + frame(9999))

# ---- BIN image: flags, patches of the device flash, then the image ----
def be32(v):
    return struct.pack(">I", v)


def identity_at(img, base, vid, pid, version, n1=0x100, n2=0x100):
    img[base + 0x0B:base + 0x0F] = struct.pack(">HH", n1, n2)
    at = base + n1 + n2 - 13
    img[at:at + 13] = struct.pack("<HHHHHHB", 0, vid, pid, 0, version, 0, 0)


def fat_image(c1, c2, bank1=(0x1000, 0x1000), bank2=(0x2000, 0x1000), size=0x3000):
    img = bytearray(b"\xff" * size)
    fat = (b"fat@QX" + bytes([1, 2, 3, 4, 5]) + be32(bank1[0]) + be32(bank1[1]) + be32(bank2[0]) + be32(bank2[1])
           + b"\x11" + be32(0) + be32(0) + b"\x12" + be32(0) + be32(0) + b"\x13" + be32(0) + be32(0)
           + b"\x21" + be32(0x673))
    assert len(fat) == 59
    img[0x800:0x800 + 59] = fat
    for (start, _), c, v in ((bank1, c1, 0x0200), (bank2, c2, 0x0300)):
        if start + 0x1000 <= size:
            identity_at(img, start, 0x1234, 0x5678, v)
            img[start + 0xFF0] = c
    return bytes(img)


def bin_input(flags, patches, image):
    out = bytes([flags, len(patches)])
    for at, b in patches:
        out += struct.pack("<IB", at, b)
    return out + image


put("bin_image", "bank-update", bin_input(1, [(0x1FF0, 1), (0x2FF0, 0xFF)], fat_image(2, 1)))
put("bin_image", "bank-wrap", bin_input(1, [(0x1FF0, 0xFE), (0x2FF0, 1)], fat_image(1, 0xFE)))
put("bin_image", "fat-mismatch", bin_input(1, [(0x812, 0x7F)], fat_image(2, 1)))
put("bin_image", "equal-counters", bin_input(1, [(0x1FF0, 1)], fat_image(3, 3)))
plain = bytearray(b"\xff" * 0x400)
plain[0:2] = b"QX"
identity_at(plain, 0, 0x1234, 0x5678, 0x0200, 0x100, 0x100)
put("bin_image", "plain-on-erased", bin_input(0, [], bytes(plain)))
put("bin_image", "plain-on-fat", bin_input(1, [(0x2FF0, 1)], fat_image(1, 0xFF)[:0x2000] + bytes(plain)))
put("bin_image", "header-cut", bin_input(1, [], fat_image(2, 1)[:0x820]))
put("bin_image", "bank-outside", bin_input(1, [(0x1FF0, 1)], fat_image(2, 1, bank2=(0x7F800, 0x1000))))

# ---- device answers: failures, IDs, interface paths, device nodes, descriptors ----
def wide(s):  # WCHAR is 4 bytes outside Windows
    return s.encode("utf-32-le")


def answers(failures, vid, pid, paths, nodes, descriptor, string):
    out = struct.pack("<H", failures)
    out += (b"\x01" if vid is None else b"\x00" + struct.pack("<H", vid))
    out += (b"\x01" if pid is None else b"\x00" + struct.pack("<H", pid))
    out += bytes([len(paths)])
    for p in paths:
        b = p.encode("latin-1")
        out += struct.pack("<H", len(b)) + b
    out += bytes([len(nodes)])
    for instance, hwids in nodes:
        b = instance.encode("latin-1")
        out += struct.pack("<H", len(b)) + b + struct.pack("<H", len(hwids)) + hwids
    return out + bytes([len(descriptor)]) + descriptor + string


usb_path = "\\\\?\\usb#vid_1234&pid_5678#6&1a2b3c4d&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"
rom_path = "\\\\?\\usb#vid_7a3e&pid_0069&mi_01#7&1&0&0001#{8fe6d4d7-49dd-41e7-9486-49afc6bfe470}"
hwids = wide("USB\\VID_1234&PID_5678&REV_0200\0USB\\VID_1234&PID_5678\0\0")
descriptor = bytes([18, 1, 0, 2, 0, 0, 0, 64, 0x3E, 0x7A, 0x69, 0x00, 0, 1, 1, 2, 3, 1])
string = bytes([24, 3]) + "QX ROM CODE".encode("utf-16-le")
put("device_answers", "typical", answers(0, 0x1234, 0x5678, [usb_path],
                                         [("USB\\VID_1234&PID_5678\\6&1A2B3C4D&0&1", hwids)], descriptor, string))
put("device_answers", "rom-code", answers(0, 0x7A3E, 0x0069, [rom_path],
                                          [("USB\\VID_7A3E&PID_0069&MI_01\\7&1&0&0001", wide("USB\\VID_7A3E&PID_0069&REV_0100&MI_01\0\0"))],
                                          descriptor, string))
put("device_answers", "long-path", answers(0, None, None, [usb_path + "x" * 200, rom_path], [], descriptor, b""))
put("device_answers", "hwid-unterminated", answers(0, 0x1234, 0x5678, [],
                                                   [("USB\\VID_1234&PID_5678\\1", wide("R" * 260))], b"", b""))
put("device_answers", "failing-calls", answers(0x00A5, 0, 0, [rom_path, usb_path],
                                               [("USB\\VID_1234&PID_5678\\2", hwids)], descriptor[:10], b""))
