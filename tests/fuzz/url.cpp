// The URL parser: what it accepts serialises to a URL that parses to the same text again.
#include "support/net/url.hpp"

#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = qm::fuzz::as_text(data, size);
  (void)qm::support::url_host_error(text);
  (void)qm::support::url_without_userinfo(text);
  auto url = qm::support::parse_url(text);
  if (!url) return 0;
  std::string href = url->serialize();
  auto again = qm::support::parse_url(href);
  if (!again || again->serialize() != href) qm::fuzz::broken();
  return 0;
}
