// varnok-fwgen: writes a firmware image with a chosen FAT header, banks,
// counters, regions and identity block (or a plain image with a start marker).
//
//   varnok-fwgen -o FILE [options]
//     --plain                  no FAT header: code from address 0
//     --marker QX|XQ           start marker of a plain image (default QX; XQ = bootable flash content)
//     --vid HEX --pid HEX      identity of every bank (default 1234 / 5678)
//     --version HEX            identity version of every bank (default 0100)
//     --bankN START,SIZE,COUNTER   bank N (1 or 2), numbers in hex; SIZE 0 = no bank (default
//                              bank 1 10000,30000,1 and bank 2 40000,30000,0: the image rule
//                              picks bank 1, the one with a live counter)
//     --bankN-version HEX      identity version of bank N only
//     --bankN-no-identity      bank N without identity block
//     --attributes A,B,C,D,E   the five attribute bytes (hex)
//     --regionN ATTR,START,SIZE    region N (3, 4 or 5), hex
//     --record HEX             record address (default 673)
//     --serial TEXT            serial record at 0x673 (UTF-16LE text and NUL)
//     --size HEX               image size (default: just past the last described byte)
//     --padding PERCENT        the last PERCENT (0-90, decimal) of every bank's code left erased
//     -h, --help               the usage on stdout
// Exit code 0 on success, 2 for bad arguments, 1 when the file cannot be written.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/firmware.h"

namespace {

using vk::bench::BankSpec;
using vk::bench::FatRegion;
using vk::bench::FirmwareSpec;

bool ParseHex(const std::string& t, std::uint32_t& out, std::uint32_t max = 0xFFFFFFFFu) {
  if (t.empty() || t.size() > 8) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(t.c_str(), &end, 16);
  if (*end != '\0' || v > max) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseList(const std::string& t, std::vector<std::uint32_t>& out, std::size_t count) {
  std::stringstream ss(t);
  std::string item;
  out.clear();
  while (std::getline(ss, item, ',')) {
    std::uint32_t v;
    if (!ParseHex(item, v)) return false;
    out.push_back(v);
  }
  return out.size() == count;
}

constexpr const char* kHelp =
    "usage: varnok-fwgen -o FILE [options]\n"
    "Writes a firmware image with a chosen FAT header, banks, counters, regions and identity\n"
    "block, or a plain image with a start marker. Numbers are hex.\n"
    "  --plain                      no FAT header: code from address 0\n"
    "  --marker QX|XQ               start marker of a plain image (default QX; XQ = bootable flash content)\n"
    "  --vid HEX --pid HEX          identity of every bank (default 1234 / 5678)\n"
    "  --version HEX                identity version of every bank (default 0100)\n"
    "  --bankN START,SIZE,COUNTER   bank N (1 or 2); SIZE 0 = no bank (default bank 1 10000,30000,1\n"
    "                               and bank 2 40000,30000,0: the image rule picks bank 1)\n"
    "  --bankN-version HEX          identity version of bank N only\n"
    "  --bankN-no-identity          bank N without identity block\n"
    "  --attributes A,B,C,D,E       the five attribute bytes\n"
    "  --regionN ATTR,START,SIZE    region N (3, 4 or 5)\n"
    "  --record HEX                 record address (default 673)\n"
    "  --serial TEXT                serial record at 0x673 (UTF-16LE text and NUL)\n"
    "  --size HEX                   image size (default: just past the last described byte)\n"
    "  --padding PERCENT            the last PERCENT (0-90, decimal) of every bank's code left erased\n"
    "  -h, --help                   this text\n"
    "Prints {\"file\":...,\"size\":...} on success.\n"
    "Exit code 0 on success, 2 for bad arguments, 1 when the file cannot be written.\n";

int Usage(const std::string& why) {
  std::cerr << "varnok-fwgen: " << why << "\n" << kHelp;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FirmwareSpec spec;
  // Bank 2's counter 0 (a retired bank) leaves bank 1 the image's bank: with
  // an erased 0xFF there, the image rule would choose a bank that cannot boot.
  spec.bank2.counter = 0x00;
  std::string outPath;
  std::uint32_t vid = 0x1234, pid = 0x5678, version = 0x0100;
  std::uint32_t bankVersion[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    std::string v;
    std::vector<std::uint32_t> list;
    if (a == "-h" || a == "--help") {
      std::cout << kHelp;
      return 0;
    }
    if (a == "-o") {
      if (!value(outPath)) return Usage("-o needs a file");
    } else if (a == "--plain") {
      spec.fatHeader = false;
    } else if (a == "--marker") {
      if (!value(v) || (v != "QX" && v != "XQ")) return Usage("--marker takes QX or XQ");
      spec.startMarker = v;
    } else if (a == "--vid" || a == "--pid" || a == "--version") {
      std::uint32_t n;
      if (!value(v) || !ParseHex(v, n, 0xFFFF)) return Usage(a + " takes a 16-bit hex number");
      (a == "--vid" ? vid : a == "--pid" ? pid : version) = n;
    } else if (a == "--bank1" || a == "--bank2") {
      if (!value(v) || !ParseList(v, list, 3) || list[2] > 0xFF) return Usage(a + " takes START,SIZE,COUNTER in hex");
      BankSpec& b = a == "--bank1" ? spec.bank1 : spec.bank2;
      b.start = list[0];
      b.size = list[1];
      b.counter = static_cast<std::uint8_t>(list[2]);
    } else if (a == "--bank1-version" || a == "--bank2-version") {
      std::uint32_t n;
      if (!value(v) || !ParseHex(v, n, 0xFFFF)) return Usage(a + " takes a 16-bit hex number");
      bankVersion[a == "--bank1-version" ? 0 : 1] = n;
    } else if (a == "--bank1-no-identity") {
      spec.bank1.identity = false;
    } else if (a == "--bank2-no-identity") {
      spec.bank2.identity = false;
    } else if (a == "--attributes") {
      if (!value(v) || !ParseList(v, list, 5)) return Usage("--attributes takes five hex bytes");
      for (std::size_t k = 0; k < 5; ++k) {
        if (list[k] > 0xFF) return Usage("--attributes takes five hex bytes");
        spec.attributes[k] = static_cast<std::uint8_t>(list[k]);
      }
    } else if (a == "--region3" || a == "--region4" || a == "--region5") {
      if (!value(v) || !ParseList(v, list, 3) || list[0] > 0xFF) return Usage(a + " takes ATTR,START,SIZE in hex");
      FatRegion& r = a == "--region3" ? spec.region3 : a == "--region4" ? spec.region4 : spec.region5;
      r = {static_cast<std::uint8_t>(list[0]), list[1], list[2]};
    } else if (a == "--record") {
      if (!value(v) || !ParseHex(v, spec.recordAddress)) return Usage("--record takes a hex address");
    } else if (a == "--serial") {
      if (!value(v) || v.size() > 63) return Usage("--serial takes a text of at most 63 characters");
      spec.serialRecord = {static_cast<std::uint8_t>(2 * (v.size() + 1))};
      for (char c : v) {
        spec.serialRecord.push_back(static_cast<std::uint8_t>(c));
        spec.serialRecord.push_back(0);
      }
      spec.serialRecord.push_back(0);
      spec.serialRecord.push_back(0);
    } else if (a == "--padding") {
      std::uint32_t pct = 0;
      if (!value(v) || v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 2 ||
          (pct = static_cast<std::uint32_t>(std::stoul(v))) > 90) {
        return Usage("--padding takes a percentage from 0 to 90");
      }
      for (BankSpec* b : {&spec.bank1, &spec.bank2, &spec.plain}) b->paddingPercent = static_cast<std::uint8_t>(pct);
    } else if (a == "--size") {
      if (!value(v) || !ParseHex(v, spec.imageSize, 0x1000000)) return Usage("--size takes a hex size");
    } else {
      return Usage("unknown argument " + a);
    }
  }
  if (outPath.empty()) return Usage("no output file (-o)");
  for (BankSpec* b : {&spec.bank1, &spec.bank2, &spec.plain}) {
    b->id = vk::bench::MakeIdentity(static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid),
                                    static_cast<std::uint16_t>(version));
  }
  if (bankVersion[0] <= 0xFFFF) spec.bank1.id.words[4] = static_cast<std::uint16_t>(bankVersion[0]);
  if (bankVersion[1] <= 0xFFFF) spec.bank2.id.words[4] = static_cast<std::uint16_t>(bankVersion[1]);
  for (const BankSpec* b : {&spec.bank1, &spec.bank2}) {
    if (spec.fatHeader && b->size != 0 && std::uint64_t{b->start} + b->size > 0x1000000) {
      return Usage("a bank ends beyond 16 MB");
    }
  }
  for (const FatRegion* r : {&spec.region3, &spec.region4, &spec.region5}) {
    if (spec.fatHeader && r->start != 0 && r->size != 0 && std::uint64_t{r->start} + r->size > 0x1000000) {
      return Usage("a region ends beyond 16 MB");
    }
  }
  const auto image = vk::bench::BuildFirmware(spec);
  std::ofstream out(outPath, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!out) {
    std::cerr << "varnok-fwgen: cannot write " << outPath << "\n";
    return 1;
  }
  std::string escaped;
  for (char c : outPath) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  std::cout << "{\"file\":\"" << escaped << "\",\"size\":" << image.size() << "}\n";
  return 0;
}
