#pragma once

// Shared by the fuzz targets: libFuzzer's entry point, and the input as text.

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qm::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property the code under test promises was broken: stop, so that the fuzzer keeps the input.
[[noreturn]] inline void broken() {
  __builtin_trap();
}

}  // namespace qm::fuzz
