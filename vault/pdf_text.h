// Text of a PDF file, drawn by a separate small program (zub-vault-pdf-text,
// installed beside zub-vault, the only one linked with the PDF library), so a
// crash, a hang or a memory blow-up inside the library cannot take the vault
// helper down. The program runs under memory and CPU limits, reads at most
// MAX_PAGES pages, stops at the deadline or at MAX_TEXT bytes and gives ""
// for an encrypted file. The parent kills it a second after the deadline,
// reads at most MAX_TEXT bytes and takes every failure as "".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace zub::vault::files {

inline constexpr std::size_t MAX_PAGES = 200;
inline constexpr std::size_t MAX_TEXT = 512'000;  // UTF-8 bytes
inline constexpr std::chrono::seconds EXTRACT_SECONDS{30};

// The program beside the running executable.
std::string pdf_text_program();

// The cleaned text of the PDF at `path`, at most MAX_TEXT bytes of UTF-8 cut
// at a character boundary; "" on any failure. Blocks until the program ends
// (at most `deadline` + 1 s plus a short grace).
std::string pdf_text(const std::string& path, const std::string& program = pdf_text_program(),
                     std::chrono::milliseconds deadline = EXTRACT_SECONDS);

}  // namespace zub::vault::files
