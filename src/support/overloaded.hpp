#pragma once

namespace qm::support {

// A visitor made of several lambdas: std::visit(overloaded{[](A&) {...}, [](B&) {...}}, v).
template <typename... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace qm::support
