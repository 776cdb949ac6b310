/*
 * Splits bytes into chunks whose boundaries follow the content, by rolling a gear hash over them
 * and cutting where the hash has no bit in common with a mask. A FastCdc made by `create` holds
 * the sizes and two masks, and its `cut` decides one chunk length by running `scan` first with the
 * stricter mask, then with the looser one. `fastcdc_chunk_lengths` repeats `cut` over a buffer in
 * memory. FastCdcStream does the same over a reader: `next` has `fill` gather a full window or
 * reach the end of the content, then cuts at `pos_`.
 */
#include "support/fastcdc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace qm::support {

// GEAR[b]: the first 8 bytes, big-endian, of MD5 of 64 bytes all equal to b.
constexpr std::uint64_t kFastCdcGear[256] = {
    0x3b5d3c7d207e37dc, 0x784d68ba91123086, 0xcd52880f882e7298, 0xeacf8e4e19fdcca7,
    0xc31f385dfbd1632b, 0x1d5f27001e25abe6, 0x83130bde3c9ad991, 0xc4b225676e9b7649,
    0xaa329b29e08eb499, 0xb67fcbd21e577d58, 0x0027baaada2acf6b, 0xe3ef2d5ac73c2226,
    0x0890f24d6ed312b7, 0xa809e036851d7c7e, 0xf0a6fe5e0013d81b, 0x1d026304452cec14,
    0x03864632648e248f, 0xcdaacf3dcd92b9b4, 0xf5e012e63c187856, 0x8862f9d3821c00b6,
    0xa82f7338750f6f8a, 0x1e583dc6c1cb0b6f, 0x7a3145b69743a7f1, 0xabb20fee404807eb,
    0xb14b3cfe07b83a5d, 0xb9dc27898adb9a0f, 0x3703f5e91baa62be, 0xcf0bb866815f7d98,
    0x3d9867c41ea9dcd3, 0x1be1fa65442bf22c, 0x14300da4c55631d9, 0xe698e9cbc6545c99,
    0x4763107ec64e92a5, 0xc65821fc65696a24, 0x76196c064822f0b7, 0x485be841f3525e01,
    0xf652bc9c85974ff5, 0xcad8352face9e3e9, 0x2a6ed1dceb35e98e, 0xc6f483badc11680f,
    0x3cfd8c17e9cf12f1, 0x89b83c5e2ea56471, 0xae665cfd24e392a9, 0xec33c4e504cb8915,
    0x3fb9b15fc9fe7451, 0xd7fd1fd1945f2195, 0x31ade0853443efd8, 0x255efc9863e1e2d2,
    0x10eab6008d5642cf, 0x46f04863257ac804, 0xa52dc42a789a27d3, 0xdaaadf9ce77af565,
    0x6b479cd53d87febb, 0x6309e2d3f93db72f, 0xc5738ffbaa1ff9d6, 0x6bd57f3f25af7968,
    0x67605486d90d0a4a, 0xe14d0b9663bfbdae, 0xb7bbd8d816eb0414, 0xdef8a4f16b35a116,
    0xe7932d85aaaffed6, 0x08161cbae90cfd48, 0x855507beb294f08b, 0x91234ea6ffd399b2,
    0xad70cf4b2435f302, 0xd289a97565bc2d27, 0x8e558437ffca99de, 0x96d2704b7115c040,
    0x0889bbcdfc660e41, 0x5e0d4e67dc92128d, 0x72a9f8917063ed97, 0x438b69d409e016e3,
    0xdf4fed8a5d8a4397, 0x00f41dcf41d403f7, 0x4814eb038e52603f, 0x9dafbacc58e2d651,
    0xfe2f458e4be170af, 0x4457ec414df6a940, 0x06e62f1451123314, 0xbd1014d173ba92cc,
    0xdef318e25ed57760, 0x9fea0de9dfca8525, 0x459de1e76c20624b, 0xaeec189617e2d666,
    0x126a2c06ab5a83cb, 0xb1321532360f6132, 0x65421503dbb40123, 0x2d67c287ea089ab3,
    0x6c93bff5a56bd6b6, 0x4ffb2036cab6d98d, 0xce7b785b1be7ad4f, 0xedb42ef6189fd163,
    0xdc905288703988f6, 0x365f9c1d2c691884, 0xc640583680d99bfe, 0x3cd4624c07593ec6,
    0x7f1ea8d85d7c5805, 0x014842d480b57149, 0x0b649bcb5a828688, 0xbcd5708ed79b18f0,
    0xe987c862fbd2f2f0, 0x982731671f0cd82c, 0xbaf13e8b16d8c063, 0x8ea3109cbd951bba,
    0xd141045bfb385cad, 0x2acbc1a0af1f7d30, 0xe6444d89df03bfdf, 0xa18cc771b8188ff9,
    0x9834429db01c39bb, 0x214add07fe086a1f, 0x8f07c19b1f6b3ff9, 0x56a297b1bf4ffe55,
    0x94d558e493c54fc7, 0x40bfc24c764552cb, 0x931a706f8a8520cb, 0x32229d322935bd52,
    0x2560d0f5dc4fefaf, 0x9dbcc48355969bb6, 0x0fd81c3985c0b56a, 0xe03817e1560f2bda,
    0xc1bb4f81d892b2d5, 0xb0c4864f4e28d2d7, 0x3ecc49f9d9d6c263, 0x51307e99b52ba65e,
    0x8af2b688da84a752, 0xf5d72523b91b20b6, 0x6d95ff1ff4634806, 0x562f21555458339a,
    0xc0ce47f889336346, 0x487823e5089b40d8, 0xe4727c7ebc6d9592, 0x5a8f7277e94970ba,
    0xfca2f406b1c8bb50, 0x5b1f8a95f1791070, 0xd304af9fc9028605, 0x5440ab7fc930e748,
    0x312d25fbca2ab5a1, 0x10f4a4b234a4d575, 0x90301d55047e7473, 0x3b6372886c61591e,
    0x293402b77c444e06, 0x451f34a4d3e97dd7, 0x3158d814d81bc57b, 0x034942425b9bda69,
    0xe2032ff9e532d9bb, 0x62ae066b8b2179e5, 0x9545e10c2f8d71d8, 0x7ff7483eb2d23fc0,
    0x00945fcebdc98d86, 0x8764bbbe99b26ca2, 0x1b1ec62284c0bfc3, 0x58e0fcc4f0aa362b,
    0x5f4abefa878d458d, 0xfd74ac2f9607c519, 0xa4e3fb37df8cbfa9, 0xbf697e43cac574e5,
    0x86f14a3f68f4cd53, 0x24a23d076f1ce522, 0xe725cd8048868cc8, 0xbf3c729eb2464362,
    0xd8f6cd57b3cc1ed8, 0x6329e52425541577, 0x62aa688ad5ae1ac0, 0x0a242566269bf845,
    0x168b1a4753aca74b, 0xf789afefff2e7e3c, 0x6c3362093b6fccdb, 0x4ce8f50bd28c09b2,
    0x006a2db95ae8aa93, 0x975b0d623c3d1a8c, 0x18605d3935338c5b, 0x5bb6f6136cad3c71,
    0x0f53a20701f8d8a6, 0xab8c5ad2e7e93c67, 0x40b5ac5127acaa29, 0x8c7bf63c2075895f,
    0x78bd9f7e014a805c, 0xb2c9e9f4f9c8c032, 0xefd6049827eb91f3, 0x2be459f482c16fbd,
    0xd92ce0c5745aaa8c, 0x0aaa8fb298d965b9, 0x2b37f92c6c803b15, 0x8c54a5e94e0f0e78,
    0x95f9b6e90c0a3032, 0xe7939faa436c7874, 0xd16bfe8f6a8a40c9, 0x44982b86263fd2fa,
    0xe285fb39f984e583, 0x779a8df72d7619d3, 0xf2d79a8de8d5dd1e, 0xd1037354d66684e2,
    0x004c82a4e668a8e5, 0x31d40a7668b044e6, 0xd70578538bd02c11, 0xdb45431078c5f482,
    0x977121bb7f6a51ad, 0x73d5ccbd34eff8dd, 0xe437a07d356e17cd, 0x47b2782043c95627,
    0x9fb251413e41d49a, 0xccd70b60652513d3, 0x1c95b31e8a1b49b2, 0xcae73dfd1bcb4c1b,
    0x34d98331b1f5b70f, 0x784e39f22338d92f, 0x18613d4a064df420, 0xf1d8dae25f0bcebe,
    0x33f77c15ae855efc, 0x3c88b3b912eb109c, 0x956a2ec96bafeea5, 0x1aa005b5e0ad0e87,
    0x5500d70527c4bb8e, 0xe36c57196421cc44, 0x13c4d286cc36ee39, 0x5654a23d818b2a81,
    0x77b1dc13d161abdc, 0x734f44de5f8d5eb5, 0x60717e174a6c89a2, 0xd47d9649266a211e,
    0x5b13a4322bb69e90, 0xf7669609f8b5fc3c, 0x21e6ac55bedcdac9, 0x9b56b62b61166dea,
    0xf48f66b939797e9c, 0x35f332f9c0e6ae9a, 0xcc733f6a9a878db0, 0x3da161e41cc108c2,
    0xb7d74ae535914d51, 0x4d493b0b11d36469, 0xce264d1dfba9741a, 0xa9d1f2dc7436dc06,
    0x70738016604c2a27, 0x231d36e96e93f3d5, 0x7666881197838d19, 0x4a2a83090aaad40c,
    0xf1e761591668b35d, 0x7363236497f730a7, 0x301080e37379dd4d, 0x502dea2971827042,
    0xc2c5eb858f32625f, 0x786afb9edfafbdff, 0xdaee0d868490b2a4, 0x617366b3268609f6,
    0xae0e35a0fe46173e, 0xd1a07de93e824f11, 0x079b8b115ea4cca8, 0x93a99274558faebb,
    0xfb1e6e22e08a03b3, 0xea635fdba3698dd0, 0xcf53659328503a5c, 0xcde3b31e6fd5d780,
    0x8e3e4221d3614413, 0xef14d0d86bf1a22c, 0xe1d830d3f16c5ddb, 0xaabd2b2a451504e1,
};

// From index 5 on, an entry has as many bits set as its index, so on evenly spread hashes index 13
// matches about one position in 8192. A zero mask would match at every byte, but `create` cannot
// reach one: its smallest average, 256, gives 8 bits, and level 3 takes that down to 5. Its
// largest, 4194304, gives 22 and reaches at most 25, the last entry.
const std::uint64_t kFastCdcMasks[26] = {
    0,
    0,
    0,
    0,
    0,
    0x0000000001804110,
    0x0000000001803110,
    0x0000000018035100,
    0x0000001800035300,
    0x0000019000353000,
    0x0000590003530000,
    0x0000d90003530000,
    0x0000d90103530000,
    0x0000d90303530000,
    0x0000d90313530000,
    0x0000d90f03530000,
    0x0000d90303537000,
    0x0000d90703537000,
    0x0000d90707537000,
    0x0000d91707537000,
    0x0000d91747537000,
    0x0000d91767537000,
    0x0000d93767537000,
    0x0000d93777537000,
    0x0000d93777577000,
    0x0000db3777577000,
};

namespace {

// No offset inside a buffer can equal this value, so it can share the return type with real cuts.
constexpr std::size_t kNoCut = SIZE_MAX;

// Tests the bytes `from` to `to` (even offsets: the 2020 algorithm steps two bytes at a time)
// and returns the first cut, or kNoCut with `hash` carried on. The 2020 loop's hash after
// the first byte of a pair is twice the plain gear hash at that byte, so its test against
// the mask shifted left by one is the plain hash's test against the mask itself: each byte
// is tested on the plain hash. Each pair's two table entries are summed apart from the hash,
// so the hash's own dependency chain is one shift-and-add per pair.
std::size_t scan(const std::uint8_t* src, std::size_t from, std::size_t to, std::uint64_t& hash,
                 std::uint64_t mask) {
  std::uint64_t h = hash;
  const std::uint8_t* p = src + from;
  // Nothing to scan when the minimum lies beyond the end (a minimum above the maximum).
  const std::size_t length = to > from ? to - from : 0;
  // The length is even, so after the groups of four either nothing or exactly one pair remains: 10
  // bytes make two groups and one pair.
  const std::uint8_t* const quads_end = p + length / 4 * 4;
  for (; p != quads_end; p += 4) {
    const std::uint64_t g0 = kFastCdcGear[p[0]], g1 = kFastCdcGear[p[1]];
    const std::uint64_t g2 = kFastCdcGear[p[2]], g3 = kFastCdcGear[p[3]];
    std::uint64_t pair0 = (g0 << 1) + g1, pair1 = (g2 << 1) + g3;
    // Keeps the compiler from folding the pair sums back into the hash's chain.
    asm("" : "+r"(pair0), "+r"(pair1));
    // Both hashes come straight from `h`: two plain steps give 2(2h + g0) + g1, which is 4h +
    // pair0. With h = 5, g0 = 3 and g1 = 1, h1 is 13 and h2 is 20 + 7 = 27, the same as 2 * 13 +
    // 1. Unsigned wrap-around is intended, as it is how old bytes drop out of the hash.
    const std::uint64_t h1 = (h << 1) + g0, h2 = (h << 2) + pair0;
    // The four tests must stay in byte order, since the earliest match is the cut. The offset
    // returned is that of the matching byte, which then begins the next chunk.
    if ((h1 & mask) == 0) [[unlikely]]
      return static_cast<std::size_t>(p - src);
    if ((h2 & mask) == 0) [[unlikely]]
      return static_cast<std::size_t>(p - src) + 1;
    const std::uint64_t h3 = (h2 << 1) + g2;
    // Overwriting `h` before h3 is tested does no harm, because a cut returns without handing the
    // hash back.
    h = (h2 << 2) + pair1;
    if ((h3 & mask) == 0) [[unlikely]]
      return static_cast<std::size_t>(p - src) + 2;
    if ((h & mask) == 0) [[unlikely]]
      return static_cast<std::size_t>(p - src) + 3;
  }
  if (length % 4 != 0) {  // one pair left
    const std::uint64_t g0 = kFastCdcGear[p[0]];
    const std::uint64_t h1 = (h << 1) + g0;
    if ((h1 & mask) == 0) return static_cast<std::size_t>(p - src);
    h = (h1 << 1) + kFastCdcGear[p[1]];
    if ((h & mask) == 0) return static_cast<std::size_t>(p - src) + 1;
  }
  // Written only when no cut was found, so that a following scan with another mask goes on from
  // the same hash.
  hash = h;
  return kNoCut;
}

}  // namespace

// Each size is checked against its own range only, and the first violation is the one reported.
// Nothing here requires minimum, average and maximum to be in ascending order; `cut` and `window`
// handle the other orders.
std::expected<FastCdc, std::string> FastCdc::create(std::uint32_t min_size, std::uint32_t avg_size,
                                                    std::uint32_t max_size, unsigned level) {
  auto bound = [](std::string_view what, std::uint32_t v, std::uint32_t lo,
                  std::uint32_t hi) -> std::optional<std::string> {
    if (v < lo) return fmt::format("{} chunk size {} is below {}", what, v, lo);
    if (v > hi) return fmt::format("{} chunk size {} is above {}", what, v, hi);
    return std::nullopt;
  };
  if (auto e = bound("minimum", min_size, kFastCdcMinLow, kFastCdcMinHigh))
    return std::unexpected(*e);
  if (auto e = bound("average", avg_size, kFastCdcAvgLow, kFastCdcAvgHigh))
    return std::unexpected(*e);
  if (auto e = bound("maximum", max_size, kFastCdcMaxLow, kFastCdcMaxHigh))
    return std::unexpected(*e);
  if (level > 3) return std::unexpected(fmt::format("normalization level {} is above 3", level));
  FastCdc c;
  c.min_ = min_size;
  c.avg_ = avg_size;
  c.max_ = max_size;
  // Rounds to the nearest power of two: 8192 gives 13, and 12000 (about 13.55) gives 14.
  auto bits = static_cast<unsigned>(std::lround(std::log2(static_cast<double>(avg_size))));
  // The mask used before the average has more bits, making early cuts rarer, and the one used
  // after it has fewer, making late cuts likelier, which draws lengths towards the average. An
  // average of 8192 at level 1 takes entries 14 and 12; level 0 uses one mask for both.
  c.mask_s_ = kFastCdcMasks[bits + level];
  c.mask_l_ = kFastCdcMasks[bits - level];
  return c;
}

std::size_t FastCdc::window() const {
  // With a minimum of 2048 and a maximum of 1024 this is 2049: holding only 1024 bytes, `cut`
  // would take them for a short remainder.
  return std::max<std::size_t>(max_, std::size_t{min_} + 1);
}

std::size_t FastCdc::cut(const std::uint8_t* src, std::size_t n) const {
  // A remainder no longer than the minimum is the last chunk, whole; zero bytes give zero.
  if (n <= min_) return n;
  // The centre never passes the bytes at hand: with an average above the maximum the loop
  // would otherwise read past the end.
  std::size_t center = avg_;
  // The maximum must be applied before the centre is limited. With an average of 8192, a maximum
  // of 4096 and 10000 bytes left, both become 4096 and the second scan has nothing to do.
  if (n > max_) n = max_;
  if (n < center) center = n;
  std::uint64_t h = 0;
  // Whole pairs only: from the minimum, the centre and the end each rounded down to even.
  const std::size_t first = min_ / 2 * 2;
  // An average below the minimum leaves the first scan empty, so that all testing uses the looser
  // mask.
  const std::size_t middle = std::max(first, center / 2 * 2);
  std::size_t at = scan(src, first, middle, h, mask_s_);
  if (at != kNoCut) return at;
  at = scan(src, middle, n / 2 * 2, h, mask_l_);
  // Without a match the chunk takes all `n` bytes, including an odd last byte that no scan tested.
  return at != kNoCut ? at : n;
}

std::vector<std::size_t> fastcdc_chunk_lengths(const FastCdc& cdc,
                                               std::span<const std::uint8_t> data) {
  std::vector<std::size_t> out;
  std::size_t pos = 0;
  // Each step advances, because `cut` returns either all that is left or at least the minimum
  // rounded down to even, which is 64 or more. The lengths add up to the size of the data, and
  // empty data gives an empty list.
  while (pos < data.size()) {
    auto len = cdc.cut(data.data() + pos, data.size() - pos);
    out.push_back(len);
    pos += len;
  }
  return out;
}

// Two windows guarantee room to read: after compaction `pos_` is below one window, and a read
// happens only while less than a window is held, so `end_` stays short of the buffer's end. A
// capacity of zero would make a reader's 0 look like the end of the content.
FastCdcStream::FastCdcStream(const FastCdc& cdc, ByteReader read)
    : cdc_(cdc), read_(std::move(read)), buf_(2 * cdc.window()) {}

void FastCdcStream::reset(ByteReader read) {
  read_ = std::move(read);
  // Drops bytes left from the previous content; with `eof_` still set, `fill` would never call the
  // new reader.
  pos_ = end_ = 0;
  eof_ = false;
}

std::expected<void, IoError> FastCdcStream::fill() {
  const std::size_t window = cdc_.window();
  if (eof_ || end_ - pos_ >= window) return {};
  // Compact only once the consumed front is a whole window, so each byte moves at most once.
  if (pos_ >= window) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // Loops because a reader may return less than asked, and cutting on a partial window would make
  // boundaries depend on the read sizes.
  while (!eof_ && end_ - pos_ < window) {
    auto got = read_(buf_.data() + end_, buf_.size() - end_);
    // Bytes already gathered stay counted in `end_` and `eof_` stays clear, so a later call
    // resumes reading where this one stopped.
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) eof_ = true;
    // Advances by the count as reported, so a reader must not return more than the capacity it was
    // given.
    end_ += *got;
  }
  return {};
}

std::expected<std::span<const std::uint8_t>, IoError> FastCdcStream::next() {
  if (auto k = fill(); !k) return std::unexpected(std::move(k.error()));
  std::size_t n = end_ - pos_;
  if (n == 0) return std::span<const std::uint8_t>{};
  // Fewer bytes than a window are passed only at the end of the content, so the cut equals the one
  // made on the whole content.
  std::size_t len = cdc_.cut(buf_.data() + pos_, n);
  std::span<const std::uint8_t> chunk(buf_.data() + pos_, len);
  // The chunk's bytes stay in the buffer behind `pos_` until a later `fill` compacts over them,
  // which is why the span does not outlive the next call.
  pos_ += len;
  return chunk;
}

}  // namespace qm::support
