// The INI engine's byte layer: which encoding a file is in, its lines decoded
// with the bytes each line was read from, and the way back to bytes. Private
// to the INI engine (ini_profile.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/ini_profile.h"

namespace vk::ini {

// Lines that were read keep their bytes; only changed or added lines are
// encoded again, so a write never alters what it did not mean to touch (a
// byte file that a write would turn into UTF-8 is the exception: EncodeRaw).
struct RawLine {
  std::string bytes;  // the line's bytes, line end included
  bool valid = false;
};

// The document plus the raw bytes of each line, kept alongside by index.
struct RawDocument {
  Document doc;
  std::vector<RawLine> raw;
  // A stray odd byte at the end of a UTF-16 file: it carries no character and
  // stays last, so lines added behind the last one keep their alignment.
  std::string trailing;
};

// Decodes a file's bytes (BOM or UTF-8 detection, the Windows line ends) and
// keeps each line's original bytes.
RawDocument DecodeRaw(const std::vector<std::uint8_t>& bytes);
// Appends `text` to `out` in the document's encoding.
void EncodeText(const std::wstring& text, Encoding enc, bool byteChars, std::string& out);
// The file's bytes: unchanged lines as they were read, the others encoded.
std::vector<std::uint8_t> EncodeRaw(const RawDocument& rd);

}  // namespace vk::ini
